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

# The seam's POSIX adapter (os/posix/), and the job pool over it: the same
# pool as the launcher's, tested here and, through the Windows adapter,
# under Wine.
find_package(Threads REQUIRED)
add_library(korbix_os STATIC os/posix/threads.cpp)
add_layer(korbix_os PUBLIC os/threads.h)
target_link_libraries(korbix_os PUBLIC Threads::Threads)
add_library(korbix_job_pool STATIC base/job_pool.cpp)
add_layer(korbix_job_pool PUBLIC base/job_pool.h)
target_link_libraries(korbix_job_pool PRIVATE korbix_os)
add_executable(job_pool_test tests/native/job_pool_test.cpp)
target_link_libraries(job_pool_test PRIVATE korbix_job_pool GTest::gtest_main)
gtest_discover_tests(job_pool_test)
add_executable(threads_test tests/native/threads_test.cpp)
target_link_libraries(threads_test PRIVATE korbix_os GTest::gtest_main)
gtest_discover_tests(threads_test)
if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  include(cmake/layer_checks.cmake)
endif()

include(cmake/packer.cmake OPTIONAL)
include(cmake/bench.cmake OPTIONAL)
