/*
 * Keeps the application and its tools up to date from one background thread. The starter launches
 * the loop at most once per process; the loop runs the application hook, waits, then repeats hook,
 * tools pass and sleep until a pass answers "disabled". A pass picks the tools whose last check is
 * missing or old enough and hands just those to the update check. The hook is shared between
 * threads under a mutex, so it can be set or replaced while the loop runs.
 */
#include "tools/auto_update.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "foundation/log.h"
#include "tools/tool_paths.h"
#include "tools/tools_support.h"
#include "tools/update_calls.h"
#include "foundation/threads.h"

namespace tarv::tools {

namespace {
std::mutex g_hook_mutex;
std::function<void()> g_app_check;
std::atomic<bool> g_loop_started{false};

void run_app_check() {
  std::function<void()> hook;
  {
    // The hook is copied under the lock and called after its release, so a slow check does not
    // block the setter and a hook may itself install another hook without deadlock.
    std::lock_guard lock(g_hook_mutex);
    hook = g_app_check;
  }
  if (!hook) return;
  try {
    hook();
  } catch (const std::exception& e) {
    foundation::log_info(std::string("app update: auto check error: ") + e.what());
  } catch (...) {
    foundation::log_info("app update: auto check error: unknown error");
  }
}
}  // namespace

void set_app_update_check_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_app_check = std::move(hook);
}

std::string auto_check_updates(std::optional<std::chrono::system_clock::time_point> now_in) {
  const char* data_dir = std::getenv("TARV_DATA_DIR");
  // An empty TARV_DATA_DIR counts as unset. An override of either tool disables the pass for both.
  if ((data_dir && *data_dir) || binary_override("yt-dlp") || binary_override("gallery-dl")) return "disabled";
  auto now = now_in ? *now_in : std::chrono::system_clock::now();
  Json due = Json::array();
  for (const auto& [tool, lc] : update_last_checks()) {
    if (!lc.when) {
      due.push_back(tool);
      continue;
    }
    // In microseconds the limit is 86400000000: an age of 86399999999 is still recent.
    auto age = std::chrono::duration_cast<std::chrono::microseconds>(now - *lc.when).count();
    // Due at a day or more, and when the last check lies in the future (the clock went back).
    if (age < 0 || age >= UPDATE_CHECK_INTERVAL_S * 1000000LL) due.push_back(tool);
  }
  if (due.empty()) return "recent";
  Json r = check_for_updates(due);
  // A missing key reads as false, so an answer without "ok" counts as failed.
  if (r.value("busy", false)) return "busy";
  if (!r.value("ok", false)) return "failed";
  if (r.value("updated", false)) return "updated";
  return "checked";
}

void auto_update_loop(double first_delay_s, double period_s, double busy_retry_s, const LoopClock& clock) {
  auto sleep =
      clock.sleep ? clock.sleep : [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  run_app_check();
  sleep(first_delay_s);
  while (true) {
    run_app_check();
    std::string reason;
    try {
      reason = auto_check_updates(clock.now ? std::optional(clock.now()) : std::nullopt);
    } catch (const std::exception& e) {
      foundation::log_info(std::string("updates: auto check error: ") + e.what());
      reason = "failed";
    } catch (...) {
      foundation::log_info("updates: auto check error: unknown error");
      reason = "failed";
    }
    if (reason == "disabled") return;
    sleep(reason == "busy" ? busy_retry_s : period_s);
  }
}

bool start_auto_update_loop_once() {
  bool expected = false;
  // The atomic exchange lets exactly one of several simultaneous callers go on to start the
  // thread.
  if (!g_loop_started.compare_exchange_strong(expected, true)) return false;
  foundation::start_thread("tools-auto-update", [] {
    try {
      auto_update_loop();
    } catch (...) {
      // The loop logs its own failures; a thread must never end the program.
    }
  }).detach();
  return true;
}

}  // namespace tarv::tools
