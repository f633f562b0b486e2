#include "app/config_startup.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "config/config.h"
#include "config/runtime.h"
#include "foundation/paths.h"

namespace tarv::app {
namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<fs::path> search_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, config::PATH_LIST_SEPARATOR)) {
    if (dir.empty()) continue;  // never the working folder
    fs::path candidate = fs::path(dir) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

fs::path basic_binary_path(std::string_view name) {
  const auto& paths = foundation::app_paths();
  const bool self_updating = name == "yt-dlp" || name == "gallery-dl";
  if (self_updating) {
    const char* var = name == "yt-dlp" ? "TARV_YTDLP_BIN" : "TARV_GALLERY_DL_BIN";
    if (const char* v = std::getenv(var); v && *v) return fs::path(v);
  }
  fs::path persistent = paths.persistent_bin_dir / std::string(name);
  fs::path bundled = paths.base_dir / "bin" / std::string(name);
  if (self_updating && is_executable_file(persistent)) return persistent;
  if (is_executable_file(bundled)) return bundled;
  if (auto found = search_path(name)) return *found;
  return self_updating ? persistent : bundled;
}

void basic_resolve_tools() {
  // Every child inherits this search path, with ffmpeg's folder first.
  std::string new_path = config::path_with_first(basic_binary_path("ffmpeg").parent_path(), std::getenv("PATH"));
  ::setenv("PATH", new_path.c_str(), 1);
}

void settle_install_and_tools(const std::vector<std::string>& argv, const ToolResolver& resolve_tools,
                              const StartupMark& mark) {
  auto paths = foundation::app_paths();
  auto note = [&](const char* label) {
    if (mark) mark(label);
  };

  config::StartupValues v;
  v.html_path = paths.base_dir;
  for (auto part : config::HTML_RELATIVE_PARTS) v.html_path /= std::string(part);
  if (resolve_tools) resolve_tools();
  else basic_resolve_tools();
  note("binary_paths_resolved");

  // Under the data root, not the data folder: TARV_DATA_DIR does not move the sign-in profile.
  if (paths.auth_profile_dir.empty()) {
    paths.auth_profile_dir = paths.user_data_root / std::string(config::AUTH_PROFILE_DIR_NAME);
    foundation::set_app_paths(paths);
  }

  std::vector<std::string> rest;
  if (argv.size() > 1) rest.assign(argv.begin() + 1, argv.end());
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  auto args = config::scan_startup_arguments(rest, cwd);
  v.startup_history = args.history;
  config::set_startup_values(v);
  config::set_startup_file(args.file);

  config::reset_detected_browser();
  note("browser_detection_deferred");
}

}  // namespace tarv::app
