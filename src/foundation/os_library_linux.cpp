// Linux half of run-time library loading: dlopen.
#ifndef _WIN32
#include <dlfcn.h>
#include <link.h>

#include "foundation/os_library.h"

namespace tarv::foundation {

// Opens shared libraries with dlopen and looks up their symbols; callers hold the raw dlopen
// handle, and nothing here closes one.
void* load_library(const std::string& path, std::string* error) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h && error) {
    const char* e = dlerror();
    *error = e ? e : "dlopen failed";
  }
  return h;
}

void* library_symbol(void* library, const char* name) { return dlsym(library, name); }

std::optional<std::string> system_library_path(const char* name) {
  void* h = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  if (!h) return std::nullopt;
  struct link_map* map = nullptr;
  std::optional<std::string> out;
  // The link map holds the path the loader settled on; one without a leading slash is not absolute
  // and gives none.
  if (dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && map->l_name[0] == '/') out = map->l_name;
  return out;
}

}  // namespace tarv::foundation
#endif
