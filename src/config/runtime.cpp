#include "config/runtime.h"

#include "config/config.h"
#include "foundation/os_files.h"
#include "foundation/guarded.h"

namespace tarv::config {
namespace {
struct Startup {
  StartupValues values;
  std::optional<std::string> file;
  std::vector<std::string> files, missing;
};
struct Browser {
  bool resolved = false;
  std::optional<std::string> name;
};
foundation::Guarded<Startup> g_startup;
foundation::Guarded<Browser> g_browser;
}  // namespace

StartupValues startup_values() {
  return g_startup.with([](Startup& s) { return s.values; });
}

void set_startup_values(const StartupValues& values) {
  g_startup.with([&](Startup& s) { s.values = values; });
}

void set_startup_file(std::optional<std::string> path) {
  g_startup.with([&](Startup& s) { s.file = std::move(path); });
}

std::optional<std::string> peek_startup_file() {
  return g_startup.with([](Startup& s) { return s.file; });
}

std::optional<std::string> take_startup_file() {
  return g_startup.with([](Startup& s) {
    auto out = std::move(s.file);
    s.file.reset();
    return out;
  });
}

void set_startup_files(std::vector<std::string> files, std::vector<std::string> missing) {
  g_startup.with([&](Startup& s) {
    s.files = std::move(files);
    s.missing = std::move(missing);
  });
}

std::pair<std::vector<std::string>, std::vector<std::string>> peek_startup_files() {
  return g_startup.with([](Startup& s) { return std::make_pair(s.files, s.missing); });
}

std::pair<std::vector<std::string>, std::vector<std::string>> take_startup_files() {
  return g_startup.with([](Startup& s) {
    auto out = std::make_pair(std::move(s.files), std::move(s.missing));
    s.files.clear();
    s.missing.clear();
    return out;
  });
}

std::optional<std::string> detected_browser(const std::function<std::optional<std::string>()>& detect) {
  return g_browser.with([&](Browser& b) {
    if (!b.resolved) {
      b.name = detect();  // an exception leaves the cell unresolved, as a failed detection should
      b.resolved = true;
    }
    return b.name;
  });
}

void reset_detected_browser() { g_browser.set(Browser{}); }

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
