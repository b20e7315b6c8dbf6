# The portable parts, built once for every target and used by the launcher,
# the packer, the benchmarks and the tests alike: the rules of rules/ (the
# container format, the record list, record names, the stored configuration
# and its template grammar), and the payload writer (used by the tools, the
# tests and the benchmarks; the launcher never writes a payload).
# The including file names its zstd and zlib in `zstd_target`/`zlib_target`,
# and may name in `zstd_rules_target` a zstd for the rules alone (headers
# only, where each program links a zstd of its own).
if(NOT DEFINED zstd_rules_target)
  set(zstd_rules_target ${zstd_target})
endif()
add_library(korbix_rules STATIC rules/record_name.cpp rules/record_list.cpp rules/config_format.cpp
            rules/template_pieces.cpp rules/version_family.cpp rules/record_stream.cpp)
# Of base/ the rules see the capacities alone, which their headers show.
add_layer(korbix_rules PUBLIC rules base/capacities.h)
target_link_libraries(korbix_rules PUBLIC ${zstd_rules_target} ${zlib_target})

# Of payload/ its users see the writer alone: the reading side is the
# launcher's (cmake/windows.cmake).
add_library(payload_writer STATIC payload/payload_writer.cpp)
add_layer(payload_writer PUBLIC payload/payload_writer.h)
target_link_libraries(payload_writer PRIVATE korbix_rules PUBLIC ${zstd_target} ${zlib_target})
