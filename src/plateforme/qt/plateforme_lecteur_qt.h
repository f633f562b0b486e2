// The Linux video layer: a QOpenGLWidget under the window's web view shows the player engines' pictures.
// Each engine renders through libmpv's OpenGL render API into a fixed-size framebuffer of its own; the widget
// copies the bound engine's clip zone, scaled, to the placement origin, and the page is transparent above it.
// Engines are named by render tokens (1, 2, 3 ... never reused). Everything that touches Qt runs on the Qt
// thread: `sur_interface` carries work there from other threads. Nothing of Qt is touched before first use.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

class QObject;
class QWidget;

namespace tarv::plateforme::qt {

// ---- Qt thread invoker ----
bool sur_le_thread_qt();
// Queues `travail` to the Qt thread. False (nothing queued) when no application exists or its loop has ended.
bool _post_to_qt(std::function<void()> travail);
// True once the Qt loop has ended (waiters then stop waiting).
bool qt_loop_ended();

struct QtLoopEnded : std::runtime_error {
  QtLoopEnded() : std::runtime_error("boucle Qt terminee") {}
};

// Runs `fonction` on the Qt thread: directly when already there, else queued; waits for it when `attendre`
// and rethrows its exception (same type) in the caller. From another thread once the loop has ended (or before
// any application exists) it throws QtLoopEnded at once instead of waiting for ever.
template <class F>
auto sur_interface(F&& fonction, bool attendre = true) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (sur_le_thread_qt()) return fonction();
  struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    bool fini = false;
    std::exception_ptr e;
    std::optional<std::conditional_t<std::is_void_v<R>, int, R>> v;
  };
  auto outcome = std::make_shared<Outcome>();
  auto travail = [outcome, f = std::forward<F>(fonction)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
      } else {
        outcome->v.emplace(f());
      }
    } catch (...) {
      outcome->e = std::current_exception();
    }
    std::lock_guard l(outcome->m);
    outcome->fini = true;
    outcome->cv.notify_all();
  };
  if (!_post_to_qt(std::move(travail))) throw QtLoopEnded();
  if (!attendre) {
    if constexpr (std::is_void_v<R>) return;
    else return R{};
  }
  std::unique_lock l(outcome->m);
  while (!outcome->fini) {
    // Slices, so that a loop that ends with this item still queued does not hold the caller for ever.
    outcome->cv.wait_for(l, std::chrono::milliseconds(50));
    if (!outcome->fini && qt_loop_ended()) throw QtLoopEnded();
  }
  if (outcome->e) std::rethrow_exception(outcome->e);
  if constexpr (!std::is_void_v<R>) return std::move(*outcome->v);
}

// ---- blit geometry ----
struct RectGl {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const RectGl&) const = default;
};
struct ZoneBlit {
  RectGl src, dst;
};
// Source and destination of the framebuffer copy (GL coordinates, origin bottom-left). Halfway values round to
// even. `origine` in physical pixels from the widget's top-left corner; `clip` in framebuffer pixels from the
// surface's top-left corner; the framebuffer holds the picture flipped (top row last).
ZoneBlit zone_blit(double ox, double oy, int cl, int ch, double sx, double sy, int hauteur_cible, int hauteur_fbo);
// Rounding of the geometry: nearest, halves to even.
long long round_half_even(double v);

// Physical pixels per CSS pixel of `fenetre` (null: the primary screen); 1.0 when unknown.
double echelle_fenetre(QWidget* fenetre = nullptr);
// The largest width and height over all screens, in physical pixels; {1920, 1080} when unknown.
std::pair<int, int> plus_grand_ecran();

// ---- GL lookup ----
using GlResolver = void* (*)(const char*);
// The platform's GL function lookup: "xcb" tries GLX first, every other name EGL first. Throws
// "ni EGL ni GLX trouves" when neither is available. `symbol`/`library` name what was found.
GlResolver resolveur_gl(const std::string& plateforme, std::string* symbol = nullptr, std::string* library = nullptr);

// ---- window helpers (Qt thread) ----
bool rendre_page_transparente(QWidget* vue);
uint64_t figer(QWidget* fenetre);
void degeler(QWidget* fenetre);
void plein_ecran(QWidget* fenetre, bool on);

// ---- the layer ----
// Reaches the engine's libmpv symbols by name (the engine's loaded library).
using MpvLookup = std::function<void*(const char*)>;

class WidgetVideo;

class QtVideoLayer {
 public:
  // Qt thread. `fenetre` is the window, `vue` its web view (the widget is laid over it and lowered below it).
  QtVideoLayer(QWidget* fenetre, QWidget* vue, const std::string& fond = "#000000");
  ~QtVideoLayer();
  QtVideoLayer(const QtVideoLayer&) = delete;
  QtVideoLayer& operator=(const QtVideoLayer&) = delete;

  // Engine thread: creates and registers an engine's render context (before its first file). Throws
  // "contexte OpenGL du lecteur jamais initialise" after 5 s without a GL context, or libmpv's refusal.
  uint64_t preparer_moteur(const MpvLookup& lookup, void* mpv_ctx, double largeur, double hauteur);
  // Any thread (waits for the Qt thread): unbinds and frees a token's render context. Unknown tokens: nothing.
  void liberer(uint64_t jeton);

  // Qt thread.
  bool lier(uint64_t jeton);
  bool placer(double x, double y, int largeur, int hauteur, double sx = 1.0, double sy = 1.0, bool sans_commit = false);
  void cacher();
  void detruire();
  std::optional<uint64_t> swapchain() const {
    return lie_.load() ? std::optional<uint64_t>(lie_.load()) : std::nullopt;
  }
  std::pair<double, double> echelle() const;

  // Any thread.
  uint64_t presentations() const;
  static uint64_t presentations_de(uint64_t jeton);
  // Registered render contexts (tests).
  static size_t registered_renders();

 private:
  WidgetVideo* widget_ = nullptr;
  QWidget* vue_ = nullptr;
  QObject* view_tracker_ = nullptr;
  std::atomic<uint64_t> lie_{0};
  mutable std::mutex echelle_m_;
  std::pair<double, double> echelle_{1.0, 1.0};
};

}  // namespace tarv::plateforme::qt
