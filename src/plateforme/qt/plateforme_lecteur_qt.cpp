// The Linux video layer (see the header). Qt thread for everything Qt; libmpv threads only flag frames.
#include "plateforme/qt/plateforme_lecteur_qt.h"

#include <dlfcn.h>

#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QOpenGLWidget>
#include <QPointer>
#include <QQuickWidget>
#include <QScreen>
#include <QThread>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "foundation/log.h"

namespace tarv::plateforme::qt {
namespace fnd = tarv::foundation;

// ---------- invoker ----------
namespace {
// Draws libmpv video in one OpenGL widget kept beneath another view. A libmpv callback flags its
// context and queues a repaint; painting then renders each flagged context into its own
// framebuffer and copies the bound one to the window at the current placement. Contexts are
// registered by token under a mutex, so frame counters can be read from other threads. A context
// is prepared once the widget's OpenGL is ready, shows only after it is both bound and placed, and
// must be freed with the GL context current. This flag marks the end of the Qt loop, after which
// no work is posted.
std::atomic<bool> g_loop_ended{false};
std::once_flag g_watch_once;
// Compared by address only, never dereferenced.
QCoreApplication* g_watched_app = nullptr;
std::mutex g_app_m;

// Runs before each post but connects once per application object. A new application clears the
// flag, so posting works again after an earlier one has ended.
void watch_application(QCoreApplication* app) {
  std::lock_guard l(g_app_m);
  if (g_watched_app == app) return;
  g_watched_app = app;
  g_loop_ended = false;
  // The direct connection sets the flag during the signal itself, instead of queueing it to a loop
  // that is about to stop.
  QObject::connect(
      app, &QCoreApplication::aboutToQuit, app, [] { g_loop_ended = true; }, Qt::DirectConnection);
  // Covers an application that is destroyed without aboutToQuit having been emitted.
  QObject::connect(app, &QObject::destroyed, [] { g_loop_ended = true; });
}
}  // namespace

bool sur_le_thread_qt() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// Also true before any application exists, since nothing could run the work then either.
bool qt_loop_ended() { return g_loop_ended.load() || !QCoreApplication::instance(); }

// True means the work was queued, not that it ran. Even on the Qt thread it runs later from the
// event loop, never inside this call.
bool _post_to_qt(std::function<void()> travail) {
  auto* app = QCoreApplication::instance();
  if (!app) return false;
  watch_application(app);
  if (g_loop_ended) return false;
  return QMetaObject::invokeMethod(
      app, [t = std::move(travail)] { t(); }, Qt::QueuedConnection);
}

// ---------- geometry ----------
long long round_half_even(double v) {
  // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  double r = std::nearbyint(v);  // default rounding mode: nearest, ties to even
  // Clamp before conversion: a huge value never becomes undefined behaviour.
  if (!(r == r)) return 0;
  // NaN has to be caught first because std::clamp would let it through. Infinities end at the
  // limits, which long long can hold.
  r = std::clamp(r, -1e15, 1e15);
  return static_cast<long long>(r);
}

// OpenGL counts rows from the bottom while oy counts from the top, hence the subtractions. With ox
// 10, oy 20, a 640 x 360 source, scale 1.5, target height 1080 and buffer height 720, the source
// is (0, 360)-(640, 720) and the destination (10, 520)-(970, 1060).
ZoneBlit zone_blit(double ox, double oy, int cl, int ch, double sx, double sy, int hauteur_cible, int hauteur_fbo) {
  auto i = [](long long v) { return static_cast<int>(std::clamp<long long>(v, -2000000000LL, 2000000000LL)); };
  ZoneBlit z;
  z.src = {0, hauteur_fbo - ch, cl, hauteur_fbo};
  int x0 = i(round_half_even(ox));
  // The far edge is rounded from its exact position, not from a rounded width: ox 0.4 with a width
  // of 100.3 ends at 101, whereas rounding both separately would give 100.
  int x1 = i(round_half_even(ox + cl * sx));
  int haut = i(round_half_even(hauteur_cible - oy));
  int bas = i(round_half_even(hauteur_cible - oy - ch * sy));
  z.dst = {x0, bas, x1, haut};
  return z;
}

double echelle_fenetre(QWidget* fenetre) {
  try {
    if (fenetre) return sur_interface([fenetre] { return static_cast<double>(fenetre->devicePixelRatioF()); });
    QScreen* ecran = sur_interface([] {
      auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
      return app ? app->primaryScreen() : nullptr;
    });
    if (!ecran) return 1.0;
    return ecran->devicePixelRatio();
  } catch (...) {
    return 1.0;
  }
}

// Takes the largest width and the largest height separately, so the result may match no real
// screen: 2560 x 1440 beside 1080 x 1920 gives 2560 x 1920.
std::pair<int, int> plus_grand_ecran() {
  std::vector<std::pair<int, int>> e;
  try {
    e = sur_interface([] {
      std::vector<std::pair<int, int>> r;
      auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
      if (!app) return r;
      for (QScreen* s : app->screens()) {
        QRect g = s->geometry();
        double k = s->devicePixelRatio();
        // Screen geometry is in logical pixels: 1280 x 720 at ratio 1.5 counts as 1920 x 1080.
        r.emplace_back(static_cast<int>(round_half_even(g.width() * k)),
                       static_cast<int>(round_half_even(g.height() * k)));
      }
      return r;
    });
  } catch (...) {
    e.clear();
  }
  if (e.empty()) e.emplace_back(1920, 1080);
  int w = 0, h = 0;
  for (auto [a, b] : e) {
    w = std::max(w, a);
    h = std::max(h, b);
  }
  return {w, h};
}

// ---------- GL lookup ----------
GlResolver resolveur_gl(const std::string& plateforme, std::string* symbol, std::string* library) {
  std::vector<std::pair<const char*, const char*>> c = {{"libEGL.so.1", "eglGetProcAddress"},
                                                        {"libGL.so.1", "glXGetProcAddressARB"}};
  // The first library that offers its symbol wins, so the order decides. On xcb GLX is tried first
  // and EGL remains the fallback.
  if (plateforme == "xcb") std::swap(c[0], c[1]);
  for (auto [lib, sym] : c) {
    void* h = dlopen(lib, RTLD_NOW | RTLD_GLOBAL);  // stays loaded for the process
    if (!h) continue;
    void* f = dlsym(h, sym);
    if (!f) continue;
    fnd::log_info("lecteur linux : resolveur GL {} ({}, plateforme {})", sym, lib, plateforme);
    if (symbol) *symbol = sym;
    if (library) *library = lib;
    return reinterpret_cast<GlResolver>(f);
  }
  throw std::runtime_error("ni EGL ni GLX trouves");
}

// ---------- window helpers ----------
bool rendre_page_transparente(QWidget* vue) {
  auto* v = qobject_cast<QWebEngineView*>(vue);
  if (!v) return false;
  v->page()->setBackgroundColor(Qt::transparent);
  // Only children that exist at this moment are reached; one created later keeps its opaque
  // background.
  for (QWidget* w : v->findChildren<QWidget*>()) {
    w->setAttribute(Qt::WA_AlwaysStackOnTop, true);
    w->setAttribute(Qt::WA_TranslucentBackground, true);
    if (auto* q = qobject_cast<QQuickWidget*>(w)) q->setClearColor(Qt::transparent);
  }
  return true;
}

namespace {
std::atomic<uint64_t> g_freeze_tokens{0};
}

// The updates switch is not a counter: a single degeler undoes any number of calls to this.
uint64_t figer(QWidget* fenetre) {
  fenetre->setUpdatesEnabled(false);
  return ++g_freeze_tokens;
}

void degeler(QWidget* fenetre) {
  fenetre->setUpdatesEnabled(true);
  fenetre->update();
}

void plein_ecran(QWidget* fenetre, bool on) {
  if (on) fenetre->showFullScreen();
  else fenetre->showNormal();
}

// ---------- render contexts ----------
namespace {
// These numbers and the records below are libmpv's binary interface. Its functions are looked up
// at run time, so the compiler cannot catch a mismatch.
constexpr int MPV_RENDER_PARAM_INVALID = 0;
constexpr int MPV_RENDER_PARAM_API_TYPE = 1;
constexpr int MPV_RENDER_PARAM_OPENGL_INIT_PARAMS = 2;
constexpr int MPV_RENDER_PARAM_OPENGL_FBO = 3;
constexpr int MPV_RENDER_PARAM_FLIP_Y = 4;
constexpr uint64_t MPV_RENDER_UPDATE_FRAME = 1;

// libmpv's render records, field for field.
struct MpvRenderParam {
  int type;
  void* data;
};
using GetProcAddress = void* (*)(void* ctx, const char* name);
struct MpvOpenglInitParams {
  GetProcAddress get_proc_address;
  void* get_proc_address_ctx;
};
struct MpvOpenglFbo {
  int fbo, w, h, internal_format;
};
using UpdateCb = void (*)(void* ctx);

using FnCreate = int (*)(void** res, void* mpv, MpvRenderParam* params);
using FnSetCb = void (*)(void* ctx, UpdateCb cb, void* cb_ctx);
using FnUpdate = uint64_t (*)(void* ctx);
using FnRender = int (*)(void* ctx, MpvRenderParam* params);
using FnSwap = void (*)(void* ctx);
using FnFree = void (*)(void* ctx);

std::atomic<uint64_t> g_render_tokens{0};
GlResolver g_gl_resolver = nullptr;  // the GL lookup of the widget's context (one widget per process)

// Yields null until initializeGL has stored the resolver, which is why preparer_moteur waits for
// the widget before creating a context.
void* gpa(void*, const char* name) { return g_gl_resolver ? g_gl_resolver(name) : nullptr; }
}  // namespace

// Owns one libmpv render context and the framebuffer it draws into. Creation, rendering and
// release need the GL context current, and libmpv requires the render context to be freed before
// its player handle is destroyed.
class RenduMpv {
 public:
  RenduMpv(const MpvLookup& r, void* mpv, double w, double h) {
    create_ = reinterpret_cast<FnCreate>(r("mpv_render_context_create"));
    set_cb_ = reinterpret_cast<FnSetCb>(r("mpv_render_context_set_update_callback"));
    update_ = reinterpret_cast<FnUpdate>(r("mpv_render_context_update"));
    render_ = reinterpret_cast<FnRender>(r("mpv_render_context_render"));
    swap_ = reinterpret_cast<FnSwap>(r("mpv_render_context_report_swap"));
    free_ = reinterpret_cast<FnFree>(r("mpv_render_context_free"));
    if (!create_ || !set_cb_ || !update_ || !render_ || !swap_ || !free_)
      throw std::runtime_error("mpv_render_context_create -> symboles absents");
    MpvOpenglInitParams init{&gpa, nullptr};
    char api[] = "opengl";
    MpvRenderParam p[] = {{MPV_RENDER_PARAM_API_TYPE, api},
                          {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &init},
                          {MPV_RENDER_PARAM_INVALID, nullptr}};
    void* c = nullptr;
    int res = create_(&c, mpv, p);
    // ctx_ is still null when this throws, so there is nothing to free.
    if (res < 0 || !c) throw std::runtime_error("mpv_render_context_create -> " + std::to_string(res));
    ctx_ = c;
    // Clamped before conversion; at least 1 x 1.
    auto taille = [](double v) { return (v == v) ? static_cast<int>(std::clamp(std::trunc(v), 1.0, 16384.0)) : 1; };
    // The fraction is dropped and the range limited: 1919.9 gives 1919, 20000 gives 16384, and NaN
    // gives 1.
    w_ = taille(w);
    h_ = taille(h);
    // Tokens start at 1, which leaves 0 free to mean that nothing is bound.
    jeton = ++g_render_tokens;
  }
  ~RenduMpv() { liberer(); }

