# The list of what the setup program installs, for its uninstaller: every file of the staged install folder
# ("F <path>"), then every folder, deepest first ("D <path>"), paths relative to the install folder with
# backslashes. The uninstaller removes these and nothing else, so a user's own file in the folder stays.
# LOADER_DIR, when the setup ships a web view loader from there (tarv.nsi's LOADER_DIR), adds the
# WebView2Loader.dll it puts at the top of the install folder.
#   cmake -DSTAGE=<staged install folder> -DOUT=<list file> [-DLOADER_DIR=<folder>] -P file_list.cmake
if(NOT STAGE OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DSTAGE=<folder> -DOUT=<file> [-DLOADER_DIR=<folder>] -P file_list.cmake")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${STAGE} ${STAGE}/*)
if(LOADER_DIR)
  if(NOT EXISTS ${LOADER_DIR}/WebView2Loader.dll)
    message(FATAL_ERROR "LOADER_DIR holds no WebView2Loader.dll: ${LOADER_DIR}")
  endif()
  list(APPEND files WebView2Loader.dll)
  list(REMOVE_DUPLICATES files)
endif()
file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${STAGE} ${STAGE}/*)
list(SORT files)
set(dirs)
foreach(e ${entries})
  if(IS_DIRECTORY ${STAGE}/${e})
    list(APPEND dirs ${e})
  endif()
endforeach()
# Deepest first: a folder is removed after the folders inside it.
list(SORT dirs)
list(REVERSE dirs)
set(text "")
foreach(f ${files})
  string(REPLACE "/" "\\" f "${f}")
  string(APPEND text "F ${f}\r\n")
endforeach()
foreach(d ${dirs})
  string(REPLACE "/" "\\" d "${d}")
  string(APPEND text "D ${d}\r\n")
endforeach()
file(WRITE ${OUT}.part "${text}")
file(RENAME ${OUT}.part ${OUT})
