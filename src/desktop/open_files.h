// Reaching what a job produced: open a file with the desktop's default application, or show it in the
// file manager. Page-call threads; no shared state.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace tarv::desktop {

// Starts a desktop helper (xdg-open, gdbus). wait: wait for it to end (bounded) and report its exit status.
// Returns "" on success or the error text.
using DesktopLauncher = std::function<std::string(const std::vector<std::string>& argv, bool wait)>;
void set_desktop_launcher(DesktopLauncher launcher);  // tests; empty restores the default

// Who is told when an opener fails after its call has answered (xdg-open still looking for an application
// when the call stopped waiting, then failing): the window installs the page's notice; none by default.
using OpenFailureReporter = std::function<void(const std::string& message)>;
void set_open_failure_reporter(OpenFailureReporter reporter);
// Tells the reporter, when there is one (any thread).
void report_open_failure(const std::string& message);

// {ok:true[, fallback:"folder"]} / {ok:false, code:"NOT_FOUND"|"OPEN_FAILED", message}
Json _open_with_default_app(const Json& path, const Json& alternates);
// {ok:true} / {ok:false, error}
Json open_file_location(const Json& path);
// Starts a program from an argument list (no shell, output to the null device) without waiting for it;
// "" once it has started, else the error text. Goes through the launcher tests may set.
std::string launch_program(const std::vector<std::string>& argv);

// Files that running would execute (programs, scripts, desktop launchers): never opened, only shown.
bool is_executable_like(const std::string& path);
// Media and picture files: the only ones handed to the desktop's default application.
bool is_openable_media(const std::string& path);
// Names the page may delete: media, pictures, subtitles and partial downloads, never a hidden file.
bool is_deletable_kind(const std::string& path);

}  // namespace tarv::desktop
