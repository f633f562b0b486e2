// The process health read on Linux (open descriptors and resident memory from /proc), and the Windows-only
// diagnostics hook's empty Linux form.
#ifndef _WIN32
#include <dirent.h>
#include <unistd.h>

#include <fstream>

#include "player/diag_hook.h"

namespace tarv::player {

std::optional<ProcessHealth> process_health_linux() {
  ProcessHealth s;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  uint64_t n = 0;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  s.handles = n > 0 ? n - 1 : 0;  // the listing's own descriptor is not one of the program's
  std::ifstream f("/proc/self/statm");
  long long taille = 0, resident = 0;
  if (!(f >> taille >> resident)) return std::nullopt;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  s.rss_mo = static_cast<int64_t>((static_cast<long double>(resident) * page) / 1048576.0L);
  return s;
}

void install_fs_hook(intptr_t, std::function<void(const std::string&)>) {}
std::optional<ProcessHealth> process_health_windows() { return std::nullopt; }

}  // namespace tarv::player
#endif
