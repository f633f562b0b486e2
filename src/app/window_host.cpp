/*
 * Keeps the process-wide window host, start-up file path and log sink for callers on different
 * threads. The host and the path each have their own mutex; the sink is an atomic pointer, so
 * logging takes no lock here.
 */
#include "app/window_host.h"

#include <atomic>
#include <mutex>

#include "foundation/log.h"

namespace tarv::app {
namespace {
std::mutex g_host_mutex;
std::shared_ptr<WindowHost> g_host;
std::mutex g_startup_mutex;
std::optional<std::string> g_startup_file;
std::atomic<void (*)(LogLevel, const std::string&)> g_log_sink{nullptr};

}  // namespace

void set_window_host(std::shared_ptr<WindowHost> host) {
  std::lock_guard lock(g_host_mutex);
  g_host = std::move(host);
}

std::shared_ptr<WindowHost> window_host() {
  std::lock_guard lock(g_host_mutex);
  // The caller gets its own reference, so the host stays alive for it even if another is set
  // meanwhile.
  return g_host;
}

void set_startup_file(std::optional<std::string> path) {
  std::lock_guard lock(g_startup_mutex);
  g_startup_file = std::move(path);
}

std::optional<std::string> take_startup_file() {
  std::lock_guard lock(g_startup_mutex);
  auto p = std::move(g_startup_file);
  // A moved-from optional still holds a value; without the reset a second take would return a
  // leftover string instead of nullopt.
  g_startup_file.reset();
  return p;
}

void shell_log(LogLevel level, const std::string& message) {
  try {
    // Loaded once, so a sink cleared meanwhile cannot turn null between test and call.
    if (auto sink = g_log_sink.load()) {
      sink(level, message);
    } else {
      const auto l = level == LogLevel::info      ? foundation::LogLevel::INFO
                     : level == LogLevel::warning ? foundation::LogLevel::WARNING
                                                  : foundation::LogLevel::ERROR;
      foundation::log_record(l, message);
    }
  } catch (...) {
  }
}

void set_shell_log_sink(void (*sink)(LogLevel, const std::string&)) { g_log_sink.store(sink); }

}  // namespace tarv::app
