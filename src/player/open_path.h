// The player's open path and its helpers on the process-wide player state (player_state.h):
// the surface wait, the audio read-out, the open from a pasted info JSON, closing the current engine and the
// subtitle placement. The page methods (page_methods.h) are defined in backend_player.cpp.
// Bridge threads and the composition's threads; never the UI thread (the engine lock may be held for long).
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "foundation/json.h"
#include "player/geometry.h"
#include "player/moteur_video.h"

namespace tarv::player {

using Moteur = std::shared_ptr<MoteurVideo>;

// The video layer's detach step (the composition installs it; nothing to do without a layer).
void set_detacher_couche(std::function<void()> f);
void _detacher_couche();

// Closes the current engine and clears the current-engine fields. The caller holds `engine_lock`.
void _fermer_moteur();

// The engine's property holding the address of its composition swapchain (Windows).
inline constexpr const char* SWAPCHAIN_PROPERTY = "display-swapchain";

// The surface of an engine: on Windows its composition swapchain (`SWAPCHAIN_PROPERTY`, which the wait
// polls every 0.01 s and takes only once it answers for IDXGISwapChain), on Linux its render token. The wait
// drains the engine's events; `_swapchain_de` reads once, without the check.
std::optional<int64_t> _attendre_swapchain(MoteurVideo& moteur, double timeout = 4.0);
std::optional<int64_t> _swapchain_de(MoteurVideo& moteur);
// {"audioOnly", "audio"}.
Json _infos_audio_seul(MoteurVideo& moteur);

// The open attempt from a pasted info JSON: (engine, surface), the text "annule", or none.
struct Reprise {
  Moteur moteur;
  std::optional<int64_t> surface;
};
std::variant<std::monostate, Reprise, std::string> _ouvrir_depuis_info_json(
    const std::string& chemin, const MpvOptions& options, const std::string& info_json, const std::string& cible,
    const std::string& source, bool composition, double delai);

// Subtitle scale and position of an engine, from the box margins and the control bar's share.
// `marges`: the box's new margins, kept for the next placements; none: the kept ones.
void _poser_echelle_sous_titres(MoteurVideo& moteur, const std::optional<BoxMargins>& marges = std::nullopt);
void _poser_position_sous_titres(MoteurVideo& moteur);

// The current engine, read once (never null-checked by the lock: it may be closed meanwhile).
Moteur moteur_courant();

// A link's deadline (URL_OUVERTURE_MAX_S); tests shorten it.
void set_link_deadline_s(double seconds);
double link_deadline_s();

}  // namespace tarv::player
