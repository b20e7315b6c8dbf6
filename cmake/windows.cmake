# The launcher and everything that runs under Windows (or Wine): the test
# programs and the sample application.

# Build-time configuration: compiled into the launcher and its version block.
set(LAUNCHER_TARGET_TEMPLATE "{CACHE_DIR}\\Quillory\\Tidewatch" CACHE STRING
    "Path template of the directory the payload is unpacked into")
set(LAUNCHER_COMPANY "Quillory" CACHE STRING "Company name ({COMPANY}, version block)")
set(LAUNCHER_PRODUCT "Mirafelt" CACHE STRING "Product name ({PRODUCT}, version block)")
set(LAUNCHER_VERSION "1.6.0.0" CACHE STRING "Version text ({VERSION}, version block): four numbers")
set(LAUNCHER_ICON "${PROJECT_SOURCE_DIR}/launcher/launcher.ico" CACHE FILEPATH "Launcher icon")

if(NOT LAUNCHER_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "LAUNCHER_VERSION must be four numbers such as 1.6.0.0")
endif()

# Text as it must stand inside a C or resource string literal.
function(c_string_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0601)
set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} -static -static-libgcc -static-libstdc++")

# Every Windows program keeps its functions in sections of their own, so
# that a link with --gc-sections drops what it does not call. Not its data:
# mingw's gcc puts zero-initialised data of its own section into a .data$
# section, with its zeros, so that the launcher's buffers would fill the
# file instead of .bss.
add_compile_options(-ffunction-sections)

set(mingw_root ${PROJECT_SOURCE_DIR}/.cache/mingw)
set(ZSTD_STATIC ${mingw_root}/lib/libzstd.a)
set(ZSTD_INCLUDE ${mingw_root}/include)
# The launcher's own zstd: the decoder alone (scripts/zstd.sh).
set(ZSTD_DECODER_STATIC ${PROJECT_SOURCE_DIR}/.cache/mingw-zstd-decoder/lib/libzstd.a)
if(NOT EXISTS ${ZSTD_STATIC} OR NOT EXISTS ${ZSTD_DECODER_STATIC})
  message(FATAL_ERROR "zstd for Windows is missing: run scripts/setup.sh")
endif()
find_library(ZLIB_STATIC NAMES libz.a REQUIRED)
find_path(ZLIB_INCLUDE zlib.h REQUIRED)

# The libraries compile against zstd's headers alone; each program links
# one zstd: the launchers the decoder, every other program the whole
# library (the packer, the tests and the bench compress).
add_library(zstd_headers INTERFACE)
target_include_directories(zstd_headers SYSTEM INTERFACE ${ZSTD_INCLUDE})
add_library(zstd_static INTERFACE)
target_link_libraries(zstd_static INTERFACE zstd_headers ${ZSTD_STATIC})
add_library(zstd_decoder INTERFACE)
target_link_libraries(zstd_decoder INTERFACE zstd_headers ${ZSTD_DECODER_STATIC})
add_library(zlib_static INTERFACE)
target_include_directories(zlib_static SYSTEM INTERFACE ${ZLIB_INCLUDE})
target_link_libraries(zlib_static INTERFACE ${ZLIB_STATIC})

c_string_literal(LAUNCHER_COMPANY_C "${LAUNCHER_COMPANY}")
c_string_literal(LAUNCHER_PRODUCT_C "${LAUNCHER_PRODUCT}")
c_string_literal(LAUNCHER_VERSION_C "${LAUNCHER_VERSION}")
string(REPLACE "." "," LAUNCHER_VERSION_COMMAS "${LAUNCHER_VERSION}")
set(LAUNCHER_MANIFEST "${PROJECT_SOURCE_DIR}/launcher/launcher.manifest")
configure_file(launcher/launcher.rc.in ${CMAKE_BINARY_DIR}/generated/launcher.rc @ONLY)

# Everything of the launcher but its entry, one library a folder, shared by
# the launcher builds and the tests. Each links what the README's "who may
# call whom" allows it, PUBLIC where its headers include the dependency's.
# The launcher's own code is not where a start spends its time (the
# system calls and zstd's loops are): it is optimised for size, and the
# C runtime's own printf is used, not mingw's larger one.
set(launcher_code_options -Os)
set(launcher_code_definitions __USE_MINGW_ANSI_STDIO=0)
function(launcher_library name folder)
  folder_library(${name} ${folder} ${ARGN})
  target_compile_options(${name} PRIVATE ${launcher_code_options})
  target_compile_definitions(${name} PRIVATE ${launcher_code_definitions})
endfunction()

# The seam: what the launcher asks of a system, in portable headers
# (os/*.h, cmake/seam.cmake), and the one adapter that fills them in for
# Windows. The user's folders read the registry and the process token
# (advapi32) and load shell32 only where the registry cannot answer.
add_library(korbix_os STATIC os/windows/threads.cpp os/windows/process.cpp os/windows/format.cpp
            os/windows/environment.cpp os/windows/user_folders.cpp
            os/windows/files.cpp)
add_layer(korbix_os PUBLIC ${os_seam_headers})
target_compile_options(korbix_os PRIVATE ${launcher_code_options})
target_compile_definitions(korbix_os PRIVATE ${launcher_code_definitions})
target_link_libraries(korbix_os PRIVATE advapi32 shell32)

launcher_library(korbix_base base base/fail.cpp base/text_format.cpp base/job_pool.cpp)
target_link_libraries(korbix_base PRIVATE korbix_os)

launcher_library(korbix_paths paths paths/env.cpp paths/expand.cpp)
target_link_libraries(korbix_paths PRIVATE korbix_rules korbix_os)

