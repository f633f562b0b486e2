// The clean-up after the window's loop has returned, on both systems: every step of another subsystem is a hook that
// main fills as those subsystems exist; a missing hook is a step with nothing to do. Main thread; never touches the
// page (the window is gone).
#pragma once
#include <functional>
#include <optional>

namespace tarv::app {

struct ShutdownSteps {
  std::function<void()> telemetry_end;  // bounded final send (4 s)
  // Stops the running job's process tree (terminate, 2 s, kill; children 1 s); answers the number of children
  // listed, or none when no job was running.
  std::function<std::optional<int>()> stop_running_job;
  // Stops the sign-in popup (terminate, 2 s, kill); true when one was running.
  std::function<bool()> stop_auth_popup;
  std::function<void()> close_player;       // player layer and engines, then remote previews
  std::function<void()> stop_video_server;  // failures ignored
  std::function<void()> remove_tray_icon;   // failures ignored
  std::function<void()> cleanup_webviews;   // this instance's web-view processes
};

// Runs the steps in order with their log and standard-output lines.
void run_shutdown_cleanup(const ShutdownSteps& steps);

// The process-wide hooks other subsystems register (any thread, before the window closes).
ShutdownSteps& shutdown_hooks();

// Ends the process with `code` once the program's own shut-down has run, instead of returning from main.
// Threads started detached (a page call still reading a dropped file's details, a server's accept loop, a
// held engine's release) may still be running, and exit's destruction of the statics would pull their tables
// and hooks from under them: the statics are left as they are. Tool runs still going are killed and the C and
// C++ standard streams flushed first. Main thread.
[[noreturn]] void end_process(int code);

}  // namespace tarv::app
