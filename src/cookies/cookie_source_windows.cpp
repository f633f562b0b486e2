// Windows: a browser counts as installed when one of its usual executables exists.
#ifdef _WIN32
#include <filesystem>

#include "cookies/cookie_source.h"
#include "foundation/os_files.h"
#include "foundation/os_info.h"

namespace tarv::cookies {

std::optional<std::string> detect_browser_for_cookies() {
  // The variable read as UTF-16 (getenv answers in the ANSI code page, which loses a name outside it).
  const std::string user = foundation::get_env("USERNAME").value_or("");
  const std::string local = "C:\\Users\\" + user + "\\AppData\\Local\\";
  const std::pair<const char*, std::vector<std::string>> candidates[] = {
      {"firefox",
       {"C:\\Program Files\\Mozilla Firefox\\firefox.exe", "C:\\Program Files (x86)\\Mozilla Firefox\\firefox.exe"}},
      {"chrome",
       {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
        "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe"}},
      {"edge",
       {"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
        "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe"}},
      {"brave",
       {"C:\\Program Files\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
        "C:\\Program Files (x86)\\BraveSoftware\\Brave-Browser\\Application\\brave.exe"}},
      {"opera", {local + "Programs\\Opera\\opera.exe"}},
      {"vivaldi", {local + "Vivaldi\\Application\\vivaldi.exe"}},
      {"chromium", {}}};
  for (const auto& [name, exes] : candidates)
    for (const auto& exe : exes) {
      std::error_code ec;
      if (std::filesystem::exists(foundation::path_from_utf8(exe), ec)) return std::string(name);
    }
  return std::nullopt;
}

// The browsers' cookie databases are not looked for here: a detected browser is read for every link.
std::optional<std::filesystem::path> browser_cookie_database(const std::string&) { return std::nullopt; }

}  // namespace tarv::cookies
#endif
