// Desktop integration primitives: the autostart entry, Linux desktop entries, the system theme,
// notifications and the toast identity, and registry clean-up. Registry logic goes through the
// `Registry` interface so that an in-memory registry can stand in for the Windows one in tests.
//
// Threads: stateless; every function may be called from any thread. Functions that run a program
// (`notify`, `system_theme`, `gio_default_application`) block their caller for at most their time-out.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarv::plateforme {

// ---------------------------------------------------------------------------------------------
// Registry interface.

enum class RegRoot { CurrentUser, LocalMachine };

inline constexpr long REG_ERROR_FILE_NOT_FOUND = 2;
inline constexpr long REG_ERROR_ACCESS_DENIED = 5;
inline constexpr long REG_ERROR_NO_MORE_ITEMS = 259;

// An operating-system error: its code and the system's message.
struct RegError {
  long code = 0;
  std::string message;
  std::string text() const { return "[WinError " + std::to_string(code) + "] " + message; }
};

struct RegValue {
  enum class Type { String, ExpandString, Dword, Qword, Other } type = Type::String;
  std::string text;          // String / ExpandString (UTF-8), unexpanded
  std::uint64_t number = 0;  // Dword / Qword
  std::string raw;           // Other: the raw data
  bool non_empty() const;    // a non-empty string, a non-zero number, non-empty raw data
};

template <class T>
using RegResult = std::variant<T, RegError>;

// The operations the platform functions need; key paths are relative to the root and use "\".
class Registry {
 public:
  virtual ~Registry() = default;
  // Whether the key opens (for reading, or with KEY_SET_VALUE access); the error otherwise.
  virtual std::optional<RegError> open_key(RegRoot root, const std::string& path, bool set_value_access) = 0;
  // The name of the direct subkey at `index`; an error (REG_ERROR_NO_MORE_ITEMS) past the last one.
  virtual RegResult<std::string> enum_subkey(RegRoot root, const std::string& path, unsigned index) = 0;
  // Deletes a key that has no subkeys.
  virtual std::optional<RegError> delete_key(RegRoot root, const std::string& path) = 0;
  virtual std::optional<RegError> delete_value(RegRoot root, const std::string& path, const std::string& name) = 0;
  virtual RegResult<RegValue> query_value(RegRoot root, const std::string& path, const std::string& name) = 0;
  // Creates the key (and missing parents) when needed and sets a REG_SZ value.
  virtual std::optional<RegError> set_string(RegRoot root, const std::string& path, const std::string& name,
                                             const std::string& value) = 0;
};

// The system registry on Windows; elsewhere a registry with no keys at all.
Registry& system_registry();

// An in-memory registry with the same semantics (key names compare without case), plus keys that
// refuse access, for tests and for systems without a registry.
class MemoryRegistry : public Registry {
 public:
  std::optional<RegError> open_key(RegRoot root, const std::string& path, bool set_value_access) override;
  RegResult<std::string> enum_subkey(RegRoot root, const std::string& path, unsigned index) override;
  std::optional<RegError> delete_key(RegRoot root, const std::string& path) override;
  std::optional<RegError> delete_value(RegRoot root, const std::string& path, const std::string& name) override;
  RegResult<RegValue> query_value(RegRoot root, const std::string& path, const std::string& name) override;
  std::optional<RegError> set_string(RegRoot root, const std::string& path, const std::string& name,
                                     const std::string& value) override;

  void create_key(RegRoot root, const std::string& path);
  void set_value(RegRoot root, const std::string& path, const std::string& name, RegValue value);
  bool has_key(RegRoot root, const std::string& path) const;
  // Every operation on this key (and deleting it) is refused with REG_ERROR_ACCESS_DENIED.
  void deny(RegRoot root, const std::string& path);

 private:
  struct Key {
    std::string name;                                                // as created
    std::map<std::string, std::pair<std::string, RegValue>> values;  // lower name -> (name, value)
    std::map<std::string, std::string> children_order;               // lower name -> lower full path
  };
  static std::string norm(RegRoot root, const std::string& path);
  Key* find(const std::string& key);
  bool denied(const std::string& key) const;
  mutable std::mutex mu_;
  std::map<std::string, Key> keys_;  // lower-case "root\path" -> key
  std::set<std::string> denied_;
};

// ---------------------------------------------------------------------------------------------
// Results.

// (ok, error): error is the operating system's own error text when ok is false.
struct OkError {
  bool ok = true;
  std::string error;
};

// ---------------------------------------------------------------------------------------------
// Autostart entry.

inline constexpr const char* RUN_KEY_PATH = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The command of an autostart entry: on Windows one command line, stored exactly as given; on Linux
// the argument list of the Exec line.
struct AutostartCommand {
  std::string command_line;
  std::vector<std::string> argv;
};

