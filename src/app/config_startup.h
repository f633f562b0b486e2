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

// Settles the tool paths through the tools manager (ffmpeg's folder first on PATH).
void resolve_tools_for_startup();

// Hands the conversions (GIF, images, frames) to the download dispatch's job forms.
void register_conversions();

// Runs the steps with the folders of foundation::app_paths(); `argv` is the process's own list.
// `resolve_tools` settles the four tool paths and puts ffmpeg's folder first on PATH (the tools manager's
// resolution; resolve_tools_for_startup when none is given).
void settle_install_and_tools(const std::vector<std::string>& argv, const ToolResolver& resolve_tools,
                              const StartupMark& mark);

}  // namespace tarv::app
