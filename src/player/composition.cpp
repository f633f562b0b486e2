// The player in the window: geometry, placement, re-alignment, show / move / hide, detach, page messages,
// the frozen screen and the window-level fullscreen. See composition.h.
#include "player/composition.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <fmt/format.h>

#include "config/backend_constants.h"
#include "foundation/log.h"
#include "foundation/pyfmt.h"
#include "foundation/pyjson.h"
#include "foundation/pystr.h"
#include "foundation/threads.h"
#include "config/config.h"
#include "player/page_methods.h"
#include "player/player_state.h"
#include "jobs/page_sink.h"
#include "player/held_engines.h"
#include "player/diag.h"
#include "player/open_path.h"
#include "player/player_rules.h"

namespace tarv::player {

namespace cb = config::backend;
namespace fnd = foundation;

namespace {

// Seconds on the steady clock, so the waits and timings measured with it do not jump when the
// system time is changed. The value has no meaning as a date.
double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A CSS length beyond this is no page rectangle (and would overflow the pixel arithmetic).
constexpr double CSS_LIMIT = 1e7;

int64_t rounded(double v) {
  if (std::isnan(v)) return 0;
  v = std::max(-4e15, std::min(4e15, v));
  return static_cast<int64_t>(std::nearbyint(v));  // the default rounding mode: halves to even
}

// Read from the environment at each call. A variable that is set but empty counts as off.
bool diag_moves() {
  const char* v = std::getenv("TARV_DIAG_DEPLACEMENT");
  return v && *v;
}

std::string int_tuple(std::initializer_list<int64_t> v) {
  std::string s = "(";
  bool first = true;
  for (auto x : v) {
    if (!first) s += ", ";
    first = false;
    s += std::to_string(x);
  }
  return s + ")";
}
std::string tuple_reels(std::pair<double, double> v) {
  return "(" + fnd::float_repr(v.first) + ", " + fnd::float_repr(v.second) + ")";
}
std::string hole_text(const Hole& t) { return int_tuple({t[0], t[1], t[2], t[3]}); }
std::string seq_text(std::optional<int64_t> seq) { return seq ? std::to_string(*seq) : "None"; }

Json err(const std::string& e) { return Json{{"ok", false}, {"error", e}}; }

// ---- the player's background threads ----

class PlayerThreads {
 public:
  // Starts `f` on a thread of its own; false (nothing started) while the player is being stopped.
  bool start(std::function<void()> f) {
    // The lock covers the stopping test, the clean-up and the insertion, so stop_all either sees
    // the new entry in the list or makes this call return false. Finished threads are joined here,
    // which keeps the list from growing with every task.
    std::lock_guard l(m_);
    if (stopping_) return false;
    for (auto it = threads_.begin(); it != threads_.end();) {
      // The flag is the last thing a thread sets, after its task has returned or thrown, so this
      // join waits only for the thread to unwind. A task that calls start itself still has its
      // flag at false and is therefore not joined by itself.
      if (it->done->load()) {
        it->t.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Entry{foundation::start_thread("player task",
                                                      [f = std::move(f), done] {
                                                        // An exception leaving a thread's function would end
                                                        // the whole process, so it stops here. The flag
                                                        // after the handlers is reached on both paths, which
                                                        // lets a failed task be reaped like any other.
                                                        try {
                                                          f();
                                                        } catch (const std::exception& e) {
                                                          fnd::log_error("lecteur : fil arrete : {}", e.what());
                                                        } catch (...) {
                                                          // Not a std::exception: nothing to log.
                                                        }
                                                        *done = true;
                                                      }),
                             done});
    return true;
  }
  // Sleeps `s` seconds; false when woken because the player is being stopped.
  bool sleep_for(double s) {
    // Waiting on the condition variable rather than sleeping plainly lets stop_all cut a long
    // pause short. The lock is released during the wait, so several tasks can sleep here at the
    // same time.
    std::unique_lock l(m_);
    return !cv_.wait_for(l, std::chrono::duration<double>(s), [&] { return stopping_; });
  }
  bool stopping() {
    std::lock_guard l(m_);
    return stopping_;
  }
  // Stops every registered thread and then accepts new ones again. The list is swapped out under
  // the lock but joined without it: a task still running may call start, sleep_for or stopping,
  // which need the same mutex, and joining while holding it would deadlock.
  void stop_all() {
    std::list<Entry> a;
    {
      std::lock_guard l(m_);
      stopping_ = true;
      a.swap(threads_);
    }
    cv_.notify_all();
    for (auto& f : a) {
      // A stop can be asked for from one of these very threads. A thread cannot join itself, so it
      // is detached and runs on to its own end.
      if (f.t.get_id() == std::this_thread::get_id()) f.t.detach();
      else if (f.t.joinable()) f.t.join();
    }
    std::lock_guard l(m_);
    // Reopens the gate only after the joins: until then, tasks that are finishing get false from
    // start and sleep_for and wind down instead of launching more work.
    stopping_ = false;
  }

 private:
  struct Entry {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::list<Entry> threads_;
};

PlayerThreads& player_threads() {
  static PlayerThreads* f = new PlayerThreads();  // never destroyed: threads may still be reaped at exit
  return *f;
}

// The render size is per thread: the show and the switch open on their own bridge threads, each with its
// own surface size, and the layer's render hook reads the size of the thread that prepares the engine.
thread_local std::optional<std::pair<int, int>> t_render_size;

void diag_fs(const std::string& source, const std::string& detail) { _diag_fs(source, detail); }

bool placer_pose(Couche& couche, const Pose& p) {
  return couche.placer(p.origine.first, p.origine.second, p.clip.first, p.clip.second, p.echelle);
}

// Runs `f` through the window host and throws when there is none, so callers either catch or rely
// on a caller that does. Many callers capture locals by reference and read a result right after
// the call, which requires `f` to have finished by the time this returns.
void sur_interface(const std::function<void()>& f) {
  auto h = window_host();
  if (!h) throw std::runtime_error("No window");
  h->sur_interface(f);
}

}  // namespace

// ---------------- host, seams ----------------

void set_window_host(std::shared_ptr<WindowHost> host) {
  composition_state().host.set(std::move(host));
  set_detacher_couche([] { detach_composition_layer(); });
  // The held engines leave fullscreen before an engine is held, detach only the surface they close, and
  // close the layer first at exit.
  set_quitter_plein_ecran([] { player_fullscreen(FullscreenRequest{}); });
  // The hook answers with the swapchain the layer shows at the moment of the call, or with nothing
  // when there is no layer or nothing bound to it. The value changes from unsigned to signed on
  // the way; its bits stay the same.
  set_swapchain_couche([]() -> std::optional<int64_t> {
    auto c = current_layer();
    auto s = c ? c->swapchain() : std::nullopt;
    return s ? std::optional<int64_t>(static_cast<int64_t>(*s)) : std::nullopt;
  });
  set_fermer_couche([] { close_composition(); });
}

std::shared_ptr<WindowHost> window_host() { return composition_state().host.get(); }

uint64_t frozen_token() { return composition_state().fullscreen.frozen.load(); }
bool fullscreen_on() { return composition_state().fullscreen.on.load(); }

// Falls back on the configured size when the calling thread has no ScopedRenderSize alive.
std::pair<int, int> current_render_size() {
  return t_render_size.value_or(std::pair<int, int>{cb::TAILLE_RENDU.first, cb::TAILLE_RENDU.second});
}
// Saves the size already in force, so scopes can be nested: the inner one puts the outer one's
// size back when it ends. Since the slot is per thread, the object must be destroyed on the thread
// that made it.
ScopedRenderSize::ScopedRenderSize(std::pair<int, int> taille) : avant_(t_render_size) { t_render_size = taille; }
ScopedRenderSize::~ScopedRenderSize() { t_render_size = avant_; }

void stop_player_threads() { player_threads().stop_all(); }

// ---------------- screens, scale, page rectangle ----------------

bool rect_absent(const Json& rect) { return rect.is_null() || (rect.is_object() && rect.empty()); }

// Checks the page's rectangle and converts it. Null or an empty object gives a default CssRect,
// and a missing member keeps its default, so {"width": 640} sets the width alone. A member that is
// present but not a finite number within CSS_LIMIT refuses the whole rectangle, and `erreur`, when
// given, receives the reason. Negative sizes pass here; hole_of raises them to one pixel.
std::optional<CssRect> css_rect_of(const Json& rect_css, std::string* erreur) {
  auto echec = [&](const std::string& e) -> std::optional<CssRect> {
    if (erreur) *erreur = e;
    return std::nullopt;
  };
  if (!rect_absent(rect_css) && !rect_css.is_object()) return echec("the rectangle is not an object");
  CssRect r;
  double* v[4] = {&r.x, &r.y, &r.width, &r.height};
  const char* cles[4] = {"x", "y", "width", "height"};
  if (rect_css.is_object()) {
    for (int i = 0; i < 4; ++i) {
      auto it = rect_css.find(cles[i]);
      if (it == rect_css.end()) continue;
      auto d = number_from_json(*it);
      if (!d) return echec(std::string(cles[i]) + " is not a number");
      if (!std::isfinite(*d) || std::fabs(*d) > CSS_LIMIT) return echec(std::string(cles[i]) + " is out of range");
      *v[i] = *d;
    }
  }
  return r;
}

namespace {
// CSS units to pixels: at scale 1.5 with origin (0, 0), the rectangle (10, 20, 640, 360) becomes
// the hole (15, 30, 960, 540). Width and height are at least 1, so that the ratios computed from a
// hole do not divide by zero.
Hole hole_of(std::pair<double, double> origine, double echelle, const CssRect& r) {
  Hole t;
  t[0] = rounded(origine.first + r.x * echelle);
  t[1] = rounded(origine.second + r.y * echelle);
  t[2] = std::max<int64_t>(1, rounded(r.width * echelle));
  t[3] = std::max<int64_t>(1, rounded(r.height * echelle));
  return t;
}

}  // namespace

std::optional<Hole> rect_lecteur_ecran(std::pair<double, double> origine, double echelle, const Json& rect_css,
                                       std::string* erreur) {
  auto r = css_rect_of(rect_css, erreur);
  if (!r) return std::nullopt;
  return hole_of(origine, echelle, *r);
}

double echelle_fenetre() {
  auto h = window_host();
  double e = 1.0;
  if (h) {
    try {
      e = h->echelle();
    } catch (...) {
      e = 1.0;
    }
  }
  // A scale the geometry can use: a zero or absurd answer counts as 1.0.
  if (!std::isfinite(e) || e < 0.1 || e > 16.0) e = 1.0;
  return e;
}

// The main window's native handle as an integer for the open's HDR screen detection (0: none).
int64_t _hwnd_app() {
  auto h = window_host();
  if (!h) return 0;
  try {
    return static_cast<int64_t>(h->hwnd_app());
  } catch (...) {
    return 0;
  }
}

std::pair<int, int> plus_grand_ecran() {
  auto h = window_host();
  std::pair<int, int> t{1920, 1080};
  if (h) {
    try {
      t = h->plus_grand_ecran();
    } catch (...) {
      // Without an answer the default screen size is used.
    }
  }
  // Keeps both sides between 1 and 16384 whatever the host answers, since the surface size and the
  // integer products of geometry_for are built on them.
  t.first = std::max(1, std::min(t.first, 16384));
  t.second = std::max(1, std::min(t.second, 16384));
  return t;
}

int64_t margin_for(double echelle) { return rounded(cb::COUCHE_MARGE_CSS * echelle); }

// The surface is the largest screen plus a margin on all four sides: with a margin of 32 pixels, a
// 1920x1080 screen gives 1984x1144. The margin follows the window's scale, so the same screen can
// give different surface sizes.
Size surface_size_for(double echelle, std::pair<int, int> plus_grand) {
  int64_t m = margin_for(echelle);
  return {plus_grand.first + 2 * m, plus_grand.second + 2 * m};
}

Size _taille_surface() { return surface_size_for(echelle_fenetre(), plus_grand_ecran()); }

// ---------------- video box geometry ----------------

Json Geometry::to_json() const {
  Json o = Json::object();
  o["trou"] = Json::array({trou[0], trou[1], trou[2], trou[3]});
  o["marge"] = marge;
  o["surface"] = Json::array({surface.first, surface.second});
  o["boite"] = Json::array({boite.first, boite.second});
  o["marges"] = Json{{"left", marges[0]}, {"top", marges[1]}, {"right", marges[2]}, {"bottom", marges[3]}};
  o["origine"] = Json::array({pose.origine.first, pose.origine.second});
  o["clip"] = Json::array({pose.clip.first, pose.clip.second});
  o["echelle"] = Json::array({pose.echelle.first, pose.echelle.second});
  return o;
}

// Computes how the surface is scaled and moved so that its video box covers the hole exactly. The
// box starts at (marge, marge) inside the surface, so the origin is pulled back by the scaled
// margin. Example: a 1920x1080 box, a hole at (100, 50) of 960x540 and a margin of 32 give scale
// 0.5, origin (84, 34) and clip 1984x1144; 84 + 32 * 0.5 is 100 again.
Pose _pose(Size boite, const Hole& trou, int64_t marge) {
  Pose p;
  double bl = static_cast<double>(std::max<int64_t>(1, boite.first));
  double bh = static_cast<double>(std::max<int64_t>(1, boite.second));
  p.echelle = {static_cast<double>(trou[2]) / bl, static_cast<double>(trou[3]) / bh};
  p.origine = {static_cast<double>(trou[0]) - static_cast<double>(marge) * p.echelle.first,
               static_cast<double>(trou[1]) - static_cast<double>(marge) * p.echelle.second};
  p.clip = {boite.first + 2 * marge, boite.second + 2 * marge};
  return p;
}

// Chooses the largest box with the hole's proportions that fits in the surface without its
// margins, then derives the margin ratios for the engine and the pose for the layer. The picture
// is thus rendered large and scaled to the hole, and a hole that changes size but keeps its
// proportions keeps its box: only the pose changes, and the engine has nothing to lay out again.
Geometry geometry_for(const Hole& trou, double echelle, Size surface, std::optional<Size> previous_box) {
  Geometry g;
  g.trou = trou;
  g.marge = margin_for(echelle);
  g.surface = surface;
  const int64_t sl = surface.first, sh = surface.second, m = g.marge;
  const int64_t ml = std::max<int64_t>(1, sl - 2 * m), mh = std::max<int64_t>(1, sh - 2 * m);
  const int64_t hl = std::max<int64_t>(1, trou[2]), hh = std::max<int64_t>(1, trou[3]);
  int64_t bl, bh;
  // Compares the two aspect ratios by cross multiplication, without dividing. With 1920x1080
  // available and an 800x600 hole, 800 * 1080 = 864000 is below 600 * 1920 = 1152000, so the
  // height is the limit: the box is 1080 high and 1080 * 800 / 600 = 1440 wide.
  if (hl * mh >= hh * ml) {
    bl = ml;
    bh = std::max<int64_t>(1, std::min<int64_t>(mh, rounded(static_cast<double>(ml) * hh / hl)));
  } else {
    bh = mh;
    bl = std::max<int64_t>(1, std::min<int64_t>(ml, rounded(static_cast<double>(mh) * hl / hh)));
  }
  // Rounding can move the box by a pixel or so between two holes of nearly the same shape. Within
  // the tolerance on both sides the previous box is kept, so _appliquer_geometrie sees no change
  // and starts no transition; the pose's scale absorbs the difference.
  if (previous_box && std::llabs(previous_box->first - bl) <= cb::BOITE_TOLERANCE_PX &&
      std::llabs(previous_box->second - bh) <= cb::BOITE_TOLERANCE_PX) {
    bl = previous_box->first;
    bh = previous_box->second;
  }
  g.boite = {bl, bh};
  // Keeps each ratio between 0 and 0.98, even when a tiny surface makes a margin larger than the
  // surface itself or a difference negative.
  auto borne = [](double v) { return std::max(0.0, std::min(0.98, v)); };
  const double dsl = static_cast<double>(std::max<int64_t>(1, sl)), dsh = static_cast<double>(std::max<int64_t>(1, sh));
  // Left and top are the fixed margin; right and bottom take all that the box leaves free. For a
  // surface 1984 wide, a margin of 32 and a box of 1440, the left ratio is 32 / 1984 = 0.016 and
  // the right one (1984 - 32 - 1440) / 1984 = 0.258.
  g.marges = {borne(m / dsl), borne(m / dsh), borne((sl - m - bl) / dsl), borne((sh - m - bh) / dsh)};
  g.pose = _pose(g.boite, trou, m);
  return g;
}

Geometry _geometrie(const CssRect& rect) {
  double e = echelle_fenetre();
  auto& g = composition_state().geometry;
  // The surface size recorded when the engine was opened comes first, because the margins are
  // ratios of that surface; computing it afresh after a change of screen or scale would give a
  // size the engine was not opened with. The fresh size serves only when none is recorded.
  auto surface = g.surface.get();
  Size sf = surface ? *surface : _taille_surface();
  return geometry_for(hole_of({0.0, 0.0}, e, rect), e, sf, g.box.get());
}

// Sends the geometry's margins to the engine, then the subtitle scale and position that go with
// them. With a null or closed engine nothing is sent and the recorded box stays as it was.
void _poser_marges(MoteurVideo* moteur, const Geometry& geo) {
  if (!moteur || !moteur->ouvert()) return;
  const char* cotes[4] = {"left", "top", "right", "bottom"};
  for (int i = 0; i < 4; ++i) moteur->poser(std::string("video-margin-ratio-") + cotes[i], six_decimals(geo.marges[i]));
  _poser_echelle_sous_titres(*moteur, BoxMargins{geo.marges[0], geo.marges[1], geo.marges[2], geo.marges[3]});
  _poser_position_sous_titres(*moteur);
  // Records the box the engine has just been told to draw in. The next geometry takes it as its
  // previous box, and _appliquer_geometrie compares against it to detect a transition, so it must
  // change only together with the margins.
  composition_state().geometry.box.set(geo.boite);
}

// ---------------- re-alignment after presentation ----------------

std::optional<OsdMargins> _osd_marges(MoteurVideo* moteur) {
  if (!moteur || !moteur->ouvert()) return std::nullopt;
  OsdMargins r;
  const char* n[4] = {"osd-dimensions/ml", "osd-dimensions/mt", "osd-dimensions/mr", "osd-dimensions/mb"};
  for (int i = 0; i < 4; ++i) r[i] = moteur->texte(n[i]);
  return r;
}

// The variant for a background thread. It gives up at once when the engine lock is busy, and
// answers only while `moteur` is still the current engine. Nothing returned means "no answer yet":
// the polling loop simply tries again.
std::optional<OsdMargins> _osd_marges_de_fond(const std::shared_ptr<MoteurVideo>& moteur) {
  std::unique_lock l(engine_state().engine_lock, std::try_to_lock);
  if (!l.owns_lock()) return std::nullopt;
  if (!moteur || moteur != engine_state().moteur.get()) return std::nullopt;
  return _osd_marges(moteur.get());
}

// Waits until a picture drawn with the new margins has been presented. There are two stages: the
// engine's reported margins must differ from `osd_avant`, then the presentation count must pass a
// threshold. Without an engine or earlier margins the first stage is skipped. Returns false on
// timeout or when a read throws.
bool _nouvelle_image_presentee(Couche& couche, uint64_t avant, MoteurVideo* moteur,
                               const std::optional<OsdMargins>& osd_avant,
                               const std::function<std::optional<OsdMargins>()>& lire_osd, double max_s) {
  const double debut = now_s();
  bool change = !moteur || !osd_avant;
  uint64_t seuil = avant;
  while (now_s() - debut < max_s) {
    try {
      uint64_t p = couche.presentations();
      if (change) {
        if (p > seuil) return true;
      } else {
        auto osd = lire_osd ? lire_osd() : std::nullopt;
        if (osd && *osd != *osd_avant) {
          change = true;
          auto idle = moteur->booleen("core-idle");
          // While playing, pictures counted up to now may still have the old layout, so one more
          // is required: with `avant` at 100 and the change seen at 103, the wait goes on until
          // 104. An idle engine may present just one picture for the change, so the threshold
          // stays at 100 and 103 is enough.
          if (!(idle && *idle)) seuil = std::max(p, avant);
          if (p > seuil) return true;
        }
      }
    } catch (...) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

namespace {

void _recaler_apres_presentation(std::shared_ptr<Couche> couche, std::optional<int64_t> seq, Geometry geo,
                                 uint64_t avant, std::shared_ptr<MoteurVideo> moteur,
                                 std::optional<OsdMargins> osd_avant, uint64_t jeton) {
  const double debut = now_s();
  // The result is ignored on purpose: after a timeout the awaited pose is applied as well, since
  // the layer would otherwise stay on the provisional placement.
  _nouvelle_image_presentee(
      *couche, avant, moteur.get(), osd_avant, [moteur] { return _osd_marges_de_fond(moteur); },
      cb::PRESENTATION_MAX_S);
  try {
    sur_interface([&] {
      auto& g = composition_state().geometry;
      // A later transition has taken another token and brings its own thread, and a new open
      // resets the token. Either way this thread must leave the layer alone.
      if (g.realign_token.load() != jeton) return;
      // The pose is read from the shared state instead of from `geo`, because moves made during
      // the wait replace it there. The layer then lands on the latest hole, not on the one that
      // started the transition.
      auto voulue = g.realign_awaited.get();
      if (!voulue) return;
      g.realign_awaited.set(std::nullopt);
      g.box_shown.set(std::nullopt);
      // The layer was hidden in the meantime and has nothing to place. The awaited pose has
      // already been cleared, so a later placement does not mistake itself for part of this
      // transition.
      if (!couche->swapchain()) return;
      placer_pose(*couche, *voulue);
    });
  } catch (...) {
    // The layer may be gone (window closing); the next placement redoes it.
  }
  std::string ms = fnd::format_f((now_s() - debut) * 1000.0, 0);
  if (diag_moves()) fnd::log_info("diag recale | seq={} | {} ms", seq_text(seq), ms);
  diag_fs("dcomp", "recale | seq=" + seq_text(seq) + " | trou=" + hole_text(geo.trou) + " | " + ms + " ms");
}

}  // namespace

// Gives the engine its margins and places the layer, on the UI thread. When the box changes,
// pictures with the old layout keep arriving for a moment, and the final pose would show them
// misplaced. A stopped engine is waited for here; a playing one keeps a provisional pose based on
// the old box until a background thread sees the new layout presented. A first placement has no
// old box and goes straight to its pose.
void _appliquer_geometrie(const std::shared_ptr<Couche>& couche, const std::shared_ptr<MoteurVideo>& moteur,
                          const Geometry& geo, std::optional<int64_t> seq) {
  auto& g = composition_state().geometry;
  const auto ancienne = g.box.get();
  const bool engine_ok = moteur && moteur->ouvert();
  bool transition = engine_ok && ancienne && *ancienne != geo.boite;
  std::optional<OsdMargins> osd_avant;
  uint64_t avant = 0;
  bool arret = false;
  if (transition) {
    // These readings are the baseline for detecting the new layout and must come before
    // _poser_marges; taken after it, they could already include the change, and the wait would
    // then run to its limit.
    osd_avant = _osd_marges(moteur.get());
    avant = couche->presentations();
    auto idle = moteur->booleen("core-idle");
    // Only a clear "not idle" counts as playing. An engine that gives no answer is treated as
    // stopped, which means the short wait here and no background thread.
    arret = !(idle && !*idle);
  }
  _poser_marges(moteur.get(), geo);
  const Pose& voulue = geo.pose;
  std::optional<Size> affichee;
  if (transition && arret) {
    _nouvelle_image_presentee(
        *couche, avant, moteur.get(), osd_avant, [m = moteur.get()] { return _osd_marges(m); },
        cb::PRESENTATION_ARRET_MAX_S);
    transition = false;
  } else if (transition) {
    affichee = ancienne;
  } else if (g.realign_awaited.get()) {
    affichee = g.box_shown.get();
  }
  // When a provisional box is shown, the wanted pose is left here for the waiting thread to apply;
  // otherwise this clears whatever an earlier transition left behind, and its thread will then
  // find nothing to do.
  g.realign_awaited.set(affichee ? std::optional<Pose>(voulue) : std::nullopt);
  g.box_shown.set(affichee);
  // Stretches the old box over the new hole, so the picture fills the right place at once. Its
  // proportions may be off for a moment: a 1440x1080 box in a 960x540 hole is scaled by 0.667
  // across and 0.5 down.
  if (affichee) placer_pose(*couche, _pose(*affichee, geo.trou, geo.marge));
  else placer_pose(*couche, voulue);
  if (transition) {
    // Each transition takes a new token, so that of several threads waiting at once only the
    // latest one may touch the layer.
    uint64_t jeton = ++composition_state().geometry.realign_tokens_given;
    g.realign_token = jeton;
    player_threads().start([couche, seq, geo, avant, moteur, osd_avant, jeton] {
      _recaler_apres_presentation(couche, seq, geo, avant, moteur, osd_avant, jeton);
    });
  }
  if (diag_moves()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    fnd::log_info("diag move | seq={} | {} | {} | {} | {} | {} | transition={}", seq_text(seq), ms, geo.trou[0],
                  geo.trou[1], geo.trou[2], geo.trou[3], fnd::py_bool(transition));
  }
  diag_fs("dcomp", "visuel | seq=" + seq_text(seq) + " | trou=" + hole_text(geo.trou) +
                       " | boite=" + int_tuple({geo.boite.first, geo.boite.second}) +
                       " | echelle=" + tuple_reels(couche->echelle()) + " | transition=" + fnd::py_bool(transition));
}

// ---------------- the window's layer ----------------

std::shared_ptr<Couche> current_layer() { return composition_state().couche.get(); }

namespace {
// The layer `current` holds, made (and kept there) when there is none yet.
std::shared_ptr<Couche> ensured_couche(std::shared_ptr<Couche>& current) {
  if (current) return current;
  auto h = window_host();
  if (!h) throw std::runtime_error("No window");
  auto c = cb::COUCHE_FOND_APP;
  auto couche = h->create_layer(fmt::format("#{:02X}{:02X}{:02X}", c.r, c.g, c.b));
  if (!couche) throw std::runtime_error("no video layer");
  // The hook outlives this call in MoteurVideo, so it holds the layer weakly: a strong pointer
  // would keep a closed layer alive. An engine prepared after the layer has gone gets an error
  // text instead.
  std::weak_ptr<Couche> faible = couche;
  MoteurVideo::set_preparer_rendu([faible](MoteurVideo& m) -> std::optional<std::string> {
    auto c = faible.lock();
    if (!c) return std::string("couche video detruite");
    auto [w, h] = current_render_size();
    return c->preparer_moteur(m, w, h);
  });
  // Stored last: when the host is missing, gives no layer or throws, the holder stays empty and
  // the next call tries again.
  current = couche;
  return couche;
}
}  // namespace

std::shared_ptr<Couche> _assurer_couche() {
  // Made under the cell's lock: two first needs at once make one layer.
  return composition_state().couche.with([](std::shared_ptr<Couche>& current) { return ensured_couche(current); });
}

namespace {

// ---- window appearance (UI thread) ----

void _bordure_lecteur(bool on) {
  // The flag is set before the host is called and whatever comes of it, because
  // detach_composition_layer relies on it to know that a border has to be taken off when no
  // picture is bound.
  composition_state().look.border = on;
  if (auto h = window_host()) {
    try {
      h->bordure_lecteur(on);
    } catch (...) {
      // The border colour is cosmetic.
    }
  }
}

bool _rendre_webview_transparente() {
  auto h = window_host();
  if (!h) throw std::runtime_error("No window");
  if (!h->rendre_transparente()) {
    fnd::log_error("couche video : vue web transparente impossible (refusee)");
    return false;
  }
  // Marked only once the host has accepted, so _restaurer_fond_form does not restore a background
  // that was never changed.
  composition_state().look.background_changed = true;
  _bordure_lecteur(true);
  return true;
}

void _restaurer_fond_form() {
  auto h = window_host();
  if (!composition_state().look.background_changed || !h) return;
  try {
    h->restore_background();
    composition_state().look.border = false;
    h->bordure_lecteur(false);
  } catch (...) {
    // The window's colour is cosmetic; the player is closed either way.
  }
}

// ---- frozen screen ----

bool _degeler_sur_interface(std::optional<uint64_t> seulement) {
  uint64_t f = composition_state().fullscreen.frozen.load();
  if (!f || (seulement && *seulement != f)) return false;
  composition_state().fullscreen.frozen = 0;
  if (auto h = window_host()) h->degeler();
  return true;
}

// Freezes the window's picture, at most one freeze at a time; a second request while one is in
// place changes nothing. Failures are logged and not passed on, so a fullscreen switch goes ahead
// without the freeze.
void _figer_ecran() {
  if (composition_state().fullscreen.frozen.load()) return;
  auto t0 = now_s();
  try {
    auto h = window_host();
    if (!h) throw std::runtime_error("No window");
    uint64_t jeton = h->figer();
    if (!jeton) return;
    composition_state().fullscreen.frozen = jeton;
    // A guard thread ends the freeze after FIGE_MAX_S in case the page does not ask for it. If the
    // player is stopped first, the guard leaves at once and close_composition makes the window
    // paint again.
    player_threads().start([jeton] {
      if (!player_threads().sleep_for(cb::FIGE_MAX_S)) return;
      try {
        bool retiree = false;
        sur_interface([&] { retiree = _degeler_sur_interface(jeton); });
        if (retiree) diag_fs("fige", "retiree par le garde-fou");
      } catch (...) {
        // The window paints again at its next change; the guard must not end its thread.
      }
    });
    auto r = h->window_rect();
    diag_fs("fige", fmt::format("pose | {}x{} | {} ms", r[2], r[3], fnd::format_f((now_s() - t0) * 1000.0, 0)));
  } catch (const std::exception& e) {
    fnd::log_info("_figer_ecran : {}", e.what());
  }
}

// ---- messages and the state push ----

void relay_loop() {
  auto& r = composition_state().relay;
  for (;;) {
    std::pair<std::shared_ptr<jobs::PageSink>, std::string> m;
    {
      std::lock_guard l(r.mu);
      // Finding the queue empty and clearing `active` happen under one lock. _relayer_a_lapp uses
      // the same lock, so a message is either seen here or finds `active` false and starts a new
      // loop; none is left waiting in between.
      if (r.queue.empty()) {
        r.active = false;
        return;
      }
      m = std::move(r.queue.front());
      r.queue.pop_front();
    }
    if (m.first)
      if (auto e = m.first->evaluer(m.second)) fnd::log_info("lecteur -> app : {}", *e);
    {
      std::lock_guard l(r.mu);
      ++r.done;
    }
    r.cv.notify_all();
  }
}

// Waits (a bounded while) until the relay is done with every message handed to it so far, so that the page
// gets "media" and "shown" before the first "state".
void wait_for_relay(double max_s) {
  auto& r = composition_state().relay;
  std::unique_lock l(r.mu);
  // The target is fixed on entry: with 7 messages queued and 5 done, the wait ends at 7 even if an
  // eighth arrives meanwhile. It also ends when no loop is active, as nothing would advance the
  // count then.
  const uint64_t cible = r.queued;
  r.cv.wait_for(l, std::chrono::duration<double>(max_s), [&] { return r.done >= cible || !r.active; });
}

namespace {
// The engine re-created its video output (a reconfiguration): the layer shows the new swapchain at once, never
// the one the engine let go of.
void reattacher_swapchain(int64_t swapchain) {
  auto couche = current_layer();
  if (!couche || !couche->swapchain() || composition_state().audio_only) return;  // no picture shown
  if (static_cast<uint64_t>(swapchain) == *couche->swapchain()) return;
  bool lie = false;
  try {
    player::sur_interface([&] { lie = couche->lier(static_cast<uint64_t>(swapchain)); });
  } catch (const std::exception& e) {
    fnd::log_error("couche video : {}", e.what());
  }
  if (lie) fnd::log_info("couche video : swapchain 0x{:016X} re-creee par le moteur, liee", swapchain);
  else fnd::log_error("couche video : la nouvelle swapchain 0x{:016X} est refusee", swapchain);
}
// The engine's device is lost (its swapchain went to 0): that engine will show no picture again. The same source
// is opened anew through the page's own show (the page is told as for any show, and that show's state push
// takes over from this one), then put back where the old engine was, playing or paused as it was.
void rouvrir_apres_perte(const std::shared_ptr<jobs::PageSink>& sink, const std::shared_ptr<MoteurVideo>& perdu) {
  auto couche = current_layer();
  if (!couche || !couche->swapchain() || composition_state().audio_only) return;  // no picture shown
  const auto rect = composition_state().geometry.page_rect.get();
  const auto source = engine_state().moteur_source.get();
  // If another engine has become the current one, a newer show has already taken over and
  // reopening would undo it.
  if (!rect || !source || source->empty() || engine_state().moteur.get() != perdu) return;
  // Without an answer from the lost engine the video restarts at 0 and paused, so it does not
  // begin playing unasked.
  const double position = perdu->nombre("time-pos").value_or(0.0);
  const bool en_pause = perdu->booleen("pause").value_or(true);
  const Json media = composition_state().media_message.get();
  ShowRequest q;
  q.rect = *rect;
  q.shown.source = *source;
  q.shown.cookies_txt = engine_state().moteur_cookies.get();
  q.shown.mode = media.is_object() ? media.value("mode", std::string()) : std::string();
  q.shown.video_index = media.is_object() ? media.value("videoIndex", 1) : 1;
  q.shown.clip = media.is_object() ? media.value("clip", Json()) : Json();
  fnd::log_warning("composition: the device was lost (swapchain 0), reopening the engine at {} s -- {}",
                   fnd::format_f(position, 3), source_for_log(*source));
  Json r = player_show(sink, q);
  auto moteur = engine_state().moteur.get();
  // The show may succeed without leaving a different engine in place; the seek and pause below are
  // meant for a new one only.
  if (!r.value("ok", false) || !moteur || moteur == perdu) {
    fnd::log_error("composition : reouverture apres perte refusee : {}", r.value("error", std::string("?")));
    return;
  }
  moteur->commande({"seek", fnd::format_f(position, 3), "absolute"});
  moteur->poser("pause", en_pause);
}
}  // namespace

// Sends the page the engine's state at a regular interval. The generation noted at the start ties
// the loop to one show: the next show, a switch or the close raises the number, and this loop ends
// at its next test. It also ends when the player is hidden, the engine is closed, the page refuses
// a script or the threads are stopped.
void _pousser_etat_app(std::shared_ptr<jobs::PageSink> sink) {
  const uint64_t generation = composition_state().state_generation.load();
  wait_for_relay(2.0);
  while (composition_state().visible.load() && composition_state().state_generation.load() == generation) {
    auto moteur = engine_state().moteur.get();
    if (!moteur || !moteur->ouvert() || !sink) break;
    std::vector<std::string> scripts;
    std::optional<int64_t> swapchain_changee;
    try {
      // Engine calls never overlap a close (closes hold the engine lock): a busy lock skips this pass.
      std::unique_lock l(engine_state().engine_lock, std::try_to_lock);
      if (l.owns_lock()) {
        // The pointer was read before the lock was taken, and the engine may have been replaced or
        // closed in between; only a test under the lock counts.
        if (moteur != engine_state().moteur.get() || !moteur->ouvert()) break;
        moteur->vider_evenements();
        swapchain_changee = moteur->prendre_swapchain_changee();
        // Once the refusals reach the limit the engine is stopped and the page gets an error
        // message. `flux_coupe` makes this happen once, as the counter stays above the limit on
        // later passes. The error is queued ahead of this pass's state.
        if (moteur->refus_flux.load() >= cb::REFUS_FLUX_MAX && !moteur->flux_coupe.load()) {
          moteur->flux_coupe = true;
          fnd::log_warning("lecteur : flux refuse ({} refus HTTP), arret", moteur->refus_flux.load());
          moteur->commande({"stop"});
          Json r = _flux_refuse_prive(*moteur) ? _resultat_prive(engine_state().moteur_source.get().value_or(""))
                                               : _resultat_flux_refuse();
          r["type"] = "error";
          scripts.push_back(script_message(r));
        }
        Json etat = moteur->etat();
        etat["type"] = "state";
        scripts.push_back(script_message(etat));
        _diag_lecture(*moteur);
      }
    } catch (...) {
      break;
    }
    // Bound outside the engine lock: the UI thread only ever try-locks an engine.
    if (swapchain_changee && *swapchain_changee == 0) {
      // The reopen's show starts the push of the new engine: this one ends here.
      rouvrir_apres_perte(sink, moteur);
      break;
    }
    if (swapchain_changee) reattacher_swapchain(*swapchain_changee);
    bool echec = false;
    for (const auto& s : scripts) {
      // A value returned by evaluer is an error. One failed script ends the push, because the page
      // is no longer taking messages.
      if (sink->evaluer(s)) {
        echec = true;
        break;
      }
    }
    if (echec) break;
    if (!player_threads().sleep_for(config::LECTEUR_PERIODE_ETAT)) break;
  }
}

// ---- show ----

bool _attendre_premiere_image(Couche& couche, const std::shared_ptr<MoteurVideo>& moteur,
                              std::optional<uint64_t> swapchain = std::nullopt) {
  // Clears the shared "opening" engine on every way out of this function, including the early
  // returns.
  struct Fin {
    ~Fin() { engine_state().moteur_opening.set(nullptr); }
  } fin;
  const double debut = now_s();
  engine_state().moteur_opening.set(moteur);
  while (now_s() - debut < cb::PREMIERE_IMAGE_MAX_S) {
    if (moteur && moteur->annule.load()) return false;
    uint64_t compte = 0;
    try {
      compte = swapchain ? couche.presentations_de(*swapchain) : couche.presentations();
    } catch (...) {
      return true;
    }
    if (compte > 0) return true;
    if (moteur && moteur->ouvert()) {
      moteur->vider_evenements();
      // A refused stream will bring no picture. Returning now lets the show go on, and the state
      // push then sends the page the error.
      if (moteur->refus_flux.load() >= cb::REFUS_FLUX_MAX) return true;
    } else if (moteur) {
      return true;  // closed meanwhile: it will never present
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fnd::log_warning("lecteur : aucune image apres {} s, revele quand meme", fnd::format_f(cb::PREMIERE_IMAGE_MAX_S, 0));
  return true;
}

void pause_engine(const std::shared_ptr<MoteurVideo>& m) {
  if (m && m->ouvert()) m->poser("pause", true);
}

}  // namespace

// Builds a script that does nothing on a page that has not defined its handler. For a `shown`
// message it tests window.onLecteurMessage and, if present, calls it with the object whose type is
// "shown".
std::string script_message(const Json& charge) {
  return "window.onLecteurMessage && window.onLecteurMessage(" + fnd::py_dumps(charge) + ")";
}

// Queues a message for the page and starts the relay loop if none is running, so callers do not
// wait for the page. A single loop drains the queue, which keeps the messages in the order they
// were given.
void _relayer_a_lapp(const std::shared_ptr<jobs::PageSink>& sink, const Json& charge) {
  std::string code = script_message(charge);
  auto& r = composition_state().relay;
  std::lock_guard l(r.mu);
  r.queue.emplace_back(sink, std::move(code));
  ++r.queued;
  if (!r.active) {
    r.active = player_threads().start(relay_loop);
    // The threads are being stopped, so these messages will not be delivered. They are counted as
    // done all the same, which keeps `done` level with `queued` for wait_for_relay.
    if (!r.active) {
      r.done += r.queue.size();
      r.queue.clear();
    }
  }
}

// ---------------- detach, close ----------------

void detach_composition_layer() {
  auto couche = current_layer();
  auto h = window_host();
  if (couche && couche->swapchain() && h) {
    // Fullscreen is left before the layer is hidden. No target is passed, so the window goes back
    // to its former state without a new placement for a picture that is about to disappear.
    if (composition_state().fullscreen.on.load()) player_fullscreen(FullscreenRequest{});
    try {
      h->sur_interface([&] {
        couche->cacher();
        _restaurer_fond_form();
      });
    } catch (const std::exception& e) {
      fnd::log_info("couche video, detachement : {}", e.what());
    } catch (...) {
      fnd::log_info("couche video, detachement : unknown error");
    }
  } else if (composition_state().look.border.load() && h) {
    try {
      h->sur_interface([] { _bordure_lecteur(false); });
    } catch (const std::exception& e) {
      fnd::log_info("bordure du lecteur : {}", e.what());
    } catch (...) {
      // Not a std::exception: nothing to log; the border is cosmetic.
    }
  }
}

void _fermer_couche() {
  detach_composition_layer();
  std::shared_ptr<Couche> couche;
  // Taken out of the shared cell before being destroyed: other callers of current_layer find none
  // from here on, and a second close has nothing left to do.
  composition_state().couche.with([&](std::shared_ptr<Couche>& current) { couche.swap(current); });
  if (!couche) return;
  try {
    auto h = window_host();
    if (h) h->sur_interface([&] { couche->detruire(); });
    else couche->detruire();
  } catch (...) {
    // The window is closing; the layer goes with it.
  }
}

void close_composition() {
  // Hiding and raising the generation come first so that the state push ends by itself; the
  // threads are then joined before the layer they use is destroyed.
  composition_state().visible = false;
  ++composition_state().state_generation;
  stop_player_threads();
  // A frozen window paints again (its guard was stopped with the other threads).
  try {
    if (composition_state().fullscreen.frozen.load()) sur_interface([] { _degeler_sur_interface(std::nullopt); });
  } catch (...) {
    // The window is closing or already gone; nothing left to paint.
  }
  _fermer_couche();
}

void close_native_player() {
  close_composition();
  _fermer_lecteur_natif();  // the held engines' exit: the layer hook (nothing left), then the engine
  MoteurVideo::set_preparer_rendu(nullptr);
  // A second stop is needed because stop_all accepts new threads again once it has finished, and
  // closing the engine may have started some.
  stop_player_threads();
}

}  // namespace tarv::player

// ---------------- page methods ----------------

namespace tarv::player {

namespace {

// Accepts an unsigned number as it is and a signed one only above zero. Null, text and any other
// type mean that there is no swapchain.
std::optional<uint64_t> swapchain_de_json(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() > 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// The `media` message's ten members set over `base`: members of an earlier message that are not among them
// stay as they were.
Json message_media(Json base, const Json& ouverture, const std::string& source, const ShownSource& shown,
                   bool audio_seul) {
  Json media = base.is_object() ? std::move(base) : Json::object();
  media["type"] = "media";
  Json pistes = ouverture.value("tracks", Json());
  media["tracks"] = pistes.is_object() && !pistes.empty() ? pistes : Json::object();
  media["title"] = ouverture.value("title", Json());
  media["state"] = ouverture.value("state", Json());
  media["source"] = source;
  media["mode"] = shown.mode.empty() ? "clip" : shown.mode;
  media["videoIndex"] = shown.video_index;
  media["clip"] = shown.clip.is_object() ? shown.clip : Json(nullptr);
  media["audioOnly"] = audio_seul;
  media["audio"] = audio_seul ? ouverture.value("audio", Json()) : Json(nullptr);
  return media;
}

// The open of a source shown in the window: composed on the layer, at the surface's size, for the main
// window's screen.
OpenRequest composed_open(const ShownSource& shown, Size surface) {
  OpenRequest q;
  q.source = shown.source;
  q.cookies_txt = shown.cookies_txt;
  q.composition = true;
  q.video_index = shown.video_index;
  q.hwnd_ecran = _hwnd_app();
  q.taille = surface_size_of(surface);
  return q;
}

void send_media(const std::shared_ptr<jobs::PageSink>& sink, const Json& media) {
  // Kept as well as sent: the next switch builds on it, and a reopen after a lost device takes its
  // mode, index and clip from it.
  composition_state().media_message.set(media);
  _relayer_a_lapp(sink, media);
}

// The first picture is on screen: the page is told and a new state push runs (an older one ends at its turn).
void announce_shown(const std::shared_ptr<jobs::PageSink>& sink) {
  _relayer_a_lapp(sink, Json{{"type", "shown"}});
  // Must be true before the push thread starts, since that loop tests it before its first pass.
  // The "shown" message is queued earlier still, and the push waits for the relay before its first
  // state.
  composition_state().visible = true;
  ++composition_state().state_generation;
  player_threads().start([sink] { _pousser_etat_app(sink); });
}

// A sound without picture: nothing bound, the player's border on.
void son_sans_image() {
  player::_detacher_couche();
  try {
    player::sur_interface([] { _bordure_lecteur(true); });
  } catch (...) {
    // The border colour is cosmetic; the sound plays either way.
  }
}

}  // namespace

// Shows a source in the window. It reuses a held engine when one matches, opens a new one
// otherwise, or with an empty source shows the engine already present. A picture is bound, placed
// and waited for before the page is told. On success the reply is the open's own answer plus
// `shown`; on failure it has `ok` false and an error.
Json player_show(const std::shared_ptr<jobs::PageSink>& sink_page, const ShowRequest& asked) {
  if (!window_host()) return err("No window");

  // 1-2: the rectangle.
  if (!asked.rect) return err("No rect");
  const CssRect page_rect = *asked.rect;
  auto& g = composition_state().geometry;
  g.page_rect.set(page_rect);
  const ShownSource& shown = asked.shown;

  // 3: the window's layer.
  std::shared_ptr<Couche> couche;
  try {
    player::sur_interface([&] { couche = _assurer_couche(); });
    player::sur_interface([] { _diag_fs_armer(_hwnd_app()); });  // the window-message hook exists on Windows only
  } catch (const std::exception& e) {
    fnd::log_error("couche video : {}", e.what());
    return err("Composition layer failed");
  }

  // 4-6: the engine.
  Json ouverture = Json{{"ok", true}};
  const std::string& source = shown.source;
  const std::optional<std::string>& cookies = shown.cookies_txt;
  const int index_video = shown.video_index;
  Json reprise = source.empty() ? Json(nullptr) : _reprendre_attente(source, cookies, index_video);
  std::optional<uint64_t> swapchain;
  // The recorded box and any pending realignment belong to the previous engine. With no box the
  // first placement starts no transition, and a realignment thread still waiting finds its token
  // gone.
  auto reset_geo = [&g] {
    g.box.set(std::nullopt);
    g.realign_awaited.set(std::nullopt);
    g.realign_token = 0;
  };
  if (reprise.is_object()) {
    reset_geo();
    ouverture = reprise;
    swapchain = swapchain_de_json(reprise.value("swapchain", Json()));
  } else if (!source.empty()) {
    Size surface = _taille_surface();
    // Recorded before the open, so that _geometrie works with the same size the engine is opened
    // at.
    g.surface.set(surface);
    reset_geo();
    ouverture = player_open(composed_open(shown, surface));
    if (!ouverture.value("ok", false)) return ouverture;
    swapchain = swapchain_de_json(ouverture.value("swapchain", Json()));
  } else {
    // No source given: the engine already in place is shown. It must have either a swapchain or
    // sound alone, otherwise there is nothing to show.
    _consommer_attente();
    auto m = engine_state().moteur.get();
    if (m && m->ouvert()) ouverture.update(_infos_audio_seul(*m));
    bool audio = ouverture.value("audioOnly", false) == true;
    if (m && m->ouvert() && !audio)
      if (auto s = _swapchain_de(*m)) swapchain = static_cast<uint64_t>(*s);
    if (!swapchain && !audio) return err("No player");
  }
  const bool audio_seul = ouverture.value("audioOnly", Json(false)) == Json(true);
  composition_state().audio_only = audio_seul;
  auto moteur = engine_state().moteur.get();

  if (audio_seul) {
    // 8: sound without picture: nothing bound, the player's border on.
    son_sans_image();
    fnd::log_info("lecteur : son sans image, aucun visuel -- {}",
                  source_for_log(source.empty() ? engine_state().moteur_source.get().value_or("") : source));
  } else {
    // 9: the picture.
    bool transparente = false;
    try {
      player::sur_interface([&] { transparente = _rendre_webview_transparente(); });
    } catch (const std::exception& e) {
      fnd::log_error("couche video : {}", e.what());
      return err("Composition layer failed");
    }
    if (!transparente) {
      // Sound under an opaque page would play with nothing to see: the engine waits, paused.
      pause_engine(moteur);
      return err("Composition layer failed");
    }
    const Geometry geo = _geometrie(page_rect);
    if (!swapchain) return err("Composition layer failed");
    bool lie = false;
    try {
      // Binding comes before placement, and placement before the wait for the first picture, so
      // that picture appears in its right place. A refusal leaves the engine paused rather than
      // playing unseen.
      player::sur_interface([&] { lie = couche->lier(*swapchain); });
      if (!lie) {
        pause_engine(moteur);
        return err("Swapchain rejected by composition");
      }
      player::sur_interface([&] { _appliquer_geometrie(couche, moteur, geo); });
    } catch (const std::exception& e) {
      fnd::log_error("couche video : {}", e.what());
      pause_engine(moteur);
      return err("Composition layer failed");
    }
    fnd::log_info("couche video : swapchain 0x{:016X} lie, rect=({},{},{},{}) surface=({}, {})", *swapchain,
                  geo.trou[0], geo.trou[1], geo.trou[2], geo.trou[3], geo.surface.first, geo.surface.second);
    // False here means the open was cancelled, so the engine is closed instead of being left
    // running behind the page.
    if (!_attendre_premiere_image(*couche, moteur)) {
      player_close();
      return err("Cancelled");
    }
  }

  // 10-12: the page is told, the state push starts.
  send_media(sink_page, message_media(Json::object(), ouverture,
                                      source.empty() ? engine_state().moteur_source.get().value_or("") : source, shown,
                                      audio_seul));
  announce_shown(sink_page);
  Json r = ouverture;
  r["shown"] = true;
  return r;
}

// Moves to another video of the source on screen and keeps the old picture visible until the new
// one has been presented. A reply with `fallback` means the switch was not begun and the page
// should use an ordinary show; once the old engine has been put aside, failures come back as plain
// errors.
Json player_switch(const std::shared_ptr<jobs::PageSink>& sink_page, const ShownSource& shown) {
  const Json repli = Json{{"ok", false}, {"fallback", true}};

  // Only another video of the very source on screen; anything else is the page's ordinary show.
  const std::string& source = shown.source;
  const int index_video = shown.video_index;
  auto couche = current_layer();
  auto& g = composition_state().geometry;
  const auto rect = g.page_rect.get();
  auto current = engine_state().moteur.get();
  // Everything the switch needs is tested before anything is changed. The source must equal the
  // current engine's, and a picture rectangle must be known, because the request brings none.
  if (!composition_state().visible.load() || source.empty() || !couche || !window_host() || !rect || !current ||
      engine_state().moteur_source.get() != std::optional<std::string>(source))
    return repli;
  const Geometry geo = _geometrie(*rect);
  const std::optional<std::string>& cookies = shown.cookies_txt;

  // The video being left goes into the post's reserve, paused, its picture still on the layer.
  if (!_garer_moteur_affiche()) return repli;
  // No state push reports on the engines in transition.
  ++composition_state().state_generation;

  // The asked video from the reserve, or opened behind the picture on screen.
  Json ouverture = _reprendre_attente(source, cookies, index_video);
  std::optional<uint64_t> swapchain;
  if (ouverture.is_object()) {
    swapchain = swapchain_de_json(ouverture.value("swapchain", Json()));
  } else {
    auto surface = g.surface.get();
    if (!surface) {
      surface = _taille_surface();
      g.surface.set(surface);
    }
    OpenRequest behind = composed_open(shown, *surface);
    behind.garder_visuel = true;  // the left picture stays on the layer while this one opens
    // Handing over the margins at the open lets the new engine draw its very first picture in the
    // right box.
    for (size_t i = 0; i < 4; ++i) behind.marges[i] = geo.marges[i];
    ouverture = player_open(behind);
    if (!ouverture.value("ok", false)) return ouverture;
    swapchain = swapchain_de_json(ouverture.value("swapchain", Json()));
  }
  const bool audio_seul = ouverture.value("audioOnly", Json(false)) == Json(true);
  auto moteur = engine_state().moteur.get();

  // The new picture is presented on its own surface while the layer still shows the left one.
  if (!audio_seul) {
    if (!swapchain) {
      player_close();
      return err("Swapchain rejected by composition");
    }
    // An engine from the reserve may carry the margins of an earlier rectangle, so they are sent
    // again. This also records the new box, so the placement after the bind finds no change and
    // starts no transition.
    _poser_marges(moteur.get(), geo);
    // Counts the pictures of the new swapchain only; the layer's general count could be satisfied
    // by the one it is still showing.
    if (!_attendre_premiere_image(*couche, moteur, *swapchain)) {
      player_close();
      return err("Cancelled");
    }
  }
  composition_state().audio_only = audio_seul;

  // The page learns the new video (members of the last message not set here stay).
  send_media(sink_page, message_media(composition_state().media_message.get(), ouverture, source, shown, audio_seul));

  if (audio_seul) {
    son_sans_image();
  } else {
    // One bind from the left picture to the new one, then its placement.
    try {
      bool transparente = false;
      player::sur_interface([&] { transparente = _rendre_webview_transparente(); });
      if (!transparente) return err("Swapchain rejected by composition");
      bool lie = false;
      player::sur_interface([&] { lie = couche->lier(*swapchain); });
      if (!lie) return err("Swapchain rejected by composition");
      player::sur_interface([&] { _appliquer_geometrie(couche, moteur, geo); });
    } catch (const std::exception& e) {
      fnd::log_error("couche video : {}", e.what());
      return err("Composition layer failed");
    }
  }
  fnd::log_info("lecteur : video {} du post permutee sans etat intermediaire", index_video);
  announce_shown(sink_page);
  Json r = ouverture;
  r["shown"] = true;
  r["switched"] = true;
  return r;
}

// Follows the page's rectangle. Without a layer, or with sound alone, the rectangle is just
// remembered for later use.
Json player_move(const MoveRequest& asked) {
  if (!window_host()) return err("No window");
  const std::optional<int64_t> seq = asked.seq;
  const CssRect& page_rect = asked.rect;

  auto& g = composition_state().geometry;
  auto couche = current_layer();
  auto moteur = engine_state().moteur.get();
  if (!couche || composition_state().audio_only.load()) {
    g.page_rect.set(page_rect);
    return Json{{"ok", true}};
  }
  const Geometry geo = _geometrie(page_rect);
  try {
    player::sur_interface([&] {
      if (seq) {
        // Moves can arrive out of order. After number 13 a late 12 is dropped, while an equal
        // number is applied again. The test sits inside the UI call so that test and placement are
        // not split by another move. A dropped move still answers ok, and a move without a number
        // is applied in any case.
        if (*seq < g.page_rect_seq.load()) return;
        g.page_rect_seq = *seq;
      }
      g.page_rect.set(page_rect);
      _appliquer_geometrie(couche, moteur, geo, seq);
    });
  } catch (const std::exception& e) {
    fnd::log_info("player_move : {}", e.what());
    return err("Move failed");
  }
  return Json{{"ok", true}};
}

Json player_hide(const HideRequest& asked) {
  const bool garder = asked.keep;
  // The exchange lets one of two simultaneous hides see "was visible". Only that one may keep the
  // engine in reserve; the other, or a hide whose reserve is refused, closes it. Clearing the flag
  // also ends the state push.
  const bool revele = composition_state().visible.exchange(false);
  if (garder && revele && _mettre_en_attente()) return Json{{"ok", true}, {"kept", true}};
  return player_close();
}

// Switches the window in or out of fullscreen in one UI call, with the screen frozen so that
// intermediate steps do not show. A request for the current state answers ok at once. Without a
// target the window changes but the picture is not placed again.
Json player_fullscreen(const FullscreenRequest& asked) {
  auto h = window_host();
  if (!h) return err("No window");
  const bool voulu = asked.on;
  if (voulu == composition_state().fullscreen.on.load()) return Json{{"ok", true}};
  const bool has_target = asked.target.has_value();
  const auto& target = asked.target;
  // An empty page rectangle places the picture as such; the state then keeps none.
  const std::optional<CssRect> kept = asked.target_empty ? std::nullopt : target;
  auto& g = composition_state().geometry;
  auto couche = current_layer();
  auto moteur = engine_state().moteur.get();
  try {
    h->sur_interface([&] {
      // Two requests for the same state may both pass the check above: the switch checks again here.
      if (voulu == composition_state().fullscreen.on.load()) return;
      diag_fs("backend", std::string("debut | on=") + fnd::py_bool(voulu) + " | rect_cible=" + asked.target_text);
      _figer_ecran();
      const bool place = has_target && couche && couche->swapchain();
      // Going in, the picture is placed before the window grows; coming out, it is placed after
      // the window has shrunk back. The target rectangle belongs to the page's layout after the
      // switch.
      if (voulu && place) {
        g.page_rect.set(kept);
        _appliquer_geometrie(couche, moteur, _geometrie(*target), g.page_rect_seq.load());
      }
      std::optional<std::array<int, 4>> attendu;
      if (voulu) {
        // Noted before the window changes, as this is the rectangle the return will be compared
        // with. The comparison only feeds the diagnostic line and corrects nothing.
        composition_state().fullscreen.window_before.set(h->window_rect());
      } else {
        attendu = composition_state().fullscreen.window_before.get();
      }
      h->plein_ecran(voulu);
      if (!voulu && place) {
        g.page_rect.set(kept);
        _appliquer_geometrie(couche, moteur, _geometrie(*target), g.page_rect_seq.load());
      }
      // Set after the host's call: if that throws, the old state stands and the same request can
      // be made again.
      composition_state().fullscreen.on = voulu;
      if (attendu) {
        auto reel = h->window_rect();
        diag_fs("backend", "fenetre restauree | reel=" + int_tuple({reel[0], reel[1], reel[2], reel[3]}) +
                               " | attendu=" + int_tuple({(*attendu)[0], (*attendu)[1], (*attendu)[2], (*attendu)[3]}) +
                               " | ok=" + fnd::py_bool(reel == *attendu));
      }
      diag_fs("backend", std::string("fin | on=") + fnd::py_bool(voulu));
    });
  } catch (const std::exception& e) {
    fnd::log_info("player_fullscreen : {}", e.what());
    return err("Fullscreen failed");
  }
  return Json{{"ok", true}};
}

// Lets the page freeze the window ahead of its own layout change. The answer is ok even when the
// freeze did not take; `fige` tells whether one is in place.
Json player_fullscreen_figer() {
  auto h = window_host();
  if (!h) return err("No window");
  try {
    h->sur_interface([] { _figer_ecran(); });
  } catch (const std::exception& e) {
    fnd::log_info("player_fullscreen_figer : {}", e.what());
    return err("Freeze failed");
  }
  return Json{{"ok", true}, {"fige", composition_state().fullscreen.frozen.load() != 0}};
}

Json player_fullscreen_degeler() {
  auto h = window_host();
  if (!h) return err("No window");
  const uint64_t fige = composition_state().fullscreen.frozen.load();
  if (!fige) return Json{{"ok", true}, {"fige", false}};
  // Waits for a pending realignment, so that the window reappears with the picture in its final
  // place. The wait is bounded by the same duration as the freeze guard and runs outside the UI
  // thread call, because the realignment itself needs the UI thread to finish.
  const double limite = now_s() + cb::FIGE_MAX_S;
  while (composition_state().geometry.realign_awaited.get() && now_s() < limite)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  bool retiree = false;
  try {
    // Only the freeze noted at the start is ended. If the guard was quicker, or a newer freeze has
    // replaced it, `fige` comes back false.
    h->sur_interface([&] { retiree = _degeler_sur_interface(fige); });
  } catch (const std::exception& e) {
    fnd::log_info("player_fullscreen_degeler : {}", e.what());
    return err("Unfreeze failed");
  }
  if (retiree) diag_fs("fige", "retiree par la page");
  return Json{{"ok", true}, {"fige", retiree}};
}

}  // namespace tarv::player
