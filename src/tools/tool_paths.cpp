/*
 * Turns a tool's name into the program file to run, trying a fixed series of places and falling
 * back to a path that may not exist. Self-updating tools are run from a per-user copy, so a lookup
 * can itself do work: copy a bundled program, unpack the yt-dlp folder build or delete abandoned
 * work folders. Apart from the settled ToolPaths, nothing is remembered between calls, so each
 * lookup sees the disk and the environment as they are then. At start-up one pass resolves the
 * five tools, changes PATH and publishes the result for other threads.
 */
#include "tools/tool_paths.h"

#include <chrono>
#include <cstdlib>

#include "foundation/guarded.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "foundation/paths.h"
#include "tools/tools_support.h"
#include "tools/ytdlp_folder.h"

namespace tarv::tools {
namespace fs = std::filesystem;

const char* binary_override_env(const std::string& name) {
  if (name == "yt-dlp") return "TARV_YTDLP_BIN";
  if (name == "gallery-dl") return "TARV_GALLERY_DL_BIN";
  return nullptr;
}

bool is_self_updating(const std::string& name) { return name == "yt-dlp" || name == "gallery-dl"; }

// A variable set to an empty text counts as unset, so the normal search goes on.
std::optional<fs::path> binary_override(const std::string& name) {
  const char* var = binary_override_env(name);
  if (!var) return std::nullopt;
  auto v = foundation::get_env(var);
  if (!v || v->empty()) return std::nullopt;
  return foundation::path_from_utf8(*v);
}

namespace {

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Copy keeping permission bits and modification time.
void copy_keep_mode_and_time(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::create_directories(to.parent_path(), ec);
  // A folder that could not be created shows up as the failure of the copy below, which is the
  // error the caller gets.
  ec.clear();
  // Copy to a unique sibling first so a concurrent reader never sees half a program.
  fs::path tmp = to;
  tmp += ".copy-" + random_hex(8);
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) return;
  auto perms = fs::status(from, ec).permissions();
  if (!ec) fs::permissions(tmp, perms, ec);
  auto mtime = fs::last_write_time(from, ec);
  if (!ec) fs::last_write_time(tmp, mtime, ec);
  // The rename comes last, so the final name appears only once content, permissions and time are
  // in place; the sibling shares the folder, so no move across volumes is needed.
  if (!ec) fs::rename(tmp, to, ec);
  if (ec) {
    // A separate error code keeps the cause in `ec` for the caller's log line.
    std::error_code ignore;
    fs::remove(tmp, ignore);
  }
}

}  // namespace

