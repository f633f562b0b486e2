// The web-view runtime check's Windows services: the registry reader, the warning box (MessageBoxW), the
// entry's gate before the window, and the installed runtime's folder in the registry's 32-bit view.
#ifdef _WIN32
#include "foundation/os_files.h"
#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include "config/config.h"
#include "foundation/os_info.h"
#include "plateforme/plateforme_identite.h"
#include "support/webview2.h"

namespace tarv::support {

// Supplies the Windows registry, file and message-box services to the system-neutral web-view
// check. The entry's gate first looks for a loader library; without one it gathers the overrides
// and then examines either the fixed folder they name or the registered channels. That result goes
// to the shared decision, which may show the box and open the download page. The lookup can also
// be called by itself, and it reads the registry and environment afresh on each call.
std::optional<std::string> webview2_registry_value(plateforme::RegRoot root, const std::string& key,
                                                   const std::string& name) {
  return plateforme::reg_value(root, key, name);
}

int webview2_message_box(const std::string& text, const std::string& title, unsigned style) {
  using plateforme::detail::widen;
  // The widened strings are temporaries that live until the call returns, so their pointers stay
  // valid while the box is open.
  return MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), style);
}

std::optional<std::string> webview2_client_state_folder(plateforme::RegRoot root, std::string_view channel_guid) {
  using plateforme::detail::narrow;
  using plateforme::detail::widen;
  const std::wstring key = widen(std::string(WEBVIEW2_CLIENT_STATE_KEY) + std::string(channel_guid));
  HKEY k = nullptr;
  const HKEY hive = root == plateforme::RegRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  // The 32-bit view is requested by flag, so the key path carries no WOW6432Node part.
  if (RegOpenKeyExW(hive, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &k) != ERROR_SUCCESS) return std::nullopt;
  const std::wstring name = widen(std::string(WEBVIEW2_FOLDER_VALUE));
  DWORD type = 0, bytes = 0;
  std::optional<std::string> out;
  // This first query fetches just the type and the size in bytes; other value types and empty data
  // count as absent.
  if (RegQueryValueExW(k, name.c_str(), nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && bytes > 0) {
    // Registry text may be stored without its terminator, so one zero character is added: 8 bytes
    // make room for 4 characters plus the zero.
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes) ==
        ERROR_SUCCESS) {
      // Cuts at the first zero, dropping the stored terminator and the spare one, which would
      // otherwise end up inside the path.
      value.resize(wcsnlen(value.c_str(), value.size()));
      // A folder written with variables ("%LOCALAPPDATA%\..."), as the system reads it.
      if (type == REG_EXPAND_SZ && !value.empty()) {
        const DWORD needed = ExpandEnvironmentStringsW(value.c_str(), nullptr, 0);
        std::wstring expanded(needed, L'\0');
        // The returned count includes the terminator, hence the `needed - 1` below. A different
        // count means the buffer does not hold the expansion that was measured, and the value is
        // dropped.
        if (needed > 0 && ExpandEnvironmentStringsW(value.c_str(), expanded.data(), needed) == needed) {
          expanded.resize(needed - 1);
          value = expanded;
        } else {
          value.clear();  // unreadable: as if absent
        }
      }
      if (!value.empty()) out = narrow(value);
    }
  }
  // No return stands between the successful open and this close, so new early exits above must
  // close the key too.
  RegCloseKey(k);
  return out;
}

WebView2Overrides webview2_overrides() {
  // Policy values may be named after the program's file, so the bare file name is passed, not the
  // full path.
  const std::string exe = foundation::path_to_utf8(foundation::executable_file().filename());
  return webview2_overrides_from([](const std::string& name) { return foundation::get_env(name); },
                                 webview2_registry_value, exe, std::string(config::TOAST_AUMID));
}

WebView2Runtime find_installed_webview2_runtime() {
  const auto exists = [](const std::string& path) {
    const DWORD a = GetFileAttributesW(plateforme::detail::widen(path).c_str());
    // A directory bearing the library's name does not count as the library.
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  };
  const WebView2Overrides o = webview2_overrides();
  // A fixed-version runtime named by an override is the one taken, as the loader takes it: never another.
  if (!o.browser_folder.empty()) return fixed_webview2_runtime(o.browser_folder, exists);
  return find_webview2_runtime(webview2_client_state_folder, exists, WEBVIEW2_MIN_VERSION, o.channels_reversed);
}

RuntimeGate webview2_gate_before_window(const std::function<void(const std::string&)>& trace,
                                        const std::string& loader) {
  // An empty path counts as no loader and is not looked up on disk.
  const DWORD a =
      loader.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(plateforme::detail::widen(loader).c_str());
  const bool loader_beside = a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  // With a loader present the registry search is skipped. The default runtime passed instead says
  // missing, which shows no box because the decision tests `loader_beside` first.
  const RuntimeGate gate = webview2_gate_decision(loader_beside ? WebView2Runtime{} : find_installed_webview2_runtime(),
                                                  loader_beside, webview2_message_box, plateforme::open_url);
  if (gate.stop && trace) trace(WEBVIEW2_EXIT_LINE);
  return gate;
}

}  // namespace tarv::support
#endif
