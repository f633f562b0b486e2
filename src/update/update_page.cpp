// Page methods of the application's self-update, the pass with its page callback, the automatic check and
// the install request, and the hooks the window installs. Never throw.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/settings.h"
#include "foundation/version.h"
#include "plateforme/plateforme_process.h"
#include "foundation/paths.h"
#include "update/app_update.h"
#include "update/update_hooks.h"
#include "update/update_page.h"
#include "foundation/threads.h"

namespace tarv::update {
namespace {
std::mutex g_hook_mu;
std::function<void()> g_quit;
std::function<void()> g_before_install;
}  // namespace

void set_app_quit_hook(std::function<void()> quit) {
  std::lock_guard l(g_hook_mu);
  g_quit = std::move(quit);
}

std::function<void()> app_quit_hook() {
  std::lock_guard l(g_hook_mu);
  return g_quit;
}

void set_before_install_hook(std::function<void()> hook) {
  std::lock_guard l(g_hook_mu);
  g_before_install = std::move(hook);
}

std::function<void()> before_install_hook() {
  std::lock_guard l(g_hook_mu);
  return g_before_install;
}

bool packaged_build() {
#ifdef _WIN32
  return false;
#else
  const char* appimage = std::getenv("APPIMAGE");
  return appimage && *appimage;
#endif
}
}  // namespace tarv::update

namespace tarv::update::page {

namespace {
// A program installed by the system's package manager is updated by it: no check or download of our own.
constexpr const char* PACKAGE_UPDATES =
    "Tarv was installed with the system's package manager: its updates come with it (sudo apt update && "
    "sudo apt upgrade).";

Json with_snapshot(Json base) {
  // Kept in a local: items() of a temporary would outlive the snapshot it iterates.
  const Json snapshot = update::app_update_snapshot();
  for (auto& [k, v] : snapshot.items()) base[k] = v;
  base["packageManager"] = foundation::installed_by_package_manager();
  return base;
}
}  // namespace

Json get_app_version() {
  auto v = foundation::app_version();
  return Json{{"ok", true}, {"version", v ? Json(*v) : Json()}};
}

Json get_app_update_state() { return with_snapshot(Json{{"ok", true}}); }

Json take_updated_notice() {
  try {
    auto v = update::take_updated_notice();
    return Json{{"ok", true}, {"version", v ? Json(*v) : Json()}};
  } catch (...) {
    return Json{{"ok", true}, {"version", nullptr}};
  }
}

std::string run_app_update_check(bool download, const OnChange& on_change) {
  // Every road to a pass comes here (the page's check, the tray's line, the automatic check): a package's
  // program runs none of its own, and the page is told again where its updates come from.
  if (foundation::installed_by_package_manager()) {
    if (on_change) try {
        on_change(with_snapshot(Json::object()));
      } catch (...) {
        // A listener's failure changes nothing here.
      }
    return PACKAGE_MANAGER_RESULT;
  }
  update::PassOptions o;
  o.download = download;
  o.on_change = on_change;
  return update::run_app_update_check(o);
}

Json check_app_update(const OnChange& on_change) {
  if (foundation::installed_by_package_manager()) {
    Json refused = with_snapshot(Json::object());
    refused["ok"] = false;
    refused["error"] = PACKAGE_UPDATES;  // after the snapshot, whose own "error" is the pass's
    return refused;
  }
  update::app_update_reset_failed();
  Json reply = with_snapshot(Json{{"ok", true}});
  foundation::start_thread("app-update-check", [on_change] {
    try {
      run_app_update_check(true, on_change);
    } catch (const std::exception& e) {
      foundation::log_info(std::string("app update: pass failed: ") + e.what());
    } catch (...) {
      // Not a std::exception: nothing to log; the next check runs as usual.
    }
  }).detach();
  return reply;
}

std::string auto_check_app_update(const OnChange& on_change, std::optional<double> now) {
  if (foundation::installed_by_package_manager()) return run_app_update_check(false, on_change);
  const char* data_dir = std::getenv("TARV_DATA_DIR");
  if (!update::packaged_build() || (data_dir && *data_dir)) return "disabled";
  double t = now.value_or(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto last = update::app_update_view().checked_at;
  if (last && t - *last >= 0 && t - *last < config::APP_UPDATE_CHECK_INTERVAL_S) return "recent";
  bool download = foundation::read_setting_bool("autoUpdateApp", false);
  return run_app_update_check(download, on_change);
}

Json install_app_update() {
  const Json not_ready = Json{{"ok", false}, {"error", "No update is ready."}};
  const Json not_started = Json{{"ok", false}, {"error", "Couldn't start the update."}};
  if (foundation::installed_by_package_manager()) return Json{{"ok", false}, {"error", PACKAGE_UPDATES}};
  try {
    auto view = update::app_update_view();
    if (view.status != "ready" || !view.path || view.path->empty()) return not_ready;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(foundation::path_from_utf8(*view.path), ec)) return not_ready;
    std::vector<std::string> command;
#ifdef _WIN32
    command = update::app_update_install_command(*view.path);
#else
    const char* appimage = std::getenv("APPIMAGE");
    if (!appimage || !*appimage) {
      foundation::log_error("install_app_update failed: APPIMAGE is not set");
      return not_started;
    }
    std::string why;
    auto relaunch = update::install_appimage_update(foundation::path_from_utf8(*view.path),
                                                    foundation::path_from_utf8(appimage), &why);
    if (!relaunch) {
      foundation::log_error("install_app_update failed: " + why);
      return not_started;
    }
    command = *relaunch;
    if (view.version) update::write_updated_notice(*view.version);
#endif
    if (auto before = update::before_install_hook()) before();
    auto started = plateforme::spawn_detached(command);
    if (!started.ok) {
      foundation::log_error("install_app_update failed: " + started.error);
      return not_started;
    }
    if (auto quit = update::app_quit_hook())
      foundation::start_thread("app-update-quit", [quit] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        try {
          quit();
        } catch (...) {
          // The program is already on its way out for the installer.
        }
      }).detach();
    return Json{{"ok", true}};
  } catch (const std::exception& e) {
    foundation::log_error(std::string("install_app_update failed: ") + e.what());
    return not_started;
  }
}

}  // namespace tarv::update::page
