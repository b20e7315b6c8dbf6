# Who may include whom, held by the build: no target has the source root as
# an include path. Each has instead a layer, a folder of the build tree that
# holds a link to each folder (or single header) of the source it may see,
# under the same relative path, so that `#include "folder/file.h"` reads as
# it always did. What a library links brings the layers of its dependencies
# with it; a header of any other folder is not found, and the compile fails.

# add_layer(<target> <PUBLIC|PRIVATE|INTERFACE> <path>...): the layer of
# <target>, its links to <path>s of the source tree (each a folder or a
# file, relative to the source root), as its include directory. One layer a
# target; it is made anew at each configure, so a path taken out of the
# list is gone from the layer too.
function(add_layer target scope)
  get_filename_component(source_root ${CMAKE_CURRENT_FUNCTION_LIST_DIR} DIRECTORY)
  set(layer ${CMAKE_BINARY_DIR}/layers/${target})
  # Removes the links, never what they point to.
  file(REMOVE_RECURSE ${layer})
  foreach(path ${ARGN})
    if(NOT EXISTS ${source_root}/${path})
      message(FATAL_ERROR "add_layer(${target}): no ${path} in the source tree")
    endif()
    get_filename_component(parent ${layer}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${source_root}/${path} ${layer}/${path} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${layer})
endfunction()

# folder_library(<name> <folder> <source>...): a static library of one
# folder's sources, whose layer, for itself and its users, is that folder.
function(folder_library name folder)
  add_library(${name} STATIC ${ARGN})
  add_layer(${name} PUBLIC ${folder})
endfunction()
