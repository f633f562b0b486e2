# The Windows window shell (src/app/shell_windows) with the Qt-free pieces it shares with the Linux shell
# (page channel, callback queue, shell rules), and its wine tests over the stand-in web-view runtime.
set(shell_sources
  ${TARV_SRC}/app/shell_windows/webview_shell.cpp ${TARV_SRC}/app/shell_windows/webview_environment.cpp
  ${TARV_SRC}/app/shell_windows/file_dialogs.cpp
  ${TARV_SRC}/app/page_channel.cpp ${TARV_SRC}/app/callback_queue.cpp ${TARV_SRC}/app/shell_rules.cpp
  ${TARV_SRC}/jobs/page_sink.cpp ${TARV_SRC}/foundation/pyjson.cpp ${TARV_SRC}/foundation/pyfmt.cpp
  ${TARV_SRC}/foundation/os_info_windows.cpp)
add_library(tarv_shell_windows STATIC ${shell_sources})
target_include_directories(tarv_shell_windows PUBLIC ${TARV_SRC} ${CMAKE_BINARY_DIR}/host-headers)
target_compile_definitions(tarv_shell_windows PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
target_compile_options(tarv_shell_windows PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -Werror)
target_link_libraries(tarv_shell_windows PUBLIC tarv_support_windows tarv_plateforme ole32 shell32 uuid advapi32)

if(TARGET gtest)
  # The stand-in web-view runtime: the loader library's name and export, found beside the test program.
  add_library(webview_standin SHARED EXCLUDE_FROM_ALL ${TARV_TESTS}/wine/webview_standin/standin.cpp)
  set_target_properties(webview_standin PROPERTIES OUTPUT_NAME WebView2Loader PREFIX "")
  target_include_directories(webview_standin PRIVATE ${TARV_SRC} ${CMAKE_BINARY_DIR}/host-headers)
  target_compile_definitions(webview_standin PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
  target_compile_options(webview_standin PRIVATE -Wall -Wextra -Wno-unused-parameter -Werror)
  target_link_libraries(webview_standin PRIVATE ole32 uuid)
  target_link_options(webview_standin PRIVATE -static)

  add_executable(tarv_shell_tests EXCLUDE_FROM_ALL ${TARV_TESTS}/wine/test_shell_wine.cpp
    ${TARV_TESTS}/wine/test_com_slots_wine.cpp)
  target_include_directories(tarv_shell_tests PRIVATE ${TARV_TESTS})
  target_link_libraries(tarv_shell_tests PRIVATE tarv_shell_windows gtest gtest_main)
  target_link_options(tarv_shell_tests PRIVATE -static)
  add_dependencies(tarv_shell_tests webview_standin)
  add_dependencies(wine_programs tarv_shell_tests)
endif()

# The setup program's script made into a test setup over a stand-in install folder (a small program in the
# place of tarv.exe and of the bridge), for its silent install and uninstall under wine.
find_program(TARV_MAKENSIS makensis)
find_program(TARV_CONVERT convert)
if(TARGET installer_standin AND TARV_MAKENSIS AND TARV_CONVERT)
  get_filename_component(TARV_ROOT ${TARV_SRC} DIRECTORY)
  set(stage ${CMAKE_BINARY_DIR}/installer-test-stage)
  set(setup ${CMAKE_BINARY_DIR}/Tarv-Setup-test.exe)
  file(WRITE ${CMAKE_BINARY_DIR}/installer-test-files/com.tarvtools.tarv.json
    "{\"name\": \"com.tarvtools.tarv\", \"path\": \"tarv-bridge.exe\", \"type\": \"stdio\", \"allowed_origins\": []}\n")
  file(WRITE ${CMAKE_BINARY_DIR}/installer-test-files/index.html "<!doctype html><title>Tarv</title>\n")
  add_custom_command(OUTPUT ${setup}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/assets ${stage}/bridge ${stage}/ui-react/dist
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:installer_standin> ${stage}/tarv.exe
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:installer_standin> ${stage}/bridge/tarv-bridge.exe
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/installer-test-files/com.tarvtools.tarv.json ${stage}/bridge/
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/installer-test-files/index.html ${stage}/ui-react/dist/
    COMMAND ${TARV_CONVERT} ${TARV_ROOT}/assets/tarv_icon_64.png -define icon:auto-resize=64,48,32,16 ${stage}/assets/tarv.ico
    COMMAND ${CMAKE_COMMAND} -DSTAGE=${stage} -DOUT=${CMAKE_BINARY_DIR}/installer-test-files/uninstall.files
            -P ${TARV_ROOT}/installer/file_list.cmake
    COMMAND ${TARV_MAKENSIS} -V2 -DVERSION=0.0.1 -DSTAGE=${stage}
            -DFILE_LIST=${CMAKE_BINARY_DIR}/installer-test-files/uninstall.files -DOUTFILE=${setup}
            ${TARV_ROOT}/installer/tarv.nsi
    DEPENDS installer_standin ${TARV_ROOT}/installer/tarv.nsi ${TARV_ROOT}/installer/file_list.cmake
            ${TARV_ROOT}/assets/tarv_icon_64.png
    VERBATIM)
  add_custom_target(installer_test_setup DEPENDS ${setup})
  add_dependencies(wine_programs installer_test_setup)
endif()
