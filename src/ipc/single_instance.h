// The single-instance lock: the first instance of the user's session holds it for the life of the process
// and records its owner record {pid, version, appimage} in it; later launches read that record.
// Built on the platform layer's named mutex. Main thread at start-up.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include "foundation/json.h"

namespace tarv::ipc {

// True when this process is (now) the first instance, false when another holds the lock; true as well
// when the lock cannot be created at all. `version` and `appimage` go into the owner record.
bool single_instance_is_first(const std::optional<std::string>& version, const std::string& appimage);

// The running instance's owner record {pid, version, appimage}, or none when it cannot be read.
std::optional<Json> running_instance_info();

// Closes the running instance so that this process can take its place: kills the process tree of the
// lock's holder (only when the platform confirms the recorded pid really holds the lock and runs this
// program), then tries to take the lock every 0.25 s until `timeout_s`. True when this process now holds
// the lock.
bool close_running_tarv(const Json& info, double timeout_s = 10.0);

// True when both AppImage paths are non-empty and their resolved real paths differ.
bool is_other_appimage(const std::optional<Json>& info, const std::string& mine);

// Copies `new_path` over `target` and answers the relaunch command (self-update's AppImage install); none
// with the cause on failure.
using AppImageInstaller = std::function<std::optional<std::vector<std::string>>(
    const std::filesystem::path& new_path, const std::filesystem::path& target, std::string* error)>;

// Puts this newer AppImage (`mine`) in the place of the running one's file (`old`), so that the menu,
// autostart and open-with entries that name the old path start the new version; answers the relaunch
// command, or none when nothing was replaced (no old file, the same file, this version not newer, or the
// copy failed).
std::optional<std::vector<std::string>> replace_old_appimage(const std::string& old, const std::string& mine,
                                                             const std::optional<std::string>& old_version,
                                                             const std::optional<std::string>& my_version,
                                                             const AppImageInstaller& install);

}  // namespace tarv::ipc
