// The system calls under the web-view clean-up (webview_cleanup.cpp), one file per system:
// webview_cleanup_linux.cpp (Qt WebEngine's processes, through /proc and pidfds) and
// webview_cleanup_windows.cpp (the system runtime's processes, through process handles). Private to desktop/.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarv::desktop::webview_os {

// A process held open from the moment it was chosen, so a reused process id can never be hit: a pidfd on
// Linux, a process handle on Windows.
using Held = std::intptr_t;

struct Process {
  long pid = 0;
  long ppid = 0;
  bool webview = false;  // a process of the web view's own executable
};
// Every process once, in ascending id; none when the process list cannot be read.
std::optional<std::vector<Process>> list_processes();
long own_pid();

// The web-view processes a dead run left: of this user and application (`app_name` on Linux; on Windows
// the runtime marks them with the host's executable instead), whose host no longer runs; each held as it
// was chosen. `host_exe_name` empty: this program's own executable. Empty on any failure.
std::vector<std::pair<long, Held>> choose_orphans(const std::string& app_name, const std::string& host_exe_name);

// Opens a process to end it later; none when it cannot be opened.
std::optional<Held> hold(long pid);
// Ends a held process: true when it was ended (Windows waits for its end, up to 5 s).
bool end(Held held);
void release(Held held);

}  // namespace tarv::desktop::webview_os
