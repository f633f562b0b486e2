// What the sign-in side needs from the window shell and the extension bridge, set by them when they exist:
// the main window's geometry (to centre the sign-in window) and whether the connected extension is older
// than the shipped one. Any thread.
#pragma once
#include <functional>
#include <optional>

#include "sessions/signin.h"

namespace tarv::sessions {

void set_main_window_geometry_hook(std::function<std::optional<WindowGeometry>()> hook);
// None when no hook is set, the window does not exist yet, or the hook fails.
std::optional<WindowGeometry> main_window_geometry();
// False until the extension bridge says otherwise.
void set_extension_outdated_hook(std::function<bool()> hook);
bool extension_build_outdated();
// The player's release of held engines ("compte" and a service, or every engine).
void release_player_engines(const std::string& motif, const std::optional<std::string>& service);

}  // namespace tarv::sessions
