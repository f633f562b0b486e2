/*
 * Holds the process's one window host behind a mutex and passes the start-up file through to
 * config.
 */
#include "app/shell_common/window_host.h"

#include <atomic>
#include <mutex>

#include "config/runtime.h"

namespace tarv::app {
namespace {
std::mutex g_host_mutex;
std::shared_ptr<WindowHost> g_host;
}  // namespace

void set_window_host(std::shared_ptr<WindowHost> host) {
  std::lock_guard lock(g_host_mutex);
  g_host = std::move(host);
}

// The returned copy shares ownership, so a host replaced meanwhile lives until its callers finish;
// null until one is set.
std::shared_ptr<WindowHost> window_host() {
  std::lock_guard lock(g_host_mutex);
  return g_host;
}

void set_startup_file(std::optional<std::string> path) { config::set_startup_file(std::move(path)); }

std::optional<std::string> take_startup_file() { return config::take_startup_file(); }

}  // namespace tarv::app
