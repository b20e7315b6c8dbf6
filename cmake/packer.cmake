# korbix-pack: the tool that puts an application folder into a launcher.
# Portable C++, built natively and with mingw from the same sources.

# A development packer also looks for the launcher in the Windows build
# tree of this checkout, when there is none beside it. A release packer
# (scripts/release.sh turns this off) knows no path of the build machine.
option(KORBIX_PACK_BUILD_TREE_LAUNCHER "The packer falls back on the build tree's launcher.exe" ON)
if(TARGET launcher)
  set(packer_built_launcher "$<TARGET_FILE:launcher>")
else()
  set(PACKER_WINDOWS_BUILD "${PROJECT_SOURCE_DIR}/build/windows" CACHE PATH
      "The Windows build tree whose launcher.exe (and Wine prefix) the packer and its tests use")
  set(packer_built_launcher "${PACKER_WINDOWS_BUILD}/launcher.exe")
endif()

# CLI11 is header-only; the mingw build must not see the host's other
# headers, so it gets a copy of just these.
find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
if(CMAKE_CROSSCOMPILING)
  file(COPY ${CLI11_INCLUDE_DIR}/CLI DESTINATION ${CMAKE_BINARY_DIR}/cli11)
  set(packer_cli11_include ${CMAKE_BINARY_DIR}/cli11)
else()
  set(packer_cli11_include ${CLI11_INCLUDE_DIR})
endif()

set(packer_sources
  tools/packer/text.cpp
  tools/packer/app_tree.cpp
  tools/packer/name_rules.cpp
  tools/packer/payload_build.cpp
  tools/packer/payload_check.cpp
  tools/packer/output_file.cpp
  tools/packer/progress_line.cpp
  tools/packer/ico_file.cpp
  tools/packer/version_block.cpp
  tools/packer/branding.cpp
  tools/packer/launcher_mark.cpp
  tools/packer/pack_limits.cpp
  tools/packer/extract_tree.cpp
  tools/packer/exe_info.cpp)
