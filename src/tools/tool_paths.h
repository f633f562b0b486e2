// Which program file serves each external tool (ffmpeg, ffprobe, yt-dlp, gallery-dl, gifsicle, node), the
// yt-dlp / gallery-dl overrides, and the process-wide tool paths settled once at start-up.
// resolve_tool_paths() runs on the start-up thread before any page call; tool_paths() may then be read from
// any thread. get_binary_path() may be called from any thread at any time.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"
#include "plateforme/plateforme_process.h"

namespace tarv::tools {

// The platform's program suffix and search-path separator, defined once below this folder.
using config::PATH_LIST_SEPARATOR;
using plateforme::EXE_SUFFIX;

inline constexpr const char* YTDLP_DIR_NAME = "yt-dlp";
inline constexpr const char* YTDLP_PREV_DIR_NAME = "yt-dlp.prev";
inline constexpr const char* YTDLP_BUNDLE_ZIP = "yt-dlp_win.zip";
inline constexpr int STALE_WORK_FOLDER_AGE_S = 600;

// "yt-dlp" -> TARV_YTDLP_BIN, "gallery-dl" -> TARV_GALLERY_DL_BIN, nothing for other tools.
const char* binary_override_env(const std::string& name);
bool is_self_updating(const std::string& name);

// The override's value when the tool has a variable and it is set and non-empty. Its existence is not tested.
std::optional<std::filesystem::path> binary_override(const std::string& name);

// Always a path (possibly of a missing file). Search order: override, yt-dlp folder build (Windows),
// persistent copy (self-updating tools), the tool folder's copy (Linux, tools installed from the manifest),
// the install folder's bin, PATH, then the fallback.
std::filesystem::path get_binary_path(const std::string& name);

// The same with an explicit executable suffix, so the folder-build branch can be exercised on any system.
std::filesystem::path get_binary_path_with_suffix(const std::string& name, const std::string& exe_suffix);

// The folder build's program, after the stale clean-up and the first installation; none off Windows.
std::optional<std::filesystem::path> resolve_ytdlp_dir(const std::string& exe_suffix = EXE_SUFFIX);

// Search a program name on PATH (regular executable files only).
std::optional<std::filesystem::path> which(const std::string& name);

// Absolute path of the Node.js program, or none (never the bare name "node").
std::optional<std::string> node_runtime_path();
// "node:<path>" or "node".
std::string js_runtimes_value();

// The tool paths of this process.
struct ToolPaths {
  std::filesystem::path ffmpeg;      // FFMPEG_PATH
  std::filesystem::path ffprobe;     // FFPROBE_PATH
  std::filesystem::path ytdlp;       // YTDLP_PATH
  std::filesystem::path gallery_dl;  // GALLERY_DL_PATH
  std::filesystem::path gifsicle;
};

// Settles the paths with get_binary_path and puts ffmpeg's folder first on PATH (joined with the platform's
// separator). Call once at start-up, after the app folders are set.
ToolPaths resolve_tool_paths();
// The settled paths (empty paths before resolve_tool_paths).
ToolPaths tool_paths();
// Tests and embedders may install paths directly.
void set_tool_paths(const ToolPaths& paths);

}  // namespace tarv::tools