  void surveiller(std::function<void()> notify) {
    // Stored before the callback is registered, because libmpv may call it straight away from
    // another thread. It receives this object's address, so the object must not move.
    notify_ = std::move(notify);
    set_cb_(ctx_, &RenduMpv::rappel, this);
  }
  static void rappel(void* self) {
    auto* r = static_cast<RenduMpv*>(self);
    // The flag is raised before the notification, so the repaint it queues will find it set.
    r->a_rendre = true;
    if (r->notify_) r->notify_();
  }
  bool rendre_si_besoin() {
    if (!ctx_) return false;
    // Cleared before libmpv is asked: a callback that arrives during the render raises it again,
    // and that frame is picked up by the next paint. Clearing it afterwards would lose it.
    a_rendre = false;
    if (!(update_(ctx_) & MPV_RENDER_UPDATE_FRAME)) return false;
    // Created at the first frame, when a GL context is known to be current. Until then it is null,
    // and paintGL shows only the background.
    if (!fbo) fbo = std::make_unique<QOpenGLFramebufferObject>(w_, h_);
    MpvOpenglFbo f{static_cast<int>(fbo->handle()), w_, h_, 0};
    // Flipping puts the top of the picture at the highest row of the buffer, where zone_blit takes
    // its source.
    int flip = 1;
    MpvRenderParam p[] = {
        {MPV_RENDER_PARAM_OPENGL_FBO, &f}, {MPV_RENDER_PARAM_FLIP_Y, &flip}, {MPV_RENDER_PARAM_INVALID, nullptr}};
    render_(ctx_, p);
    // Counts frames rendered into the buffer, even when this context is not the one displayed.
    ++presentations;
    return true;
  }
  void report_swap() {
    if (ctx_) swap_(ctx_);
  }
  // GL context current.
  void liberer() {
    // May be called repeatedly: the destructor calls it again after an explicit release and then
    // finds nothing left to free.
    if (ctx_) {
      set_cb_(ctx_, nullptr, nullptr);  // no callback may arrive once the context is gone
      free_(ctx_);
      ctx_ = nullptr;
    }
    fbo.reset();
  }
  int largeur() const { return w_; }
  int hauteur() const { return h_; }

