# The path-text check (cmake/path_text_check.py) over the sources of the folder that calls it (src/ in the
# real tree, the root of a small project in tests/layers): refused when the build is configured, and again by
# the target tarv_path_text_check whenever a source changes, so a build stops on a path made from narrow text.
function(tarv_check_paths)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/path_text_check.py)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${script} ${CMAKE_CURRENT_SOURCE_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Paths made from or turned into narrow text (src/foundation/os_files.h):\n${out}${err}")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/path_text_check.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${script} ${CMAKE_CURRENT_SOURCE_DIR} ${stamp}
    DEPENDS ${script} ${sources}
    COMMENT "Checking paths made from text"
    VERBATIM)
  add_custom_target(tarv_path_text_check ALL DEPENDS ${stamp})
endfunction()
