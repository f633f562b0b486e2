# The Windows build's programs go into the stage (and the setup) stripped; the debug information of each
# version is kept in a file of its own, build-win/debug/<version>/<program>.debug, which the program names
# (with its checksum) in its debug link. gdb finds it there, and a crash report's "tarv.exe+0x..." offsets
# are read with it: addr2line -e <program>.debug <image base + offset>.
find_program(TARV_OBJCOPY NAMES x86_64-w64-mingw32-objcopy REQUIRED)
file(READ ${PROJECT_SOURCE_DIR}/VERSION _tarv_version)
string(STRIP "${_tarv_version}" _tarv_version)
set(TARV_DEBUG_DIR ${CMAKE_BINARY_DIR}/debug/${_tarv_version} CACHE INTERNAL "")

# After the link of `target`, before any other step that copies it. Once stripped, the program is signed when
# the build was given a certificate (scripts/win-sign does nothing without one).
function(tarv_split_debug target)
  set(debug_file ${TARV_DEBUG_DIR}/$<TARGET_FILE_NAME:${target}>.debug)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TARV_DEBUG_DIR}
    COMMAND ${TARV_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
    COMMAND ${TARV_OBJCOPY} --strip-all --add-gnu-debuglink=${debug_file} $<TARGET_FILE:${target}>
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/win-sign $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
