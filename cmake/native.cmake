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

# The seam's POSIX adapter (os/posix/), and base/, the path templates and
# the reading side of payload/ over it: the same code as the launcher's,
# tested here and, through the Windows adapter, under Wine.
find_package(Threads REQUIRED)
add_library(korbix_os STATIC os/posix/threads.cpp os/posix/process.cpp os/posix/format.cpp
            os/posix/environment.cpp os/posix/user_folders.cpp os/posix/utf8.cpp)
target_sources(korbix_os PRIVATE os/posix/resources.cpp os/posix/progress_window.cpp
            os/posix/child_process.cpp os/posix/files.cpp)
add_layer(korbix_os PUBLIC ${os_seam_headers})
target_link_libraries(korbix_os PUBLIC Threads::Threads)
folder_library(korbix_base base base/fail.cpp base/text_format.cpp base/job_pool.cpp)
target_link_libraries(korbix_base PRIVATE korbix_os)
add_library(korbix_paths STATIC paths/env.cpp paths/expand.cpp)
add_layer(korbix_paths PUBLIC paths)
target_link_libraries(korbix_paths PRIVATE korbix_rules korbix_os)
add_executable(job_pool_test tests/native/job_pool_test.cpp)
target_link_libraries(job_pool_test PRIVATE korbix_base GTest::gtest_main)
gtest_discover_tests(job_pool_test)
# The failure lines: their texts, as in the Windows tree, and through the
# POSIX adapter their streams and exit codes.
add_executable(base_test tests/native/message_text_test.cpp tests/native/fail_streams_test.cpp)
target_link_libraries(base_test PRIVATE korbix_base GTest::gtest_main)
gtest_discover_tests(base_test)
# The reading side of payload/, over base/ and the seam as in the launcher:
# its reads, and its failures through the POSIX adapter.
add_library(korbix_payload STATIC payload/payload_header.cpp payload/payload_stream.cpp
            payload/payload_list.cpp payload/payload_frames.cpp)
add_layer(korbix_payload PUBLIC payload/payload_header.h payload/payload_stream.h payload/payload_list.h
          payload/payload_frames.h)
target_link_libraries(korbix_payload PUBLIC korbix_rules PRIVATE korbix_base korbix_os ${zstd_target})
add_executable(payload_test tests/native/payload_reads_test.cpp tests/native/payload_failures_test.cpp
                            tests/support/payloads.cpp tests/support/frames.cpp tests/support/content.cpp)
add_layer(payload_test PRIVATE tests/support)
target_link_libraries(payload_test PRIVATE korbix_payload payload_writer korbix_rules ${zlib_target}
                      GTest::gtest_main)
gtest_discover_tests(payload_test)
# The unpacking of a tree (extract/), over the POSIX adapter's files.
folder_library(korbix_extract extract extract/check_in_place.cpp extract/tree_folders.cpp extract/directories.cpp
               extract/extract.cpp extract/name_clash.cpp extract/tree_file.cpp extract/tree_stamp.cpp
               extract/unpack_lock.cpp extract/write_queue.cpp)
target_link_libraries(korbix_extract PUBLIC korbix_rules korbix_base korbix_os PRIVATE korbix_payload korbix_paths
                      ${zlib_target})
add_executable(extract_tree_test tests/native/extract_tree_test.cpp tests/support/content.cpp)
add_layer(extract_tree_test PRIVATE tests/support)
target_link_libraries(extract_tree_test PRIVATE korbix_extract korbix_payload payload_writer korbix_rules korbix_os
                      ${zlib_target} GTest::gtest_main)
gtest_discover_tests(extract_tree_test)
# The versions beside a target (versions/), over extract/ and the POSIX adapter.
folder_library(korbix_versions versions versions/versions.cpp versions/retire.cpp)
target_link_libraries(korbix_versions PUBLIC korbix_extract korbix_rules korbix_base korbix_os PRIVATE ${zlib_target})
add_executable(versions_tree_test tests/native/versions_tree_test.cpp tests/support/content.cpp)
add_layer(versions_tree_test PRIVATE tests/support)
target_link_libraries(versions_tree_test PRIVATE korbix_versions korbix_extract korbix_payload payload_writer korbix_rules
                      korbix_os ${zlib_target} GTest::gtest_main)