  uint64_t jeton = 0;
  std::atomic<bool> a_rendre{false};
  std::atomic<uint64_t> presentations{0};
  std::unique_ptr<QOpenGLFramebufferObject> fbo;

 private:
  FnCreate create_ = nullptr;
  FnSetCb set_cb_ = nullptr;
  FnUpdate update_ = nullptr;
  FnRender render_ = nullptr;
  FnSwap swap_ = nullptr;
  FnFree free_ = nullptr;
  void* ctx_ = nullptr;
  int w_ = 1, h_ = 1;
  std::function<void()> notify_;
};

namespace {
// Token -> context; read from any thread (frame counters), changed on the Qt thread.
std::mutex g_renders_m;
std::map<uint64_t, std::shared_ptr<RenduMpv>> g_renders;

// Copies the pointers so that the mutex is not held during GL work. The copies also keep each
// object alive if its entry is erased meanwhile.
std::vector<std::shared_ptr<RenduMpv>> renders_snapshot() {
  std::lock_guard l(g_renders_m);
  std::vector<std::shared_ptr<RenduMpv>> v;
  for (auto& [k, r] : g_renders) v.push_back(r);
  return v;
}
std::shared_ptr<RenduMpv> find_render(uint64_t jeton) {
  std::lock_guard l(g_renders_m);
  auto it = g_renders.find(jeton);
  return it == g_renders.end() ? nullptr : it->second;
}
}  // namespace

// ---------- widget ----------
struct Placement {
  // Offset of the zone from the target's top left in physical pixels, then the source size in
  // buffer pixels, then the scale applied to it.
  double ox, oy;
  int cl, ch;
  double sx, sy;
};

class WidgetVideo : public QOpenGLWidget {
 public:
  WidgetVideo(QWidget* parent, const std::string& fond) : QOpenGLWidget(parent), fond_(QString::fromStdString(fond)) {
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
  }
  // Any thread: a frame is due; the repaint is queued (never re-entrant, merged by Qt).
  void image_prete() {
    QMetaObject::invokeMethod(
        this, [this] { update(); }, Qt::QueuedConnection);
  }
  // Blocks the caller until initializeGL has run, or returns false at the timeout. Waiting on the
  // Qt thread before that would hold up the very call it waits for.
  bool wait_ready(double seconds) {
    std::unique_lock l(ready_m_);
    return ready_cv_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return ready_; });
  }

  std::shared_ptr<RenduMpv> lie;
  std::optional<Placement> placement;

 protected:
  void initializeGL() override {
    try {
      g_gl_resolver = resolveur_gl(QGuiApplication::platformName().toStdString());
    } catch (const std::exception& e) {
      fnd::log_error("lecteur linux : {}", e.what());
      return;  // never ready: the layer's wait ends in its own error
    }
    std::lock_guard l(ready_m_);
    ready_ = true;
    ready_cv_.notify_all();
  }
  void paintGL() override {
    auto* f = context()->extraFunctions();
    // Every flagged context is rendered, not just the bound one, so a hidden player keeps its
    // buffer and frame counter current.
    for (auto& r : renders_snapshot())
      if (r->a_rendre) r->rendre_si_besoin();
    GLuint cible = defaultFramebufferObject();
    // Rendering above may leave another framebuffer bound, so the widget's own is bound again
    // before clearing.
    f->glBindFramebuffer(GL_FRAMEBUFFER, cible);
    f->glClearColor(fond_.redF(), fond_.greenF(), fond_.blueF(), 1.0f);
    f->glClear(GL_COLOR_BUFFER_BIT);
    // Without a bound context, a first rendered frame and a placement, the background colour is
    // all that shows.
    if (!lie || !lie->fbo || !placement) return;
    // The widget's height is logical, but the copy works in physical pixels: 720 at ratio 1.25
    // becomes 900.
    int haut = static_cast<int>(round_half_even(height() * devicePixelRatioF()));
    auto& p = *placement;
    ZoneBlit z = zone_blit(p.ox, p.oy, p.cl, p.ch, p.sx, p.sy, haut, lie->hauteur());
    f->glBindFramebuffer(GL_READ_FRAMEBUFFER, lie->fbo->handle());
    f->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, cible);
    f->glBlitFramebuffer(z.src.x0, z.src.y0, z.src.x1, z.src.y1, z.dst.x0, z.dst.y0, z.dst.x1, z.dst.y1,
                         GL_COLOR_BUFFER_BIT, GL_LINEAR);
    f->glBindFramebuffer(GL_FRAMEBUFFER, cible);
    lie->report_swap();
  }

 private:
  QColor fond_;
  std::mutex ready_m_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
};

