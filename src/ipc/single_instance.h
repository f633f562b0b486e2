// The single-instance lock: the first instance of the user's session holds it for the life of the process
// and records its owner record {pid, version, appimage} in it; later launches read that record.
// Built on the platform layer's named mutex. Main thread at start-up.
#pragma once
#include <optional>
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

}  // namespace tarv::ipc