std::optional<fs::path> which(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return std::nullopt;
  auto path = foundation::get_env("PATH");
  if (!path) return std::nullopt;
  std::string p = *path;
  size_t start = 0;
  // With "a:b" and a ':' separator, start goes 0, 2, 4 and the loop ends as 4 exceeds the size 3;
  // the last entry sets end to the size, so the loop always finishes.
  while (start <= p.size()) {
    size_t end = p.find(PATH_LIST_SEPARATOR, start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    // Empty entries, from a doubled or trailing separator, are skipped rather than read as the
    // current directory.
    if (!dir.empty()) {
      fs::path cand = foundation::path_from_utf8(dir) / foundation::path_from_utf8(name);
      if (is_regular(cand) && foundation::is_executable_file(cand)) return cand;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_ytdlp_dir(const std::string& exe_suffix) {
  if (exe_suffix != ".exe") return std::nullopt;
  const auto& paths = foundation::app_paths();
  const fs::path bin = paths.persistent_bin_dir;
  const fs::path exe =
      bin / foundation::path_from_utf8(YTDLP_DIR_NAME) / foundation::path_from_utf8(std::string("yt-dlp") + exe_suffix);

  // Leftover work folders of interrupted installations, once they are surely abandoned.
  std::error_code ec;
  const std::string old_prefix = std::string(YTDLP_DIR_NAME) + ".old-";
  const std::string new_prefix = std::string(YTDLP_DIR_NAME) + ".new-";
  for (const auto& prefix : {old_prefix, new_prefix}) {
    fs::directory_iterator it(bin, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::string n = foundation::path_to_utf8(it->path().filename());
      // A starts-with test: "yt-dlp.old-1" matches, while the live "yt-dlp" folder and
      // "yt-dlp.prev" do not.
      if (n.rfind(prefix, 0) != 0) continue;
      std::error_code tec;
      auto mtime = fs::last_write_time(it->path(), tec);
      if (tec) continue;
      auto age = fs::file_time_type::clock::now() - mtime;
      // A younger folder may belong to an installation still running in another process: at 599 s
      // it stays, at 601 s it goes.
      if (age > std::chrono::seconds(STALE_WORK_FOLDER_AGE_S)) {
        std::error_code rec;
        fs::remove_all(it->path(), rec);
      }
    }
    ec.clear();
  }

  // The zip is unpacked only when the program is missing, so an installed build is never replaced
  // by the bundled one here.
  if (!path_exists(exe)) {
    fs::path zip = paths.base_dir / "bin" / foundation::path_from_utf8(YTDLP_BUNDLE_ZIP);
    if (!path_exists(zip)) return std::nullopt;
    auto r = install_ytdlp_dir_from_zip(zip, bin, std::string("yt-dlp") + exe_suffix);
    if (!r.ok) {
      foundation::log_warning("Failed to install yt-dlp dir from " + foundation::path_to_utf8(zip) + ": " + r.error);
      return std::nullopt;
    }
  }
  // Reached only with a folder build present or just installed; after a failed installation the
  // single-file program stays, and get_binary_path_with_suffix can still return it.
  fs::path single = bin / foundation::path_from_utf8(std::string("yt-dlp") + exe_suffix);
  if (path_exists(single)) {
    std::error_code rec;
    fs::remove(single, rec);
  }
  if (path_exists(exe)) return exe;
  return std::nullopt;
}

fs::path get_binary_path_with_suffix(const std::string& name, const std::string& exe_suffix) {
  // An override wins even when its file is missing, and skips the copying and clean-up below.
  if (auto o = binary_override(name)) return *o;
  const auto& paths = foundation::app_paths();
  const std::string file = name + exe_suffix;
  const fs::path bundled = paths.base_dir / "bin" / foundation::path_from_utf8(file);
  const fs::path persistent = paths.persistent_bin_dir / foundation::path_from_utf8(file);

  if (name == "yt-dlp") {
    if (auto d = resolve_ytdlp_dir(exe_suffix)) return *d;
  }
  if (is_self_updating(name)) {
    // Copying only when there is no persistent file keeps a copy that has since updated itself. If
    // the copy fails, the search goes on to the bundled program.
    if (!path_exists(persistent) && path_exists(bundled)) {
      std::error_code ec;
      copy_keep_mode_and_time(bundled, persistent, ec);
      if (ec)
        foundation::log_warning("Failed to copy " + name + " to persistent dir " +
                                foundation::path_to_utf8(persistent) + ": " + ec.message());
    }
    if (path_exists(persistent)) return persistent;
  } else if (exe_suffix.empty() && !paths.persistent_bin_dir.empty() && is_regular(persistent)) {
    // On Linux the first-run installation puts ffmpeg, ffprobe and gifsicle in the tool folder too; a program
    // there was installed for this application and wins over the system's.
    return persistent;
  }
  if (path_exists(bundled)) return bundled;
  if (auto w = which(file)) return *w;
  // Nothing was found: the caller still gets the place where the program would be expected, the
  // tool folder for self-updating tools and the install folder's bin for others.
  return is_self_updating(name) ? persistent : bundled;
}

fs::path get_binary_path(const std::string& name) { return get_binary_path_with_suffix(name, EXE_SUFFIX); }

std::optional<std::string> node_runtime_path() {
  const auto& paths = foundation::app_paths();
  const std::string file = std::string("node") + EXE_SUFFIX;
  // Without the empty test, an unset base folder would give the relative "bin/node", looked up in
  // the current directory.
  if (!paths.base_dir.empty() && is_regular(paths.base_dir / "bin" / foundation::path_from_utf8(file)))
    return foundation::path_to_utf8(paths.base_dir / "bin" / foundation::path_from_utf8(file));
  if (!paths.persistent_bin_dir.empty() && is_regular(paths.persistent_bin_dir / foundation::path_from_utf8(file)))
    return foundation::path_to_utf8(paths.persistent_bin_dir / foundation::path_from_utf8(file));
  if (auto w = which(file)) return foundation::path_to_utf8(*w);
  return std::nullopt;
}

std::string js_runtimes_value() {
  if (auto n = node_runtime_path()) return "node:" + *n;
  return "node";
}

namespace {
// Empty paths here make the probes' settled_path fall back to get_binary_path.
foundation::Guarded<ToolPaths> g_paths;
}  // namespace

ToolPaths tool_paths() { return g_paths.get(); }

void set_tool_paths(const ToolPaths& paths) { g_paths.set(paths); }

ToolPaths resolve_tool_paths() {
  ToolPaths p;
  p.ffmpeg = get_binary_path("ffmpeg");
  p.ffprobe = get_binary_path("ffprobe");
  p.ytdlp = get_binary_path("yt-dlp");
  p.gallery_dl = get_binary_path("gallery-dl");
  p.gifsicle = get_binary_path("gifsicle");
  // PATH is changed only after all five lookups, so which() searched the PATH the process was
  // started with. Each further call would prepend a folder again.
  auto old = foundation::get_env("PATH");
  std::string new_path = foundation::path_to_utf8(p.ffmpeg.parent_path()) + PATH_LIST_SEPARATOR + old.value_or("");
  foundation::set_env("PATH", new_path);
  g_paths.set(p);
  return p;
}

}  // namespace tarv::tools
