#include "app/window_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "foundation/paths.h"

namespace tarv::app {
namespace {
std::mutex g_host_mutex;
std::shared_ptr<WindowHost> g_host;
std::mutex g_startup_mutex;
std::optional<std::string> g_startup_file;
std::atomic<void (*)(LogLevel, const std::string&)> g_log_sink{nullptr};
std::mutex g_log_mutex;

void default_log(LogLevel level, const std::string& message) {
  const auto& docs = foundation::app_paths().documents_dir;
  if (docs.empty()) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  const char* name = level == LogLevel::info ? "INFO" : level == LogLevel::warning ? "WARNING" : "ERROR";
  std::string line = std::string(stamp) + " [" + name + "] " + message + "\n";
  std::lock_guard lock(g_log_mutex);
  int fd = ::open((docs / "app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}
}  // namespace

void set_window_host(std::shared_ptr<WindowHost> host) {
  std::lock_guard lock(g_host_mutex);
  g_host = std::move(host);
}

std::shared_ptr<WindowHost> window_host() {
  std::lock_guard lock(g_host_mutex);
  return g_host;
}

void set_startup_file(std::optional<std::string> path) {
  std::lock_guard lock(g_startup_mutex);
  g_startup_file = std::move(path);
}

std::optional<std::string> take_startup_file() {
  std::lock_guard lock(g_startup_mutex);
  auto p = std::move(g_startup_file);
  g_startup_file.reset();
  return p;
}

void shell_log(LogLevel level, const std::string& message) {
  try {
    if (auto sink = g_log_sink.load()) {
      sink(level, message);
    } else {
      default_log(level, message);
    }
  } catch (...) {
  }
}

void set_shell_log_sink(void (*sink)(LogLevel, const std::string&)) { g_log_sink.store(sink); }

}  // namespace tarv::app
