// The player's process-wide state: the engine on screen with its source, and where and how its picture is
// composed in the window (the window host, its video layer, the picture's geometry, the messages on their
// way to the page). One copy per process, whichever page call or worker reaches it; every cell is locked
// or atomic, and `engine_lock` orders the opening and closing of engines (not reentrant).
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "config/backend_constants.h"
#include "foundation/guarded.h"
#include "foundation/json.h"
#include "jobs/fwd.h"
#include "player/fwd.h"
#include "player/geometry.h"

namespace tarv::player {

using foundation::Guarded;

// The engine: the one on screen, the one being opened, and what it plays.
struct EngineState {
  Guarded<std::shared_ptr<MoteurVideo>> moteur;          // the engine on screen
  Guarded<std::optional<std::string>> moteur_source;     // its link or file
  Guarded<std::optional<std::string>> moteur_cookies;    // the cookie text it was opened with
  std::atomic<int> moteur_index{1};                      // the video of a post it plays (1-based)
  std::mutex engine_lock;                                // held across an open or a close
  Guarded<std::shared_ptr<MoteurVideo>> moteur_opening;  // the engine an open is building
  // The composition's detach of its layer, run before an engine closes: installed by the composition,
  // which this layer below it cannot call by name.
  Guarded<std::function<void()>> detach_layer;
  // How long a link's open may take; tests shorten it to reach the deadline's answer.
  std::atomic<double> url_deadline_s{static_cast<double>(config::backend::URL_OUVERTURE_MAX_S)};
};

// Where the picture goes and how it is placed. Sizes in the window's physical pixels.
struct PictureGeometry {
  Guarded<std::optional<CssRect>> page_rect;     // the page's last rectangle (none before one, or an empty one)
  std::atomic<int64_t> page_rect_seq{0};         // sequence number of the page's last rectangle
  Guarded<std::optional<Size>> surface;          // the surface the picture is drawn on
  Guarded<std::optional<Size>> box;              // the box asked for
  Guarded<BoxMargins> box_margins;               // the box's margins in its surface
  Guarded<double> bar_share{0.0};                // share of the box the control bar takes
  Guarded<std::optional<Pose>> realign_awaited;  // the placement awaited once the engine presents the new box
  Guarded<std::optional<Size>> box_shown;        // the box on screen meanwhile
  std::atomic<uint64_t> realign_token{0};        // token of the last re-alignment (0: none yet)
  // Hands out re-alignment tokens: a later placement's token makes an earlier, still waiting one give up.
  std::atomic<uint64_t> realign_tokens_given{0};
};

// Messages for the page, delivered in order by one relay thread at a time.
struct PageRelay {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::deque<std::pair<std::shared_ptr<jobs::PageSink>, std::string>> queue;
  bool active = false;  // a relay thread runs
  uint64_t queued = 0;  // messages handed to the relay
  uint64_t done = 0;    // messages the relay is done with (delivered or failed)
};

// What the player changed in the window's look, so that a detach or a close undoes exactly that and no more.
struct WindowLook {
  // The player's border colour is on: a detach without a picture (sound only) still has it to turn off.
  std::atomic<bool> border{false};
  // The page was made transparent over the layer: only then does a close restore the window's colour.
  std::atomic<bool> background_changed{false};
};

// The window-level fullscreen and the still picture that hides its resize.
struct FullscreenState {
  std::atomic<bool> on{false};  // the window is fullscreen for the player
  // The window's rectangle before fullscreen: leaving it checks (in the diagnostics) that it came back.
  Guarded<std::optional<std::array<int, 4>>> window_before;
  // The host's token of the still picture shown while the window changes size (0: none). Kept so that
  // the page's unfreeze, its guard thread and the exit remove that very picture and never a later one.
  std::atomic<uint64_t> frozen{0};
};

// The composition: the window, its layer, the picture's geometry, what it shows, fullscreen.
struct CompositionState {
  Guarded<std::shared_ptr<WindowHost>> host;  // the window, while it exists
  Guarded<std::shared_ptr<Couche>> couche;    // the window's video layer, made on first need
  PictureGeometry geometry;
  std::atomic<bool> visible{false};            // a picture is on screen
  std::atomic<bool> audio_only{false};         // the source is sound only
  Guarded<Json> media_message{Json(nullptr)};  // the last "media" message sent to the page
  FullscreenState fullscreen;
  WindowLook look;
  std::atomic<uint64_t> state_generation{0};  // generation of the state pushes to the page
  Guarded<double> playback_diag_t{0.0};       // time of the last playback diagnostic line
  // The clock of that line's 5 s cadence (none: the steady clock); tests step it instead of waiting.
  Guarded<std::function<double()>> playback_diag_clock;
  PageRelay relay;
};

// The one copy of each for the process, created on first use.
EngineState& engine_state();
CompositionState& composition_state();

}  // namespace tarv::player
