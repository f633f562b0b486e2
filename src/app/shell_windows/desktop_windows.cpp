/*
 * Gathers the start-up facts (packaged or not, program path, first run, the start-with-Windows
 * setting) and hands them to the desktop steps that write the registry. The toast identity goes
 * first, and the bridge repair comes last, in the packaged program only.
 */
#ifdef _WIN32
#include "app/shell_windows/desktop_windows.h"

#include "foundation/os_files.h"
#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <shlobj.h>

#include <filesystem>

#include "desktop/desktop_registry.h"
#include "ipc/bridge_install.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/settings.h"

namespace tarv::app::winshell {
namespace fs = std::filesystem;

namespace {
void log_error(const std::string& line) { foundation::log_error(line); }
}  // namespace

void registry_steps_windows() {
  const auto& paths = foundation::app_paths();
  desktop::_register_toast_aumid(plateforme::system_registry(), paths.base_dir, paths.documents_dir, log_error);
  desktop::WindowsStartup w;
  w.packaged = paths.frozen;
  w.exe = foundation::path_to_utf8(paths.executable);
  std::error_code ec;
  // With the error code, a failed check does not throw; it reads as a missing settings file, so as
  // a first run.
  w.first_run = !fs::exists(foundation::settings_file_path(), ec);
  w.start_with_windows = foundation::read_setting_bool("startWithWindows", Json(true));
  w.notify_changed = [] { SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr); };
  w.log_error = log_error;
  // Caught here so that a failure in these steps still lets the bridge repair below run.
  try {
    desktop::windows_startup_steps(plateforme::system_registry(), w);
  } catch (const std::exception& e) {
    log_error(std::string("registry steps at start failed: ") + e.what());
  }
  // The setup program placed the bridge; its keys are rewritten in case one was lost.
  if (paths.frozen) ipc::repair_bridge_windows(plateforme::system_registry());
}

}  // namespace tarv::app::winshell
#endif