# Windows folds case in file names: the packer compares names with
# Unicode's simple case folding, generated from Debian's unicode-data.
find_file(UNICODE_CASE_FOLDING CaseFolding.txt PATHS /usr/share/unicode NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(packer_generated ${CMAKE_BINARY_DIR}/packer-generated)
add_custom_command(
  OUTPUT ${packer_generated}/case_folding.inc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${packer_generated}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/packer/case_folding.py
          ${UNICODE_CASE_FOLDING} ${packer_generated}/case_folding.inc
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/packer/case_folding.py ${UNICODE_CASE_FOLDING}
  VERBATIM)
list(APPEND packer_sources ${packer_generated}/case_folding.inc)

# The PE reader and writer stands on the rules alone (the little-endian
# reads), which its headers do not show, and on the packer's error types,
# which they do. Its layer holds no other header of the packer, and its
# test links nothing else, so an include of the rest of the packer fails
# its compile and a call into it that link.
add_library(korbix_pack_pe STATIC tools/packer/pe/image.cpp tools/packer/pe/resources.cpp
            tools/packer/pe/rebuild.cpp tools/packer/pe/program_headers.cpp)
add_layer(korbix_pack_pe PUBLIC tools/packer/pe tools/packer/errors.h)
target_link_libraries(korbix_pack_pe PRIVATE korbix_rules)

# The rest of the packer; its headers show the PE reader's types, the
# payload writer's and the rules', which come with it.
add_library(korbix_pack_core STATIC ${packer_sources})
add_layer(korbix_pack_core PUBLIC tools/packer)
target_include_directories(korbix_pack_core PRIVATE ${packer_generated})
target_link_libraries(korbix_pack_core PUBLIC korbix_pack_pe payload_writer korbix_rules)

add_executable(korbix-pack tools/packer/main.cpp tools/packer/commands.cpp)
target_include_directories(korbix-pack SYSTEM PRIVATE ${packer_cli11_include})
target_compile_definitions(korbix-pack PRIVATE KORBIX_PACK_VERSION="${KORBIX_PACK_VERSION}")
if(KORBIX_PACK_BUILD_TREE_LAUNCHER)
  target_compile_definitions(korbix-pack PRIVATE KORBIX_PACK_BUILD_TREE_LAUNCHER="${packer_built_launcher}")
endif()
target_link_libraries(korbix-pack PRIVATE korbix_pack_core)
if(WIN32)
  target_link_options(korbix-pack PRIVATE -municode)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(korbix-pack PRIVATE Threads::Threads)
endif()

# The packer's tests: native programs that pack real folders, read the
# results back with independent tools and run them under Wine in the
# Windows build tree's prefix (scripts/test.sh boots it before ctest).
if(NOT WIN32 AND (BUILD_TESTING OR NOT DEFINED BUILD_TESTING))
  find_package(ZLIB REQUIRED)
  # Makes a launcher of a program of another layout, for the tests that
  # pack into one on purpose.
  add_executable(mark_launcher tests/packer/mark_launcher.cpp)
  target_link_libraries(mark_launcher PRIVATE korbix_pack_core)
  # They read what the packer wrote by the container format's constants
  # alone, nothing else of the project.
  foreach(name packer_cli_test packer_wine_test branding_test)
    add_executable(${name} tests/packer/${name}.cpp)
    add_layer(${name} PRIVATE tests/packer)
    target_compile_definitions(${name} PRIVATE
      KORBIX_PACK_EXE="$<TARGET_FILE:korbix-pack>"
      PACKER_WINDOWS_BUILD="${PACKER_WINDOWS_BUILD}"
      KORBIX_WINE_RUN="${PROJECT_SOURCE_DIR}/scripts/wine-run"
      KORBIX_PACK_VERSION="${KORBIX_PACK_VERSION}"
      KORBIX_MARK_LAUNCHER="$<TARGET_FILE:mark_launcher>")
    target_link_libraries(${name} PRIVATE korbix_rules ZLIB::ZLIB GTest::gtest_main)
    add_dependencies(${name} korbix-pack mark_launcher)
    gtest_discover_tests(${name} PROPERTIES TIMEOUT 600)
  endforeach()
  # Unit tests of the packer's own pieces, with no launcher and no Wine.
  function(packer_unit_test name source library)
    add_executable(${name} tests/packer/${source})
    add_layer(${name} PRIVATE tests/packer)
    target_link_libraries(${name} PRIVATE ${library} GTest::gtest_main)
    gtest_discover_tests(${name})
  endfunction()
  packer_unit_test(packer_unit_tests payload_rules_test.cpp korbix_pack_core)
  packer_unit_test(pe_image_test pe_image_test.cpp korbix_pack_pe)
  packer_unit_test(folder_walk_test folder_walk_test.cpp korbix_pack_core)
  add_test(NAME packer_independent_readers
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/packer/independent_readers.py
                   $<TARGET_FILE:korbix-pack> ${PACKER_WINDOWS_BUILD}/launcher.exe
                   ${PACKER_WINDOWS_BUILD}/sample_app.exe ${CMAKE_BINARY_DIR}/packer-readers
                   $<TARGET_FILE:mark_launcher>)
  # Scripts that pack with korbix-pack and the Windows build tree into a
  # folder of their own below this tree; they exit with 77 (skipped) where
  # something they need is missing (a tool, the booted Wine prefix).
  function(packer_script_test name script folder timeout)
    add_test(NAME ${name}
             COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packer/${script}
                     $<TARGET_FILE:korbix-pack> ${PACKER_WINDOWS_BUILD} ${CMAKE_BINARY_DIR}/${folder})
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${timeout})
  endfunction()
  packer_script_test(packer_signing signing_test.sh packer-signing 300)
  # The progress window, on a display of its own (Xvfb), under Wine. Alone,
  # so that its desktops on that display and the other tests' programs,
  # which share the one Wine server, do not meet.
  packer_script_test(packer_progress_window progress_window_test.sh packer-progress 600)
  set_tests_properties(packer_progress_window PROPERTIES RUN_SERIAL TRUE)
  # Branding: the rules and resources on their own, then branded exes as
  # pefile reads them.
  packer_unit_test(branding_unit_test branding_unit_test.cpp korbix_pack_core)
  target_compile_definitions(branding_unit_test PRIVATE PACKER_WINDOWS_BUILD="${PACKER_WINDOWS_BUILD}")
  add_test(NAME packer_branding_readers
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/packer/branding_readers.py
                   $<TARGET_FILE:korbix-pack> ${PACKER_WINDOWS_BUILD}/launcher.exe ${CMAKE_BINARY_DIR}/packer-branding)
  # The release bundles, unpacked where no build tree is, pack a branded exe
  # that runs under Wine. It builds its own trees with the release's flags,
  # so it takes minutes and a sanitizer tree gains nothing from running it.
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    add_test(NAME packer_release_bundles
             COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packer/release_test.sh ${PACKER_WINDOWS_BUILD}
                     ${CMAKE_BINARY_DIR}/packer-release)
    set_tests_properties(packer_release_bundles PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800 PROCESSORS 6)
  endif()
endif()
