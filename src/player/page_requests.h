// The player's page requests, each read once from the page's JSON by its `from_page`: the request, or the
// sentence the page shows when the JSON makes none. The page-API rows (app/pageapi/player.cpp) read them;
// the player's functions (page_methods.h) take only these types. Plain values, any thread.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/json.h"
#include "foundation/page_request.h"
#include "player/geometry.h"

namespace tarv::player {

// player_open: what to open and how its picture will be composed. Also built by the show and the switch.
struct OpenRequest {
  std::string source;  // a file, a link or a selection ("" : none)
  std::optional<std::string> cookies_txt;
  bool composition = false;  // the picture goes to the window's layer (a surface is waited for)
  int64_t hwnd_ecran = 0;    // the main window, for the screen's HDR state (0: not asked)
  int video_index = 1;       // the video of a post or selection (1-based)
  // The surface the engine renders at ([w, h] as the page or the composition sent it; none: the default).
  std::optional<std::pair<int, int>> taille;
  // The box's margins as shares of the surface, per side left, top, right, bottom; a side not given is not
  // set on the engine.
  std::array<std::optional<double>, 4> marges{};
  bool garder_visuel = false;  // the picture on screen stays while this engine opens behind it

  static foundation::PageRequest<OpenRequest> from_page(const foundation::PageArgs& args);
};

// player_command: one gesture on the current engine. The value is read every way a gesture may need it, so
// that each action judges it in its own turn (after the engine's presence and the action's name).
struct CommandValue {
  bool absent = true;  // null or left out
  bool truth = false;  // as a switch (mute, sub-visible)
  // As a number (seek, volume, speed, frame-step): none with the reason for the log line.
  std::optional<double> number;
  std::string not_a_number;
  // As a track id (audio, sub): "no" for null; none with the reason.
  std::optional<std::variant<std::string, bool, int64_t, double>> track;
  std::string not_a_track;
  // As the control bar's share (sub-lift): 0 for an empty value; none when it is no number.
  std::optional<double> bar_share;
};
struct PlayerCommand {
  std::string action;  // as the page sent it; "None" when left out, a value's JSON text when not text
  CommandValue value;

  static foundation::PageRequest<PlayerCommand> from_page(const foundation::PageArgs& args);
};

// The source a show or a switch puts on screen.
struct ShownSource {
  std::string source;  // "" : the engine already open
  std::optional<std::string> cookies_txt;
  std::string mode;  // "" : "clip"
  int video_index = 1;
  Json clip = nullptr;  // the page's clip record, handed back in the "media" message (an object or null)

  static foundation::PageRequest<ShownSource> from_page(const foundation::PageArgs& args);
};

// player_show: where the picture goes and what it shows.
struct ShowRequest {
  std::optional<CssRect> rect;  // none: the page gave none (absent, null or empty)
  ShownSource shown;

  static foundation::PageRequest<ShowRequest> from_page(const foundation::PageArgs& args);
};

// player_move: the page's new rectangle with its measurement number.
struct MoveRequest {
  CssRect rect;
  std::optional<int64_t> seq;  // none: apply whatever came before

  static foundation::PageRequest<MoveRequest> from_page(const foundation::PageArgs& args);
};

// player_hide: whether the engine is kept for a show of the same source.
struct HideRequest {
  bool keep = false;

  static foundation::PageRequest<HideRequest> from_page(const foundation::PageArgs& args);
};

// player_fullscreen: the window-level fullscreen and the page's rectangle for the picture in it.
struct FullscreenRequest {
  bool on = false;
  std::optional<CssRect> target;
  bool target_empty = false;         // an empty rectangle: placed as such, but the state keeps no page rectangle
  std::string target_text = "None";  // the rectangle as the page sent it, for the diagnostics

  static foundation::PageRequest<FullscreenRequest> from_page(const foundation::PageArgs& args);
};

// player_diag: the page's movement samples and fullscreen events, as the texts of their log lines.
struct DiagRequest {
  std::vector<std::array<std::string, 5>> moves;   // the five whole numbers of each sample
  std::vector<std::array<std::string, 3>> events;  // its time, then two page texts (not yet escaped)
  static foundation::PageRequest<DiagRequest> from_page(const foundation::PageArgs& args);
};

// audio_spectrum: a local file.
struct SpectrumRequest {
  std::string path;
  static foundation::PageRequest<SpectrumRequest> from_page(const foundation::PageArgs& args);
};

// audio_waveform: the source and the video of a selection.
struct WaveformRequest {
  std::string source;
  int video_index = 1;
  static foundation::PageRequest<WaveformRequest> from_page(const foundation::PageArgs& args);
};

}  // namespace tarv::player
