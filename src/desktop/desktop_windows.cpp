// The page operations' Windows side: the Explorer context menu over the system registry, and the
// notification's sending task (the system's toast through PowerShell, else the app's own card).
#ifdef _WIN32
#include "foundation/os_files.h"
#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <shlobj.h>

#include <filesystem>

#include "config/config.h"
#include "desktop/desktop.h"
#include "desktop/desktop_registry.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "plateforme/child_process.h"
#include "plateforme/plateforme_bureau.h"

namespace tarv::desktop {
namespace fs = std::filesystem;
namespace pf = tarv::plateforme;

namespace {

std::string utf8(const fs::path& p) { return foundation::path_to_utf8(p); }

// Passed as a callback to the registry helpers below. It tells the shell that its associations
// changed, so Explorer can pick up the menu entry without a new session.
void notify_associations_changed() { SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr); }

Json answer(const pf::OkError& r) { return r.ok ? Json{{"ok", true}} : Json{{"ok", false}, {"error", r.error}}; }

// Where every Windows 10 and 11 PC has it; never a program of that name found elsewhere on the PATH.
fs::path powershell_exe() {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  // On success the call returns the length without the terminator (19 for C:\Windows\System32), on
  // failure 0, and for a short buffer the size it needs. Only a count strictly between 0 and
  // MAX_PATH therefore means the buffer holds a path.
  const fs::path dir = n > 0 && n < MAX_PATH ? fs::path(std::wstring(system, n)) : fs::path(L"C:\\Windows\\System32");
  return dir / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

}  // namespace

// The packaged check comes before any registry access, so a refused call changes nothing. The
// entry is built from the path of the running executable.
Json register_context_menu() {
  if (!packaged()) return Json{{"ok", false}, {"error", PACKAGED_ONLY_ERROR}};
  return answer(register_context_menu_reg(pf::system_registry(), utf8(foundation::app_paths().executable),
                                          notify_associations_changed));
}

// Has no packaged check, unlike registration: an entry can be removed from any build.
Json unregister_context_menu() {
  return answer(unregister_context_menu_reg(pf::system_registry(), notify_associations_changed));
}

// A registry that could not be read answers ok=false with the error, which keeps it distinct from
// ok=true with registered=false.
Json is_context_menu_registered() {
  const auto st = is_context_menu_registered_reg(pf::system_registry());
  if (!st.ok) return Json{{"ok", false}, {"error", st.error}};
  return Json{{"ok", true}, {"registered", st.registered}};
}

// Blocks until the script ends or its timeout passes. Every failure, exceptions included, is
// logged and comes back as false, which is what lets _envoyer go on to the card.
bool _notify_windows_toast(const std::string& title, const std::string& message,
                           const std::optional<std::string>& target) {
  try {
    const fs::path powershell = powershell_exe();
    std::error_code ec;
    if (!fs::is_regular_file(powershell, ec)) {
      foundation::log_error("Toast notification failed: PowerShell not found at " + utf8(powershell));
      return false;
    }
    pf::SplitCaptureOptions o;
    // The texts and the target travel in the child's environment, because the command line built
    // by toast_command is the same for every toast.
    o.env =
        toast_environment(title, message, target, foundation::app_paths().documents_dir / "tarv_notification_icon.png");
    o.max_bytes = 64 * 1024;
    const auto r = pf::run_capture_split(toast_command(powershell), config::TOAST_SCRIPT_TIMEOUT_S, o);
    // A process that never started has no exit code or output worth reading, so it is handled
    // before toast_answer.
    if (!r.started) {
      foundation::log_error("Toast notification failed: " + r.error);
      return false;
    }
    // Console output need not be valid UTF-8, so both streams are decoded with replacement before
    // they are judged and logged.
    const auto a =
        toast_answer(r.timed_out, r.exit_code, pf::utf8_with_replacement(r.out), pf::utf8_with_replacement(r.err));
    if (a.shown) foundation::log_info(a.log_line);
    else foundation::log_error(a.log_line);
    return a.shown;
  } catch (const std::exception& e) {
    foundation::log_error(std::string("Toast notification failed: ") + e.what());
    return false;
  }
}

Shown _envoyer(const std::string& title, const std::string& message, const std::optional<std::string>& target) {
  // With the system's switch off the toast API still takes the toast and drops it: the card instead.
  if (!pf::toasts_enabled()) {
    foundation::log_info("notifications Windows desactivees -> fenetre maison");
    // The card receives no target, only the title and message. Shown::none means that it failed
    // too.
    return _notify_toast_window(title, message) ? Shown::card : Shown::none;
  }
  if (_notify_windows_toast(title, message, target)) return Shown::system;
  foundation::log_info("toast natif indisponible -> fenetre maison");
  return _notify_toast_window(title, message) ? Shown::card : Shown::none;
}

}  // namespace tarv::desktop
#endif
