// The registry side of the desktop integration (Explorer context menu, former-name clean-up, toast identity,
// the autostart decision), written over the platform layer's `Registry` so that the same logic runs against
// the Windows registry and, in tests, against `MemoryRegistry`. Plain C++ on the platform layer only: this
// unit is also compiled by the Windows cross build.
//
// Threads: stateless; callers may use any thread (each registry call is atomic for its own key only).
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plateforme/plateforme_bureau.h"

namespace tarv::desktop {

inline constexpr const char* CONTEXT_VERB = "TarvMediaInfo";
inline constexpr const char* CONTEXT_MENU_LABEL = "Tarv";
inline constexpr const char* SYSTEM_FILE_ASSOCIATIONS = "Software\\Classes\\SystemFileAssociations\\";
inline constexpr const char* PACKAGED_ONLY_ERROR = "Only available in the packaged app, not in dev mode";

// The 52 media-information extensions (lower case, leading dot), in ascending code-point order.
std::vector<std::string> media_info_extensions();

// "Software\Classes\SystemFileAssociations\<ext>\shell\<verb>".
std::string verb_key(const std::string& ext, const std::string& verb = CONTEXT_VERB);
// The command data: the executable's path in double quotes, then ` "%1"`.
std::string context_menu_command(const std::string& exe_path);

// Writes the 52 verbs (label, icon, command) after removing the older open-with key; stops at the first
// failure with its text (what was written stays). `notify_changed` runs once after a complete pass.
plateforme::OkError register_context_menu_reg(plateforme::Registry& reg, const std::string& exe_path,
                                              const std::function<void()>& notify_changed = {});
// Deletes each command key then its verb key (missing keys skipped), then the older open-with key.
plateforme::OkError unregister_context_menu_reg(plateforme::Registry& reg,
                                                const std::function<void()>& notify_changed = {});
struct RegisteredState {
  bool ok = true;
  bool registered = false;
  std::string error;
};
// Whether the ".mp4" command key opens.
RegisteredState is_context_menu_registered_reg(plateforme::Registry& reg);

// The older open-with registration under the executable's name, leaves first; never fails outward.
void _delete_open_with_app_key(plateforme::Registry& reg, const std::string& app_key);
bool _delete_reg_tree(plateforme::Registry& reg, const std::string& path);

// Removes the former product name's entries; true when at least one former verb key existed (it counts also
// when its deletion was refused). `log_error` receives "legacy registry cleanup failed: ..." on an unexpected
// failure.
bool _cleanup_legacy_registry(plateforme::Registry& reg, const std::function<void()>& notify_changed = {},
                              const std::function<void(const std::string&)>& log_error = {});

// Copies base_dir/assets/tarv_icon_64.png to documents_dir/tarv_notification_icon.png when the copy is
// missing or differs in size, and answers the copy's path; none when there is no source or a step failed.
std::optional<std::filesystem::path> notification_icon_copy(const std::filesystem::path& base_dir,
                                                            const std::filesystem::path& documents_dir);
// The toast identity with the icon copy; a registry failure goes to `log_error` as
// "toast AUMID registration failed: ...".
void _register_toast_aumid(plateforme::Registry& reg, const std::filesystem::path& base_dir,
                           const std::filesystem::path& documents_dir,
                           const std::function<void(const std::string&)>& log_error = {});

// Whether the executable a stored Windows autostart command names is missing (see the target rule: the
// quoted part, else up to the first blank).
bool _autostart_target_missing(const std::optional<std::string>& command);

// The start-up alignment's decision.
enum class AutostartAction { Nothing, Write, Remove };
AutostartAction autostart_decision(bool want, bool present, bool target_missing);

// The packaged Windows program's registry steps at start, in their order: the former name's entries
// removed (the context menu registered again when the former one existed), the context menu of a first run
// (no settings file yet), and the start-with-Windows entry aligned with the setting (written as
// autostart_command(exe), removed, or rewritten when the program it names is gone). Nothing in a
// development run. Failures go to `log_error` and the next step runs.
struct WindowsStartup {
  bool packaged = false;
  std::string exe;                 // the running program's path
  bool first_run = false;          // no settings file yet
  bool start_with_windows = true;  // the setting, on when missing
  std::function<void()> notify_changed;
  std::function<void(const std::string&)> log_error;
};
void windows_startup_steps(plateforme::Registry& reg, const WindowsStartup& w);
// The start-with-Windows command: the program's path in double quotes, then " --tray".
std::string autostart_command(const std::string& exe);

}  // namespace tarv::desktop
