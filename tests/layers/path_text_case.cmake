# One configure test of the path-text check (cmake/TarvPaths.cmake): writes a small project whose one source
# uses every allowed form (foundation's helpers, wide text, ASCII literals, copies of paths, a function that
# returns a path, comments and literals that only name the refused forms), adds the one line CASE names,
# configures it and expects the configure to stop naming that line and its breach (or to pass, for
# CASE=clean); then, for a clean configure, adds the breach and expects the build to stop on it.
# Input: CASE, WORK (scratch folder), PATHS_CMAKE (the check), GENERATOR, CXX.

set(dir ${WORK}/${CASE})
file(REMOVE_RECURSE ${dir})

set(cast "makes a path from text with a cast")
set(in_place "makes a path from text in place")
set(by_copy "makes a path from text by copy")
set(to_text "turns a path into text by hand")
set(by_u8path "makes a path from text with u8path")
# CASE -> the line added and the breach the check must name.
set(line "")
set(expect "")
if(CASE STREQUAL "clean")
elseif(CASE STREQUAL "cast_string")
  set(line "fs::path f(const std::string& s) { return fs::path(s); }")
  set(expect ${cast})
elseif(CASE STREQUAL "cast_qualified_brace")
  set(line "std::filesystem::path f(const char* s) { return std::filesystem::path{s}; }")
  set(expect ${cast})
elseif(CASE STREQUAL "cast_getenv")
  set(line "fs::path f() { return fs::path(std::getenv(\"HOME\")) / \"x\"; }")
  set(expect ${cast})
elseif(CASE STREQUAL "in_place_brace")
  set(line "void f(const std::string& s) { fs::path p{s}; (void)p; }")
  set(expect ${in_place})
elseif(CASE STREQUAL "in_place_parens")
  set(line "void f(const Job& j) { const fs::path p(j.output); (void)p; }")
  set(expect ${in_place})
elseif(CASE STREQUAL "copy_c_str")
  set(line "void f(const std::string& s) { fs::path p = s.c_str(); (void)p; }")
  set(expect ${by_copy})
elseif(CASE STREQUAL "copy_string")
  set(line "void f(const char* s) { fs::path p = std::string(s); (void)p; }")
  set(expect ${by_copy})
elseif(CASE STREQUAL "u8path")
  set(line "fs::path f(const std::string& s) { return fs::u8path(s); }")
  set(expect ${by_u8path})
elseif(CASE STREQUAL "text_string")
  set(line "std::string f(const fs::path& p) { return p.string(); }")
  set(expect ${to_text})
elseif(CASE STREQUAL "text_member_u8")
  set(line "std::string f(const std::optional<fs::path>& p) { auto u = p->u8string(); return {u.begin(), u.end()}; }")
  set(expect ${to_text})
elseif(CASE STREQUAL "text_generic")
  set(line "std::string f(const fs::path& p) { return p.parent_path().generic_string (); }")
  set(expect ${to_text})
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()

# Allowed: the helpers, wide text, literals, path copies and calls, and the refused forms inside literals and
# comments only.
set(clean_cpp [=[
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include "low.h"
namespace fs = std::filesystem;
struct Job { std::string output; };
fs::path from_text(const std::string& s) { return tarv::foundation::path_from_utf8(s); }
std::string to_text(const fs::path& p) { return tarv::foundation::path_to_utf8(p.filename()); }
fs::path wide(const wchar_t* w) { return fs::path(std::wstring(w)) / fs::path(L"bin"); }
fs::path joined(const fs::path& base) { fs::path p = base / "bin" / ".part"; fs::path q = p; return q; }
fs::path made(const fs::path& base, const std::string& name);
fs::path none() { return fs::path{}; }
const char* said = "fs::path(text) and p.string() are refused";  // so is std::filesystem::path{s}
/* fs::path p = s.c_str(); */
const char quote = '"';
const char* after = "fs::path(quote)";
const char* raw = R"x(p.string() and fs::path(s))x";
]=])
file(WRITE ${dir}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)\nproject(paths LANGUAGES CXX)\n"
  "add_subdirectory(src)\n")
file(WRITE ${dir}/src/CMakeLists.txt "add_library(tarv_low STATIC low/low.cpp)\n"
  "target_include_directories(tarv_low PRIVATE low)\n"
  "include(${PATHS_CMAKE})\ntarv_check_paths()\n")
file(WRITE ${dir}/src/low/low.h "#pragma once\n#include <filesystem>\n#include <string>\n#include <string_view>\n"
  "namespace tarv::foundation {\n"
  "inline std::filesystem::path path_from_utf8(std::string_view t) { return std::u8string(t.begin(), t.end()); }\n"
  "inline std::string path_to_utf8(const std::filesystem::path& p) { return {}; }\n}\n")
file(WRITE ${dir}/src/low/low.cpp "${clean_cpp}")
string(REGEX MATCHALL "\n" newlines "${clean_cpp}")
list(LENGTH newlines clean_lines)
math(EXPR line_no "${clean_lines} + 1")

function(expect_refusal said)
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${said}")
  set(at "src/low/low.cpp:${line_no} ${expect}")
  string(FIND "${said}" "${at}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the check did not say \"${at}\":\n${said}")
  endif()
  string(REGEX MATCHALL "src/low/[^ :]+:[0-9]+ " reported "${said}")
  list(LENGTH reported count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "the check reported ${count} breaches, expected one:\n${said}")
  endif()
endfunction()

if(NOT CASE STREQUAL "clean")
  file(APPEND ${dir}/src/low/low.cpp "${line}\n")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${dir} -B ${dir}/build -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(CASE STREQUAL "clean")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the clean project does not configure (rc ${rc}):\n${out}${err}")
  endif()
  # Configured clean, then a breach added: the build stops on it.
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir}/build --target tarv_path_text_check
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the clean project's check does not pass (rc ${rc}):\n${out}${err}")
  endif()
  file(APPEND ${dir}/src/low/low.cpp "std::string f(const fs::path& p) { return p.string(); }\n")
  set(expect ${to_text})
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir}/build --target tarv_path_text_check
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "the build passed over a path turned into text by hand:\n${out}${err}")
  endif()
  expect_refusal("${out}${err}")
  return()
endif()
if(rc EQUAL 0)
  message(FATAL_ERROR "the configure passed over the breach ${CASE}:\n${out}${err}")
endif()
expect_refusal("${out}${err}")
