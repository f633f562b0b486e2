// The player's view of the Windows main window: the window host the composition reaches the window through
// (UI-thread calls, transparency and colours, freeze, fullscreen, screens) and the layer factory that lays
// the DirectComposition video layer under the shell's web view. Made while the shell runs; the shell clears
// it (player::set_window_host(nullptr)) after the player's shutdown step. Windows only.
#pragma once
#ifdef _WIN32
#include <memory>

#include "player/fwd.h"

namespace tarv::app::winshell {

std::shared_ptr<player::WindowHost> make_player_host();

}  // namespace tarv::app::winshell
#endif
