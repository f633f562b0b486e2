// The main window under the player on Windows: its appearance while the picture shows through the web
// view (form colour, DWM border), the monitor snapshot that hides a fullscreen switch, and the switch
// itself as one window-geometry operation (style bits written directly, then one SetWindowPos).
//
// The appearance runs everywhere over a form that the window shell implements. The snapshot and the
// switch act on native handles and exist under Windows only; every operation of theirs runs on the UI
// thread (the thread that owns the window) and its caller moves the work there.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarv::plateforme::plein_ecran {

using Handle = std::intptr_t;  // a native window handle as a number; 0 means none

// ---------------------------------------------------------------- values

// The veil behind the player (46, 45, 44) as a COLORREF 0x00BBGGRR.
inline constexpr uint32_t PLAYER_VEIL_COLORREF = 44u << 16 | 45u << 8 | 46u;
// How long a snapshot may stay before its guard removes it, and the unfreeze's longest wait.
inline constexpr double FIGE_MAX_S = 0.4;
// The snapshot window: WS_POPUP alone; TOPMOST | TRANSPARENT | TOOLWINDOW | LAYERED | NOACTIVATE.
inline constexpr uint32_t SNAPSHOT_STYLE = 0x80000000u;
inline constexpr uint32_t SNAPSHOT_STYLE_EX = 0x080800A8u;
// The frame bits cleared on entry (caption, system menu, sizing frame, minimise and maximise boxes):
// the style is ANDed with this complement.
inline constexpr std::intptr_t NO_FRAME_MASK = -13565953;
// SetWindowPos flags of the switch: SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED.
inline constexpr unsigned SWITCH_FLAGS = 0x0034;
inline constexpr unsigned DWMWA_WINDOW_CORNER_PREFERENCE = 33;

// A window rectangle as x, y, width, height (screen pixels).
struct WindowRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowRect&) const = default;
};
// "(x, y, w, h)", as the diagnostics write a rectangle.
std::string rect_text(const WindowRect& r);

// The window as it was before a fullscreen entry: its whole style and its rectangle.
struct PriorState {
  std::intptr_t style = 0;
  WindowRect rect;
};

// ---------------------------------------------------------------- appearance (any platform)

// The parts of the shell's form that the appearance needs; the window shell implements them (the
// WebView2 control and the form on Windows), tests record them. UI thread.
class PlayerForm {
 public:
  virtual ~PlayerForm() = default;
  // Makes the web view's default background transparent: "" on success, else the refusal's text.
  virtual std::string rendre_webview_transparente() = 0;
  virtual uint32_t form_colour() = 0;  // the form's background as a COLORREF
  virtual void set_form_colour(uint32_t colorref) = 0;
  virtual Handle handle() = 0;  // the form's window handle (0 when none yet)
};

// The window's colours while the player is open. The form's own colour is saved at the first picture and
// restored on every detach; the border takes the veil colour through the frame state's `bordure_lecteur`.
class PlayerAppearance {
 public:
  // Web view transparent, form saved (first time only) then in the veil colour, player border set. False
  // (logged, nothing else changed) when the web view refuses transparency.
  bool rendre_webview_transparente(PlayerForm& form);
  // Sets or clears the player's border colour and applies it at once (a failure ignored).
  void bordure_lecteur(Handle hwnd, bool on);
  // The saved colour back and the player's border cleared; nothing before any picture or without a form.
  void restaurer_fond_form(PlayerForm* form);
  std::optional<uint32_t> original_colour() const;

 private:
  mutable std::mutex m_;
  std::optional<uint32_t> original_colour_;
};

// ---------------------------------------------------------------- screens

// The largest width and the largest height of the list, taken separately (a landscape and a portrait
// monitor give both long sides); none for an empty list.
std::optional<std::pair<int, int>> largest_of(const std::vector<std::pair<int, int>>& sizes);

#ifdef _WIN32
// Any thread: the largest monitor sides (EnumDisplayMonitors), the primary screen's metrics when none was
// enumerated.
std::pair<int, int> plus_grand_ecran();
// Any thread: physical pixels per CSS pixel of the window's monitor (GetDpiForWindow / 96); 1.0 when the
// DPI cannot be read (0 for a handle that is not a window).
double echelle_fenetre(Handle hwnd);

// ---------------------------------------------------------------- Win32 steps (UI thread)

// Runs a function on the UI thread and waits for it, an error passing through: the shell's hand-over.
using UiRunner = std::function<void(const std::function<void()>&)>;
// The fullscreen diagnostics (source, detail); the player writes them only when they are on.
using DiagFs = std::function<void(const std::string& source, const std::string& detail)>;

// The monitor snapshot laid over a fullscreen switch, at most one at a time. Each snapshot gets a guard
// that removes it FIGE_MAX_S later through `sur_interface` unless it was removed before; every removal
// names its window, so a late one never takes a newer snapshot.
class Gel {
 public:
  explicit Gel(UiRunner sur_interface, DiagFs diag = {});
  // Wakes the guards still waiting and joins them (they remove nothing afterwards). Not on the UI thread
  // while its loop still serves a guard's removal.
  ~Gel();
  Gel(const Gel&) = delete;
  Gel& operator=(const Gel&) = delete;

  // UI thread: copies the monitor holding `hwnd_app` into a topmost, click-through, never-activated
  // layered window over that whole monitor, unless a snapshot is in place. Never throws; a failure is
  // logged "_figer_ecran : ..." and leaves no snapshot (or the one already shown).
  void figer_ecran(Handle hwnd_app);
  // UI thread: destroys the snapshot (only when it is `seulement`, if given); true when one went.
  bool degeler_sur_interface(std::optional<Handle> seulement = std::nullopt);
  // Any thread.
  Handle fige() const { return fige_.load(); }

 private:
  void garde(Handle fige);
  UiRunner sur_interface_;
  DiagFs diag_;
  std::atomic<Handle> fige_{0};
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  struct Guard {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Guard> guards_;
};

// The compositor's next frame (DwmFlush); false when it answered a failure. Any thread.
bool dwm_flush();
// GetWindowRect as x, y, width, height.
WindowRect window_rect(Handle hwnd);

// Runs `bloc`; while it runs, `rappel` (when given) is called once at the first WM_WINDOWPOSCHANGED that
// `hwnd` receives, from a WH_CALLWNDPROC hook of this thread, before the window procedure. An error of
// `rappel` there is logged "_au_changement_de_fenetre : ..." and goes no further. Without such a message,
// `rappel` is called once after `bloc`, and its error reaches the caller; an error of `bloc` is passed on
// after the hook is removed.
void au_changement_de_fenetre(Handle hwnd, const std::function<void()>& rappel, const std::function<void()>& bloc);

// The window-level fullscreen: entry saves the style and rectangle, clears the frame bits and makes one
// SetWindowPos to the whole monitor; exit writes the saved style back and makes one SetWindowPos to the
// saved rectangle, calling `pendant_changement` at the window's WM_WINDOWPOSCHANGED. Both end with the
// corner preference (square in fullscreen) and the DWM border again, best effort. The shell's own
// fullscreen flag is the caller's.
class WindowFullscreen {
 public:
  void basculer_fenetre(Handle hwnd, bool on, const std::function<void()>& pendant_changement = {});
  // What the last entry saved (none before any entry; an exit leaves it in place).
  std::optional<PriorState> prior() const;

 private:
  mutable std::mutex m_;
  std::optional<PriorState> prior_;
};
#endif

}  // namespace tarv::plateforme::plein_ecran
