// The main window as the operating system sees it: the frame rules (border colour, top inset of a
// maximised window, restore size guard, top-edge resize), the pending reveal, the choice of the main
// window among candidates, the taskbar values, the Windows tray's message table, the wait for a running
// instance's window and the one end-of-desktop-session hook. The rules are pure and run everywhere; the
// operations further down act on native window handles under Windows and give the Linux answer said
// beside each elsewhere. Every shared field is atomic; any thread unless said.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarv::plateforme::fenetre {

using Handle = std::intptr_t;  // a native window handle as a number; 0 means none

// ---------------------------------------------------------------- pure rules

// A COLORREF, 0x00BBGGRR.
constexpr uint32_t colorref(unsigned r, unsigned g, unsigned b) { return b * 65536u + g * 256u + r; }
// The veil of the page's modal viewers and of the player, (46, 45, 44).
inline constexpr uint32_t VOILE_COLORREF = colorref(46, 45, 44);

// Scheme codes held in the frame state: 0 none, 1 "light", 2 "dark".
int scheme_code(std::string_view scheme);
std::string_view scheme_name(int code);

// The border colour, first match: the player's colour (non-zero), the page veil (non-zero), the scheme's
// background, else no border line (DWMWA_COLOR_NONE).
uint32_t border_colour(uint32_t bordure_lecteur, uint32_t voile_page, std::string_view scheme);

// Top inset of a maximised window: SM_CYFRAME (33) + SM_CXPADDEDBORDER (92) at the window's DPI, 96 when
// the DPI reads 0. `metrics` is GetSystemMetricsForDpi.
int maximised_top_inset(unsigned dpi, const std::function<int(int index, unsigned dpi)>& metrics);

// The client top after WM_NCCALCSIZE: the proposed window top, plus the inset when the window is
// maximised and keeps its sizing frame (WS_THICKFRAME 0x40000).
int nccalcsize_top(int saved_top, bool zoomed, std::intptr_t style, int inset);

// The restore guard on a WM_WINDOWPOSCHANGING: with a guard, no SWP_NOSIZE (1) and another size, the size
// becomes the guard's; true when it changed anything.
bool hold_to_guard(const std::optional<std::pair<int, int>>& garde, unsigned flags, int& cx, int& cy);
// Maximised-or-minimised from IsZoomed and IsIconic; a restore is the move from true to false.
inline bool min_or_max(bool zoomed, bool iconic) { return zoomed || iconic; }
inline bool ends_restore(bool previous, bool now) { return previous && !now; }

// The window cloaked at a normal start and not yet revealed: set once, taken once by one atomic exchange
// (the page's call and the safety timer may race; exactly one gets the handle).
class RevealSlot {
 public:
  void arm(Handle h) { hwnd_.store(h); }
  Handle take() { return hwnd_.exchange(0); }
  Handle peek() const { return hwnd_.load(); }

 private:
  std::atomic<Handle> hwnd_{0};
};
RevealSlot& reveal_slot();

// One visible, titled top-level window of this process met while searching for the main window.
struct Candidate {
  Handle hwnd = 0;
  std::string title;  // UTF-8
  long long area = 0;
};
// Width times height, each side clamped at 0.
long long window_area(int l, int t, int r, int b);
// The largest candidate titled exactly `title` with an area above 40000; without such, the largest of
// all; the first met wins a tie; none without candidates.
std::optional<Handle> choose_main_window(const std::vector<Candidate>& candidates, std::string_view title);
// "[(hwnd, 'title', area), ...]" for the capture's log line.
std::string candidates_text(const std::vector<Candidate>& candidates);

// The hit-test code of a top-edge resize ("top" 12, "topleft" 13, "topright" 14), none for other edges.
std::optional<int> resize_hit_test(std::string_view edge);
// lParam of a posted mouse message: (y & 0xFFFF) << 16 | (x & 0xFFFF).
std::intptr_t point_lparam(int x, int y);

// Taskbar progress: the state's flag (none 0, indeterminate 1, normal 2, error 4, paused 8; anything else
// normal); whether the state carries a value; the completed part of 1000 (clamped to 0..1, times 1000,
// truncated). A NaN progress has no value: none.
unsigned taskbar_flag(std::string_view state);
bool taskbar_sets_value(std::string_view state);
std::optional<unsigned long long> taskbar_completed(double progress);
// The progress as the page or a command line gives it: a number, or a text read as a decimal number
// (spaces around allowed); an unreadable text gives no value and the refusal's text.
struct TaskbarProgress {
  std::optional<double> value;
  std::string error;
};
TaskbarProgress progress_from_text(std::string_view text);

// Where a window of outer size w x h goes to sit in the middle of a work area (left, top, right,
// bottom): the top-left corner when it is larger; an odd spare pixel goes right or down.
std::pair<int, int> centred_position(int left, int top, int right, int bottom, int w, int h);

// What the Windows tray window does with a message.
enum class TrayAction {
  default_proc,  // DefWindowProcW
  show,          // icon double click: show the main window
  menu,          // icon right button released: the menu
  nothing,       // another icon mouse event, or WM_ENDSESSION with wParam 0: answer 0
  quit_loop,     // WM_DESTROY: PostQuitMessage(0)
  session_end,   // WM_ENDSESSION with wParam non-zero
};
TrayAction tray_message_action(unsigned msg, std::uintptr_t wparam, std::intptr_t lparam);

// Repeats `attempt` until it answers true (true) or an attempt fails at or after timeout seconds from the
// start (false); the first attempt is made at once, `sleep(interval)` between attempts.
bool wait_and_focus(double timeout, double interval, const std::function<bool()>& attempt,
                    const std::function<void(double)>& sleep, const std::function<double()>& clock);

