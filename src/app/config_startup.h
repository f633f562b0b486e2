// The stretch of start-up that follows the data folders and the log: page path, the four tool paths, the
// child search path with ffmpeg's folder first, the sign-in profile folder, the start-up file and history
// switch, and the deferred browser detection. Main thread only, before the mode dispatch.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::app {

using ToolResolver = std::function<void()>;
using StartupMark = std::function<void(const std::string& label)>;

// The tool lookup used until the tools manager's own resolution is linked in: the override variable
// (yt-dlp, gallery-dl), the persistent copy, the install folder's bin, the search path, then the
// persistent path (yt-dlp, gallery-dl) or the install-folder path (ffmpeg, ffprobe), which may not exist.
std::filesystem::path basic_binary_path(std::string_view name);
// Puts the folder of basic_binary_path("ffmpeg") first on PATH, as the tools manager's resolution does.
void basic_resolve_tools();

// Runs the steps with the folders of foundation::app_paths(); `argv` is the process's own list.
// `resolve_tools` settles the four tool paths and puts ffmpeg's folder first on PATH (the tools manager's
// resolution; basic_resolve_tools when none is given).
void settle_install_and_tools(const std::vector<std::string>& argv, const ToolResolver& resolve_tools,
                              const StartupMark& mark);

}  // namespace tarv::app
