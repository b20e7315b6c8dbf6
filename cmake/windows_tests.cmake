# Test programs, run by CTest under Wine in the build tree's own prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env KORBIX_WINE_BUILD=${CMAKE_BINARY_DIR} KORBIX_WINE_BUFFERED=1 ${PROJECT_SOURCE_DIR}/scripts/wine-run)

# Launchers with other target specs: one that gives every test case a
# directory of its own (through KORBIX_ONEFILE_PARENT), one that cannot be
# expanded. The case's tree is a fixed level below its {PID}: a {PID} in the
# last level would make the cases' trees one family of runs, each case's
# tree seeded from (linked to) the others' and retired by their starts.
add_launcher(test_launcher "{TEMP}\\korbix-launcher-tests\\{PID}\\tree")
add_launcher(bad_template_launcher "{TEMP}\\{NO_SUCH_TOKEN}")

# A payload resource of 0 bytes, which the system's resource-update
# functions cannot write: compiled in instead.
add_launcher(empty_payload_launcher "{TEMP}\\korbix-launcher-tests\\{PID}\\tree"
             "\nLANGUAGE 0, 0\n27 RCDATA\nBEGIN\nEND\n")

# The tests' shared code: text, files on disk, making and running
# launchers, the two payload forms, running processes, content and
# hand-made frames, trees on disk, the Linux side of Wine, held files, the
# hostile payload cases with the checks of their runs, and stored
# configurations.
add_library(test_support STATIC
  tests/support/command_line.cpp
  tests/support/process.cpp
  tests/support/text.cpp
  tests/support/files.cpp
  tests/support/file_bytes.cpp
  tests/support/test_launcher.cpp
  tests/support/launcher_runs.cpp
  tests/support/forms.cpp
  tests/support/content.cpp
  tests/support/frames.cpp
  tests/support/tree.cpp
  tests/support/wine_host.cpp
  tests/support/held_file.cpp
  tests/support/hostile_cases.cpp
  tests/support/hostile_checks.cpp
  tests/support/stored_config.cpp
  tests/support/payloads.cpp)
# Its texts are the sample application's own.
add_layer(test_support PUBLIC tests/support sample/report_text.h)
target_link_libraries(test_support PUBLIC payload_writer zstd_static zlib_static PRIVATE korbix_rules)

# A console program that calls the launcher's functions by name, for the
# cases that end the process or depend on where the program lies.
add_executable(probe tests/probe.cpp)
target_link_libraries(probe PRIVATE launcher_core launcher_config zstd_static)
target_link_options(probe PRIVATE -municode)

# One test program per tests/*_test.cpp, so that each area builds and runs
# on its own.
# Tests that start many launchers at once, or that unpack into the
# production launcher's one target directory, run one at a time.
set(test_properties_concurrency_test RESOURCE_LOCK production_target_directory PROCESSORS 4)
# The user's folders test redirects the local application data in the
# prefix's registry for a moment: nothing else that expands the folders runs
# meanwhile.
set(test_properties_user_folders_test RESOURCE_LOCK "user_shell_folders;production_target_directory")
set(test_properties_expand_test RESOURCE_LOCK user_shell_folders)
# Each shard runs its variants in four worker threads that start processes.
set(test_properties_hostile_payload_test PROCESSORS 4)

file(GLOB test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*_test.cpp)
foreach(source ${test_sources})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE launcher_core launcher_config test_support GTest::gtest_main)
  add_dependencies(${name} launcher test_launcher bad_template_launcher empty_payload_launcher probe
                   sample_app)
  # The production launcher's template, for tests that use that build.
  target_include_directories(${name} PRIVATE ${CMAKE_BINARY_DIR}/generated/launcher)
  target_link_libraries(${name} PRIVATE zlib_static)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 600 ${test_properties_${name}})
endforeach()

# The job pool's cases, shared with the native build: the same through the
# Windows adapter.
add_executable(job_pool_test tests/native/job_pool_test.cpp)
target_link_libraries(job_pool_test PRIVATE korbix_base GTest::gtest_main)
gtest_discover_tests(job_pool_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
# The payload stream's reads in this process, shared with the native build.
add_executable(payload_reads_test tests/native/payload_reads_test.cpp)
target_link_libraries(payload_reads_test PRIVATE korbix_payload test_support GTest::gtest_main)
gtest_discover_tests(payload_reads_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
# The failure lines' texts, shared with the native build likewise.
add_executable(message_text_test tests/native/message_text_test.cpp)
target_link_libraries(message_text_test PRIVATE korbix_base GTest::gtest_main)
gtest_discover_tests(message_text_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
# The seam's joined threads, shared with the native build likewise.
add_executable(threads_test tests/native/threads_test.cpp)
target_link_libraries(threads_test PRIVATE korbix_os GTest::gtest_main)
gtest_discover_tests(threads_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
add_executable(files_test tests/native/files_test.cpp)
add_layer(files_test PRIVATE tests/support/scratch_folder.h)
target_link_libraries(files_test PRIVATE korbix_os GTest::gtest_main)
gtest_discover_tests(files_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
add_executable(files_marks_test tests/native/files_marks_test.cpp)
add_layer(files_marks_test PRIVATE tests/support/scratch_folder.h)
target_link_libraries(files_marks_test PRIVATE korbix_os GTest::gtest_main)
gtest_discover_tests(files_marks_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)

# The expansion's tables, shared with the native build: the same through
# the Windows adapter. Its environment is the test program's own.
add_executable(expand_table_test tests/native/expand_table_test.cpp)
add_layer(expand_table_test PRIVATE tests/support/guarded_expansion.h)
target_link_libraries(expand_table_test PRIVATE korbix_paths korbix_os GTest::gtest_main)
gtest_discover_tests(expand_table_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600
                     RESOURCE_LOCK user_shell_folders)

# The folder API, which the launcher's folders are held against, and the
# seam's folders, which the launcher's expansion reads.
target_link_libraries(user_folders_test PRIVATE shell32 korbix_os)
target_link_libraries(expand_test PRIVATE shell32)

# The system's version API reads what the Windows build of the packer wrote,
# branded with an icon of the packer tests' writer.
target_link_libraries(version_info_test PRIVATE version)
add_layer(version_info_test PRIVATE tests/packer/ico_writer.h)
add_dependencies(version_info_test korbix-pack)

include(cmake/layer_checks.cmake)

# The built launcher as an independent PE reader sees it.
add_test(NAME launcher_pe_format
         COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/pe_check.py $<TARGET_FILE:launcher>
                 ${LAUNCHER_COMPANY} ${LAUNCHER_PRODUCT} ${LAUNCHER_VERSION})

# child/'s tables and the process seam's shared answers, shared with the
# native build: the same through the Windows adapter.
add_executable(child_table_test tests/native/child_table_test.cpp)
target_link_libraries(child_table_test PRIVATE korbix_child korbix_os GTest::gtest_main)
gtest_discover_tests(child_table_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
