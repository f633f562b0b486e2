// Windows half of run-time library loading: LoadLibraryW of the path widened from UTF-8, so a library under
// a folder with any name loads.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "foundation/os_library.h"
#include "foundation/wide_text.h"

namespace tarv::foundation {

void* load_library(const std::string& path, std::string* error) {
  std::wstring w;
  if (!path.empty()) {
    auto exact = utf8_to_wide_exact(path);
    if (!exact) {
      if (error) *error = "LoadLibrary failed: the path is not UTF-8 text";
      return nullptr;
    }
    w = std::move(*exact);
  }
  // The library's own folder is searched for its dependencies, not the working folder.
  HMODULE h = LoadLibraryExW(w.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!h && GetLastError() == ERROR_INVALID_PARAMETER) h = LoadLibraryW(w.c_str());  // systems without those flags
  if (!h && error) *error = "LoadLibrary failed (" + std::to_string(GetLastError()) + ")";
  return reinterpret_cast<void*>(h);
}

void* library_symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

std::optional<std::string> system_library_path(const char*) { return std::nullopt; }

}  // namespace tarv::foundation
#endif