namespace {
// Keeps the widget on the view's geometry and under it.
class SuiviVue : public QObject {
 public:
  // Being a child of the video widget, the tracker is deleted along with it.
  SuiviVue(QWidget* vue, QWidget* widget) : QObject(widget), vue_(vue), widget_(widget) {}
  bool eventFilter(QObject*, QEvent* ev) override {
    if (ev->type() == QEvent::Resize || ev->type() == QEvent::Move) {
      widget_->setGeometry(vue_->geometry());
      widget_->lower();
    }
    // False lets the view handle its own event as usual.
    return false;
  }

 private:
  QWidget* vue_;
  QWidget* widget_;
};
}  // namespace

// ---------- layer ----------
QtVideoLayer::QtVideoLayer(QWidget* fenetre, QWidget* vue, const std::string& fond) : vue_(vue) {
  // The window becomes the parent and owner of the widget. The view's geometry is copied
  // unchanged, so both must use the same parent coordinates.
  widget_ = new WidgetVideo(fenetre, fond);
  widget_->setGeometry(vue->geometry());
  widget_->lower();
  view_tracker_ = new SuiviVue(vue, widget_);
  vue->installEventFilter(view_tracker_);
  widget_->show();
}

QtVideoLayer::~QtVideoLayer() {
  try {
    // Widgets and their GL context belong to the Qt thread; from another thread nothing is touched
    // here.
    if (sur_le_thread_qt()) detruire();
  } catch (...) {
    // A destructor must not throw; the widget goes with its parent anyway.
  }
}

