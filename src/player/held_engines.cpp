// Held engines: the pending slot, the reserve of a post, reuse, releases and the exit close.
#include "player/held_engines.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "config/backend_constants.h"
#include "linkrules/links.h"
#include "foundation/log.h"
#include "foundation/pyfmt.h"
#include "player/page_methods.h"
#include "player/player_state.h"
#include "player/player_rules.h"

namespace tarv::player {

namespace cb = config::backend;
namespace fnd = foundation;

namespace {

// The pending record and the reserve, behind one small lock (never held while an engine is touched).
struct HeldRecords {
  // Guards attente, source_attente and reserve. Where the engine lock is needed too, it is taken
  // first and this one inside it; the reverse order could deadlock.
  std::mutex mu;
  std::shared_ptr<const Attente> attente;
  std::optional<std::string> source_attente;  // the pending engine's source, for readers without the engine lock
  // The int is the video's index. An index appears once at most, because _ranger_en_reserve takes
  // out an older entry with the same index before adding.
  std::vector<std::pair<int, std::shared_ptr<ReserveEntry>>> reserve;  // oldest first
  // One counter for pending records and reserve entries alike. Each new one takes the next number
  // and its timer carries that number, so a late timer whose record was replaced matches nothing
  // and releases nothing.
  std::atomic<uint64_t> generation{0};
  std::atomic<double> duree_s{static_cast<double>(cb::ATTENTE_LECTEUR_S)};
  std::mutex hooks_mu;
  std::function<void(const std::string&)> liberer_images;
  std::function<void()> quitter_plein_ecran;
  std::function<std::optional<int64_t>()> swapchain_couche;
  std::function<void()> fermer_couche;
};

// Never destroyed: timers and release tasks may still run while the process ends.
HeldRecords& G() {
  static auto* g = new HeldRecords();
  return *g;
}

template <class F>
F hook(F HeldRecords::*champ) {
  // The function is copied under the lock and called by the caller after it is freed, so a
  // callback may take its time or set a hook without deadlock.
  std::lock_guard l(G().hooks_mu);
  return G().*champ;
}

double now_s() { return timers().now(); }

void cancel_timer(const std::shared_ptr<Timer>& m) {
  if (!m) return;
  try {
    m->cancel();
  } catch (...) {
    // A timer that cannot be cancelled is dropped; its action checks its generation.
  }
}

// Makes missing and empty cookies compare equal when a request is matched with the engine in the
// slot.
std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

std::string duration_text() { return fnd::format_g(G().duree_s.load()); }

// Empties the slot's record of its engine without closing it: by then the reserve entry holds the
// engine.
void clear_slot() {
  engine_state().moteur.set(nullptr);
  engine_state().moteur_source.set(std::nullopt);
  engine_state().moteur_cookies.set(std::nullopt);
  engine_state().moteur_index = 1;
}

// Removes the entry but neither cancels its timer nor closes its engine; both are left to the
// caller. Null when the index is not in the reserve.
std::shared_ptr<ReserveEntry> take_entry(int index) {
  std::lock_guard l(G().mu);
  auto& r = G().reserve;
  auto it = std::find_if(r.begin(), r.end(), [&](auto& p) { return p.first == index; });
  if (it == r.end()) return nullptr;
  auto e = it->second;
  r.erase(it);
  return e;
}

}  // namespace

// ---- pending slot ----

std::shared_ptr<const Attente> attente_courante() {
  // The returned pointer also serves as an identity: callers compare it again under the engine
  // lock to learn whether the same hold still stands.
  std::lock_guard l(G().mu);
  return G().attente;
}

// Taking the record out under the lock gives it to one caller only, and that caller decides the
// engine's fate: nothing is closed here. The timer is cancelled after the lock is freed.
std::shared_ptr<const Attente> _consommer_attente() {
  std::shared_ptr<const Attente> rec;
  {
    std::lock_guard l(G().mu);
    rec = std::move(G().attente);
    G().attente = nullptr;
    G().source_attente.reset();
  }
  if (rec) cancel_timer(rec->minuteur);
  return rec;
}

// The engine stays in the slot, paused and with a smaller buffer; the pending record alone marks
// it as held. An engine that is closed, cut off or refused too often is not worth keeping and
// gives false.
bool _mettre_en_attente() {
  Moteur m = engine_state().moteur.get();
  if (!m || !m->ouvert() || m->refus_flux.load() >= cb::REFUS_FLUX_MAX || m->flux_coupe.load()) return false;
  int st = m->poser("pause", true);
  if (st >= 0) st = m->poser("demuxer-max-bytes", std::string(cb::TAMPON_ATTENTE));
  if (st < 0) {
    fnd::log_info(fmt::format("lecteur : mise en attente impossible (mpv {})", st));
    return false;
  }
  if (composition_state().fullscreen.on.load())
    if (auto f = hook(&HeldRecords::quitter_plein_ecran)) f();
  uint64_t gen = ++G().generation;
  double duree = G().duree_s.load();
  // Created now but started only once the record is published. Fired earlier, it would find no
  // record of its generation, do nothing, and leave the engine held without a time limit.
  auto timer = timers().create(duree, [gen] { _liberer_attente("delai depasse", gen); });
  _consommer_attente();
  auto rec = std::make_shared<Attente>();
  rec->generation = gen;
  rec->minuteur = timer;
  // An absolute time on the timers' clock. It follows the engine into the reserve and back, so
  // moving between the two does not restart the wait.
  rec->echeance = now_s() + duree;
  rec->surface = composition_state().geometry.surface.get();
  auto source = engine_state().moteur_source.get();
  {
    std::lock_guard l(G().mu);
    G().attente = rec;
    G().source_attente = source;
  }
  timer->start();
  fnd::log_info("lecteur : moteur garde en attente (" + duration_text() + " s) -- " +
                source_for_log(source.value_or("")));
  return true;
}

// Timers pass their generation and release only their own record; a call without one releases
// whatever is pending.
bool _liberer_attente(const std::string& motif, std::optional<uint64_t> generation) {
  auto rec = attente_courante();
  if (!rec || (generation && *generation != rec->generation)) return false;
  {
    std::lock_guard verrou(engine_state().engine_lock);
    // Between the first look and the engine lock, another thread may have resumed the engine or
    // moved it to the reserve. Closing the slot then would end an engine in use.
    if (attente_courante() != rec) return false;
    _consommer_attente();
    _detacher_couche();
    _fermer_moteur();
  }
  fnd::log_info("lecteur : moteur en attente libere (" + motif + ")");
  return true;
}

bool _liberer_tout(const std::string& motif) {
  // Both releases run before the results are joined; a direct "or" would skip the reserve whenever
  // a pending engine had been released.
  bool a = _liberer_attente(motif);
  bool r = _liberer_reserve(motif);
  return r || a;
}

// ---- reserve ----

void _fermer_entree_reserve(const ReserveEntry& e) {
  cancel_timer(e.minuteur);
  // The layer is detached only when it shows this entry's own swapchain. Detaching without the
  // comparison would blank the picture of another engine that is on screen.
  if (e.swapchain)
    if (auto f = hook(&HeldRecords::swapchain_couche))
      if (auto shown = f(); shown && *shown == *e.swapchain) _detacher_couche();
  if (e.moteur) e.moteur->fermer();
}

// Moves the pending engine from the slot to the reserve; callers hold the engine lock. It does
// nothing without a pending record, which is why _garer_moteur_affiche makes one first.
void _ranger_en_reserve() {
  auto rec = _consommer_attente();
  Moteur m = engine_state().moteur.get();
  int index = engine_state().moteur_index.load();
  if (!rec || !m) return;
  uint64_t gen = ++G().generation;
  // The timer gets what is left of the original wait, at least 1 s: a deadline of 100 at time 40
  // gives 60 s, and one already passed gives 1 s.
  auto timer = timers().create(std::max(rec->echeance - now_s(), 1.0),
                               [index, gen] { _liberer_reserve("delai depasse", index, gen); });
  if (auto ancienne = take_entry(index)) _fermer_entree_reserve(*ancienne);
  auto e = std::make_shared<ReserveEntry>();
  e->moteur = m;
  e->swapchain = _swapchain_de(*m);
  e->source = engine_state().moteur_source.get();
  e->cookies = engine_state().moteur_cookies.get();
  e->echeance = rec->echeance;
  e->minuteur = timer;
  e->generation = gen;
  e->surface = rec->surface;
  size_t n;
  {
    std::lock_guard l(G().mu);
    G().reserve.emplace_back(index, e);
    n = G().reserve.size();
  }
  // Started after the entry is in the list, so that its action can find it; the slot is cleared
  // next, now that the entry holds the engine.
  timer->start();
  clear_slot();
  // The oldest entries leave from the front until the limit is met, so the one just added at the
  // back goes last. Each is closed outside the small lock.
  while (n > static_cast<size_t>(cb::RESERVE_MAX)) {
    std::shared_ptr<ReserveEntry> oldest;
    {
      std::lock_guard l(G().mu);
      oldest = G().reserve.front().second;
      G().reserve.erase(G().reserve.begin());
      n = G().reserve.size();
    }
    _fermer_entree_reserve(*oldest);
  }
  fnd::log_info(fmt::format("lecteur : video {} du post gardee en reserve ({} en reserve)", index, n));
}

// The reverse move: the entry becomes the slot's engine with a pending record, still to be
// consumed by the caller. Run under the engine lock.
void _sortir_de_reserve(int index) {
  auto e = take_entry(index);
  if (!e) return;
  cancel_timer(e->minuteur);
  // An engine still in the slot is closed, not stored; a caller that wants to keep it must put it
  // in the reserve beforehand.
  if (engine_state().moteur.get()) {
    _detacher_couche();
    _fermer_moteur();
  }
  engine_state().moteur.set(e->moteur);
  engine_state().moteur_source.set(e->source);
  engine_state().moteur_cookies.set(e->cookies);
  engine_state().moteur_index = index;
  uint64_t gen = ++G().generation;
  // The entry's old timer would look in the reserve, so a new one with a new generation watches
  // the pending slot, for the time that remains.
  auto timer = timers().create(std::max(e->echeance - now_s(), 1.0), [gen] { _liberer_attente("delai depasse", gen); });
  auto rec = std::make_shared<Attente>();
  rec->generation = gen;
  rec->minuteur = timer;
  rec->echeance = e->echeance;
  rec->surface = e->surface;
  {
    std::lock_guard l(G().mu);
    G().attente = rec;
    G().source_attente = e->source;
  }
  timer->start();
}

// Without an index the whole reserve goes and the generation is not looked at. With one, an absent
// entry or another generation gives false. Entries leave the list under the small lock, then are
// closed under the engine lock alone.
bool _liberer_reserve(const std::string& motif, std::optional<int> index, std::optional<uint64_t> generation) {
  std::vector<std::shared_ptr<ReserveEntry>> released_entries;
  {
    std::lock_guard verrou(engine_state().engine_lock);
    {
      std::lock_guard l(G().mu);
      auto& r = G().reserve;
      if (!index) {
        for (auto& [i, e] : r) released_entries.push_back(e);
        r.clear();
      } else {
        auto it = std::find_if(r.begin(), r.end(), [&](auto& p) { return p.first == *index; });
        if (it == r.end() || (generation && it->second->generation != *generation)) return false;
        released_entries.push_back(it->second);
        r.erase(it);
      }
    }
    for (auto& e : released_entries) _fermer_entree_reserve(*e);
  }
  if (released_entries.empty()) return false;
  fnd::log_info(fmt::format("lecteur : {} video(s) en reserve liberee(s) ({})", released_entries.size(), motif));
  return true;
}

std::vector<int> indices_reserve() {
  std::lock_guard l(G().mu);
  std::vector<int> out;
  for (auto& [i, e] : G().reserve) out.push_back(i);
  return out;
}

// ---- reuse ----

Json _reprendre_attente(const std::string& source, const std::optional<std::string>& cookies_txt, int index_video) {
  // Null means that nothing was resumed. The steps are: drop a reserve of another source, store a
  // pending sibling video, fetch the wanted video, check it, then take it over.
  const auto cookies = non_empty(cookies_txt);
  const std::optional<std::string> src(source);
  bool autre = false;
  {
    std::lock_guard l(G().mu);
    // A single entry with another source or other cookies empties the whole reserve, matching
    // entries included.
    for (auto& [i, e] : G().reserve)
      if (e->source != src || e->cookies != cookies) autre = true;
  }
  if (autre) _liberer_reserve("autre source");

  auto rec = attente_courante();
  std::shared_ptr<const Attente> considered = rec;
  // Same post, other video: with video 1 pending and video 2 asked for, video 1 goes to the
  // reserve and the search below looks for video 2.
  if (rec && engine_state().moteur_source.get() == src && non_empty(engine_state().moteur_cookies.get()) == cookies &&
      engine_state().moteur_index.load() != index_video) {
    std::lock_guard verrou(engine_state().engine_lock);
    if (attente_courante() == rec) _ranger_en_reserve();
    considered = nullptr;
    rec = nullptr;
  }
  // The reserve is searched only when no pending engine remains to be considered; one of another
  // source is released further down instead.
  if (!considered) {
    bool present;
    {
      std::lock_guard l(G().mu);
      present = std::any_of(G().reserve.begin(), G().reserve.end(), [&](auto& p) { return p.first == index_video; });
    }
    if (present) {
      {
        std::lock_guard verrou(engine_state().engine_lock);
        // Looked up again under the engine lock, because a timer may have released the entry since
        // the first search.
        bool encore;
        {
          std::lock_guard l(G().mu);
          encore = std::any_of(G().reserve.begin(), G().reserve.end(), [&](auto& p) { return p.first == index_video; });
        }
        if (encore) _sortir_de_reserve(index_video);
      }
      rec = attente_courante();
    }
  }
  if (!rec) return nullptr;
  Moteur m = engine_state().moteur.get();
  if (engine_state().moteur_source.get() != src || non_empty(engine_state().moteur_cookies.get()) != cookies ||
      engine_state().moteur_index.load() != index_video) {
    _liberer_attente("autre source");
    return nullptr;
  }
  // The deadline is tested here as well as by the timer, which may run late or have been given the
  // 1 s minimum after the deadline had passed.
  if (now_s() >= rec->echeance || !m || !m->ouvert() || m->refus_flux.load() >= cb::REFUS_FLUX_MAX) {
    _liberer_attente("delai depasse");
    return nullptr;
  }
  {
    // This is the point of takeover. Once the record is consumed, a timer or release that comes
    // later finds no pending record and cannot close the resumed engine.
    std::lock_guard verrou(engine_state().engine_lock);
    if (attente_courante() != rec) return nullptr;
    _consommer_attente();
  }
  Json audio = _infos_audio_seul(*m);
  bool seul = audio.value("audioOnly", false);
  m->poser("demuxer-max-bytes", std::string(cb::TAMPON_NORMAL));
  int64_t surface_read = 0;  // 0: none
  if (!seul)
    if (auto sc = _swapchain_de(*m)) surface_read = *sc;
  // An engine with video but no swapchain has nothing for the layer to show, so it is closed and
  // null is returned. An audio-only engine needs none and goes on with a null "swapchain".
  if (!seul && surface_read == 0) {
    _detacher_couche();
    std::lock_guard verrou(engine_state().engine_lock);
    _fermer_moteur();
    return nullptr;
  }
  // The engine renders at the size it was made with, whatever the screens did meanwhile.
  if (rec->surface) composition_state().geometry.surface.set(rec->surface);
  fnd::log_info("lecteur natif (mpv) : moteur en attente repris -- " + source_for_log(source));
  auto titre = m->texte("media-title");
  Json surface_json = nullptr;
  if (surface_read != 0) surface_json = surface_read;
  return Json{{"ok", true},
              {"state", m->etat()},
              {"tracks", _filtrer_pistes_audio_url(m->pistes(), source)},
              {"title", titre ? Json(*titre) : Json(nullptr)},
              {"swapchain", surface_json},
              {"reused", true},
              {"audioOnly", seul},
              {"audio", audio.value("audio", Json(nullptr))}};
}

// Sends the engine in the slot straight to the reserve, without the state checks of
// _mettre_en_attente and without leaving fullscreen. False when the slot is empty.
bool _garer_moteur_affiche() {
  std::lock_guard verrou(engine_state().engine_lock);
  Moteur quittee = engine_state().moteur.get();
  if (!quittee) return false;
  quittee->poser("pause", true);
  quittee->poser("demuxer-max-bytes", std::string(cb::TAMPON_ATTENTE));
  uint64_t gen = ++G().generation;
  auto rec = std::make_shared<Attente>();
  rec->generation = gen;
  // A placeholder timer is enough: _ranger_en_reserve consumes this record at once and makes the
  // real timer from its deadline.
  rec->minuteur = std::make_shared<MinuteurInerte>();
  rec->echeance = now_s() + G().duree_s.load();
  rec->surface = composition_state().geometry.surface.get();
  auto source = engine_state().moteur_source.get();
  std::shared_ptr<const Attente> avant;
  {
    std::lock_guard l(G().mu);
    // The old record is swapped for the new one under a single lock, so readers never see an empty
    // slot in between; its timer is cancelled afterwards.
    avant = std::move(G().attente);
    G().attente = rec;
    G().source_attente = source;
  }
  if (avant) cancel_timer(avant->minuteur);
  _ranger_en_reserve();
  return true;
}

// ---- service-wide ----

bool _lecteur_garde_pour(const std::string& service) {
  // Sources are copied under the lock and their services worked out after it. The comparison is
  // exact, so the caller passes the service in lower case.
  std::vector<std::string> sources;
  {
    std::lock_guard l(G().mu);
    for (auto& [i, e] : G().reserve)
      if (e->source) sources.push_back(*e->source);
    if (G().attente && G().source_attente) sources.push_back(*G().source_attente);
  }
  for (auto& s : sources) {
    if (s.empty()) continue;
    auto svc = linkrules::service_from_url(s);
    if (svc && *svc == service) return true;
  }
  return false;
}

void _liberer_lecteur_en_attente(const std::string& motif, const std::optional<std::string>& service) {
  // The image listener is called only for a general release, and even when no engine is held,
  // since it comes before the early return.
  if (!service)
    if (auto f = hook(&HeldRecords::liberer_images)) {
      try {
        f(motif);
      } catch (...) {
        // A release listener's failure must not stop the release.
      }
    }
  {
    std::lock_guard l(G().mu);
    if (!G().attente && G().reserve.empty()) return;
  }
  if (service) {
    // Lowered to suit the exact comparison in _lecteur_garde_pour. The service only decides
    // whether to release: one match frees everything held.
    std::string bas = *service;
    std::transform(bas.begin(), bas.end(), bas.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!_lecteur_garde_pour(bas)) return;
  }
  // The release runs as a task, so this call returns before the engines are closed. The reason is
  // captured by value because the task can outlive the caller's string.
  timers().run_task([motif] { _liberer_tout(motif); });
}

void _fermer_lecteur_natif() {
  // The layer closes before the engine whose picture it may show, and a failure there does not
  // keep the engine from being closed.
  if (auto f = hook(&HeldRecords::fermer_couche)) {
    try {
      f();
    } catch (const std::exception& e) {
      fnd::log_warning(std::string("couche video : fermeture : ") + e.what());
    } catch (...) {
      // Not a std::exception: the layer is dropped anyway.
    }
  }
  if (engine_state().moteur.get()) _fermer_moteur();
  // Timers and release tasks stop here; reserve engines end with the process.
  timers().stop();
}

// ---- seams ----

void set_liberer_images_distantes(std::function<void(const std::string&)> f) {
  std::lock_guard l(G().hooks_mu);
  G().liberer_images = std::move(f);
}
void set_quitter_plein_ecran(std::function<void()> f) {
  std::lock_guard l(G().hooks_mu);
  G().quitter_plein_ecran = std::move(f);
}
void set_swapchain_couche(std::function<std::optional<int64_t>()> f) {
  std::lock_guard l(G().hooks_mu);
  G().swapchain_couche = std::move(f);
}
void set_fermer_couche(std::function<void()> f) {
  std::lock_guard l(G().hooks_mu);
  G().fermer_couche = std::move(f);
}

// Applies to holds begun afterwards; existing ones keep the deadline they were given.
void set_duree_attente_s(double s) { G().duree_s = s; }
double duree_attente_s() { return G().duree_s.load(); }

// Drops the records and their timers without closing an engine: a pending one stays in the slot.
// The generation counter keeps its value, so a timer already firing matches no later record.
void forget_held() {
  std::shared_ptr<const Attente> a;
  std::vector<std::pair<int, std::shared_ptr<ReserveEntry>>> r;
  {
    std::lock_guard l(G().mu);
    a = std::move(G().attente);
    G().attente = nullptr;
    G().source_attente.reset();
    r.swap(G().reserve);
  }
  if (a) cancel_timer(a->minuteur);
  for (auto& [i, e] : r) cancel_timer(e->minuteur);
}

}  // namespace tarv::player

namespace tarv::player {

Json player_release() {
  // "released" is false when nothing was held, which still counts as ok.
  bool released = player::_liberer_tout("input change");
  return Json{{"ok", true}, {"released", released}};
}

}  // namespace tarv::player
