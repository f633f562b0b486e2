# One configure test of the layer check: writes a small project with two layers (src/low below src/high) that
# uses every allowed form (includes from the root, beside the file, relative and in angles, and anything from
# a program's own unit; links plain, INTERFACE, through generator expressions and ALIAS names; qualified
# definitions of its own folder's names, also through a namespace alias and a using directive), adds the
# one breach CASE names, configures it and expects the configure to stop with that breach's sentence (or to
# pass, for CASE=clean).
# Input: CASE, WORK (scratch folder), LAYERS_CMAKE (the check), GENERATOR, CXX.

set(dir ${WORK}/${CASE})
file(REMOVE_RECURSE ${dir})

# The breaches: the file each one adds to, what it adds, and the sentence the check must print.
set(low_cpp "")
set(low_cmake "")
set(high_cpp "")
set(top_cmake "")
set(expect "")
if(CASE STREQUAL "clean")
elseif(CASE STREQUAL "include_from_root")
  set(low_cpp "#include \"high/high.h\"\n")
elseif(CASE STREQUAL "include_relative")
  set(low_cpp "#include \"../high/high.h\"\n")
elseif(CASE STREQUAL "include_angle")
  set(low_cpp "#include <high/high.h>\n")
elseif(CASE STREQUAL "include_spaced")
  set(low_cpp "#  include   \"high/high.h\"\n")
elseif(CASE STREQUAL "link_private")
  set(low_cmake "target_link_libraries(tarv_low PRIVATE tarv_high)\n")
elseif(CASE STREQUAL "link_interface")
  set(low_cmake "target_link_libraries(tarv_low INTERFACE tarv_high)\n")
elseif(CASE STREQUAL "link_genex")
  set(low_cmake "target_link_libraries(tarv_low PRIVATE \"$<$<CONFIG:Release>:tarv_high>\")\n")
elseif(CASE STREQUAL "include_program_shared")
  # low.cpp is also a program's source: it stays a unit of its library.
  set(low_cmake "add_executable(tarv_low_shared_tool low.cpp)\n")
  set(low_cpp "#include \"high/high.h\"\n")
elseif(CASE STREQUAL "link_alias")
  set(low_cmake "target_link_libraries(tarv_low PRIVATE tarv::high)\n")
elseif(CASE STREQUAL "link_late")
  set(top_cmake "target_link_libraries(tarv_low PRIVATE tarv_high)\n")
elseif(CASE STREQUAL "link_interface_library")
  set(low_cmake "add_library(tarv_low_api INTERFACE)\ntarget_link_libraries(tarv_low_api INTERFACE tarv_high)\n")
elseif(CASE STREQUAL "definition_qualified")
  set(high_cpp "void tarv::low::reset() {}\n")
elseif(CASE STREQUAL "definition_member")
  set(high_cpp "std::string\ntarv::low::Cache::name() const {\n  return {};\n}\n")
elseif(CASE STREQUAL "definition_tarv")
  set(high_cpp "int ::tarv::shared_count = 0;\n")
elseif(CASE STREQUAL "definition_using")
  set(high_cpp "using namespace tarv;\nvoid low::reset() {}\n")
elseif(CASE STREQUAL "definition_using_inner")
  set(high_cpp "using namespace tarv::low;\nstd::string Cache::name() const {\n  return {};\n}\n")
elseif(CASE STREQUAL "definition_namespace_alias")
  set(high_cpp "namespace lo = ::tarv::low;\nvoid lo::reset() {}\n")
elseif(CASE STREQUAL "definition_backend_alias")
  set(high_cpp "using Slot = tarv::jobs::Backend;\nvoid Slot::tick() {}\n")
elseif(CASE STREQUAL "definition_backend_typedef")
  set(high_cpp "typedef jobs::Backend Slot;\nint Slot::count = 0;\n")
elseif(CASE STREQUAL "namespace_opened")
  set(high_cpp "namespace tarv::low {\nvoid reset() {}\n}  // namespace tarv::low\n")
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()
if(CASE MATCHES "^include_")
  set(expect "src/low/low.cpp includes a header of src/high, a higher layer")
elseif(CASE STREQUAL "include_program_shared")
  # low.cpp is also a program's source: it stays a unit of its library.
  set(low_cmake "add_executable(tarv_low_shared_tool low.cpp)\n")
  set(low_cpp "#include \"high/high.h\"\n")
elseif(CASE STREQUAL "link_alias")
  set(low_cmake "target_link_libraries(tarv_low PRIVATE tarv::high)\n")
