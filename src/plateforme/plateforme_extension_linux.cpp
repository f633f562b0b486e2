// Linux branch of the extension channel's system services.
#ifndef _WIN32
#include <unistd.h>

#include <climits>

#include "plateforme/plateforme_extension.h"

namespace tarv::plateforme {

// Answers from /proc and spawn_detached without keeping state; readlink adds no terminator, so its
// returned length builds the string, and a link that fills the whole buffer is refused because it
// may have been cut short.
std::optional<std::string> process_image_path(Pid pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> exe_icon_bgra(const std::string&, int) { return std::nullopt; }

OsResult start_without_window(const std::vector<std::string>& argv) { return spawn_detached(argv); }

}  // namespace tarv::plateforme
#endif
