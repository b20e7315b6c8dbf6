# The portable parts, built the same way for every target: the rules of the
# container and of record names (used by the launcher and the tools alike)
# and the payload writer (used by the tools, the tests and the benchmarks).
# The including file names its zstd and zlib in `zstd_target`/`zlib_target`.
add_library(payload_rules STATIC extract/record_name.cpp payload/record_list.cpp)
target_include_directories(payload_rules PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(payload_rules PUBLIC ${zstd_target} ${zlib_target})

add_library(payload_writer STATIC payload/payload_writer.cpp)
target_link_libraries(payload_writer PUBLIC payload_rules ${zstd_target} ${zlib_target})