// Returns the token that the other calls take, and throws if OpenGL is not ready within five
// seconds. The wait comes before sur_interface so that the Qt thread stays free to initialise the
// widget.
uint64_t QtVideoLayer::preparer_moteur(const MpvLookup& lookup, void* mpv_ctx, double largeur, double hauteur) {
  WidgetVideo* w = widget_;
  if (!w || !w->wait_ready(5.0)) throw std::runtime_error("contexte OpenGL du lecteur jamais initialise");
  return sur_interface([&]() -> uint64_t {
    // Checked again because the layer may have been destroyed between the wait and this point.
    if (!widget_) throw std::runtime_error("contexte OpenGL du lecteur jamais initialise");
    w->makeCurrent();
    try {
      auto r = std::make_shared<RenduMpv>(lookup, mpv_ctx, largeur, hauteur);
      // The raw pointer is valid because detruire frees every registered context, and with it the
      // callback, before the widget goes. A frame announced before registration is not lost, since
      // its repaint is only queued.
      r->surveiller([w] { w->image_prete(); });
      {
        std::lock_guard l(g_renders_m);
        g_renders[r->jeton] = r;
      }
      w->doneCurrent();
      return r->jeton;
    } catch (...) {
      w->doneCurrent();
      throw;
    }
  });
}

