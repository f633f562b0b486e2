// The player's process-wide state: the engine on screen with its source, and where and how its picture is
// composed in the window. One copy per process, whichever page call or worker reaches it; every cell is
// locked or atomic, and `moteur_verrou` orders the opening and closing of engines (not reentrant).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/json.h"
#include "foundation/guarded.h"

namespace tarv::player {

class MoteurVideo;
using foundation::Guarded;

// The engine: the one on screen, the one being opened, and what it plays.
struct EngineState {
  Guarded<std::shared_ptr<MoteurVideo>> moteur;               // the engine on screen
  Guarded<std::optional<std::string>> moteur_source;          // its link or file
  Guarded<std::optional<std::string>> moteur_cookies;         // the cookie text it was opened with
  std::atomic<int> moteur_index{1};                           // the video of a post it plays (1-based)
  std::mutex moteur_verrou;                                   // held across an open or a close
  Guarded<std::shared_ptr<MoteurVideo>> moteur_en_ouverture;  // the engine an open is building
};

// The composition: the page's rectangle, what the picture shows, fullscreen and re-alignment.
struct CompositionState {
  Guarded<Json> lecteur_rect{Json(nullptr)};    // the last PlayerRect of the page
  std::atomic<bool> lecteur_visible{false};     // a picture is on screen
  Guarded<Json> lecteur_media{Json(nullptr)};   // the last "media" message sent to the page
  Guarded<Json> marges_boite{Json(nullptr)};    // margins of the picture's box
  Guarded<double> part_barre{0.0};              // share of the box the control bar takes
  std::atomic<bool> plein_ecran{false};         // the window is fullscreen for the player
  Guarded<Json> surface{Json(nullptr)};         // the surface the picture is drawn on
  Guarded<Json> boite{Json(nullptr)};           // the box asked for
  Guarded<Json> recal_attendu{Json(nullptr)};   // the re-alignment awaited from the page
  Guarded<Json> boite_affichee{Json(nullptr)};  // the box on screen
  std::atomic<uint64_t> recal_jeton{0};         // token of the last re-alignment (0: none yet)
  std::atomic<uint64_t> etat_generation{0};     // generation of the state pushes to the page
  std::atomic<bool> lecteur_audio{false};       // the source is sound only
  std::atomic<int64_t> lecteur_seq{0};          // sequence number of the page's last rectangle
  Guarded<double> diag_lecture_t{0.0};          // time of the last playback diagnostic line
};

// The one copy of each for the process, created on first use.
EngineState& engine_state();
CompositionState& composition_state();

}  // namespace tarv::player
