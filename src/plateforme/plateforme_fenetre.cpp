// The main window's rules that need no window, the frame state, the web-view set-up and the Linux answers
// of the window operations (their Windows forms are in plateforme_fenetre_windows.cpp).
#include "plateforme/plateforme_fenetre.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "config/config.h"
#include "foundation/log.h"

namespace tarv::plateforme::fenetre {

namespace {
// This lock guards the two std::function hooks below, because a std::function may not be copied on
// one thread while another replaces it. The two flags are atomic and do without it.
std::mutex g_hooks_mutex;
std::function<void()> g_session_end_hook;
std::atomic<bool> g_session_ended{false};
std::function<std::string()> g_scheme_source;
// True between a successful web-view set-up and the first completed navigation.
// on_webview_core_ready raises it and on_navigation_completed takes it down by an exchange, so
// later navigations leave the colour scheme alone.
std::atomic<bool> g_auto_pending{false};
}  // namespace

// The match is exact and case-sensitive: "Dark" or an empty text gives 0, which set_frame_scheme
// refuses and border_scheme reads as the page having reported nothing.
int scheme_code(std::string_view scheme) {
  if (scheme == "light") return 1;
  if (scheme == "dark") return 2;
  return 0;
}

std::string_view scheme_name(int code) {
  if (code == 1) return "light";
  if (code == 2) return "dark";
  return "";
}

uint32_t border_colour(uint32_t bordure_lecteur, uint32_t voile_page, std::string_view scheme) {
  // Zero means "not set" for both colours, so a pure black (0x000000) falls through to the next
  // source.
  if (bordure_lecteur != 0) return bordure_lecteur;
  if (voile_page != 0) return voile_page;
  for (const auto& [name, colour] : config::BORDURE_FOND)
    if (name == scheme) return colour;
  return config::DWMWA_COLOR_NONE;
}

// The metrics come in as a function so the sum can be worked out without Windows. With 4 and 4
// returned for the two indexes, the inset is 8.
int maximised_top_inset(unsigned dpi, const std::function<int(int, unsigned)>& metrics) {
  if (dpi == 0) dpi = 96;
  return metrics(33, dpi) + metrics(92, dpi);
}

int nccalcsize_top(int saved_top, bool zoomed, std::intptr_t style, int inset) {
  constexpr std::intptr_t WS_THICKFRAME_BIT = 0x40000;
  // A maximised window with a sizing frame hangs over the screen edge by that frame. A saved top
  // of -8 with an inset of 8 gives a client top of 0; in any other case the saved top is kept as
  // it is.
  return (zoomed && (style & WS_THICKFRAME_BIT)) ? saved_top + inset : saved_top;
}

bool hold_to_guard(const std::optional<std::pair<int, int>>& garde, unsigned flags, int& cx, int& cy) {
  constexpr unsigned SWP_NOSIZE_BIT = 0x0001;
  // Under SWP_NOSIZE Windows ignores cx and cy, so there is no size to hold and the values are
  // left untouched.
  if (!garde || (flags & SWP_NOSIZE_BIT)) return false;
  if (cx == garde->first && cy == garde->second) return false;
  cx = garde->first;
  cy = garde->second;
  return true;
}

RevealSlot& reveal_slot() {
  static RevealSlot slot;
  return slot;
}

long long window_area(int l, int t, int r, int b) {
  // The sides are widened before the subtraction: a right of 2000000000 and a left of -2000000000
  // differ by more than an int can hold. An inverted rectangle counts as 0.
  const long long w = std::max(0LL, static_cast<long long>(r) - l);
  const long long h = std::max(0LL, static_cast<long long>(b) - t);
  return w * h;
}

std::optional<Handle> choose_main_window(const std::vector<Candidate>& candidates, std::string_view title) {
  // The limit itself is excluded: a titled window of 200 x 200 (40000) does not qualify, one of
  // 201 x 200 (40200) does.
  constexpr long long MIN_TITLED_AREA = 40000;
  auto largest = [](const std::vector<const Candidate*>& list) -> std::optional<Handle> {
    const Candidate* best = nullptr;
    for (const Candidate* c : list)
      if (!best || c->area > best->area) best = c;  // strictly larger: the first met wins a tie
    if (!best) return std::nullopt;
    return best->hwnd;
  };
  // Both lists hold pointers into `candidates`, which must stay unchanged until the handle is
  // copied out by `largest`.
  std::vector<const Candidate*> titled, all;
  for (const auto& c : candidates) {
    all.push_back(&c);
    if (c.title == title && c.area > MIN_TITLED_AREA) titled.push_back(&c);
  }
  return titled.empty() ? largest(all) : largest(titled);
}

std::string candidates_text(const std::vector<Candidate>& candidates) {
  std::string out = "[";
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i) out += ", ";
    std::string title;
    for (char ch : candidates[i].title) {
      // Backslashes and quotes are escaped so a title cannot close its own quotes in the log line:
      // it's becomes 'it\'s'.
      if (ch == '\\' || ch == '\'') title += '\\';
      title += ch;
    }
    out += "(" + std::to_string(candidates[i].hwnd) + ", '" + title + "', " + std::to_string(candidates[i].area) + ")";
  }
  return out + "]";
}

