// The main window's rules that need no window, on both systems: opening size, first scheme, page address, tray lines,
// drop paths and the scripts sent to the page. Pure functions except where a settings read is said; any thread.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "foundation/json.h"

namespace tarv::app {

inline constexpr int WINDOW_W = 1280;
inline constexpr int WINDOW_H = 800;
inline constexpr int WINDOW_MIN_W = 640;
inline constexpr int WINDOW_MIN_H = 480;
inline constexpr int CENTER_DELAY_MS = 300;
inline constexpr int SETTINGS_PUSH_DELAY_MS = 500;
inline constexpr int TRAY_START_HIDE_DELAY_MS = 500;
inline constexpr int PAGE_LOAD_WAIT_MS = 20000;
// The program-wide title as a C string for the window and tray calls (the literal ends in a NUL).
inline constexpr const char* APP_WINDOW_TITLE = config::APP_WINDOW_TITLE.data();
inline constexpr const char* BACKGROUND_DARK = "#1a1a18";
inline constexpr const char* BACKGROUND_LIGHT = "#ecebe9";

// The opening size: (w, h) scaled down, proportions kept, to fit `margin` of the work area; unchanged when
// the work area is unknown (a side <= 0). Never grows.
std::pair<int, int> fit_window_size(int w, int h, int work_w, int work_h, double margin = config::FIT_WINDOW_MARGIN);

// Whether the page is drawn by Qt Quick's software renderer: on Linux, when the only graphics adapters are
// emulated ones (or none: the same test by which start-up turns off the web view's GPU) and the user has chosen
// no scene-graph backend (QT_QUICK_BACKEND or QSG_RHI_BACKEND set, even empty). Without a GPU each OpenGL
// frame is drawn by Mesa's software rasteriser over the whole window; the software renderer redraws only what
// changed. The video layer keeps its OpenGL widget: the page still composes over it. Only the Qt shell asks.
bool software_quick_rendering(const std::function<bool(const char*)>& env_has,
                              const std::function<bool()>& gpu_virtuel);

// app_settings.json of the data folder as an object; {} when missing, unreadable or not an object. Read only.
// (shell_settings.cpp: the only rules here that read a file.)
Json read_settings_object();
// The truth of settings[key], or `default_value` when missing or unreadable.
bool read_setting_bool(const std::string& key, bool default_value);
// "light"/"dark" from settings.appTheme when it is exactly one of those, otherwise `system_theme`.
std::string startup_scheme(const Json& settings, const std::string& system_theme);

// The page's random path prefix for one run: 32 hex digits from the system's random source.
std::string page_token();

// "?v=<seconds>[&tab=mediainfo|&tab=history]&scheme=<scheme>".
std::string page_query(long long seconds, bool has_startup_file, bool history_tab, const std::string& scheme);

// Tray lines in menu order: open (1), the update line (3), quit (2).
using config::TRAY_MENU_OPEN;
using config::TRAY_MENU_QUIT;
using config::TRAY_MENU_UPDATE;
std::vector<std::pair<int, std::string>> tray_menu_items(const std::string& status, const std::string& version);
enum class TrayUpdateAction { open_update_popup, nothing, start_check };
TrayUpdateAction tray_update_action(const std::string& status);

// Full paths of a drop event {dataTransfer: {files: [{path: ...}, ...]}} in drop order; entries without a
// non-empty text path are skipped; never fails on a malformed event.
std::vector<std::string> dropped_paths(const Json& event);
// window.tarvOnFileDrop && window.tarvOnFileDrop([...paths]) with ASCII-escaped JSON.
std::string file_drop_script(const std::vector<std::string>& paths);
// Web links (http, https) of a drop holding no local file: those of its URL list, else the lines of its text
// (text/uri-list or plain text from a browser; "#" comment lines skipped), in order, each once, at most 50.
std::vector<std::string> dropped_links(const std::vector<std::string>& urls, const std::string& text);
// window.tarvOnLinkDrop && window.tarvOnLinkDrop([...links]) with ASCII-escaped JSON.
std::string link_drop_script(const std::vector<std::string>& links);
// Tells the page a drag of files or links is over the window (true) or has left it (false).
std::string drag_state_script(bool dragging);
// Asks the page to confirm quitting while a job runs ("Stop the running job and quit?").
std::string quit_confirm_script();
// window.applyInitialSettings && window.applyInitialSettings(<settings>).
std::string settings_push_script(const Json& settings);
// window.openMediaFile(path) when the page has it, else the drop function: a path handed over by a later launch.
std::string handoff_script(const std::string& path);

// The closing handler's decision, the same for every shell: true cancels the close, which happens only when
// the window was verifiably hidden to the tray. `call_number` tags the lines ("_on_closing [N]"); the
// setting, the tray's presence and the hide are asked in that order and only when needed; the lines go to the
// application log. Nothing escapes: a failure lets the close go on.
struct ClosingSteps {
  int call_number = 0;
  std::string thread_id;
  bool tray_quitting = false;
  std::function<bool()> minimize_to_tray;  // the setting, on when missing
  std::function<bool()> tray_available;    // empty: a tray is always there
  std::function<bool()> hide;              // true only when the window is confirmed hidden
};
bool closing_cancels(const ClosingSteps& steps);

// The script run at each document's creation that gives the application's own page (origin and path prefix
// checked in the page) window.tarv: `api`, whose every member is a page method returning a Promise of its
// answer, `call(method, ...args)` and `ready`. `transport` is the shell's JavaScript that carries the calls:
// it defines send(id, method, argsText), hands each answer to answer(id, answerText) and calls opened() once
// it can send (calls made before wait in order).
std::string page_bridge_script(const std::string& origin, const std::string& prefix, const std::string& transport);
// The Windows shell's transport: the web view's message channel (window.chrome.webview): each call posted as
// {tarv: "call", id, method, args: argsText}, each answer received as {tarv: "answer", id, text}; files
// dropped on the window posted as {tarv: "drop"} with the runtime's file objects, which carry their paths.
std::string webview_bridge_transport();

// The eight edge names the page may resize from (the names of config::QT_BORDS).
bool is_resize_edge(const std::string& edge);
inline constexpr const char* RESIZE_EDGES = "top,bottom,left,right,topleft,topright,bottomleft,bottomright";

}  // namespace tarv::app
