#include "app/shell_common/window_host.h"

#include <atomic>
#include <mutex>

#include "config/runtime.h"
#include "foundation/log.h"

namespace tarv::app {
namespace {
std::mutex g_host_mutex;
std::shared_ptr<WindowHost> g_host;
std::atomic<void (*)(LogLevel, const std::string&)> g_log_sink{nullptr};

}  // namespace

void set_window_host(std::shared_ptr<WindowHost> host) {
  std::lock_guard lock(g_host_mutex);
  g_host = std::move(host);
}

std::shared_ptr<WindowHost> window_host() {
  std::lock_guard lock(g_host_mutex);
  return g_host;
}

void set_startup_file(std::optional<std::string> path) { config::set_startup_file(std::move(path)); }

std::optional<std::string> take_startup_file() { return config::take_startup_file(); }

void shell_log(LogLevel level, const std::string& message) {
  try {
    if (auto sink = g_log_sink.load()) {
      sink(level, message);
    } else {
      const auto l = level == LogLevel::info      ? foundation::LogLevel::INFO
                     : level == LogLevel::warning ? foundation::LogLevel::WARNING
                                                  : foundation::LogLevel::ERROR;
      foundation::log_record(l, message);
    }
  } catch (...) {
    // A log line that cannot be written is dropped; logging never fails its caller.
  }
}

void set_shell_log_sink(void (*sink)(LogLevel, const std::string&)) { g_log_sink.store(sink); }

}  // namespace tarv::app
