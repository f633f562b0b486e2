// Linux: a browser counts as installed when the folder yt-dlp reads for it holds its cookie database.
#ifndef _WIN32
#include <cstdlib>
#include <filesystem>

#include "cookies/cookie_source.h"

namespace tarv::cookies {

namespace fs = std::filesystem;

namespace {

bool has_file_named(const fs::path& root, const char* name, int max_depth) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return false;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it.depth() > max_depth) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code fe;
    if (it->path().filename() == name && it->is_regular_file(fe)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> detect_browser_for_cookies() {
  const char* home_env = std::getenv("HOME");
  if (!home_env || !*home_env) return std::nullopt;
  const fs::path home(home_env);
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const fs::path config = (xdg && *xdg) ? fs::path(xdg) : home / ".config";
  std::error_code ec;
  // Firefox: a profile folder holding cookies.sqlite.
  const fs::path ff = home / ".mozilla" / "firefox";
  if (fs::is_directory(ff, ec))
    for (fs::directory_iterator it(ff, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fe;
      if (fs::is_regular_file(it->path() / "cookies.sqlite", fe)) return "firefox";
    }
  static const std::pair<const char*, const char*> chromium_family[] = {
      {"chrome", "google-chrome"}, {"edge", "microsoft-edge"}, {"brave", "BraveSoftware/Brave-Browser"},
      {"opera", "opera"},          {"vivaldi", "vivaldi"},     {"chromium", "chromium"}};
  for (const auto& [name, folder] : chromium_family)
    if (has_file_named(config / folder, "Cookies", 3)) return std::string(name);
  return std::nullopt;
}

}  // namespace tarv::cookies
#endif
