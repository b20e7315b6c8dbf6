# The portable parts, built for the host: the payload writer and the name
# rule, with their tests.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
find_package(ZLIB REQUIRED)

set(zstd_target PkgConfig::ZSTD)
set(zlib_target ZLIB::ZLIB)
include(cmake/portable.cmake)

add_executable(native_tests tests/native/payload_writer_test.cpp tests/native/record_name_test.cpp
                            tests/native/record_list_test.cpp tests/native/template_pieces_test.cpp
                            tests/native/record_stream_test.cpp)
add_layer(native_tests PRIVATE tests/support)
target_link_libraries(native_tests PRIVATE payload_writer korbix_rules GTest::gtest_main)
gtest_discover_tests(native_tests)
if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  include(cmake/layer_checks.cmake)
endif()

include(cmake/packer.cmake OPTIONAL)
include(cmake/bench.cmake OPTIONAL)