std::optional<int> resize_hit_test(std::string_view edge) {
  for (const auto& [name, code] : config::CADRE_BORDS)
    if (name == edge) return code;
  return std::nullopt;
}

std::intptr_t point_lparam(int x, int y) {
  // Going through uint32_t keeps the low 16 bits of a negative coordinate, as on a screen left of
  // the primary one. With x = -5 and y = 10 the halves are 0xFFFB and 0x000A, giving 0x000AFFFB.
  const auto ux = static_cast<std::uint32_t>(x) & 0xFFFFu;
  const auto uy = static_cast<std::uint32_t>(y) & 0xFFFFu;
  return static_cast<std::intptr_t>((uy << 16) | ux);
}

unsigned taskbar_flag(std::string_view state) {
  if (state == "none") return 0;
  if (state == "indeterminate") return 1;
  if (state == "error") return 4;
  if (state == "paused") return 8;
  return 2;
}

// An unknown state counts as normal in taskbar_flag, and it carries a value here too, so the two
// functions agree.
bool taskbar_sets_value(std::string_view state) { return state != "none" && state != "indeterminate"; }

std::optional<unsigned long long> taskbar_completed(double progress) {
  // NaN must be caught first: it passes through both min and max below, and converting it to an
  // integer is undefined.
  if (std::isnan(progress)) return std::nullopt;
  // Infinities are clamped like other numbers: plus infinity gives 1000 and minus infinity 0. A
  // progress of 0.4567 gives 456.
  const double clamped = std::min(std::max(progress, 0.0), 1.0);
  return static_cast<unsigned long long>(clamped * 1000.0);  // truncation toward zero
}

TaskbarProgress progress_from_text(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  const std::string body(text.substr(b, e - b));
  TaskbarProgress out;
  // Digits, sign, point and exponent only (no hexadecimal forms, no "inf" spelled any other way).
  bool plain = !body.empty() && body.find_first_not_of("0123456789+-.eE_") == std::string::npos;
  // The lowered copy serves only to recognise the named values in any letter case; strtod then
  // reads the trimmed text itself.
  std::string lowered;
  for (char c : body) lowered += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  const bool named = lowered == "inf" || lowered == "+inf" || lowered == "-inf" || lowered == "infinity" ||
                     lowered == "+infinity" || lowered == "-infinity" || lowered == "nan" || lowered == "+nan" ||
                     lowered == "-nan";
  // Underscores pass the character test above but are refused here, so "1_000" ends in the error
  // text.
  if ((plain && body.find('_') == std::string::npos) || named) {
    char* end = nullptr;
    const double v = std::strtod(body.c_str(), &end);
    // The whole text must have been consumed. "1.5e" passes the character test, but strtod stops
    // at the "e", so it is refused rather than read as 1.5.
    if (end && *end == '\0' && end != body.c_str()) {
      out.value = v;
      return out;
    }
  }
  out.error = "could not convert string to float: '" + std::string(text) + "'";
  return out;
}

