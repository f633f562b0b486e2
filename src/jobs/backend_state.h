// The state of Backend that is one copy per process ("class-level"): the loopback video server, the
// encoder-probe cache, frame videos, the player's engines and composition, the contact-sheet cancel flag.
// Reached without an instance by free functions (encoder diagnostics, held-engine checks) through
// backend_class_state(); a second Backend in the same process shares all of it. Every cell is locked or
// atomic; the player's objects not yet built are held as opaque shared objects until their owners type them.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/json.h"
#include "jobs/guarded.h"

namespace tarv::player {
class MoteurVideo;  // player/moteur_video.h (the engine lives above this folder; only its pointer is here)
}

namespace tarv::jobs {

struct BackendClassState {
  // Local media servers.
  Guarded<std::shared_ptr<void>> video_server;       // _video_server
  Guarded<std::optional<int>> video_server_port;     // _video_server_port
  Guarded<std::optional<std::string>> video_file_path;  // _video_file_path
  // Encoder probing: encoder name -> {available, reason}.
  Guarded<std::map<std::string, Json>> encoder_probe_cache;  // _encoder_probe_cache
  // Frame jobs: key -> the downloaded video or the remembered failure.
  Guarded<std::map<std::string, Json>> frame_videos;  // _frame_videos
  std::atomic<bool> frame_videos_purge{false};        // _frame_videos_purge
  // Player engine.
  Guarded<std::shared_ptr<player::MoteurVideo>> moteur;   // _moteur
  Guarded<std::optional<std::string>> moteur_source;       // _moteur_source
  Guarded<std::optional<std::string>> moteur_cookies;      // _moteur_cookies
  std::atomic<int> moteur_index{1};                        // _moteur_index
  std::mutex moteur_verrou;                                // _moteur_verrou (not reentrant)
  // _attente, _attente_generation and _reserve (held engines) live in player/attente.cpp behind their own lock.
  Guarded<std::map<std::string, double>> apercu_prive_refuse;  // _apercu_prive_refuse: site -> monotonic s
  Guarded<std::map<std::string, double>> lien_authentifie;     // _lien_authentifie: link -> monotonic s
  Guarded<std::shared_ptr<player::MoteurVideo>> moteur_en_ouverture;  // _moteur_en_ouverture
  // Player composition.
  Guarded<Json> lecteur_rect{Json(nullptr)};               // _lecteur_rect: the last PlayerRect
  std::atomic<bool> lecteur_visible{false};                // _lecteur_visible
  Guarded<Json> lecteur_media{Json(nullptr)};              // _lecteur_media: the last "media" message
  Guarded<std::shared_ptr<void>> couche;                   // _couche: the one video layer
  Guarded<Json> marges_boite{Json(nullptr)};               // _marges_boite
  Guarded<double> part_barre{0.0};                         // _part_barre
  Guarded<Json> fond_form_origine{Json(nullptr)};          // _fond_form_origine
  Guarded<std::shared_ptr<void>> diag_suivi;               // _diag_suivi
  Guarded<std::shared_ptr<void>> diag_fs_hook;             // _diag_fs_hook
  std::atomic<bool> plein_ecran{false};                    // _plein_ecran
  Guarded<Json> fs_avant{Json(nullptr)};                   // _fs_avant
  Guarded<std::shared_ptr<void>> fige;                     // _fige
  Guarded<Json> surface{Json(nullptr)};                    // _surface
  Guarded<Json> boite{Json(nullptr)};                      // _boite
  Guarded<Json> recal_attendu{Json(nullptr)};              // _recal_attendu
  Guarded<Json> boite_affichee{Json(nullptr)};             // _boite_affichee
  std::atomic<uint64_t> recal_jeton{0};                    // _recal_jeton (0: none yet)
  std::atomic<uint64_t> etat_generation{0};                // _etat_generation
  std::atomic<bool> lecteur_audio{false};                  // _lecteur_audio
  std::atomic<int64_t> lecteur_seq{0};                     // _lecteur_seq
  Guarded<double> diag_lecture_t{0.0};                     // _diag_lecture_t
  // Contact sheets.
  std::atomic<bool> cs_annule{false};                      // _cs_annule
};

// The one copy for the process, created on first use.
BackendClassState& backend_class_state();

}  // namespace tarv::jobs