bool get_autostart(const std::string& value_name);
std::optional<std::string> get_autostart_command(const std::string& value_name);
// With a command: writes or replaces the entry; with none: removes it (a missing entry is success).
OkError set_autostart(const std::string& value_name, const std::optional<AutostartCommand>& command);

// The Windows logic over any registry.
bool get_autostart_reg(Registry& reg, const std::string& value_name);
std::optional<std::string> get_autostart_command_reg(Registry& reg, const std::string& value_name);
OkError set_autostart_reg(Registry& reg, const std::string& value_name, const std::optional<std::string>& command);

// ---------------------------------------------------------------------------------------------
// Linux desktop entries.

inline constexpr const char* APP_ID = "com.tarvtools.Tarv";

// The XDG base: the variable's value when set and not empty (unchanged), else home joined with parts.
std::filesystem::path _xdg(const std::string& var, const std::vector<std::string>& defaut);
std::filesystem::path home_dir();
std::filesystem::path autostart_file(const std::string& value_name);
std::filesystem::path applications_file(const std::string& stem = "tarv");
// $XDG_CONFIG_HOME/mimeapps.list: the user's own choices of default applications.
std::filesystem::path user_mimeapps_file();
// The system-wide entry `stem`.desktop in the first folder of XDG_DATA_DIRS (default /usr/local/share and
// /usr/share) that holds one, as an installed package puts it; none when no folder does.
std::optional<std::filesystem::path> system_applications_file(const std::string& stem);
std::string desktop_exec(const std::vector<std::string>& argv);
std::string desktop_entry(const std::string& name, const std::vector<std::string>& exec_argv,
                          const std::string& icon = "", const std::vector<std::string>& mime_types = {},
                          const std::vector<std::string>& extra = {});
// Writes through a unique temporary sibling, flushed to disk, renamed over the target.
OkError _write_text(const std::filesystem::path& path, const std::string& text);

struct PathOrError {
  std::optional<std::filesystem::path> path;
  std::string error;
};
PathOrError write_window_entry(const std::vector<std::string>& exec_argv, const std::string& icon,
                               const std::string& wm_class = "");
PathOrError write_open_with(const std::vector<std::string>& exec_argv, const std::string& icon,
                            const std::vector<std::string>& mime_types);
OkError remove_open_with();
bool open_with_registered();

// The default application of a MIME type as the desktop's own lookup finds it without a desktop environment
// (xdg-mime's generic rule): the [Default Applications] of the mimeapps.list files (an explicit choice), then
// defaults.list and mimeinfo.cache of the data folders, the user's first, and when no cache lists the type,
// its last resort: the first desktop file of the data folders that names the type, the user's folder first,
// a higher InitialPreference ahead (both implicit). `passing_over` names entries the caches and that last
// resort leave out (the default as it would be without those entries); an explicit choice is never passed
// over. None when nothing opens it.
struct DefaultApplication {
  std::string desktop_id;
  bool explicit_choice = false;
};
std::optional<DefaultApplication> default_application(const std::string& mime_type,
                                                      const std::vector<std::string>& passing_over = {});
using MimeDefaults = std::vector<std::pair<std::string, std::string>>;  // (MIME type, desktop id)
// The text of a mimeapps.list with `mime=desktop;` set under [Default Applications] for each pair whose type
// the user chose nothing for yet (no default, no removed association; those pairs in `added`); everything else
// kept as it was.
std::string mimeapps_with_defaults(const std::string& text, const MimeDefaults& pins, MimeDefaults* added = nullptr);
// The text without the [Default Applications] lines that still read exactly `mime=desktop;` for a pair
// (a line changed since is the user's and stays); everything else kept as it was.
std::string mimeapps_without_defaults(const std::string& text, const MimeDefaults& pins);
// The text with `mime=desktop;` set under [Added Associations] (GIO's "Open with" then lists the entry for the
// type; xdg-mime reads no association) for each pair whose type the user added or removed no association for
// yet (those pairs in `added`); everything else kept as it was.
std::string mimeapps_with_associations(const std::string& text, const MimeDefaults& pairs,
                                       MimeDefaults* added = nullptr);
