#include "config/runtime.h"

#include <mutex>

#include "config/config.h"
#include "foundation/os_files.h"

namespace tarv::config {
namespace {
std::mutex g_mutex;
StartupValues g_values;
std::optional<std::string> g_startup_file;
std::vector<std::string> g_startup_files, g_startup_missing;
std::mutex g_browser_mutex;
bool g_browser_resolved = false;
std::optional<std::string> g_browser;
}  // namespace

StartupValues startup_values() {
  std::lock_guard lock(g_mutex);
  return g_values;
}

void set_startup_values(const StartupValues& values) {
  std::lock_guard lock(g_mutex);
  g_values = values;
}

void set_startup_file(std::optional<std::string> path) {
  std::lock_guard lock(g_mutex);
  g_startup_file = std::move(path);
}

std::optional<std::string> peek_startup_file() {
  std::lock_guard lock(g_mutex);
  return g_startup_file;
}

std::optional<std::string> take_startup_file() {
  std::lock_guard lock(g_mutex);
  auto out = std::move(g_startup_file);
  g_startup_file.reset();
  return out;
}

void set_startup_files(std::vector<std::string> files, std::vector<std::string> missing) {
  std::lock_guard lock(g_mutex);
  g_startup_files = std::move(files);
  g_startup_missing = std::move(missing);
}

std::pair<std::vector<std::string>, std::vector<std::string>> peek_startup_files() {
  std::lock_guard lock(g_mutex);
  return {g_startup_files, g_startup_missing};
}

std::pair<std::vector<std::string>, std::vector<std::string>> take_startup_files() {
  std::lock_guard lock(g_mutex);
  auto out = std::make_pair(std::move(g_startup_files), std::move(g_startup_missing));
  g_startup_files.clear();
  g_startup_missing.clear();
  return out;
}

std::optional<std::string> detected_browser(const std::function<std::optional<std::string>()>& detect) {
  std::lock_guard lock(g_browser_mutex);
  if (!g_browser_resolved) {
    g_browser = detect();  // an exception leaves the cell unresolved, as a failed detection should
    g_browser_resolved = true;
  }
  return g_browser;
}

void reset_detected_browser() {
  std::lock_guard lock(g_browser_mutex);
  g_browser_resolved = false;
  g_browser.reset();
}

StartupArguments scan_startup_arguments(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  namespace fs = std::filesystem;
  StartupArguments out;
  for (const auto& a : args)
    if (a == "--history") out.history = true;
  try {
    for (const auto& a : args) {
      if (a == "--tray" || a == "--history" || a.empty()) continue;
      fs::path p(foundation::path_from_utf8(a));
      fs::path abs = p.is_absolute() ? p : cwd / p;
      std::error_code ec;
      const std::string path = foundation::path_to_utf8(abs.lexically_normal());
      if (fs::is_regular_file(abs, ec)) {
        if (!out.file) out.file = path;
        out.files.push_back(path);
      } else if (a[0] != '-' && !fs::exists(abs, ec)) {
        out.files.push_back(path);
        out.missing.push_back(path);
      }
    }
  } catch (...) {
    out.file.reset();
  }
  // A mode's own arguments (the sign-in window's service, address and place; the uninstall's options) name
  // no files to open or hand over: none is said to be missing.
  if (!args.empty() && (args[0] == "--auth" || args[0] == "--setup-bin" || args[0] == "--uninstall")) {
    out.files.clear();
    out.missing.clear();
  }
  return out;
}

std::string path_with_first(const std::filesystem::path& first_dir, const char* old_path) {
  // An empty entry would put the working folder on a POSIX search path, so the separator only goes in
  // front of a non-empty old value.
  std::string v = foundation::path_to_utf8(first_dir);
  if (old_path && *old_path) {
    v += PATH_LIST_SEPARATOR;
    v += old_path;
  }
  return v;
}

}  // namespace tarv::config
