# Test programs are built for a quick build rather than a quick run. What
# they test is the libraries, which keep the tree's own flags; at -O3 a
# test file's time goes to optimising GoogleTest's and the standard
# library's templates, while its own code is a few loops that start
# processes and compare bytes. A target counts as a test program when all
# of its sources lie in tests/ (a test that compiles a library's source
# itself keeps the tree's flags); GoogleTest counts as one.
function(quick_test_builds)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(level -O0)  # clang's -O1 costs nearly what its -O2 does
  else()
    set(level -O1)  # gcc's -O0 costs as much as its -O1
  endif()
  get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets} gtest gtest_main)
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(only_tests TRUE)
    foreach(source ${sources})
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
      if(NOT path MATCHES "^${PROJECT_SOURCE_DIR}/tests/" AND NOT target MATCHES "^gtest")
        set(only_tests FALSE)
      endif()
    endforeach()
    if(only_tests)
      target_compile_options(${target} PRIVATE ${level})
    endif()
  endforeach()
endfunction()
quick_test_builds()