// The end of the user's desktop session (WM_ENDSESSION on Windows, SIGTERM on Linux) runs this hook at
// most once per process; the telemetry subsystem fills it. run_session_end_hook answers whether this call
// ran it. A hook that throws is contained.
void set_session_end_hook(std::function<void()> hook);
bool run_session_end_hook();

// ---------------------------------------------------------------- frame state

// The frame state of the main window, one per process; every field is read and written whole.
struct FrameState {
  std::atomic<Handle> hwnd{0};                      // the subclassed window, 0 when not installed
  std::atomic<bool> etat_reduit_ou_agrandi{false};  // state at the last position change (UI thread)
  std::atomic<int> scheme{0};                       // start-up scheme code
  std::atomic<int> scheme_page{0};                  // the page's scheme code
  std::atomic<uint32_t> voile_page{0};              // 0: no veil
  std::atomic<uint32_t> bordure_lecteur{0};         // 0: the player sets no colour
  std::atomic<uint64_t> garde{0};                   // restore guard: bit 63 set when held, w << 32 | h
};
FrameState& cadre();
std::optional<std::pair<int, int>> unpack_guard(uint64_t packed);
uint64_t pack_guard(int w, int h);

// The start-up scheme read anew ("light" or "dark", else anything), used for the border while the page
// has not reported its own; set by the program at start-up. Without a source: "".
void set_startup_scheme_source(std::function<std::string()> source);
std::string startup_scheme_now();
// The scheme the border follows now: the page's when set, else the start-up source's.
std::string border_scheme();

// Declares this process aware of each monitor's DPI (per-monitor v2, else per-monitor, else system-wide),
// so its windows learn the real scale of their screen instead of 96 and a stretched bitmap. Main thread,
// once, before the first window (a declaration made by the program's manifest stays and wins). Answers
// what holds afterwards: "per-monitor-v2", "per-monitor", "system", "unaware", or "" on Linux.
std::string declare_dpi_awareness();

// ---------------------------------------------------------------- web view

// The three web-view operations the frame needs; the window shell implements them (WebView2 on Windows),
// tests record them. Each answers an empty text on success, else the error's text.
enum class ColorScheme { Auto, Light, Dark };
class WebViewFrame {
 public:
  virtual ~WebViewFrame() = default;
  // The native window handle of the shell's form (0 when the form has none yet).
  virtual std::string native_handle(Handle& out) = 0;
  virtual std::string enable_non_client_regions() = 0;
  virtual std::string set_preferred_color_scheme(ColorScheme scheme) = 0;
};
// The web view's core was created: the page's drag areas become the window's, the first load gets the
// start-up scheme, and the first completed navigation will set the scheme back to Auto.
void on_webview_core_ready(WebViewFrame& view, bool success);
// A navigation completed: the first one after the core was ready sets the scheme to Auto.
void on_navigation_completed(WebViewFrame& view);

// ---------------------------------------------------------------- operations
// Windows forms act through Win32 on the captured or resolved main window. Linux answers: the reveal
// finds nothing (false); the others are never called there and answer false / none.

// Page methods of the frame: the page's scheme ({ok} true only where DWM took the colour) and its veil.
bool set_frame_scheme(std::string_view scheme);
// `has_window`: the shell's window object exists; false answers false and changes nothing.
bool set_dark_frame(bool on, bool has_window, Handle form_handle);
// Whether the system draws a border the page's scheme and veil colour (Windows' DWM frame; Linux has none).
bool has_native_frame();

bool dwm_cloak(Handle hwnd, bool on);
bool retirer_bordure_dwm(Handle hwnd);
// Before-show handlers: the frameless procedure (with the web-view set-up), the cloak of a normal start
// (with its 4 s safety reveal) and the cloak of a start in the tray.
bool install_frameless(Handle hwnd);
void cloak_until_ready(Handle hwnd);
void cloak_main_before_show(Handle hwnd);
// Uncloaks the window waiting to be revealed; true when this call found one.
bool reveal_main();

// The main window's handle: captured at the first show (the view's native handle, else a search of this
// process's windows), resolved later (captured, else by title), validated for the window commands.
void capture_main_hwnd(WebViewFrame* view);
Handle captured_main_hwnd();
Handle resolve_main_hwnd();
Handle window_hwnd();
bool center_main_window_hidden();

// Hide, show and quit on the main window.
bool hide_main_window();
void show_main_window();
void quit_main_window();
bool tray_quitting();

// One attempt to bring the running instance's window forward (by title) and the default wait.
bool focus_existing_main_window();

// Window commands; each answers {ok, error} as a pair, error empty when ok.
struct Answer {
  bool ok = false;
  std::string error;
};
Answer window_syscommand(unsigned command);
Answer window_toggle_maximize();
struct WindowState {
  bool ok = false;
  std::string error;
  bool maximized = false;
  bool frameless = false;
  bool active = false;  // the main window (or a window it owns, such as its dialog) is the foreground window
};
WindowState window_state();
Answer window_start_resize(std::string_view edge);

// Taskbar: {ok} or {ok: false, reason}.
Answer flash_taskbar_icon(Handle shell_handle);
Answer set_taskbar_progress(const TaskbarProgress& progress, std::string_view state);

// The Windows tray: its own thread, window "TarvTrayWnd", icon and menu. The hooks run on the tray
// thread. start_tray starts it once per process; remove_tray_icon deletes the icon and ends the thread.
struct TrayHooks {
  std::function<std::vector<std::pair<int, std::string>>()> menu_items;
  std::function<void()> show;
  std::function<void()> quit;
  std::function<void()> update;
};
void start_tray(TrayHooks hooks);
Handle tray_hwnd();
void remove_tray_icon();

}  // namespace tarv::plateforme::fenetre
