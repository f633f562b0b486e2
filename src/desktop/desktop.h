// The desktop integration on Linux (and the page operations that front it on every system): start with
// the system, the open-with and window entries with their icon copy, the queue-done notification with the
// app's own card as fallback, the uninstall, and the web-view processes left by a dead run.
// Qt-free: the card and the window's id are drawn by the window shell through the hooks below.
//
// Threads: page operations run on the page's bridge threads; the start-up steps run on the main thread
// before the window exists. Nothing here holds a lock across a call out.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json.h"

namespace tarv::desktop {

// The X11 class of Tarv's windows (Qt gives the application name "Tarv"); the window entry's
// StartupWMClass, so that the dock matches the window to its entry.
inline constexpr const char* WINDOW_CLASS = "Tarv";

// ---- Start with the system ----

// APPIMAGE when set and not empty, else the running executable's path.
std::vector<std::string> _launch_argv();
// The launch command as the desktop entries write it: `_launch_argv()`, whose program is named by the
// launcher link (`_launcher_link()`, re-pointed at the running program) when its path holds a character that
// Debian 12's xdg-open cannot pass (a blank, a quote, a backslash, a percent sign...); the path itself when
// it holds none, or when the link cannot be made without one (then quoted, as the desktop-entry launchers read it).
std::vector<std::string> _entry_launch_argv();
// <data folder>/launch/tarv: the launcher link, removed on --uninstall.
std::filesystem::path _launcher_link();
// The entry launch command followed by "--tray".
std::vector<std::string> _autostart_command();
bool _get_autostart_enabled();
// Writes or removes the entry; logs "Autostart registry write failed: ..." on failure.
bool _set_autostart_enabled(bool enabled);
// The first argument of the autostart file's Exec line, unquoted; none when the file or the line is unusable.
std::optional<std::string> autostart_file_target();
// Start-up alignment from the file (packaged build): written when missing or when its target is gone,
// removed when the setting is off.
void _reconcile_autostart_linux();
Json get_launch_at_startup();
Json set_launch_at_startup(const Json& enabled);

// ---- Open-with and window entries ----

// The 25 MIME types of the media extensions, sorted by code point.
std::vector<std::string> _open_with_mime_types();
// Copies assets/tarv_icon_64.png of the install folder to the data folder (failures ignored); the copy's path.
std::filesystem::path _icone_linux();
// Writes the open-with entry, which declares the types, and offers it for them through the user's added
// associations (recorded in `_open_with_associations_file()`); a type's default the entry would take (see the
// body) is kept in the user's mimeapps.list and recorded in `_kept_defaults_file()`.
Json _register_open_with_linux();
// <data folder>/kept_defaults.json: {MIME type: desktop id} of the default lines Tarv wrote into mimeapps.list.
std::filesystem::path _kept_defaults_file();
// <data folder>/open_with_associations.json: {MIME type: desktop id} of the added associations Tarv wrote.
std::filesystem::path _open_with_associations_file();
// Takes the recorded lines out of mimeapps.list (each only while it still reads as written, the section Tarv
// added with them too) and removes the record; the lines taken ("type=id;"). Nothing when there is no record;
// the record stays when the write fails.
std::vector<std::string> _release_kept_defaults(const std::filesystem::path& record);
std::vector<std::string> _release_open_with_associations(const std::filesystem::path& record);
// The window entry (the desktop file name itself is set by the window shell); failures logged as warnings.
void _icone_fenetre_linux(const std::string& wm_class);
// Left in the data folder by an uninstall that keeps the data: the next packaged start registers again.
inline constexpr const char* DESKTOP_REMOVED_MARKER = "desktop_removed";
// First packaged start (no settings file yet, or the first after an uninstall that kept the data): writes the
// open-with entry; true when it tried.
bool _first_run_register_open_with(const std::filesystem::path& settings_path);
// The packaged build's start-up steps on Linux: window entry, first-run open-with entry, autostart alignment,
// and the open-with entry taken out of a cache of the user's applications folder that another program made.
void startup_linux(const std::string& wm_class);

// Page operations (context menu on Windows, the open-with entry on Linux).
Json register_context_menu();
Json unregister_context_menu();
Json is_context_menu_registered();

// Whether this run is the packaged program (an AppImage counts).
bool packaged();

// ---- Notifications ----

// The app's own card: (headline, sub) -> whether it could be started. Set by the window shell; posts to its
// GUI thread and returns at once.
using CardPresenter = std::function<bool(const std::string& headline, const std::string& sub)>;
void set_card_presenter(CardPresenter presenter);
// What a notification's buttons do with the produced file: open it with its default application (reveal
// false) or show it in its folder (reveal true). Set by the program (the page's own openers); unset, the
// notification carries no buttons.
using NotificationOpener = std::function<void(const std::string& path, bool reveal)>;
void set_notification_opener(NotificationOpener opener);
// The buttons of a queue-done notification for `target`: "Open file" (also the notification's default
// action) and "Show in folder" for an existing file; "Show in folder" alone for an existing folder; none
// otherwise. Each name maps to the path and whether it is shown in its folder.
struct NotificationButton {
  std::string name, label, path;
  bool reveal = false;
};
std::vector<NotificationButton> notification_buttons(const std::optional<std::string>& target);
// ---- The Windows toast (a short PowerShell process that drives the system's toast API) ----

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
// The TARV_TOAST_* variables of one notification: the title ("Tarv" when empty), the body, the identity, the
// icon copy, and for an existing target file the file and its folder, for an existing folder the folder.
EnvChanges toast_environment(const std::string& title, const std::string& message,
                             const std::optional<std::string>& target, const std::filesystem::path& logo);
// `powershell` -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command <the constant script>.
std::vector<std::string> toast_command(const std::filesystem::path& powershell);
// What one run of the script answered: shown only on exit code 0 with nothing but blanks on standard
// error; `log_line` is the line the log gets ("toast PS ok", "toast PS timeout", "toast PS rc=...").
struct ToastAnswer {
  bool shown = false;
  std::string log_line;
};
ToastAnswer toast_answer(bool timed_out, int exit_code, const std::string& out, const std::string& err);
// Windows: runs the script (no console window, up to 20 s); true when the system took the toast. False
// elsewhere.
bool _notify_windows_toast(const std::string& title, const std::string& message,
                           const std::optional<std::string>& target);

// Shows the card, or logs "_notify_toast_window failed: ..." when no window can draw it.
bool _notify_toast_window(const std::string& headline, const std::string& sub);
// How a notification was shown: by the system (Windows' toast, the Linux desktop's service), as the app's
// own card, or not at all.
enum class Shown { system, card, none };
// The sending task: on Windows the system's toast unless the system's notifications are off, else the
// card; on Linux the desktop's notification service (with the buttons of the target when the service
// offers buttons), else the card.
Shown _envoyer(const std::string& title, const std::string& message, const std::optional<std::string>& target);
// The page's notification, answered once it was tried, with the truth: {"ok":true,"shown":"toast"} (the
// system showed it), {"ok":true,"shown":"card"}, or {"ok":false,"error":...} when neither could. Runs the
// sending task on the calling thread (up to the toast script's time-out): never the GUI thread.
Json notify_windows(const Json& title, const Json& message, const Json& target_path);
// Waits up to `timeout_s` until every notification in flight has been handed over (short-lived processes
// such as the test harness); true when none is left.
bool wait_notifications_sent(double timeout_s);

// ---- Uninstall ----

// What the bridge installer removes; set by the extension-bridge installation. Unset: the step reports that
// the installer is missing.
struct BridgeUninstaller {
  std::function<std::vector<std::string>()> uninstall_linux;
  std::function<std::vector<std::string>()> uninstall_firefox_xpi_linux;
};
void set_bridge_uninstaller(BridgeUninstaller b);

struct UninstallResult {
  std::vector<std::string> removed;
  bool complete = true;  // false when some step could not remove what it should have
  std::string error;     // the failure that stopped it, when any
};
// Removes what Tarv put outside its file, in order: bridge, desktop entries, data (bin and icon copy when
// kept; the whole data folder, only a real folder named "Tarv", otherwise), then the AppImage (only a real
// type-2 AppImage). `print` receives the "  [!] ..." lines.
UninstallResult desinstaller_linux(bool garder_donnees, const std::filesystem::path& data_dir = {},
                                   const std::optional<std::filesystem::path>& appimage = std::nullopt,
                                   const std::filesystem::path& base_dir = {},
                                   const std::function<void(const std::string&)>& print = {});
// The --uninstall road after the running instance was closed: asks (unless --keep-data/--purge), removes,
// prints the list; the exit code (0 done, 1 refused or partial).
int route_desinstallation(const std::vector<std::string>& argv,
                          const std::function<std::optional<std::string>(const std::string&)>& demander,
                          const std::function<void(const std::string&)>& print);
// True when the file carries the type-2 AppImage magic "AI\x02" at byte 8.
bool is_type2_appimage(const std::filesystem::path& path);

// ---- Web-view processes left by a dead run ----

struct WebviewProc {
  long pid = 0;
  long ppid = 0;
  unsigned uid = 0;
  std::string exe_name;  // base name of /proc/PID/exe
  std::vector<std::string> args;
};
// The web-view processes of this application whose host (reached through web-view ancestors, at most 8) no
// longer runs: same uid, executable named QtWebEngineProcess, the whole argument --application-name=<app>.
// Never fails (empty on any failure).
std::vector<long> _snapshot_webview_pids(const std::string& app_name = "Tarv");
// The same with the host's executable name given (empty: this program's own).
std::vector<long> snapshot_webview_pids_for(const std::string& app_name, const std::string& host_exe_name);
// Kills exactly those ids (through pidfds taken at snapshot time) and logs to `log` (startup_debug lines).
void _cleanup_specific_pids(const std::vector<long>& pids, const std::function<void(const std::string&)>& log);
// This process's own web-view descendants.
std::vector<long> _get_own_webview_child_pids();
void cleanup_webview_zombies(const std::function<void(const std::string&)>& log);

}  // namespace tarv::desktop
