# The benchmark's own programs (bench/run.sh builds and runs them; nothing
# here is a test). Windows: the runner that times a start and reads its
# peak working set, the reference work the launcher is held against, and a
# tool that puts a ready payload into a launcher. Native: the same
# reference work on Linux, and payloads with a chosen window.
if(WIN32)
  # The tests' quoting of arguments, so that the two cannot drift apart.
  add_executable(bench_runner bench/runner.cpp tests/support/command_line.cpp)
  add_layer(bench_runner PRIVATE tests/support/command_line.h)
  target_link_libraries(bench_runner PRIVATE psapi)
  target_link_options(bench_runner PRIVATE -municode)

  add_executable(bench_limits bench/limits_windows.cpp)
  add_layer(bench_limits PRIVATE bench/record_walk.h)
  target_link_libraries(bench_limits PRIVATE korbix_rules zstd_static zlib_static)
  target_link_options(bench_limits PRIVATE -municode)

  add_executable(bench_embed bench/embed.cpp)
  target_link_options(bench_embed PRIVATE -municode)

  # The two-process floor: kernel32 alone, no C runtime.
  add_executable(bench_floor_stub WIN32 bench/floor_stub.cpp)
  target_compile_options(bench_floor_stub PRIVATE -fno-exceptions)
  target_link_options(bench_floor_stub PRIVATE -nostdlib -nostartfiles -Wl,-e,floor_entry -s)
  target_link_libraries(bench_floor_stub PRIVATE kernel32)
else()
  add_executable(bench_native_limits bench/limits_native.cpp)
  add_layer(bench_native_limits PRIVATE bench/record_walk.h)
  target_link_libraries(bench_native_limits PRIVATE korbix_rules PkgConfig::ZSTD ZLIB::ZLIB)

  add_executable(bench_make_payload bench/make_payload.cpp)
  target_link_libraries(bench_make_payload PRIVATE korbix_pack_core)
endif()