// The text without the [Added Associations] lines that still read exactly `mime=desktop;` for a pair.
std::string mimeapps_without_associations(const std::string& text, const MimeDefaults& pairs);
// Writes those defaults into the user's mimeapps.list ($XDG_CONFIG_HOME/mimeapps.list); `added` as above.
OkError pin_default_applications(const MimeDefaults& pins, MimeDefaults* added = nullptr);
// Takes the lines of those defaults out of the user's mimeapps.list again (as mimeapps_without_defaults).
OkError unpin_default_applications(const MimeDefaults& pins);
// The same for added associations (as mimeapps_with_associations and mimeapps_without_associations). The
// file is removed when it is left with nothing but section headers.
OkError add_associations(const MimeDefaults& pairs, MimeDefaults* added = nullptr);
OkError remove_associations(const MimeDefaults& pairs);
// Removes `desktop_id` from the lines of the user's applications folder's mimeinfo.cache (xdg-mime and GIO
// would read it before the system's and make the entry every type's default); a cache left listing nothing is
// removed.
void forget_in_user_mime_cache(const std::string& desktop_id);
// The default application GIO's lookup finds for the type (the one file managers open it with), through the
// system's `gio mime`; none without gio or when GIO finds none.
std::optional<std::string> gio_default_application(const std::string& mime_type);
// Runs update-desktop-database on the folder (10 s limit) when installed; never fails.
void _update_desktop_database(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------------------------
// System theme: "light" or "dark", never anything else.

inline constexpr const char* _THEME_KEY_PATH = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
std::string system_theme();
std::string _system_theme_posix();
std::string system_theme_reg(Registry& reg);

// An INI text read the way Python's configparser reads it raw (strict=False); none when a line is
// rejected. Section names exact, key names lower-cased.
using IniData = std::map<std::string, std::map<std::string, std::string>>;
std::optional<IniData> parse_ini(const std::string& text);
// The KDE palette decision on the text of kdeglobals: "dark" when Colors:Window/BackgroundNormal's
// first three numbers average below 128.
std::string kde_theme(const std::string& kdeglobals_text);

// ---------------------------------------------------------------------------------------------
// Notifications and toast identity.

inline constexpr const char* _AUMID_KEY_PATH = "Software\\Classes\\AppUserModelId\\%s";
inline constexpr const char* _PUSH_NOTIFICATIONS_KEY_PATH =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\PushNotifications";

// Opens an http(s) address in the user's default browser: xdg-open from an argument list on Linux,
// ShellExecuteW on Windows. Does not wait for the browser. False for another scheme or when the opener
// cannot be started.
bool open_url(const std::string& url);
// The same; `on_late_failure` is called when the opener fails after this call returned.
bool open_url_reporting(const std::string& url, std::function<void()> on_late_failure);

// Windows: opens a file or folder with its associated application (ShellExecuteW "open") / shows a file
// selected in Explorer (SHOpenFolderAndSelectItems). Empty text on success, else why not. On Linux the
// desktop's own openers run through run_helper instead, and these answer that they are not used there.
std::string shell_open(const std::string& path);
std::string shell_reveal(const std::string& path);

// Hands one notification to the desktop's daemon through notify-send (else gdbus); true on exit 0.
// The body is escaped when the server reads it as markup.
bool notify(const std::string& title, const std::string& message, const std::string& icon = "", double timeout_s = 10);
// Whether the desktop's notification service offers actions (buttons) on its notifications.
bool notifications_offer_actions();
// One button of a notification: the name reported back when it is picked, and its label.
struct NotifyAction {
  std::string name;
  std::string label;
};
// A notification with buttons, through notify-send: true once the service has taken it (within 10 s).
// When the user picks one, `on_action(name)` runs on a reader thread of its own; the notification is
// followed until it is closed or `follow_s` seconds have passed. False without notify-send or actions.
bool notify_with_actions(const std::string& title, const std::string& message, const std::string& icon,
                         const std::vector<NotifyAction>& actions,
                         const std::function<void(const std::string& action)>& on_action, double follow_s = 600);
// "&", "<" and ">" as markup entities, for a notification body the server reads as markup.
std::string markup_escape(const std::string& text);
// A GVariant string literal: between single quotes, backslashes and single quotes escaped.
std::string gvariant_string(const std::string& text);

std::string aumid_key_path(const std::string& aumid);
// Writes DisplayName, IconUri (when given) and IconBackgroundColor; the first registry error is returned.
std::optional<RegError> register_toast_aumid(Registry& reg, const std::string& aumid, const std::string& display_name,
                                             const std::string& icon_uri, const std::string& background);
std::optional<RegError> register_toast_aumid(const std::string& aumid, const std::string& display_name,
                                             const std::string& icon_uri, const std::string& background);
bool toasts_enabled();
bool toasts_enabled_reg(Registry& reg);

// The process's own taskbar identity (its explicit AppUserModelID, the Start-menu shortcut's): every window of
// every start then groups under one button, whether started from a pin, the Run key or the Explorer verb. Set
// before the first window. True when the system took it; false off Windows.
bool set_process_app_id(const std::string& aumid);
// The identity the system holds for this process; none when unset, unreadable or off Windows.
std::optional<std::string> process_app_id();

// ---------------------------------------------------------------------------------------------
// Registry clean-up: none of these lets a registry failure out.

void delete_keys(Registry& reg, const std::vector<std::string>& paths);
bool delete_reg_tree(Registry& reg, const std::string& path);
void delete_run_value(Registry& reg, const std::string& value_name);

}  // namespace tarv::plateforme
