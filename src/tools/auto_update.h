// The automatic update loop: the application's own check, then a tools pass that uses the network only for a
// tool whose last successful check is a day old, every hour (a minute after a pass that found the tools busy).
// One background thread per process, started at the main window's first show; it never delays the exit.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tarv::tools {

inline constexpr long long UPDATE_CHECK_INTERVAL_S = 86400;

// The clock and the waits of the loop, replaceable by tests.
struct LoopClock {
  std::function<std::chrono::system_clock::time_point()> now;  // default: system clock
  std::function<void(double seconds)> sleep;                   // default: sleeps
};

// The application's own automatic check (self-update sets it; until then nothing runs). May throw: the loop
// catches and logs.
void set_app_update_check_hook(std::function<void()> hook);

// One tools pass: "disabled", "recent", "busy", "failed", "updated" or "checked".
std::string auto_check_updates(std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// The loop body; returns when a tools pass answers "disabled".
void auto_update_loop(double first_delay_s = 20, double period_s = 3600, double busy_retry_s = 60,
                      const LoopClock& clock = {});

// Starts auto_update_loop on a detached thread the first time it is called in the process; later calls do
// nothing. Returns whether this call started it.
bool start_auto_update_loop_once();

}  // namespace tarv::tools
