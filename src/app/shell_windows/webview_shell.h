// The Windows window shell: one Win32 main window hosting the system web view on the application's page.
// It composes the platform layer's window halves (frameless procedure, cloak and reveal, border colour,
// tray, hide/show/quit) in the order of the start-up: before-show (frameless set-up, cloak), shown (handle
// capture, border, a start in the tray hidden again), loaded (each page load) and closing (hide to the tray
// unless quitting). The page reaches the back end through the web view's message channel under the same
// window.tarv.api as on Linux; the back end reaches the page through the page channel (evaluations and the
// ordered callback queue). Files dropped on the window reach the page with their full paths.
//
// run() on the main thread, which becomes the UI thread; every other function from any thread while it
// runs (and harmlessly before or after). Windows only.
#pragma once
#ifdef _WIN32
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell_common/callback_queue.h"
#include "app/shell_common/page_channel.h"
#include "app/shell_common/window_host.h"
#include "foundation/json.h"

namespace tarv::app::winshell {

struct ShellOptions {
  std::string title = "Tarv";
  std::string page_url;            // the page's full address (its loopback server, prefix and query)
  std::string origin;              // "http://127.0.0.1:PORT": the only origin the bridge answers
  std::string page_prefix;         // "/TOKEN/": the page's path prefix on that origin
  std::string scheme = "light";    // the start-up scheme: background and the first load's colour scheme
  bool tray_start = false;         // off screen, cloaked, hidden to the tray after the first show
  int width = 1280, height = 800;  // opening size in logical pixels (already fitted to the work area)
  int min_width = 640, min_height = 480;
  std::filesystem::path loader;            // a loader library beside the program (wins when present)
  std::filesystem::path user_data_folder;  // the runtime's own files for this program
  std::string browser_arguments;           // extra arguments of the page's browser (this window's only)
  bool runtime_offer_shown = false;        // the missing-runtime offer was made before the window
  size_t queue_bytes = CALLBACK_QUEUE_MAX_BYTES;

  // A page call on its own thread: the method's answer (never throws).
  std::function<Json(const std::string& method, const Json& args)> call_page;
  // The minimize-to-tray setting, read at each close (on when unset).
  std::function<bool()> minimize_to_tray;
  // Whether a job runs: a real close then asks the page to confirm first.
  std::function<bool()> job_running;
  // The tray's lines and its update line (the tray's Open and Quit are the shell's own).
  std::function<std::vector<std::pair<int, std::string>>()> tray_menu_items;
  std::function<void()> on_update_line;
  // Main thread, once the window and the page channel exist, before the loop (servers, timers).
  std::function<void()> before_loop;
  // UI thread, once, when the web view exists (before its page loads); never when it failed to start.
  // Must not wait.
  std::function<void()> on_webview_ready;
  // A thread of the shell: the first show (start-up marks, the update loop) and each page load.
  std::function<void()> on_shown;
  std::function<void()> on_loaded;
  // UI thread, must not wait: a close hid the window to the tray (held player engines go).
  std::function<void()> on_hidden_to_tray;
  // Start-up trace lines ("Creating window...") and the lines of callbacks that did not reach the page.
  std::function<void(const std::string&)> trace;
  std::function<void(const std::string&)> report;
  // An address the page may not show itself (another origin, a new window): the system's browser.
  std::function<void(const std::string& url)> open_external;
};

// Runs the window until it has really closed and the web view is gone: 0; 1 when the window or its web
// view could not be made (the person was told why). The caller runs the shutdown clean-up afterwards.
// A close request of an installer (WM_ENDSESSION with ENDSESSION_CLOSEAPP) quits as the tray's Quit does.
int run(ShellOptions options);

// The page channel and the window host (dialogs) of the running window; null outside run.
std::shared_ptr<PageChannel> page_channel();
std::shared_ptr<WindowHost> window_host();

// Runs `f` on the UI thread and waits for it (inline on the UI thread); its exception passes through. From
// another thread once the loop has ended: throws std::runtime_error("No window").
void on_ui_thread(const std::function<void()>& f);
bool is_ui_thread();

// A path handed over by a later launch: the window comes forward and the page opens it; "" only shows.
void hand_off(const std::string& path);

// The main window's handle (0 outside run).
std::intptr_t window_handle();

// UI thread: the web view's default background transparent (the player's layer shows through it): "" or
// the refusal's text; and the form's own background colour (a COLORREF) read and written.
std::string make_webview_transparent();
uint32_t background_colour();
void set_background_colour(uint32_t colorref);

// The primary monitor's work area in logical pixels; (0, 0) when it cannot be read.
std::pair<int, int> work_area_logical();

}  // namespace tarv::app::winshell
#endif