# The reading side of payload/; the writer is a library of its own
# (cmake/portable.cmake) that the launcher never links.
add_library(korbix_payload STATIC payload/payload_header.cpp payload/payload_stream.cpp
            payload/payload_list.cpp payload/payload_frames.cpp)
add_layer(korbix_payload PUBLIC payload/payload_header.h payload/payload_stream.h payload/payload_list.h
          payload/payload_frames.h)
target_compile_options(korbix_payload PRIVATE ${launcher_code_options})
target_compile_definitions(korbix_payload PRIVATE ${launcher_code_definitions})
target_link_libraries(korbix_payload PUBLIC korbix_rules PRIVATE korbix_base korbix_os zstd_headers)

launcher_library(korbix_extract extract
  extract/check_in_place.cpp
  extract/tree_folders.cpp
  extract/directories.cpp
  extract/extract.cpp
  extract/name_clash.cpp
  extract/tree_file.cpp
  extract/tree_stamp.cpp
  extract/unpack_lock.cpp
  extract/write_queue.cpp)
target_link_libraries(korbix_extract PUBLIC korbix_rules korbix_base korbix_os PRIVATE korbix_payload korbix_paths zlib_static)

launcher_library(korbix_versions versions versions/versions.cpp versions/retire.cpp)
target_link_libraries(korbix_versions PUBLIC korbix_extract korbix_rules korbix_base PRIVATE korbix_os zlib_static)

launcher_library(korbix_child child child/child_setup.cpp child/child_run.cpp)
target_link_libraries(korbix_child PRIVATE korbix_paths korbix_base)

# user32 is not linked: the window loads it when it shows.
launcher_library(korbix_progress progress progress/progress_window.cpp)
target_link_libraries(korbix_progress PRIVATE korbix_base korbix_os)

# All of them, for the launchers, the probe and the tests.
add_library(launcher_core INTERFACE)
target_link_libraries(launcher_core INTERFACE korbix_base korbix_paths korbix_payload korbix_extract
                      korbix_versions korbix_child korbix_progress korbix_rules zstd_headers zlib_static)

# add_launcher(<target> <target template> [<more resource script>]): a launcher
# exe with its own target template (and, for tests, resources of its own). Its
# configuration module is compiled with its own defaults; nothing else
# includes them.
function(add_launcher target target_template)
  set(config_dir ${CMAKE_BINARY_DIR}/generated/${target})
  c_string_literal(LAUNCHER_TARGET_TEMPLATE_C "${target_template}")
  configure_file(${PROJECT_SOURCE_DIR}/launcher/launcher_config.h.in
                 ${config_dir}/launcher_config.h @ONLY)
  # The linker keeps one resource section, so one script holds them all.
  file(READ ${CMAKE_BINARY_DIR}/generated/launcher.rc resources)
  file(CONFIGURE OUTPUT ${config_dir}/launcher.rc CONTENT "${resources}${ARGN}" @ONLY)
  add_executable(${target} WIN32 launcher/main.cpp launcher/config.cpp ${config_dir}/launcher.rc)
  target_include_directories(${target} PRIVATE ${config_dir})
  add_layer(${target} PRIVATE launcher)
  # Sections aligned to 512 bytes in the file, not to pages: each section
  # a few bytes over a page cost a page. What must be mapped rather than
  # read at load, the resource section with its payload, is put at a page
  # boundary of the file by the packer (tools/packer/pe/rebuild.cpp).
  target_link_options(${target} PRIVATE -municode -s -Wl,--file-alignment,512 -Wl,--gc-sections
                      -Wl,-Map=${CMAKE_BINARY_DIR}/${target}.map)
  target_compile_options(${target} PRIVATE ${launcher_code_options})
  target_compile_definitions(${target} PRIVATE ${launcher_code_definitions})
  target_link_libraries(${target} PRIVATE launcher_core zstd_decoder)
endfunction()

# A launcher whose target is the project's placeholder says so (a resource
# of type KORBIX_DEFAULTS): every exe packed into it would share that one
# directory, so the packer gives a pack that names none a target of its own.
if(LAUNCHER_TARGET_TEMPLATE STREQUAL "{CACHE_DIR}\\Quillory\\Tidewatch")
  add_launcher(launcher "${LAUNCHER_TARGET_TEMPLATE}" "\n1 KORBIX_DEFAULTS\nBEGIN\n  \"placeholder target and names\"\nEND\n")
else()
  add_launcher(launcher "${LAUNCHER_TARGET_TEMPLATE}")
endif()

# The configuration module with the production launcher's defaults, for the
# programs that use launcher_core without being a launcher (probe, tests).
add_library(launcher_config OBJECT launcher/config.cpp)
target_include_directories(launcher_config PRIVATE ${CMAKE_BINARY_DIR}/generated/launcher)
add_layer(launcher_config PUBLIC launcher)
target_link_libraries(launcher_config PUBLIC launcher_core)

# The sample application: what the README's demo packs and the tests start.
add_executable(sample_app sample/sample_app.cpp)
add_layer(sample_app PRIVATE sample)
target_link_libraries(sample_app PRIVATE zlib_static shell32)
target_link_options(sample_app PRIVATE -municode -s)

# The rules and the payload writer, built for Windows too: the launcher
# applies the rules, the tests make payloads, the packer's Windows build
# does both.
set(zstd_target zstd_static)
set(zstd_rules_target zstd_headers)
set(zlib_target zlib_static)
include(cmake/portable.cmake)
# The rules the launcher applies, at its size: not where a start spends its time.
target_compile_options(korbix_rules PRIVATE ${launcher_code_options})

include(cmake/packer.cmake OPTIONAL)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  include(cmake/windows_tests.cmake)
endif()
include(cmake/bench.cmake OPTIONAL)
