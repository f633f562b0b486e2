// Where Tarv keeps its data and where it is installed: the program's own path, the install folder, the
// one-time takeover of the former product's data folder, the real writability test and the working folder.
// Called on the main thread during start-up, before the log exists: nothing here logs.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarv::foundation {

inline constexpr const char* LEGACY_PRODUCT_FOLDER = "Quarnel Downloader";
inline constexpr const char* LEGACY_MIGRATION_MARKER = ".migrated_from_legacy_name";

// home/"Documents"/"Quarnel Downloader" on every system.
std::filesystem::path legacy_data_root(const std::filesystem::path& home);

// The default data folder of `home`: $XDG_DATA_HOME/Tarv when that variable is set and not empty (taken
// literally), else home/.local/share/Tarv (home/Documents/Tarv on Windows). Computed, never created.
std::filesystem::path default_data_root(const std::filesystem::path& home);

// The user's home folder: $HOME (Windows: %USERPROFILE%), else the account database, else "/".
std::filesystem::path home_folder();

// The user's own Desktop folder as the desktop names it: on Windows the shell's Desktop (its current location,
// so a Desktop moved or redirected to OneDrive is followed); on Linux XDG_DESKTOP_DIR of user-dirs.dirs
// ($XDG_CONFIG_HOME, else home/.config), when it names a folder that exists. None on any failure.
std::optional<std::string> user_desktop_folder();
// XDG_DESKTOP_DIR of a user-dirs.dirs text: the last assignment, "$HOME/..." taken under `home` or an absolute
// path, its backslash escapes undone; none when the text sets none, or sets a relative or unquoted value.
std::optional<std::string> desktop_from_user_dirs(const std::string& text, const std::string& home);

// The running program's own executable (/proc/self/exe, GetModuleFileNameW); when that cannot be read, the first
// command-line argument made absolute against the working folder.
std::string real_process_path(const char* argv0);

// The install folder: the folder holding the executable.
std::filesystem::path get_base_dir(const std::string& executable);

// The rename the migration uses; replaceable so tests can refuse a move as another file system would (EXDEV).
using RenameFn = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::error_code system_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// One-time takeover of the former data folder `old_root` by `new_root` (see folders.cpp for the steps).
// Returns the data folder to use from now on: `new_root`, or `old_root` when the takeover failed while the
// former folder still exists. Never throws; a failure writes no marker, so the next start tries again.
std::filesystem::path migrate_legacy_data_root(const std::filesystem::path& new_root,
                                               const std::filesystem::path& old_root,
                                               const RenameFn& rename = system_rename);

// `path` when nothing is there yet, else the first free "<stem> (n)<extension>" beside it (n from 1): a job's
// output never replaces a file that is already there. Every candidate fits the name limit (the stem is
// shortened for " (n)"), so a job never fails at its very end for a name one copy too long. Any thread.
std::filesystem::path free_output_path(const std::filesystem::path& path);

// `stem` + `tail` within `max_bytes` of UTF-8 (a file name's limit: 255 bytes here, and never more than 255
// UTF-16 units on Windows): the stem is cut at a character's boundary, its trailing blanks and dots dropped.
std::string fit_file_name(const std::string& stem, const std::string& tail, size_t max_bytes = 255);

// The latest time a file's content or status changed (the later of its modification and change times on
// Linux, of its modification and creation times on Windows): a file a tool created keeps a recent time even
// when the tool set its modification time from a server's old Last-Modified. None when it cannot be read.
std::optional<std::chrono::system_clock::time_point> last_change_time(const std::filesystem::path& path);

// Whether a Windows path text names a place on the machine's own drives as a page may give one: a drive path
// ("C:\..." or "C:/..."), never a share ("\\host\share"), a "\\?\" or "\\.\" form, a stream (":" after the
// drive) or a device name (CON, NUL, COM1, LPT1... with any extension) as one of its parts. Pure text: the rule
// reads another system's paths in tests too.
bool is_local_drive_path(std::string_view path);

// The one rule of every path text a page gives (a folder, an input, an output, a removal, the player's file):
// why it is not a place on this machine's own drives, or none. Under Windows rules a drive path must be
// is_local_drive_path; any other text may not start with two separators (a share "\\host\share" or
// "//host/share", the "\\?\" and "\\.\" forms), nor be an NT name ("\??\..."), nor hold "?", "*" or
// ":" (a stream), nor have a device name (CON, NUL, COM1, LPT1... with any extension, any case) as one of its
// parts. Elsewhere every text passes. Pure text: the rule is checked against the Windows rules on every system.
#ifdef _WIN32
inline constexpr bool kWindowsPathRules = true;
#else
inline constexpr bool kWindowsPathRules = false;
#endif
std::optional<std::string> page_path_problem(std::string_view path, bool windows_rules = kWindowsPathRules);

// True when a file can really be created (and is removed again) in `path`.
bool dir_is_writable(const std::filesystem::path& path);

// Moves the working folder to `fallback` when the current one cannot be read or written; returns the new
// working folder's text when it switched, else none.
std::optional<std::string> ensure_writable_cwd(const std::filesystem::path& fallback);

}  // namespace tarv::foundation
