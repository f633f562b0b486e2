// The window host and the video layer factory of the Qt shell (see player_host_qt.h).
#include "app/shell/player_host_qt.h"

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <algorithm>
#include <mutex>

#include "plateforme/qt/plateforme_lecteur_qt.h"
#include "player/video_layer.h"
#include "player/moteur_video.h"

namespace tarv::app::shell {

namespace q = plateforme::qt;

namespace {

// Clamps to 1..1048576 before narrowing, so the cast cannot overflow and a zero or negative size
// becomes 1.
int borne_int(int64_t v) { return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(v, 1 << 20))); }

// The Linux layer behind the player's layer contract; engines are named by their render tokens.
class CoucheQt : public player::Couche {
 public:
  // The Qt layer is held by shared_ptr so that the engine's destruction hook, set in
  // preparer_moteur(), can watch it through a weak_ptr.
  CoucheQt(QWidget* fenetre, QWidget* vue, const std::string& fond)
      : q_(std::make_shared<q::QtVideoLayer>(fenetre, vue, fond)) {}

  std::optional<uint64_t> swapchain() const override { return q_->swapchain(); }
  std::optional<std::array<double, 4>> rect() const override {
    // rect_ is shared with placer(), and the lock keeps a reader from seeing a half-written
    // rectangle.
    std::lock_guard l(m_);
    return rect_;
  }
  std::pair<double, double> echelle() const override { return q_->echelle(); }
  bool lier(uint64_t swapchain) override { return q_->lier(swapchain); }
  bool placer(double x, double y, int64_t largeur, int64_t hauteur, std::pair<double, double> echelle,
              bool sans_commit) override {
    // A refused placement leaves rect_ at the last accepted one. The mutex is taken only after the
    // Qt layer has answered, so rect() does not wait on that call.
    if (!q_->placer(x, y, borne_int(largeur), borne_int(hauteur), echelle.first, echelle.second, sans_commit))
      return false;
    std::lock_guard l(m_);
    // Keeps the size as requested, not as clamped: a width of 0 reaches the Qt layer as 1 but is
    // reported by rect() as 0.
    rect_ = std::array<double, 4>{x, y, static_cast<double>(largeur), static_cast<double>(hauteur)};
    return true;
  }
  void cacher() override { q_->cacher(); }
  void detruire() override { q_->detruire(); }
  uint64_t presentations() const override { return q_->presentations(); }
  uint64_t presentations_de(uint64_t swapchain) const override { return q::QtVideoLayer::presentations_de(swapchain); }

  // Returns nullopt on success and the error text on failure; standard exceptions are turned into
  // that text instead of reaching the player.
  std::optional<std::string> preparer_moteur(player::MoteurVideo& m, int largeur, int hauteur) override {
    try {
      const uint64_t jeton =
          q_->preparer_moteur([&m](const char* n) { return m.lib().lookup(n); }, m.ctx_for_render(), largeur, hauteur);
      m.set_jeton_rendu(jeton);
      // A weak reference, so a hook stored in the engine does not keep the layer alive. If the
      // layer has gone by then, the hook has nothing to release and reports success; otherwise
      // lock() holds it until liberer() is done.
      std::weak_ptr<q::QtVideoLayer> faible = q_;
      // The render context goes before the engine (on the Qt thread, with the GL context current).
      m.set_avant_destruction([faible, jeton]() -> std::optional<std::string> {
        auto couche = faible.lock();
        if (!couche) return std::nullopt;
        try {
          couche->liberer(jeton);
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
        return std::nullopt;
      });
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }

 private:
  std::shared_ptr<q::QtVideoLayer> q_;
  mutable std::mutex m_;
  std::optional<std::array<double, 4>> rect_;
};

class QtWindowHost : public player::WindowHost {
 public:
  QtWindowHost(QWidget* fenetre, QWidget* vue) : fenetre_(fenetre), vue_(vue) {}

  void sur_interface(const std::function<void()>& f) override {
    // `f` is captured by reference, so it must stay alive until the call has run.
    q::sur_interface([&f] { f(); });
  }

  std::shared_ptr<player::Couche> create_layer(const std::string& fond) override {
    // Creating a layer needs both widgets and throws if either is gone, whereas the window calls
    // below do nothing or return a neutral value.
    if (!fenetre_ || !vue_) throw std::runtime_error("No window");
    return std::make_shared<CoucheQt>(fenetre_, vue_, fond);
  }
  bool rendre_transparente() override { return vue_ && q::rendre_page_transparente(vue_); }
  // The Qt window draws no border colour of its own.
  void bordure_lecteur(bool) override {}
  void restore_background() override {}
  uint64_t figer() override { return fenetre_ ? q::figer(fenetre_) : 0; }
  void degeler() override {
    if (fenetre_) q::degeler(fenetre_);
  }
  void plein_ecran(bool on) override {
    if (fenetre_) q::plein_ecran(fenetre_, on);
  }
  std::array<int, 4> window_rect() override {
    if (!fenetre_) return {0, 0, 0, 0};
    // frameGeometry() includes the window manager's frame, unlike geometry().
    QRect r = fenetre_->frameGeometry();
    return {r.x(), r.y(), r.width(), r.height()};
  }
  double echelle() override {
    QWidget* f = nullptr;
    // The QPointer is read inside the interface call, since widgets belong to the GUI thread. `f`
    // is used on the next line, so this relies on the call finishing before it returns.
    q::sur_interface([&] { f = fenetre_.data(); });
    return q::echelle_fenetre(f);
  }
  std::pair<int, int> plus_grand_ecran() override { return q::plus_grand_ecran(); }

 private:
  // QPointer turns null when Qt deletes the widget, which is what the checks above test; the host
  // does not own either one.
  QPointer<QWidget> fenetre_;
  QPointer<QWidget> vue_;
};

}  // namespace

std::shared_ptr<player::WindowHost> make_player_host(QWidget* fenetre, QWidget* vue) {
  return std::make_shared<QtWindowHost>(fenetre, vue);
}

}  // namespace tarv::app::shell
