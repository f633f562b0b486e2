// The web-view runtime check: the runtime's version from the registry (for reports), the lookup of an
// installed runtime's own folder and entry library (how the window opens its web view when no loader library
// sits beside the program), and the warning box the Windows entry shows before the window when that lookup
// finds no runtime. The decisions take their services injected, so they are tested on every system; the system's
// own services exist on Windows only.
// Any thread for the version and the lookup; the warning runs on the main thread before any window exists.
#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// ---- The installed runtime's folder (no loader library beside the program) ----
//
// An installed runtime records its folder, whose last name is its version, as the value "EBWebView" of
// Software\Microsoft\EdgeUpdate\ClientState\{channel} in the registry's 32-bit view, per machine (HKLM)
// or per user (HKCU). Its entry library is <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll, whose export
// creates the environment as the loader's own function does.
struct WebView2Channel {
  std::string_view name;
  std::string_view guid;
};
// The stable runtime first, then the prerelease channels a developer's machine may have.
inline constexpr std::array<WebView2Channel, 4> WEBVIEW2_CHANNELS = {{
    {"stable", "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
    {"beta", "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}"},
    {"dev", "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}"},
    {"canary", "{65C35B14-6C1D-4122-AC46-7148CC9D6497}"},
}};
inline constexpr std::string_view WEBVIEW2_CLIENT_STATE_KEY = "Software\\Microsoft\\EdgeUpdate\\ClientState\\";
inline constexpr std::string_view WEBVIEW2_FOLDER_VALUE = "EBWebView";
inline constexpr std::string_view WEBVIEW2_CLIENT_LIBRARY = "EBWebView\\x64\\EmbeddedBrowserWebView.dll";
// The oldest runtime whose method tables hold every interface the window calls without a fallback
// (controllers with options: the page's private profile).
inline constexpr std::string_view WEBVIEW2_MIN_VERSION = "101.0.1210.39";

// The "EBWebView" value of one channel's key under `root`, read in the 32-bit view; none when absent.
using RuntimeFolderReader =
    std::function<std::optional<std::string>(plateforme::RegRoot root, std::string_view channel_guid)>;
using FileExists = std::function<bool(const std::string& path)>;

struct WebView2Runtime {
  enum class Outcome { found, too_old, missing };
  Outcome outcome = Outcome::missing;
  std::string folder;          // found: the runtime's folder
  std::string client_library;  // found: its entry library
  std::string version;         // found: its version; too_old: the newest version seen below the minimum
  std::string channel;         // found: "stable", "beta", "dev" or "canary"
  bool per_user = false;       // found: registered under HKCU
  bool fixed = false;          // found: a fixed-version runtime's folder named by an override (not registered)
};
// The channels in order, each per machine then per user: the first registered folder whose version is at
// least `min_version` and whose entry library exists. A folder whose last name is no dotted version is
// skipped.
// `reversed`: the prerelease channels first, canary to stable (the release channel preference 1).
WebView2Runtime find_webview2_runtime(const RuntimeFolderReader& read, const FileExists& exists,
                                      std::string_view min_version = WEBVIEW2_MIN_VERSION, bool reversed = false);

// ---- The runtime's own overrides, honoured as its loader honours them ----
//
// An administrator or a developer points every program's web view elsewhere: a fixed-version runtime's folder
// (the one holding msedgewebview2.exe and EBWebView\x64), another profile folder, more browser arguments, or
// the prerelease channels first. Each is taken from its environment variable, else from the policy value
// under Software\Policies\Microsoft\Edge\WebView2\<setting>, per machine (HKLM) then per user (HKCU), whose
// value is named by the program's AppUserModelID, its file name or "*", in this order. Empty counts as unset.
inline constexpr std::string_view WEBVIEW2_POLICY_KEY = "Software\\Policies\\Microsoft\\Edge\\WebView2\\";
struct WebView2Overrides {
  std::string browser_folder;        // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, BrowserExecutableFolder
  std::string user_data_folder;      // WEBVIEW2_USER_DATA_FOLDER, UserDataFolder
  std::string additional_arguments;  // WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS, AdditionalBrowserArguments
  bool channels_reversed = false;    // WEBVIEW2_RELEASE_CHANNEL_PREFERENCE, ReleaseChannelPreference: "1"
};
using EnvReader = std::function<std::optional<std::string>(const std::string& name)>;
WebView2Overrides webview2_overrides_from(const EnvReader& env, const RegReader& reg, const std::string& exe_name,
                                          const std::string& app_id);
// A fixed-version runtime's folder as the lookup's answer: found when its entry library exists (its version the
// folder's last name when that is one, checked against `min_version`), else missing.
WebView2Runtime fixed_webview2_runtime(const std::string& folder, const FileExists& exists,
                                       std::string_view min_version = WEBVIEW2_MIN_VERSION);
// Dotted numeric versions compared part by part (a missing part counts as 0); none when either is not one.
std::optional<int> compare_runtime_versions(std::string_view a, std::string_view b);

// The Windows entry's check before any window exists, by the lookup the window's environment makes: a loader
// library beside the program finds the runtime by its own rules (no check); otherwise a runtime registered in
// no channel gets the offer to install it (a runtime too old is told by the window, with its own offer).
struct RuntimeGate {
  bool stop = false;     // the person took the download page: start-up ends
  bool offered = false;  // the missing-runtime box was shown (the window does not ask again)
};
// The decision with injected services (any system; the tests run it here).
RuntimeGate webview2_gate_decision(const WebView2Runtime& runtime, bool loader_beside, const MessageBoxFn& box,
                                   const UrlOpenerFn& open_url);

// What the window says when it cannot start its web view: a runtime older than the minimum (with the
// offer of the download page), and an installed runtime that failed (its version and the failing step).
std::string webview2_too_old_text(const std::string& version);
std::string webview2_failed_text(const std::string& version, const std::string& what);

#ifdef _WIN32
// The system's services (webview2_windows.cpp).
// The "EBWebView" value of a channel in the 32-bit view of `root`, its variables expanded when it is a
// REG_EXPAND_SZ.
std::optional<std::string> webview2_client_state_folder(plateforme::RegRoot root, std::string_view channel_guid);
// The overrides of this process (its environment, the system's policies).
WebView2Overrides webview2_overrides();
// The lookup over the system's registry and files, the overrides' fixed-version folder and channel order first.
WebView2Runtime find_installed_webview2_runtime();
std::optional<std::string> webview2_registry_value(plateforme::RegRoot root, const std::string& key,
                                                   const std::string& name);
// MessageBoxW without an owner window; the button answer, 0 when the box failed.
int webview2_message_box(const std::string& text, const std::string& title, unsigned style);
// The Windows entry's gate before the window over the system's registry, files and box (`loader`: the loader
// library a window would take when it exists); on `stop` it has written the exit line with `trace`.
RuntimeGate webview2_gate_before_window(const std::function<void(const std::string&)>& trace,
                                        const std::string& loader);
#endif

}  // namespace tarv::support
