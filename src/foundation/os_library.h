// Libraries loaded at run time by path (the player's libmpv): dlopen on Linux (os_library_linux.cpp),
// LoadLibraryW on Windows (os_library_windows.cpp), paths given as UTF-8. Any thread.
#pragma once
#include <optional>
#include <string>

namespace tarv::foundation {

// Loads the library at `path`, its symbols resolved now and kept to itself; null with `*error` set.
void* load_library(const std::string& path, std::string* error);
// An exported symbol of a loaded library, or null.
void* library_symbol(void* library, const char* name);
// The absolute path of the library the system's loader finds under `name` (Linux: its cache and default
// folders; the library stays loaded). None when it finds none, and always on Windows.
std::optional<std::string> system_library_path(const char* name);

}  // namespace tarv::foundation
