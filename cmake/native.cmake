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

# The seam's POSIX adapter (os/posix/), and the job pool and the path
# templates over it: the same as the launcher's, tested here and, through
# the Windows adapter, under Wine.
find_package(Threads REQUIRED)
add_library(korbix_os STATIC os/posix/threads.cpp os/posix/environment.cpp os/posix/user_folders.cpp
            os/posix/utf8.cpp)
add_layer(korbix_os PUBLIC os/threads.h os/environment.h os/user_folders.h)
target_link_libraries(korbix_os PUBLIC Threads::Threads)
add_library(korbix_paths STATIC paths/env.cpp paths/expand.cpp)
add_layer(korbix_paths PUBLIC paths)
target_link_libraries(korbix_paths PRIVATE korbix_rules korbix_os)
add_library(korbix_job_pool STATIC base/job_pool.cpp)
add_layer(korbix_job_pool PUBLIC base/job_pool.h)
target_link_libraries(korbix_job_pool PRIVATE korbix_os)
add_executable(job_pool_test tests/native/job_pool_test.cpp)
target_link_libraries(job_pool_test PRIVATE korbix_job_pool GTest::gtest_main)
gtest_discover_tests(job_pool_test)
if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  include(cmake/layer_checks.cmake)
endif()

include(cmake/packer.cmake OPTIONAL)
include(cmake/bench.cmake OPTIONAL)

# The expansion's tables, shared with the Windows build; and the POSIX
# adapter's answers, against the system's own.
add_executable(expand_table_test tests/native/expand_table_test.cpp)
add_layer(expand_table_test PRIVATE tests/support/guarded_expansion.h)
target_link_libraries(expand_table_test PRIVATE korbix_paths korbix_os GTest::gtest_main)
gtest_discover_tests(expand_table_test)
add_executable(posix_adapter_test tests/native/posix_adapter_test.cpp)
target_link_libraries(posix_adapter_test PRIVATE korbix_paths korbix_os GTest::gtest_main)
gtest_discover_tests(posix_adapter_test)
