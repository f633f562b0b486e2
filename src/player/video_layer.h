// What the player's composition needs of the window without knowing Qt: the video layer under the page (one
// per window) and the window host that the shell hands in when its window exists. The shell implements both
// over its Qt window (app/shell); Windows will implement them over its own composition layer.
// Threads: each member says where it may be called from.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tarv::player {

class MoteurVideo;

// The window's one video layer: a surface beneath the transparent page that shows the bound engine's picture.
class Couche {
 public:
  virtual ~Couche() = default;
  // The bound engine surface (the render token on Linux); none at first and after `cacher`.
  virtual std::optional<uint64_t> swapchain() const = 0;
  // The last placement (x, y, width, height); none before the first.
  virtual std::optional<std::array<double, 4>> rect() const = 0;
  // The last content scale; (1.0, 1.0) at first.
  virtual std::pair<double, double> echelle() const = 0;

  // UI thread. False when the surface is not one the layer can show.
  virtual bool lier(uint64_t swapchain) = 0;
  // UI thread. Origin (x, y) in physical pixels of the client area, clip from (0, 0) of the content, then the
  // content scale. False when the placement was refused.
  virtual bool placer(double x, double y, int64_t largeur, int64_t hauteur,
                      std::pair<double, double> echelle = {1.0, 1.0}, bool sans_commit = false) = 0;
  // UI thread. Unbinds the surface; the layer and the engine survive.
  virtual void cacher() = 0;
  // UI thread. The end of the layer (exit): unbinds, then frees what it still holds.
  virtual void detruire() = 0;

  // Any thread: frames presented on the bound surface (0 when none), or on a given surface.
  virtual uint64_t presentations() const = 0;
  virtual uint64_t presentations_de(uint64_t swapchain) const = 0;

  // The engine's creating thread, before its first file: prepares the engine's rendering at the given size,
  // sets its render token and its before-destroy clean-up. The error text on failure.
  virtual std::optional<std::string> preparer_moteur(MoteurVideo& moteur, int largeur, int hauteur) = 0;
};

// The main window as the player sees it. Present only while the window exists ("No window" otherwise).
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Runs `f` on the UI thread and waits for it; inline when already there. An exception of `f` reaches the
  // caller; once the window's loop has ended a call from another thread throws at once.
  virtual void sur_interface(const std::function<void()>& f) = 0;

  // ---- UI thread ----
  // The layer factory: the window's video layer over its web view, filled with `fond` ("#RRGGBB").
  virtual std::shared_ptr<Couche> create_layer(const std::string& fond) = 0;
  // Lets the layer show through the page; false when the view refused.
  virtual bool rendre_transparente() = 0;
  // The window's border in the player's colour (on) or back to the page's (off); nothing where the system
  // draws no border colour.
  virtual void bordure_lecteur(bool on) = 0;
  // The window's own colour back after the player (the page stays transparent).
  virtual void restore_background() = 0;
  // Freezes the window's picture (the screen keeps its last image) and answers a token; `degeler` lets it
  // paint again.
  virtual uint64_t figer() = 0;
  virtual void degeler() = 0;
  // The window over its whole screen (on) or back to its normal state.
  virtual void plein_ecran(bool on) = 0;
  // The window's frame rectangle on the screen (x, y, width, height).
  virtual std::array<int, 4> window_rect() = 0;

  // ---- any thread ----
  // Physical pixels per CSS pixel of the window (1.0 when unknown).
  virtual double echelle() = 0;
  // The largest width and height over the screens in physical pixels.
  virtual std::pair<int, int> plus_grand_ecran() = 0;
  // The window's native handle, for the HDR state of the screen it is on; 0 where there is none to give.
  virtual intptr_t hwnd_app() { return 0; }
};

// The shell sets the host when its window exists and clears it when the window has closed. Any thread.
void set_window_host(std::shared_ptr<WindowHost> host);
std::shared_ptr<WindowHost> window_host();

}  // namespace tarv::player
