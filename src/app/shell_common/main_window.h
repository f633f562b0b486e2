// The main window on both systems: a frameless window showing the page served from 127.0.0.1, the page
// bridge, the callback channel, the tray, window commands, dialogs, file drop and the shutdown clean-up.
// Declared once for both window shells: app/shell/main_window.cpp builds it over Qt WebEngine on Linux,
// app/shell_windows/main_window_windows.cpp over the system web view on Windows.
//
// Main calls run_main_window() once, on the main thread, after folders, the log and the single-instance check
// are settled; it returns when the window has really closed and the clean-up has run (exit status 0), or
// non-zero when the window could not start. The other functions may be called from any thread while it runs.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "foundation/json.h"
#include "jobs/fwd.h"

namespace tarv::app {

struct MainWindowOptions {
  int argc = 0;  // the program's arguments, for QApplication (kept alive by the caller)
  char** argv = nullptr;
  bool tray_start = false;                  // --tray: hidden in the tray 0.5 s after the first show
  bool history_tab = false;                 // --history
  std::optional<std::string> startup_file;  // a file path given on the command line
  std::shared_ptr<jobs::Backend> backend;   // created when empty
  // Application update state (status, version) for the tray's update line, and one update pass. The
  // program sets both; a shell left without them (the shell tests) shows the line as idle.
  std::function<std::pair<std::string, std::string>()> app_update_state;
  std::function<void()> run_app_update_check;
  // The automatic update loop: started once, on a thread of its own, when the window first shows.
  std::function<void()> update_loop;
  // Started once the window exists, before the loop (hand-off and extension servers); failures are the
  // caller's to log.
  std::function<void()> start_servers;
  // Once the window's web view exists (on Windows, after the runtime gave it; never when it failed): the
  // steps only a started program takes, such as the packaged program's registry entries. GUI thread; must
  // not wait (start a thread for slow work).
  std::function<void()> on_window_ready;
  // Called on the GUI thread (must not wait) when a close hid the window to the tray: the player releases
  // what it holds in reserve.
  std::function<void()> on_hidden_to_tray;
  // Windows: the missing-runtime offer was already made before the window (the window does not ask again).
  bool runtime_offer_shown = false;
  // The desktop's theme ("light"/"dark") when the settings leave it to the system; "light" when unset.
  std::function<std::string()> system_theme;
};

int run_main_window(MainWindowOptions options);

// Evaluates a script expression in the page from a thread other than the GUI thread and waits (after the
// page's first load) for its value, the settled value of a Promise included: {"ok", "value", "error"}.
Json evaluate_page_script(const std::string& script, int wait_ms);

// Linux only: a newer AppImage's question before it closes the running instance: true only for Yes. Creates the Qt
// application (with the program's arguments) that the window later reuses. Main thread, at start-up.
bool ask_close_tarv_gui(const std::optional<std::string>& running_version, int* argc, char** argv);
// Its text: "Tarv X is open. Close it to open Tarv Y?" (or without versions), then the warning sentence.
std::string ask_close_text(const std::optional<std::string>& running_version, const std::optional<std::string>& mine);

// A path handed over by a later launch: the window comes to the front and the page opens it
// (window.openMediaFile, else window.tarvOnFileDrop). An empty path only brings the window forward.
void hand_off_to_window(const std::string& path);
// Shows the main window, restores and raises it, asks for it to be the active window, and waits (up to
// `wait_ms`) until it is: true when it is on screen and active, or on screen after the window manager
// refused it the focus (logged); false when there is no window or the program is closing. Not on the GUI
// thread (it answers false there).
bool bring_window_forward(int wait_ms);
// The tray's open action: shows, restores and raises the window.
void show_main_window();
// A real quit (tray's Quit, update install, SIGTERM): no close is cancelled any more, the window closes.
void quit_main_window();

}  // namespace tarv::app
