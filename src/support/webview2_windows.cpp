// The web-view runtime check's Windows services: the registry reader, the warning box (MessageBoxW) and
// the entry's gate before the window.
#ifdef _WIN32
#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include "plateforme/plateforme_identite.h"
#include "support/webview2.h"

namespace tarv::support {

std::optional<std::string> webview2_registry_value(plateforme::RegRoot root, const std::string& key,
                                                   const std::string& name) {
  return plateforme::reg_value(root, key, name);
}

int webview2_message_box(const std::string& text, const std::string& title, unsigned style) {
  using plateforme::detail::widen;
  return MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), style);
}

bool webview2_gate_before_window(const std::function<void(const std::string&)>& trace) {
  if (!warn_if_webview2_missing()) return false;
  if (trace) trace(WEBVIEW2_EXIT_LINE);
  return true;
}

}  // namespace tarv::support
#endif
