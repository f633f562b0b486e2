// The player's opt-in diagnostic lines: the page's movement samples and fullscreen events (player_diag),
// the fullscreen steps of the back end ("diag fs"), and the playback-health line every 5 s while the
// player is shown (TARV_DIAG_LECTURE). A switch is on when its environment variable is set and not empty;
// it is read at each test. The window-message hook exists on Windows only (diag_windows.cpp).
// Any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"
#include "player/page_requests.h"
#include "player/diag_hook.h"
#include "player/moteur_video.h"

namespace tarv::player {

bool diag_enabled(const char* variable);
bool _diag_fs_actif();
// Milliseconds of the wall clock since the Unix epoch (the clock of every diag line).
int64_t diag_t_ms();
// "diag fs | t_ms | source | detail" when TARV_DIAG_FS is on.
void _diag_fs(const std::string& source, const std::string& detail);
// Page text as it may go into the log: control characters written as escapes, so no line can be forged.
std::string diag_text(std::string_view texte);
// The page's samples and events into the log, whatever they hold.
void diag_page(const DiagRequest& report);

// Open handles and resident memory (MiB, rounded down) of this process; none when they cannot be read.
std::optional<ProcessHealth> process_health();
// The engine's readings of one health line.
struct PlaybackReadings {
  double pos = 0, fps_src = 0, fps_out = 0, drop_vo = 0, drop_dec = 0, retard_vo = 0, avsync = 0;
  std::optional<std::string> hwdec;
};
std::string playback_diag_line(const PlaybackReadings& l, const std::optional<ProcessHealth>& health);
// One health line at most every 5 s (the first at the first call), from the state push.
void _diag_lecture(MoteurVideo& moteur);
// Tests: the monotonic clock of the 5 s cadence (none: the steady clock), and the cadence restarted.
void set_horloge_diag(std::function<double()> horloge);
void reset_playback_diag();

// Windows: installs, once, the hook that logs the main window's size and position messages while
// TARV_DIAG_FS is on; to be called on the UI thread with the window's handle. Nothing elsewhere.
void _diag_fs_armer(intptr_t hwnd_app);

}  // namespace tarv::player