gtest_discover_tests(versions_tree_test)
add_executable(threads_test tests/native/threads_test.cpp)
target_link_libraries(threads_test PRIVATE korbix_os GTest::gtest_main)
gtest_discover_tests(threads_test)
# The launcher's configuration, with this tree's own compiled-in values
# (the production launcher's), read from a real stored resource; and the
# progress watch, which here shows no window.
set(LAUNCHER_TARGET_TEMPLATE_C "{CACHE_DIR}\\\\Quillory\\\\Tidewatch")
set(LAUNCHER_COMPANY_C Quillory)
set(LAUNCHER_PRODUCT_C Mirafelt)
set(LAUNCHER_VERSION_C 1.6.0.0)
configure_file(launcher/launcher_config.h.in ${CMAKE_BINARY_DIR}/generated/launcher/launcher_config.h @ONLY)
add_library(korbix_config STATIC launcher/config.cpp)
target_include_directories(korbix_config PRIVATE ${CMAKE_BINARY_DIR}/generated/launcher)
add_layer(korbix_config PUBLIC launcher/config.h)
target_link_libraries(korbix_config PRIVATE korbix_rules korbix_base korbix_os)
folder_library(korbix_progress progress progress/progress_window.cpp)
target_link_libraries(korbix_progress PRIVATE korbix_os)
add_executable(config_test tests/native/config_test.cpp)
target_link_libraries(config_test PRIVATE korbix_config korbix_rules ${zlib_target} GTest::gtest_main)
gtest_discover_tests(config_test)
add_executable(progress_test tests/native/progress_test.cpp)
target_link_libraries(progress_test PRIVATE korbix_progress GTest::gtest_main)
gtest_discover_tests(progress_test)
add_executable(files_test tests/native/files_test.cpp)
add_layer(files_test PRIVATE tests/support/scratch_folder.h)
target_link_libraries(files_test PRIVATE korbix_os GTest::gtest_main)
gtest_discover_tests(files_test)
add_executable(files_marks_test tests/native/files_marks_test.cpp)
add_layer(files_marks_test PRIVATE tests/support/scratch_folder.h)
target_link_libraries(files_marks_test PRIVATE korbix_os GTest::gtest_main)
gtest_discover_tests(files_marks_test)
if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  include(cmake/layer_checks.cmake)
  # The portable code stays portable: no system header, no system type
  # (cmake/seam.cmake names it). The second case shows the check refusing
  # a file that has both.
  set(portable_check ${PROJECT_SOURCE_DIR}/scripts/check-portable.sh)
  add_test(NAME portable_code COMMAND bash ${portable_check} ${PROJECT_SOURCE_DIR} ${portable_folders}
                                      ${os_seam_headers})
  add_test(NAME portable_code_check_refuses COMMAND bash ${portable_check} ${PROJECT_SOURCE_DIR}
                                                    tests/layers/not_portable.h)
  set_tests_properties(portable_code_check_refuses PROPERTIES PASS_REGULAR_EXPRESSION
    "not_portable.h:5: includes a system header: include <windows.h>.*not_portable.h:7: names a system type: DWORD")
  # No launcher source includes <windows.h> but the Windows adapter and
  # the entry; the cases below show the check
  # refusing an include outside them, and an exception that is not one.
  add_test(NAME launcher_code_windows_header
           COMMAND bash ${portable_check} --windows-header ${PROJECT_SOURCE_DIR} ${launcher_folders}
                   --except ${windows_only})
  add_test(NAME launcher_code_windows_header_refuses
           COMMAND bash ${portable_check} --windows-header ${PROJECT_SOURCE_DIR} rules tests/layers --except os/windows)
  set_tests_properties(launcher_code_windows_header_refuses PROPERTIES PASS_REGULAR_EXPRESSION
    "tests/layers/not_portable.h: includes <windows.h> outside")
  add_test(NAME launcher_code_windows_header_reads_long_files
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/layers/long_exception.sh ${portable_check})
  add_test(NAME launcher_code_windows_header_refuses_stale_exception
           COMMAND bash ${portable_check} --windows-header ${PROJECT_SOURCE_DIR} rules --except rules os/windows)
  set_tests_properties(launcher_code_windows_header_refuses_stale_exception PROPERTIES PASS_REGULAR_EXPRESSION
    "^rules: includes <windows.h> nowhere: take it out of the exceptions")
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

# child/ over the POSIX adapter: its tables, shared with the Windows build,
# and real launchers' last steps (tests/native/child_probe.cpp) with their
# children and signals.
folder_library(korbix_child child child/child_setup.cpp child/child_run.cpp)
target_link_libraries(korbix_child PUBLIC korbix_os PRIVATE korbix_paths korbix_base)
add_executable(child_table_test tests/native/child_table_test.cpp)
target_link_libraries(child_table_test PRIVATE korbix_child korbix_os GTest::gtest_main)
gtest_discover_tests(child_table_test)
add_executable(child_probe tests/native/child_probe.cpp)
target_link_libraries(child_probe PRIVATE korbix_child)
add_executable(child_run_test tests/native/child_run_test.cpp)
add_layer(child_run_test PRIVATE tests/support/scratch_folder.h)
target_compile_definitions(child_run_test PRIVATE CHILD_PROBE_PATH="$<TARGET_FILE:child_probe>")
target_link_libraries(child_run_test PRIVATE korbix_child GTest::gtest_main)
add_dependencies(child_run_test child_probe)
gtest_discover_tests(child_run_test)
# The hostile payload table natively: every variant through unpack_probe
# (the launcher's header check, stream and extraction loop over the POSIX
# adapter), one process each; the variants and the judging are the Windows
# test's own.
add_executable(unpack_probe tests/native/unpack_probe.cpp)
target_link_libraries(unpack_probe PRIVATE korbix_extract korbix_payload korbix_paths korbix_base korbix_rules
                      korbix_os ${zstd_target} ${zlib_target})
add_executable(hostile_payload_native_test tests/native/hostile_payload_test.cpp tests/support/hostile_cases.cpp
               tests/support/hostile_checks.cpp tests/support/frames.cpp tests/support/content.cpp
               tests/support/posix_files.cpp tests/support/file_bytes.cpp
               tests/support/posix_process.cpp)
add_layer(hostile_payload_native_test PRIVATE tests/support)
target_link_libraries(hostile_payload_native_test PRIVATE payload_writer korbix_rules ${zstd_target} ${zlib_target}
                      GTest::gtest_main)
add_dependencies(hostile_payload_native_test unpack_probe)
gtest_discover_tests(hostile_payload_native_test PROPERTIES PROCESSORS 3 TIMEOUT 1800)
