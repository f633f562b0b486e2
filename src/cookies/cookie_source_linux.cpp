// Linux: a browser counts as installed when the folder yt-dlp reads for it holds its cookie database.
#ifndef _WIN32
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include "cookies/cookie_source.h"
#include "foundation/os_files.h"

namespace tarv::cookies {

namespace fs = std::filesystem;

namespace {

// Walks the tree below root and returns the first regular file of that name, or none. Entries
// directly in root have depth 0, so with max_depth 3 a file at root/a/b/c/Cookies (depth 3) is
// found and one folder deeper is not. A walk that fails midway ends as "not found".
std::optional<fs::path> file_named(const fs::path& root, const char* name, int max_depth) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::nullopt;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // A folder at the greatest depth is still opened; its entries arrive here one level too deep
    // and are skipped without going further down.
    if (it.depth() > max_depth) {
      it.disable_recursion_pending();
      continue;
    }
    // A separate error code: a failed test of one entry must not set ec, which would end the loop.
    std::error_code fe;
    if (it->path().filename() == foundation::path_from_utf8(name) && it->is_regular_file(fe)) return it->path();
  }
  return std::nullopt;
}

bool has_file_named(const fs::path& root, const char* name, int max_depth) {
  return file_named(root, name, max_depth).has_value();
}

struct Places {
  fs::path home, config;
};
// An unset or empty HOME gives none, and both lookups below then find nothing. An empty
// XDG_CONFIG_HOME counts as unset and falls back to ~/.config.
std::optional<Places> places() {
  const char* home_env = std::getenv("HOME");
  if (!home_env || !*home_env) return std::nullopt;
  const fs::path home(foundation::path_from_utf8(home_env));
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  return Places{home, (xdg && *xdg) ? foundation::path_from_utf8(xdg) : home / ".config"};
}

// Browser name and its folder below the config folder. The order is the order of preference in
// detect_browser_for_cookies.
const std::pair<const char*, const char*> CHROMIUM_FAMILY[] = {
    {"chrome", "google-chrome"}, {"edge", "microsoft-edge"}, {"brave", "BraveSoftware/Brave-Browser"},
    {"opera", "opera"},          {"vivaldi", "vivaldi"},     {"chromium", "chromium"}};

}  // namespace

// Firefox wins over the Chromium family. Both functions search with the same folders and depth 3,
// so change them together, or a detected browser may have no database to name.
std::optional<std::string> detect_browser_for_cookies() {
  auto at = places();
  if (!at) return std::nullopt;
  if (browser_cookie_database("firefox")) return "firefox";
  for (const auto& [name, folder] : CHROMIUM_FAMILY)
    if (has_file_named(at->config / foundation::path_from_utf8(folder), "Cookies", 3)) return std::string(name);
  return std::nullopt;
}

std::optional<fs::path> browser_cookie_database(const std::string& name) {
  auto at = places();
  if (!at) return std::nullopt;
  std::error_code ec;
  if (name == "firefox") {
    // Firefox: a profile folder holding cookies.sqlite.
    const fs::path ff = at->home / ".mozilla" / "firefox";
    if (fs::is_directory(ff, ec))
      for (fs::directory_iterator it(ff, ec), end; !ec && it != end; it.increment(ec)) {
        // A profile that cannot be examined is passed over without ending the loop. With several
        // profiles the first one listed wins, and the listing order is unspecified.
        std::error_code fe;
        if (fs::is_regular_file(it->path() / "cookies.sqlite", fe)) return it->path() / "cookies.sqlite";
      }
    return std::nullopt;
  }
  for (const auto& [n, folder] : CHROMIUM_FAMILY)
    if (name == n) return file_named(at->config / foundation::path_from_utf8(folder), "Cookies", 3);
  return std::nullopt;
}

}  // namespace tarv::cookies
#endif
