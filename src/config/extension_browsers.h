// The browser extension's store addresses and the browsers Tarv knows, in the order the page shows them:
// where each browser's program is found (Windows: a folder variable and a path under it; Linux: command
// names on PATH) and, on Linux, its icon name in the hicolor theme. Fixed for the life of the process.
#pragma once
#include <array>
#include <string_view>

namespace tarv::config {

// How long one page call of the extension's requests waits for the page.
inline constexpr int EXTENSION_PAGE_CALL_WAIT_MS = 30000;

// The extension's id, fixed by the manifest's "key", and its id in the Chrome Web Store.
inline constexpr std::string_view EXTENSION_KEY_ID = "doohgfppfgkdaoeeammfgkkfeiiafgjj";
inline constexpr std::string_view EXTENSION_STORE_ID = "kmmcgngdaeidhjpbkplnabfnmbjfeedm";
inline constexpr std::string_view CHROME_WEB_STORE_LISTING =
    "https://chromewebstore.google.com/detail/kmmcgngdaeidhjpbkplnabfnmbjfeedm";
inline constexpr std::string_view EXTENSION_FALLBACK_URL = "https://addons.mozilla.org/firefox/addon/tarv/";
// The native-messaging host's name, its manifest file and the Firefox add-on's id.
inline constexpr std::string_view NATIVE_HOST_NAME = "com.tarvtools.tarv";
inline constexpr std::string_view NATIVE_HOST_MANIFEST = "com.tarvtools.tarv.json";
inline constexpr std::string_view FIREFOX_ADDON_ID = "extension@tarv.app";

struct BrowserPath {
  std::string_view var, rel;  // an environment variable naming a folder, and the program under it
};
struct WindowsBrowser {
  std::string_view key, name;
  std::array<BrowserPath, 3> paths;  // in order; an empty `var` ends the list
};
inline constexpr std::array<WindowsBrowser, 14> EXTENSION_BROWSERS = {{
    {"chrome",
     "Chrome",
     {{{"PROGRAMFILES", R"(Google\Chrome\Application\chrome.exe)"},
       {"PROGRAMFILES(X86)", R"(Google\Chrome\Application\chrome.exe)"},
       {"LOCALAPPDATA", R"(Google\Chrome\Application\chrome.exe)"}}}},
    {"edge",
     "Edge",
     {{{"PROGRAMFILES(X86)", R"(Microsoft\Edge\Application\msedge.exe)"},
       {"PROGRAMFILES", R"(Microsoft\Edge\Application\msedge.exe)"}}}},
    {"brave",
     "Brave",
     {{{"PROGRAMFILES", R"(BraveSoftware\Brave-Browser\Application\brave.exe)"},
       {"PROGRAMFILES(X86)", R"(BraveSoftware\Brave-Browser\Application\brave.exe)"},
       {"LOCALAPPDATA", R"(BraveSoftware\Brave-Browser\Application\brave.exe)"}}}},
    {"opera", "Opera", {{{"LOCALAPPDATA", R"(Programs\Opera\opera.exe)"}, {"PROGRAMFILES", R"(Opera\opera.exe)"}}}},
    {"opera-gx", "Opera GX", {{{"LOCALAPPDATA", R"(Programs\Opera GX\opera.exe)"}}}},
    {"vivaldi",
     "Vivaldi",
     {{{"LOCALAPPDATA", R"(Vivaldi\Application\vivaldi.exe)"},
       {"PROGRAMFILES", R"(Vivaldi\Application\vivaldi.exe)"}}}},
    {"thorium",
     "Thorium",
     {{{"LOCALAPPDATA", R"(Thorium\Application\thorium.exe)"},
       {"PROGRAMFILES", R"(Thorium\Application\thorium.exe)"}}}},
    {"yandex", "Yandex Browser", {{{"LOCALAPPDATA", R"(Yandex\YandexBrowser\Application\browser.exe)"}}}},
    {"coccoc",
     "Coc Coc",
     {{{"LOCALAPPDATA", R"(CocCoc\Browser\Application\browser.exe)"},
       {"PROGRAMFILES", R"(CocCoc\Browser\Application\browser.exe)"}}}},
    {"firefox",
     "Firefox",
     {{{"PROGRAMFILES", R"(Mozilla Firefox\firefox.exe)"},
       {"PROGRAMFILES(X86)", R"(Mozilla Firefox\firefox.exe)"},
       {"LOCALAPPDATA", R"(Mozilla Firefox\firefox.exe)"}}}},
    {"zen", "Zen", {{{"PROGRAMFILES", R"(Zen Browser\zen.exe)"}, {"LOCALAPPDATA", R"(Zen Browser\zen.exe)"}}}},
    {"librewolf",
     "LibreWolf",
     {{{"PROGRAMFILES", R"(LibreWolf\librewolf.exe)"}, {"LOCALAPPDATA", R"(LibreWolf\librewolf.exe)"}}}},
    {"floorp",
     "Floorp",
     {{{"PROGRAMFILES", R"(Ablaze Floorp\floorp.exe)"}, {"LOCALAPPDATA", R"(Ablaze Floorp\floorp.exe)"}}}},
    {"waterfox",
     "Waterfox",
     {{{"PROGRAMFILES", R"(Waterfox\waterfox.exe)"}, {"LOCALAPPDATA", R"(Waterfox\waterfox.exe)"}}}},
}};

struct LinuxBrowser {
  std::string_view key, name;
  std::array<std::string_view, 2> commands;  // in order; an empty name ends the list
  std::string_view icon;
};
inline constexpr std::array<LinuxBrowser, 13> EXTENSION_BROWSERS_LINUX = {{
    {"chrome", "Chrome", {"google-chrome-stable", "google-chrome"}, "google-chrome"},
    {"chromium", "Chromium", {"chromium", "chromium-browser"}, "chromium"},
    {"edge", "Edge", {"microsoft-edge-stable", "microsoft-edge"}, "microsoft-edge"},
    {"brave", "Brave", {"brave", "brave-browser"}, "brave-browser"},
    {"opera", "Opera", {"opera", ""}, "opera"},
    {"vivaldi", "Vivaldi", {"vivaldi-stable", "vivaldi"}, "vivaldi"},
    {"thorium", "Thorium", {"thorium-browser", "thorium"}, "thorium-browser"},
    {"yandex", "Yandex Browser", {"yandex-browser-stable", "yandex-browser"}, "yandex-browser"},
    {"firefox", "Firefox", {"firefox", ""}, "firefox"},
    {"zen", "Zen", {"zen-browser", "zen"}, "zen-browser"},
    {"librewolf", "LibreWolf", {"librewolf", ""}, "librewolf"},
    {"floorp", "Floorp", {"floorp", ""}, "floorp"},
    {"waterfox", "Waterfox", {"waterfox", ""}, "waterfox"},
}};

inline constexpr std::array<std::string_view, 5> FIREFOX_FAMILY = {"firefox", "librewolf", "waterfox", "floorp", "zen"};
inline constexpr bool is_firefox_family(std::string_view key) {
  for (auto k : FIREFOX_FAMILY)
    if (k == key) return true;
  return false;
}

inline constexpr std::array<std::string_view, 2> LINUX_ICON_DIRS = {"/usr/share/icons/hicolor",
                                                                    "/usr/local/share/icons/hicolor"};
inline constexpr std::array<std::string_view, 5> LINUX_ICON_SIZES = {"48x48", "64x64", "128x128", "32x32", "256x256"};
inline constexpr std::string_view LINUX_PIXMAPS_DIR = "/usr/share/pixmaps";

}  // namespace tarv::config
