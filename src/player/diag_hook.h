// The platform parts of the player's diagnostics, kept free of the rest of the program so that the
// Windows build of the platform layer compiles them too: the window-message hook of the fullscreen lines
// and the process's handle count and resident memory.
// The hook is installed and runs on the UI thread; the health read may be called from any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarv::player {

struct ProcessHealth {
  uint64_t handles = 0;  // open handles (Linux: open file descriptors)
  int64_t rss_mo = 0;    // resident memory in MiB, rounded down
};

// Windows: once per process, a hook on the calling thread's sent messages that passes, for the five size and
// position messages of `hwnd_app`, "NAME | client=WxH | fenetre=(x,y,w,h) | zoomed=True|False" to `sortie`.
// Elsewhere: nothing.
void install_fs_hook(intptr_t hwnd_app, std::function<void(const std::string&)> sortie);

// The handle count and working set of this process on Windows; none when they cannot be read.
std::optional<ProcessHealth> process_health_windows();
// The open descriptors and resident memory of this process on Linux; none when they cannot be read.
std::optional<ProcessHealth> process_health_linux();

}  // namespace tarv::player
