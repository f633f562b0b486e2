// The player's view of the Windows shell (player_host_windows.h): the DirectComposition video layer under the
// transparent web view, the window's colours under the player, the monitor snapshot of a fullscreen switch
// and the window-level fullscreen, all on the shell's UI thread.
#ifdef _WIN32
#include "app/shell_windows/player_host_windows.h"

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <stdexcept>

#include "app/shell_windows/webview_shell.h"
#include "plateforme/plateforme_composition.h"
#include "plateforme/plateforme_plein_ecran.h"
#include "player/video_layer.h"
#include "player/open_path.h"
#include "player/moteur_video.h"

namespace tarv::app::winshell {
namespace comp = plateforme::composition;
namespace pe = plateforme::plein_ecran;

namespace {

// The window's one video layer behind the player's layer contract; engines are named by their swapchains.
class WindowsVideoLayer : public player::Couche, public std::enable_shared_from_this<WindowsVideoLayer> {
 public:
  explicit WindowsVideoLayer(std::unique_ptr<comp::DCompVideoLayer> c) : c_(std::move(c)) {}

  std::optional<uint64_t> swapchain() const override { return c_->swapchain(); }
  std::optional<std::array<double, 4>> rect() const override {
    auto r = c_->rect();
    if (!r) return std::nullopt;
    return std::array<double, 4>{static_cast<double>(r->x), static_cast<double>(r->y), static_cast<double>(r->width),
                                 static_cast<double>(r->height)};
  }
  std::pair<double, double> echelle() const override { return c_->echelle(); }
  bool lier(uint64_t swapchain) override { return c_->lier(swapchain); }
  bool placer(double x, double y, int64_t largeur, int64_t hauteur, std::pair<double, double> echelle,
              bool sans_commit) override {
    return c_->placer(x, y, static_cast<double>(largeur), static_cast<double>(hauteur), echelle.first, echelle.second,
                      sans_commit);
  }
  void cacher() override { c_->cacher(); }
  void detruire() override { c_->detruire(); }
  uint64_t presentations() const override { return c_->presentations(); }
  uint64_t presentations_de(uint64_t swapchain) const override {
    return comp::DCompVideoLayer::presentations_de(swapchain);
  }
  // The engine makes its own composition swapchain at the open's size: nothing to prepare but the unbinding
  // of that swapchain before the engine destroys it (on the UI thread, where the layer lives).
  std::optional<std::string> preparer_moteur(player::MoteurVideo& m, int, int) override {
    std::weak_ptr<WindowsVideoLayer> faible = weak_from_this();
    player::MoteurVideo* moteur = &m;
    m.set_avant_destruction([faible, moteur]() -> std::optional<std::string> {
      auto couche = faible.lock();
      if (!couche) return std::nullopt;
      try {
        auto sc = player::_swapchain_de(*moteur);
        if (sc) on_ui_thread([&] { couche->c_->liberer(static_cast<uint64_t>(*sc)); });
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
      return std::nullopt;
    });
    return std::nullopt;
  }

 private:
  std::unique_ptr<comp::DCompVideoLayer> c_;
};

// The shell's window as the appearance sees it.
class ShellForm : public pe::PlayerForm {
 public:
  std::string rendre_webview_transparente() override { return make_webview_transparent(); }
  uint32_t form_colour() override { return background_colour(); }
  void set_form_colour(uint32_t colorref) override { set_background_colour(colorref); }
  pe::Handle handle() override { return window_handle(); }
};

class WinWindowHost : public player::WindowHost {
 public:
  WinWindowHost() : gel_([](const std::function<void()>& f) { on_ui_thread(f); }) {}

  void sur_interface(const std::function<void()>& f) override { on_ui_thread(f); }

  std::shared_ptr<player::Couche> create_layer(const std::string&) override {
    const std::intptr_t hwnd = window_handle();
    if (!hwnd) throw std::runtime_error("No window");
    std::string error;
    auto c = comp::DCompVideoLayer::creer(hwnd, &error);
    if (!c) throw std::runtime_error(error);
    return std::make_shared<WindowsVideoLayer>(std::move(c));
  }
  bool rendre_transparente() override { return appearance_.rendre_webview_transparente(form_); }
  void bordure_lecteur(bool on) override { appearance_.bordure_lecteur(window_handle(), on); }
  void restore_background() override { appearance_.restaurer_fond_form(&form_); }
  uint64_t figer() override {
    gel_.figer_ecran(window_handle());
    return static_cast<uint64_t>(gel_.fige());
  }
  void degeler() override { gel_.degeler_sur_interface(); }
  void plein_ecran(bool on) override { fullscreen_.basculer_fenetre(window_handle(), on); }
  std::array<int, 4> window_rect() override {
    const auto r = pe::window_rect(window_handle());
    return {r.x, r.y, r.width, r.height};
  }
  double echelle() override { return pe::echelle_fenetre(window_handle()); }
  std::pair<int, int> plus_grand_ecran() override { return pe::plus_grand_ecran(); }
  intptr_t hwnd_app() override { return window_handle(); }

 private:
  ShellForm form_;
  pe::PlayerAppearance appearance_;
  pe::Gel gel_;
  pe::WindowFullscreen fullscreen_;
};

}  // namespace

std::shared_ptr<player::WindowHost> make_player_host() { return std::make_shared<WinWindowHost>(); }

}  // namespace tarv::app::winshell
#endif
