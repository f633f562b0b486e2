/*
 * Keeps two callbacks that other code installs, and answers queries by calling them. One mutex
 * guards both slots; each query copies its callback under the lock and runs the copy after
 * unlocking, so a callback may call a setter here without deadlock.
 */
#include "sessions/signin_hooks.h"

#include <mutex>

#include "cookies/store.h"

namespace tarv::sessions {

namespace {
std::mutex mu;
std::function<std::optional<WindowGeometry>()> geometry_hook;
std::function<bool()> outdated_hook;
}  // namespace

void set_main_window_geometry_hook(std::function<std::optional<WindowGeometry>()> hook) {
  std::lock_guard l(mu);
  geometry_hook = std::move(hook);
}

std::optional<WindowGeometry> main_window_geometry() {
  std::function<std::optional<WindowGeometry>()> h;
  {
    std::lock_guard l(mu);
    h = geometry_hook;
  }
  if (!h) return std::nullopt;
  try {
    return h();
  } catch (...) {
    return std::nullopt;
  }
}

void set_extension_outdated_hook(std::function<bool()> hook) {
  std::lock_guard l(mu);
  outdated_hook = std::move(hook);
}

bool extension_build_outdated() {
  std::function<bool()> h;
  {
    std::lock_guard l(mu);
    h = outdated_hook;
  }
  // An empty hook is tested first, since calling an empty std::function throws; a hook that throws
  // also counts as false.
  try {
    return h ? h() : false;
  } catch (...) {
    return false;
  }
}

void release_player_engines(const std::string& motif, const std::optional<std::string>& service) {
  cookies::_liberer_lecteur_en_attente(motif, service);
}

}  // namespace tarv::sessions