elseif(CASE STREQUAL "link_late")
  set(top_cmake "target_link_libraries(tarv_low PRIVATE tarv_high)\n")
elseif(CASE STREQUAL "link_interface_library")
  set(expect "tarv_low_api (src/low) links tarv_high (src/high), which is not below it")
elseif(CASE MATCHES "^link_")
  set(expect "tarv_low (src/low) links tarv_high (src/high), which is not below it")
elseif(CASE MATCHES "^definition_backend_")
  set(expect "src/high/high.cpp defines a member of jobs::Backend outside src/jobs")
elseif(CASE MATCHES "^definition_(qualified|using|namespace_alias)$")
  set(expect "src/high/high.cpp defines tarv::low::reset; code under src/high defines only tarv::high")
elseif(CASE MATCHES "^definition_(member|using_inner)$")
  set(expect "src/high/high.cpp defines tarv::low::Cache::name; code under src/high defines only tarv::high")
elseif(CASE STREQUAL "definition_tarv")
  set(expect "src/high/high.cpp defines tarv::shared_count; code under src/high defines only tarv::high")
elseif(CASE STREQUAL "namespace_opened")
  set(expect "src/high/high.cpp opens namespace tarv::low; code under src/high belongs in tarv::high")
endif()

file(WRITE ${dir}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)\nproject(layers LANGUAGES CXX)\n"
  "add_subdirectory(src)\n${top_cmake}")
file(WRITE ${dir}/src/CMakeLists.txt "set(TARV_LAYERS low high)\n"
  "foreach(layer \${TARV_LAYERS})\n  add_subdirectory(\${layer})\nendforeach()\n"
  "include(${LAYERS_CMAKE})\ntarv_check_layers()\n")
file(WRITE ${dir}/src/low/CMakeLists.txt "add_library(tarv_low STATIC low.cpp)\nadd_library(tarv::low ALIAS tarv_low)\n"
  "add_executable(tarv_low_tool tool.cpp)\n${low_cmake}")
file(WRITE ${dir}/src/low/tool.cpp "#include \"high/high.h\"\nint main() { return tarv::high::twice(); }\n")
file(WRITE ${dir}/src/low/low.h "#pragma once\nnamespace tarv::low {\nint helper();\n}  // namespace tarv::low\n")
file(WRITE ${dir}/src/low/low.cpp "#include \"low.h\"\n#include <string>\n${low_cpp}"
  "namespace tarv::low {\nint helper() { return 1; }\n}  // namespace tarv::low\n")
file(WRITE ${dir}/src/high/CMakeLists.txt "add_library(tarv_high STATIC high.cpp)\n"
  "target_link_libraries(tarv_high PRIVATE tarv_low INTERFACE \"$<BUILD_INTERFACE:tarv_low>\")\n"
  "add_library(tarv_high_api INTERFACE)\ntarget_link_libraries(tarv_high_api INTERFACE tarv_low tarv::low)\n"
  "add_library(tarv::high ALIAS tarv_high)\n")
file(WRITE ${dir}/src/high/high.h "#pragma once\n#include \"low/low.h\"\nnamespace tarv::high {\nint twice();\nint thrice();\n}\n")
file(WRITE ${dir}/src/high/high.cpp "#include \"high.h\"\n#include \"../low/low.h\"\n#include <low/low.h>\n"
  "#include <sys/types.h>\n#include <string>\n"
  "int tarv::high::twice() { return 2 * tarv::low::helper(); }\n"
  "namespace lo = tarv::low;\nusing namespace tarv;\nint high::thrice() { return 3 * lo::helper(); }\n${high_cpp}")

execute_process(COMMAND ${CMAKE_COMMAND} -S ${dir} -B ${dir}/build -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE "[ \t\r\n]+" " " said "${out}${err}")
if(CASE STREQUAL "clean")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the clean project does not configure (rc ${rc}):\n${out}${err}")
  endif()
  return()
endif()
if(rc EQUAL 0)
  message(FATAL_ERROR "the configure passed over the breach ${CASE}:\n${out}${err}")
endif()
foreach(sentence "Layer order or namespaces broken" "${expect}")
  string(FIND "${said}" "${sentence}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the configure failed without saying \"${sentence}\":\n${out}${err}")
  endif()
endforeach()
# The breach is the only one reported: the project's allowed forms raise nothing.
string(REGEX MATCHALL
  "(which is not below it|a higher layer|defines only tarv|belongs in tarv|is in no layer|outside src/jobs)"
  reported "${said}")
list(LENGTH reported count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "the check reported ${count} breaches, expected one:\n${out}${err}")
endif()