void QtVideoLayer::liberer(uint64_t jeton) {
  sur_interface([&] {
    auto r = find_render(jeton);
    // An unknown or already released token is ignored.
    if (!r) return;
    if (widget_) {
      widget_->makeCurrent();
      // Unbound before it is freed, so that no later paint uses it.
      if (widget_->lie == r) {
        widget_->lie = nullptr;
        lie_ = 0;
      }
    }
    r->liberer();
    {
      std::lock_guard l(g_renders_m);
      g_renders.erase(jeton);
    }
    if (widget_) widget_->doneCurrent();
  });
}

// Asks for no repaint itself; the change appears with the next one, for example from placer.
bool QtVideoLayer::lier(uint64_t jeton) {
  auto r = find_render(jeton);
  if (!r || !widget_) return false;
  widget_->lie = r;
  lie_ = jeton;
  return true;
}

bool QtVideoLayer::placer(double x, double y, int largeur, int hauteur, double sx, double sy, bool sans_commit) {
  if (!widget_) return false;
  {
    std::lock_guard l(echelle_m_);
    echelle_ = {sx, sy};
  }
  // With sans_commit the new placement waits for whatever repaint comes next, so several changes
  // can appear together.
  widget_->placement = Placement{x, y, largeur, hauteur, sx, sy};
  if (!sans_commit) widget_->update();
  return true;
}

std::pair<double, double> QtVideoLayer::echelle() const {
  std::lock_guard l(echelle_m_);
  return echelle_;
}

// The context stays registered and keeps rendering, so lier can show it again.
void QtVideoLayer::cacher() {
  if (!widget_) return;
  widget_->lie = nullptr;
  widget_->placement.reset();
  lie_ = 0;
  widget_->update();
}

void QtVideoLayer::detruire() {
  if (!widget_) return;
  // Contexts still registered are freed here, with the GL context current, before the widget goes.
  widget_->makeCurrent();
  // Released explicitly because another thread may still hold a pointer to the object; its last
  // owner then has no GL work left to do.
  for (auto& r : renders_snapshot()) r->liberer();
  {
    std::lock_guard l(g_renders_m);
    g_renders.clear();
  }
  widget_->lie = nullptr;
  widget_->doneCurrent();
  lie_ = 0;
  if (vue_ && view_tracker_) vue_->removeEventFilter(view_tracker_);
  widget_->hide();
  // Deletion is left to the event loop, so it does not happen underneath code still using the
  // widget. The null below turns later calls into no-ops.
  widget_->deleteLater();
  widget_ = nullptr;
  view_tracker_ = nullptr;
}

uint64_t QtVideoLayer::presentations() const {
  uint64_t j = lie_.load();
  return j ? presentations_de(j) : 0;
}

// Works for a context that is not displayed, and gives 0 for an unknown token.
uint64_t QtVideoLayer::presentations_de(uint64_t jeton) {
  auto r = find_render(jeton);
  return r ? r->presentations.load() : 0;
}

size_t QtVideoLayer::registered_renders() {
  std::lock_guard l(g_renders_m);
  return g_renders.size();
}

}  // namespace tarv::plateforme::qt
