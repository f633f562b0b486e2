# Common compile options for every Tarv target.
add_library(tarv_options INTERFACE)
target_compile_options(tarv_options INTERFACE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(TARV_SANITIZE)
  target_compile_options(tarv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(tarv_options INTERFACE -fsanitize=address,undefined)
endif()

# tarv_library(NAME SOURCES... [LIBS ...]) : one static library per folder, includes rooted at src/.
function(tarv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES} ${A_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC tarv_options ${A_LIBS})
endfunction()