std::pair<int, int> centred_position(int left, int top, int right, int bottom, int w, int h) {
  // Halves toward minus infinity; the clamp below then turns a negative spare into 0. For a work
  // area 1920 wide and a window of 1281, the spare 639 gives 319, leaving 320 on the right.
  auto floor_half = [](long long v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
  const long long x = left + std::max(0LL, floor_half(static_cast<long long>(right) - left - w));
  const long long y = top + std::max(0LL, floor_half(static_cast<long long>(bottom) - top - h));
  return {static_cast<int>(x), static_cast<int>(y)};
}

TrayAction tray_message_action(unsigned msg, std::uintptr_t wparam, std::intptr_t lparam) {
  constexpr unsigned WM_DESTROY_MSG = 0x0002, WM_ENDSESSION_MSG = 0x0016;
  constexpr unsigned WM_LBUTTONDBLCLK_MSG = 0x0203, WM_RBUTTONUP_MSG = 0x0205;
  if (msg == static_cast<unsigned>(config::TRAY_ICON_CALLBACK_MSG)) {
    // The icon's callback message carries the mouse event in the low word of lParam, so the upper
    // bits are masked off before comparing.
    const unsigned mouse = static_cast<unsigned>(lparam) & 0xFFFFu;
    if (mouse == WM_LBUTTONDBLCLK_MSG) return TrayAction::show;
    if (mouse == WM_RBUTTONUP_MSG) return TrayAction::menu;
    return TrayAction::nothing;
  }
  if (msg == WM_DESTROY_MSG) return TrayAction::quit_loop;
  if (msg == WM_ENDSESSION_MSG) return wparam != 0 ? TrayAction::session_end : TrayAction::nothing;
  return TrayAction::default_proc;
}

bool wait_and_focus(double timeout, double interval, const std::function<bool()>& attempt,
                    const std::function<void(double)>& sleep, const std::function<double()>& clock) {
  // The clock is read after a failed attempt, so one last attempt can fall past the deadline. With
  // timeout 1, interval 0.4 and instant attempts, they run at 0, 0.4, 0.8 and 1.2 before the
  // answer is false.
  const double deadline = clock() + timeout;
  for (;;) {
    if (attempt()) return true;
    if (clock() >= deadline) return false;
    sleep(interval);
  }
}

void set_session_end_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hooks_mutex);
  g_session_end_hook = std::move(hook);
}

bool run_session_end_hook() {
  // The exchange lets a single caller through even when several threads arrive together. The one
  // run is used up even if no hook is set or the hook throws, and the answer is still true.
  if (g_session_ended.exchange(true)) return false;
  std::function<void()> hook;
  {
    // The hook is copied out and called without the lock, so it may take its time or set a hook
    // itself without a deadlock.
    std::lock_guard lock(g_hooks_mutex);
    hook = g_session_end_hook;
  }
  try {
    if (hook) hook();
  } catch (const std::exception& e) {
    foundation::log_error(std::string("session end hook failed: ") + e.what());
  } catch (...) {
    foundation::log_error("session end hook failed");
  }
  return true;
}

FrameState& cadre() {
  static FrameState state;
  return state;
}

std::optional<std::pair<int, int>> unpack_guard(uint64_t packed) {
  // Bit 63 tells a held guard from none, so a held size of 0 x 0 is still distinct from the stored
  // value 0.
  if (!(packed >> 63)) return std::nullopt;
  // The width has only 31 bits. Shifting left by one brings its top bit to the sign position, and
  // the shift back spreads it: -1 is stored as 0x7FFFFFFF, becomes 0xFFFFFFFE, then -1 again.
  const auto w = static_cast<int32_t>(static_cast<uint32_t>((packed >> 32) & 0x7FFFFFFFu) << 1) >> 1;
  const auto h = static_cast<int32_t>(static_cast<uint32_t>(packed & 0xFFFFFFFFu));
  return std::make_pair(static_cast<int>(w), static_cast<int>(h));
}

uint64_t pack_guard(int w, int h) {
  // The width loses its top bit to keep bit 63 for the marker. Width and height share one 64-bit
  // word, so one atomic load cannot pair the width of one guard with the height of another.
  return (uint64_t{1} << 63) | (static_cast<uint64_t>(static_cast<uint32_t>(w) & 0x7FFFFFFFu) << 32) |
         static_cast<uint32_t>(h);
}

void set_startup_scheme_source(std::function<std::string()> source) {
  std::lock_guard lock(g_hooks_mutex);
  g_scheme_source = std::move(source);
}

std::string startup_scheme_now() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(g_hooks_mutex);
    source = g_scheme_source;
  }
  try {
    // The source runs outside the lock, and a throw counts as an empty scheme, so a failed read
    // cannot stop the border from being coloured.
    return source ? source() : std::string();
  } catch (...) {
    return {};
  }
}

