// Held engines: the pending slot (the current engine kept paused after the page hid the player with
// `keep`), the reserve of a post (the videos left by a switch, by video number, at most RESERVE_MAX, in
// insertion order), their deadline timers, reuse on open, the releases (deadline, other source, the
// page's input change, an account change, the window hidden to the tray) and the close at exit.
//
// Threads: bridge threads, the timer service's thread and release tasks. `engine_lock` serialises
// every close and every move of an engine between the slots; functions that take it say so, the others
// expect their caller to hold it or take no lock. The pending record and the reserve sit behind one small
// lock of their own so that readers (`_lecteur_garde_pour`) see a consistent copy without the engine lock.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json.h"
#include "player/open_path.h"
#include "player/timer_service.h"

namespace tarv::player {

// The pending record: the engine itself stays the current engine.
struct Attente {
  uint64_t generation = 0;
  std::shared_ptr<Timer> minuteur;
  double echeance = 0;          // monotonic seconds of the timer service's clock
  std::optional<Size> surface;  // the surface size the engine renders at (none when unknown)
};

// One parked engine of the reserve.
struct ReserveEntry {
  Moteur moteur;
  std::optional<int64_t> swapchain;
  std::optional<std::string> source;
  std::optional<std::string> cookies;
  double echeance = 0;
  std::shared_ptr<Timer> minuteur;
  uint64_t generation = 0;
  std::optional<Size> surface;
};

// ---- the pending slot ----
std::shared_ptr<const Attente> attente_courante();
// Takes the pending record out (its timer cancelled); the engine stays current. No lock needed.
std::shared_ptr<const Attente> _consommer_attente();
// Holds the current engine paused for the hold time instead of closing it; false when it cannot be held.
// Takes no engine lock (its caller, the page's hide, runs on a bridge thread).
bool _mettre_en_attente();
// Releases the pending engine (only the record of `generation` when given). Takes `engine_lock`.
bool _liberer_attente(const std::string& motif, std::optional<uint64_t> generation = std::nullopt);
// The pending engine and the whole reserve. Takes `engine_lock` (twice, one after the other).
bool _liberer_tout(const std::string& motif);

// ---- the reserve (callers of the three first hold `engine_lock`) ----
void _ranger_en_reserve();
void _fermer_entree_reserve(const ReserveEntry& entree);
void _sortir_de_reserve(int index_video);
bool _liberer_reserve(const std::string& motif, std::optional<int> index = std::nullopt,
                      std::optional<uint64_t> generation = std::nullopt);
// Video numbers in the reserve, oldest first (tests, diagnostics).
std::vector<int> indices_reserve();

// ---- reuse ----
// The held engine of this very source, cookies and video, taken over (PlayerOpenResult with `reused`);
// null when the caller must open anew.
Json _reprendre_attente(const std::string& source, const std::optional<std::string>& cookies_txt, int index_video = 1);
// The page's switch between videos of a post: parks the current (shown) engine in the reserve with a new
// hold. Takes `engine_lock`. False when there is no current engine.
bool _garer_moteur_affiche();

// ---- service-wide ----
bool _lecteur_garde_pour(const std::string& service);
// Never blocks: the release runs as a background task.
void _liberer_lecteur_en_attente(const std::string& motif, const std::optional<std::string>& service = std::nullopt);
// Exit: the layer goes first, then the current engine; the timer service stops.
void _fermer_lecteur_natif();

// ---- seams set by the window's host ----
// The image viewer's remote pictures (released with the held engines when no service is given).
void set_liberer_images_distantes(std::function<void(const std::string& motif)> f);
// Leaves the player's fullscreen (before an engine is held).
void set_quitter_plein_ecran(std::function<void()> f);
// The surface the layer shows now (none without a layer or a bound engine).
void set_swapchain_couche(std::function<std::optional<int64_t>()> f);
// Detaches and destroys the layer at exit.
void set_fermer_couche(std::function<void()> f);

// ---- tests ----
void set_duree_attente_s(double secondes);  // ATTENTE_LECTEUR_S unless set
double duree_attente_s();
void forget_held();  // drops every record without closing (between tests)

}  // namespace tarv::player
