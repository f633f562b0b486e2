// The web-view runtime check: the runtime's version from the registry, and the warning box the Windows
// entry shows before the window when no runtime is registered. The decision takes its services injected,
// so it is tested on every system; the system's own services exist on Windows only.
// Any thread for the version; the warning runs on the main thread before any window exists.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "plateforme/plateforme_bureau.h"

namespace tarv::support {

using RegReader = std::function<std::optional<std::string>(plateforme::RegRoot root, const std::string& key,
                                                           const std::string& name)>;
using MessageBoxFn = std::function<int(const std::string& text, const std::string& title, unsigned style)>;
using UrlOpenerFn = std::function<bool(const std::string& url)>;

inline constexpr unsigned WEBVIEW2_BOX_STYLE = 0x34;  // Yes/No with the warning icon
inline constexpr int IDYES_ANSWER = 6;
inline constexpr const char* WEBVIEW2_BOX_TITLE = "Tarv";
inline constexpr const char* WEBVIEW2_BOX_TEXT =
    "Tarv needs Microsoft Edge WebView2 Runtime, which is not installed on this PC.\n\n"
    "Open the Microsoft download page now?";
// What the Windows entry writes to its start-up log when the user chose the download page.
inline constexpr const char* WEBVIEW2_EXIT_LINE = "WebView2 missing: exit";

// The three registry places in their order, read with `read`: the first usable "pv", trimmed.
std::optional<std::string> webview2_version_from(const RegReader& read);
// The installed runtime's version: none where no such runtime exists (every system but Windows).
std::optional<std::string> webview2_version(const RegReader& read = nullptr);
// The check's decision with injected services (any system; the tests run it here).
bool webview2_missing_decision(const RegReader& read, const MessageBoxFn& box, const UrlOpenerFn& open_url);
// True when start-up must stop: Windows only, false at once elsewhere. Unset services take the system's.
bool warn_if_webview2_missing(const RegReader& read = nullptr, const MessageBoxFn& box = nullptr,
                              const UrlOpenerFn& open_url = nullptr);

#ifdef _WIN32
// The system's services (webview2_windows.cpp).
std::optional<std::string> webview2_registry_value(plateforme::RegRoot root, const std::string& key,
                                                   const std::string& name);
// MessageBoxW without an owner window; the button answer, 0 when the box failed.
int webview2_message_box(const std::string& text, const std::string& title, unsigned style);
// The Windows entry's gate before the window: on true it has written the exit line with `trace`.
bool webview2_gate_before_window(const std::function<void(const std::string&)>& trace);
#endif

}  // namespace tarv::support