std::string border_scheme() {
  const int page = cadre().scheme_page.load();
  if (page != 0) return std::string(scheme_name(page));
  return startup_scheme_now();
}

void on_webview_core_ready(WebViewFrame& view, bool success) {
  if (!success) return;
  try {
    // An error text is turned into an exception so that both steps share one log line. If this
    // step fails, no scheme is set and the later switch to Auto is not armed.
    if (auto err = view.enable_non_client_regions(); !err.empty()) throw std::runtime_error(err);
    const ColorScheme first = cadre().scheme.load() == 2 ? ColorScheme::Dark : ColorScheme::Light;
    if (auto err = view.set_preferred_color_scheme(first); !err.empty()) throw std::runtime_error(err);
    g_auto_pending.store(true);
  } catch (const std::exception& e) {
    foundation::log_error(std::string("_install_frameless : app-region indisponible (") + e.what() + ")");
  }
}

void on_navigation_completed(WebViewFrame& view) {
  if (!g_auto_pending.exchange(false)) return;
  if (auto err = view.set_preferred_color_scheme(ColorScheme::Auto); !err.empty())
    foundation::log_error("_install_frameless : schema Auto (" + err + ")");
}

bool set_frame_scheme(std::string_view scheme) {
  const int code = scheme_code(scheme);
  if (code == 0) return false;
  // The code is stored before the handle is looked at: with no frame installed yet the answer is
  // false, but install_frameless will colour the border from this value.
  cadre().scheme_page.store(code);
  const Handle h = cadre().hwnd.load();
  if (h == 0) return false;
  return retirer_bordure_dwm(h);
}

bool set_dark_frame(bool on, bool has_window, Handle form_handle) {
  if (!has_window) return false;
  cadre().voile_page.store(on ? VOILE_COLORREF : 0);
  // Taking the veil off also drops the player's colour, which ranks above the veil in
  // border_colour and would otherwise stay on the border.
  if (!on) cadre().bordure_lecteur.store(0);
  const Handle h = cadre().hwnd.load();
  // Before the frame is installed the shell's own form handle is used. The result of the colouring
  // is not passed on: true means the state was recorded.
  retirer_bordure_dwm(h != 0 ? h : form_handle);
  return true;
}

bool reveal_main() {
  // The handle is taken before uncloaking, so a second caller gets 0 and leaves the window alone.
  const Handle h = reveal_slot().take();
  if (h == 0) return false;
  dwm_cloak(h, false);
  return true;
}

#ifndef _WIN32
// Linux: no compositor cloak, no DWM border, no Win32 handle. The Qt shell acts on its own window object.
bool dwm_cloak(Handle, bool) { return false; }
bool retirer_bordure_dwm(Handle) { return false; }
bool has_native_frame() { return false; }
bool install_frameless(Handle) { return false; }
void cloak_until_ready(Handle) {}
void cloak_main_before_show(Handle) {}
void capture_main_hwnd(WebViewFrame*) {}
Handle captured_main_hwnd() { return 0; }
Handle resolve_main_hwnd() { return 0; }
Handle window_hwnd() { return 0; }
bool center_main_window_hidden() { return false; }
bool hide_main_window() { return false; }
void show_main_window() {}
void quit_main_window() {}
bool tray_quitting() { return false; }
bool focus_existing_main_window() { return false; }
Answer window_syscommand(unsigned) { return {false, "Window not found"}; }
Answer window_toggle_maximize() { return {false, "Window not found"}; }
WindowState window_state() { return {false, "Window not found", false, false, false}; }
Answer window_start_resize(std::string_view edge) {
  // The edge is checked first, as in the Windows form, so an unknown edge gets the same error on
  // both systems.
  if (!resize_hit_test(edge)) return {false, "Unknown edge: " + std::string(edge)};
  return {false, "Window not found"};
}
Answer flash_taskbar_icon(Handle) { return {false, "Taskbar attention is not available on Linux"}; }
Answer set_taskbar_progress(const TaskbarProgress&, std::string_view) {
  return {false, "Taskbar progress is not available on Linux"};
}
void start_tray(TrayHooks) {}
Handle tray_hwnd() { return 0; }
void remove_tray_icon() {}
std::string declare_dpi_awareness() { return ""; }
#endif

}  // namespace tarv::plateforme::fenetre
