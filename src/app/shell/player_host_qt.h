// The player's view of the Qt main window (Linux): the window host (UI-thread calls, transparency, freeze, fullscreen,
// screens) and the layer factory that lays the video layer under the shell's web view. GUI thread creates it.
#pragma once
#include <memory>
#include "player/fwd.h"

class QWidget;

namespace tarv::app::shell {

// `fenetre` is the main window, `vue` its web view; both must outlive the host's use (the shell clears the
// host after the player's shutdown step, before it deletes them).
std::shared_ptr<player::WindowHost> make_player_host(QWidget* fenetre, QWidget* vue);

}  // namespace tarv::app::shell
