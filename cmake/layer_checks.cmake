# The layers hold: a source that links one library finds the headers that
# library shows and no other. Each case builds one object of
# tests/layers/include_one.cpp (outside the default build) and expects it
# to build, or to fail on that very header not being found.

# layer_case(<name> <library> <header> BUILDS|NOT_FOUND)
function(layer_case name library header expect)
  set(target layer_case_${name})
  add_library(${target} OBJECT EXCLUDE_FROM_ALL tests/layers/include_one.cpp)
  target_compile_definitions(${target} PRIVATE LAYER_HEADER="${header}")
  target_link_libraries(${target} PRIVATE ${library})
  add_test(NAME layers.${name} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${target})
  # One build at a time in this tree.
  set_tests_properties(layers.${name} PROPERTIES RESOURCE_LOCK layer_cases TIMEOUT 120)
  if(expect STREQUAL "NOT_FOUND")
    # gcc's words, then clang's.
    string(REPLACE "." "\\." pattern "${header}")
    set_tests_properties(layers.${name} PROPERTIES
      PASS_REGULAR_EXPRESSION "fatal error: ${pattern}: No such file;fatal error: '${pattern}' file not found")
  endif()
endfunction()

if(WIN32)
  # The launcher's folders, which only this tree builds.
  layer_case(versions_see_extract korbix_versions extract/tree_file.h BUILDS)
  layer_case(extract_sees_no_versions korbix_extract versions/versions.h NOT_FOUND)
  layer_case(progress_sees_no_extract korbix_progress extract/tree_file.h NOT_FOUND)
  layer_case(launcher_sees_no_writer launcher_core payload/payload_writer.h NOT_FOUND)
else()
  layer_case(rules_see_capacities korbix_rules base/capacities.h BUILDS)
  layer_case(rules_see_no_other_base korbix_rules base/text_format.h NOT_FOUND)
  layer_case(writer_sees_no_reader payload_writer payload/payload_stream.h NOT_FOUND)
  layer_case(pe_sees_errors korbix_pack_pe tools/packer/errors.h BUILDS)
  layer_case(pe_sees_no_packer korbix_pack_pe tools/packer/text.h NOT_FOUND)
  layer_case(packer_sees_no_launcher korbix_pack_core extract/tree_stamp.h NOT_FOUND)
  layer_case(base_users_see_no_adapter korbix_base os/threads.h NOT_FOUND)
  layer_case(paths_users_see_no_seam korbix_paths os/environment.h NOT_FOUND)
endif()
