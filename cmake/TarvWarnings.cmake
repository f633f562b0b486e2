# Common compile options for every Tarv target.
add_library(tarv_options INTERFACE)
target_compile_options(tarv_options INTERFACE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(WIN32)
  # Wide Win32 calls, no min/max macros, Windows 10 declarations, 64-bit file offsets in the C runtime.
  target_compile_definitions(tarv_options INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
                                                    _FILE_OFFSET_BITS=64)
endif()
if(NOT WIN32)
  # Debian's hardening: the stack protector, checked libc calls and a read-only relocation table bound at
  # start (lintian names every program of the package without them).
  target_compile_options(tarv_options INTERFACE -fstack-protector-strong $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  target_link_options(tarv_options INTERFACE -Wl,-z,relro -Wl,-z,now)
endif()
if(TARV_SANITIZE)
  target_compile_options(tarv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(tarv_options INTERFACE -fsanitize=address,undefined)
endif()

# The program's own code (src/: its libraries and programs) builds without a warning on both systems. GCC 12
# reports std::optional members as maybe uninitialized where they are not (false positives at -O2); those stay
# warnings. The fuzz build's clang keeps its warnings as warnings.
function(tarv_strict_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Werror -Wno-error=maybe-uninitialized)
  endif()
endfunction()

# tarv_library(NAME SOURCES... [LIBS ...]) : one static library per folder, includes rooted at src/.
function(tarv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES} ${A_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC tarv_options ${A_LIBS})
  tarv_strict_warnings(${name})
endfunction()
