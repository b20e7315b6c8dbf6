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
target_link_libraries(native_tests PRIVATE payload_writer GTest::gtest_main)
gtest_discover_tests(native_tests)

include(cmake/packer.cmake OPTIONAL)
include(cmake/bench.cmake OPTIONAL)
