// The extension page's back end for real: the browser tables against stub browsers on PATH (which record
// their argv), theme icons in folders of our own and the real chromium's icon, the packaged files and the
// file manager's start, the one-click install, and the bridge's registration in a test home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <map>
#include <thread>

#include "config/extension_browsers.h"
#include "desktop/open_files.h"
#include "foundation/base64.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "ipc/bridge_install.h"
#include "ipc/extension_browsers.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using tarv::Json;
using tarv::testing::read_file;
using tarv::testing::TempDir;
using tarv::testing::write_file;
using namespace tarv::ipc;

namespace {
// An environment variable set for one scope.
struct EnvVar {
  std::string name;
  // Stays empty when the variable was not set at all, so that the destructor can tell "unset" from
  // "set to an empty string".
  std::optional<std::string> old;
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be valid once the environment changes.
  EnvVar(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Puts the environment back as it was, also when a failed ASSERT leaves the test early. A
  // variable that did not exist before is removed instead of being left empty.
  ~EnvVar() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// A stub browser: a script that writes its arguments, one a line, to <dir>/<name>.argv.
void stub_browser(const fs::path& dir, const std::string& name) {
  // The tests put only the stub folder on PATH, so the script has to manage without a search:
  // printf is built into the shell, and mv is called by its full path.
  const fs::path p = dir / name;
  // The arguments go to a .tmp file which is then renamed. A test that polls for <name>.argv
  // therefore finds either no file or a complete one, never half of the arguments.
  write_file(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (dir / (name + ".argv")).string() +
                    ".tmp\" && /bin/mv \"" + (dir / (name + ".argv")).string() + ".tmp\" \"" +
                    (dir / (name + ".argv")).string() + "\"\n");
  ::chmod(p.c_str(), 0755);
}

// The started browser runs beside the test, so its record is polled for: 100 rounds of 50 ms,
// about five seconds at most. A browser that never ran gives "(not started)", which makes the
// failed comparison readable. An .argv file that already exists is returned at once, so each stub
// name serves one start per folder.
std::string wait_argv(const fs::path& dir, const std::string& name) {
  const fs::path p = dir / (name + ".argv");
  for (int i = 0; i < 100 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fs::exists(p) ? read_file(p) : "(not started)";
}

// Builds the expected icon from the file's raw bytes. An icon that was scaled or encoded again
// would not match.
std::string data_url(const fs::path& png) {
  return "data:image/png;base64," + tarv::foundation::base64_encode(read_file(png));
}
}  // namespace

// The Windows lookup takes its environment and its file check as functions, so the test can run it
// on any platform against made-up paths.
TEST(ExtensionPage, WindowsBrowserLookup) {
  struct Case {
    std::string key;
    // A variable left out of the map is unset, while one mapped to "" is set but empty. The lookup
    // has to cope with both.
    std::map<std::string, std::string> env;
    std::vector<std::string> files;  // the paths that exist as files
    const char* want;                // none: ""
  };
  // The cases fix the order and the limits of the search. Chrome under PROGRAMFILES wins over the
  // copy under LOCALAPPDATA, but Edge is taken from PROGRAMFILES(X86) first. An empty PROGRAMFILES
  // is skipped: "\Google\Chrome\Application\chrome.exe" exists in that case, yet the copy under
  // C:\L is returned. Yandex must not pick up CocCoc's browser.exe, which has the file name in
  // common but lies in another folder.
  const Case cases[] = {
      {"chrome",
       {{"PROGRAMFILES", "C:\\PF"}, {"LOCALAPPDATA", "C:\\U\\L"}},
       {"C:\\PF\\Google\\Chrome\\Application\\chrome.exe", "C:\\U\\L\\Google\\Chrome\\Application\\chrome.exe"},
       "C:\\PF\\Google\\Chrome\\Application\\chrome.exe"},
      {"chrome",
       {{"PROGRAMFILES(X86)", "C:\\PF86"}},
       {"C:\\PF86\\Google\\Chrome\\Application\\chrome.exe"},
       "C:\\PF86\\Google\\Chrome\\Application\\chrome.exe"},
      {"chrome",
       {{"PROGRAMFILES", ""}, {"LOCALAPPDATA", "C:\\L"}},
       {"\\Google\\Chrome\\Application\\chrome.exe", "C:\\L\\Google\\Chrome\\Application\\chrome.exe"},
       "C:\\L\\Google\\Chrome\\Application\\chrome.exe"},
      {"chrome", {{"LOCALAPPDATA", "C:\\L"}}, {"C:\\PF\\Google\\Chrome\\Application\\chrome.exe"}, ""},
      {"edge",
       {{"PROGRAMFILES", "C:\\PF"}, {"PROGRAMFILES(X86)", "C:\\PF86"}},
       {"C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe", "C:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe"},
       "C:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe"},
      {"yandex", {{"LOCALAPPDATA", "C:\\L"}}, {"C:\\L\\CocCoc\\Browser\\Application\\browser.exe"}, ""},
      {"coccoc",
       {{"LOCALAPPDATA", "C:\\L"}},
       {"C:\\L\\CocCoc\\Browser\\Application\\browser.exe"},
       "C:\\L\\CocCoc\\Browser\\Application\\browser.exe"},
      {"safari", {{"PROGRAMFILES", "C:\\PF"}}, {}, ""},
      {"chromium", {{"PROGRAMFILES", "C:\\PF"}}, {"C:\\PF\\Chromium\\chrome.exe"}, ""},
  };
  for (const auto& c : cases) {
    auto env = [&](const std::string& var) -> std::optional<std::string> {
      auto it = c.env.find(var);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // Paths are compared as exact text, so the lookup must build them with the same separators and
    // the same case as the table.
    auto is_file = [&](const std::string& p) { return std::find(c.files.begin(), c.files.end(), p) != c.files.end(); };
    EXPECT_EQ(windows_browser_exe(c.key, env, is_file).value_or(""), c.want) << c.key;
  }
  // The shared table has one entry more than the 13 browsers that the Linux list gives in the next
  // test. A new browser changes these counts.
  EXPECT_EQ(tarv::config::EXTENSION_BROWSERS.size(), 14u);
}

TEST(ExtensionPage, LinuxBrowsersFromPathWithIcons) {
  auto list = extension_browser_list();
  ASSERT_EQ(list.size(), 13u);
  EXPECT_EQ(list[0], (std::pair<std::string, std::string>{"chrome", "Chrome"}));
  EXPECT_EQ(list[1], (std::pair<std::string, std::string>{"chromium", "Chromium"}));

  TempDir bin;
  // Both Chrome names are present to show which one is preferred. The stub with the plain name
  // "browser" must not be taken for any of the listed browsers.
  for (auto name : {"google-chrome", "google-chrome-stable", "firefox", "librewolf", "browser"})
    stub_browser(bin.path(), name);
  // PATH is replaced, not extended, so browsers installed on the test machine cannot get into the
  // result. Being declared after the folder, this is undone before the folder is removed.
  EnvVar path("PATH", bin.path().string());
  EXPECT_EQ(extension_browser_exe("chrome").value_or(""), bin / "google-chrome-stable");
  for (auto none : {"coccoc", "opera-gx", "safari", "chromium"}) EXPECT_FALSE(extension_browser_exe(none)) << none;

  // Only the installed ones, in table order, whatever the order of finding.
  Json browsers = extension_browsers();
  std::vector<std::string> keys;
  for (const auto& b : browsers) keys.push_back(b["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"chrome", "firefox", "librewolf"}));
  EXPECT_EQ(browsers[1]["name"], "Firefox");
  // Only the presence of the key is checked, because a stub has no icon of its own and the value
  // depends on the machine's themes.
  EXPECT_TRUE(browsers[2].contains("icon"));
}

// The files are added from the weakest place to the strongest, and after each step the newest file
// should win. The steps build on each other, so their order matters.
TEST(ExtensionPage, ThemeIcons) {
  TempDir t;
  const fs::path r1 = t / "r1", r2 = t / "r2", pix = t / "pixmaps";
  auto png = [&](const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    // The PNG signature is followed by a different text for each file, which gives every file its
    // own data URL and so shows which one was chosen.
    write_file(p, "\x89PNG\r\n\x1a\n" + bytes);
  };
  const std::vector<fs::path> roots = {r1, r2};
  EXPECT_FALSE(linux_icon_png("tool", &roots, pix));
  png(pix / "tool.png", "pixmap");
  EXPECT_EQ(linux_icon_png("tool", &roots, pix), data_url(pix / "tool.png"));
  png(r2 / "256x256/apps/tool.png", "256 in the second root");
  EXPECT_EQ(linux_icon_png("tool", &roots, pix), data_url(r2 / "256x256/apps/tool.png"));
  // The order of the roots counts before the size: a 32x32 icon in the first root beats a 256x256
  // one in the second.
  png(r1 / "32x32/apps/tool.png", "32 in the first root");
  EXPECT_EQ(linux_icon_png("tool", &roots, pix), data_url(r1 / "32x32/apps/tool.png")) << "roots come first";
  png(r1 / "64x64/apps/tool.png", "64");
  png(r1 / "48x48/apps/tool.png", "48");
  // Within one root 48x48 is preferred to both the smaller 32x32 and the larger 64x64.
  EXPECT_EQ(linux_icon_png("tool", &roots, pix), data_url(r1 / "48x48/apps/tool.png"));
  // The file has to go first, since a folder cannot be created under a name that a file still
  // holds.
  fs::remove(r1 / "48x48/apps/tool.png");
  fs::create_directories(r1 / "48x48/apps/tool.png");  // a folder does not count
  EXPECT_EQ(linux_icon_png("tool", &roots, pix), data_url(r1 / "64x64/apps/tool.png"));
  const std::vector<fs::path> none;
  EXPECT_EQ(linux_icon_png("tool", &none, pix), data_url(pix / "tool.png")) << "an empty list leaves the pixmaps";
  EXPECT_FALSE(linux_icon_png("../tool", &roots, pix));
  EXPECT_FALSE(extension_browser_icon("coccoc", "/x"));
}

TEST(ExtensionPage, RealChromiumIsListedWithItsThemeIcon) {
  const fs::path icon = "/usr/share/icons/hicolor/48x48/apps/chromium.png";
  // Needs both the program and its icon as a regular file. On a machine without them the test is
  // skipped and does not fail.
  if (!fs::exists("/usr/bin/chromium") || !fs::is_regular_file(icon)) GTEST_SKIP() << "chromium is not installed";
  EnvVar path("PATH", "/usr/bin:/bin");
  // Stays null when the list has no Chromium entry, which the is_object check then reports
  // together with the whole list.
  Json chromium;
  for (const auto& b : extension_browsers())
    if (b["key"] == "chromium") chromium = b;
  ASSERT_TRUE(chromium.is_object()) << extension_browsers().dump();
  EXPECT_EQ(chromium["name"], "Chromium");
  EXPECT_EQ(chromium["icon"], data_url(icon)) << "the theme's 48x48 file, byte for byte";
}

TEST(ExtensionPage, PackagedFilesAndTheFileManager) {
  TempDir base;
  EXPECT_EQ(extension_files_available(base.path()), Json::parse(R"({"chromium": false, "firefox": false})"));
  fs::create_directories(base / "extension");
  EXPECT_EQ(extension_files_available(base.path())["chromium"], false) << "a folder without its manifest";
  write_file(base / "extension/manifest.json", "{}");
  // A folder that bears the add-on's file name does not count as the add-on, so Firefox stays
  // unavailable here and is refused further down.
  fs::create_directories(base / "extension-firefox/tarv.xpi");
  EXPECT_EQ(extension_files_available(base.path()), Json::parse(R"({"chromium": true, "firefox": false})"));

  std::vector<std::vector<std::string>> started;
  // The launcher's answer: an empty text means that the start worked, any other text is the error.
  std::string fail;
  // The launcher is replaced for the whole process and refers to this test's local variables, so
  // it is reset at the end of the test.
  tarv::desktop::set_desktop_launcher([&](const std::vector<std::string>& argv, bool) {
    started.push_back(argv);
    return fail;
  });
  struct Case {
    Json browser;
    const char* want;
  };
  // Browser keys are matched exactly, so "Firefox" is as unknown as null. The key "firefox" is
  // known, but its file is not there, which gives a different message.
  const Case cases[] = {
      {Json("edge"), R"({"ok": false, "error": "unknown browser"})"},
      {Json("Firefox"), R"({"ok": false, "error": "unknown browser"})"},
      {Json(nullptr), R"({"ok": false, "error": "unknown browser"})"},
      {Json("firefox"), R"({"ok": false, "error": "These files are not included in this version of Tarv."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(show_extension_files(c.browser, base.path()), Json::parse(c.want)) << c.browser;
  EXPECT_TRUE(started.empty()) << "a refusal starts nothing";

  const Json shown = show_extension_files(Json("chromium"), base.path());
  EXPECT_EQ(shown, (Json{{"ok", true}, {"path", (base / "extension").string()}}));
  ASSERT_EQ(started.size(), 1u);
  // Only the last argument is checked, the folder to show. The command in front of it is left
  // open.
  EXPECT_EQ(started[0].back(), (base / "extension").string());

  // Removes the empty folder made above, so that a real file can take its name and the request
  // gets as far as the launcher.
  fs::remove(base / "extension-firefox/tarv.xpi");
  write_file(base / "extension-firefox/tarv.xpi", "PK");
  fail = "gdbus: no file manager";
  const Json failed = show_extension_files(Json("firefox"), base.path());
  EXPECT_EQ(failed["ok"], false);
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
  tarv::desktop::set_desktop_launcher({});
}

TEST(ExtensionPage, OneClickInstallStartsTheBrowserOnItsTarget) {
  TempDir bin, base;
  for (auto name : {"chromium", "firefox", "librewolf"}) stub_browser(bin.path(), name);
  EnvVar path("PATH", bin.path().string());
  // An empty launcher ends any replacement, so the stub scripts are really started.
  tarv::desktop::set_desktop_launcher({});
  auto paths = tarv::foundation::app_paths();
  // The application paths are shared by the whole process. This copy is taken before base_dir is
  // changed and is put back at the end.
  const auto saved = paths;
  paths.base_dir = base.path();
  tarv::foundation::set_app_paths(paths);

  EXPECT_EQ(extension_install(Json("safari")), Json::parse(R"({"ok": false, "error": "Browser not found."})"));
  EXPECT_EQ(extension_install(Json("edge")), Json::parse(R"({"ok": false, "error": "Browser not found."})"));
  EXPECT_EQ(extension_install(Json("chromium")), Json::parse(R"({"ok": true})"));
  // The stub writes one line for each argument, so this equality also proves that the address was
  // the only argument.
  EXPECT_EQ(wait_argv(bin.path(), "chromium"), std::string(tarv::config::CHROME_WEB_STORE_LISTING) + "\n");
  EXPECT_EQ(extension_install(Json("firefox")), Json::parse(R"({"ok": true})"));
  // Without a packaged add-on file Firefox is sent to the fallback page. Once the file exists, a
  // browser of the Firefox family gets its local path instead.
  EXPECT_EQ(wait_argv(bin.path(), "firefox"), std::string(tarv::config::EXTENSION_FALLBACK_URL) + "\n");
  fs::create_directories(base / "extension-firefox");
  write_file(base / "extension-firefox/tarv.xpi", "PK");
  // LibreWolf is used here because firefox.argv already exists from the step above, and wait_argv
  // would return that old record at once.
  EXPECT_EQ(extension_install(Json("librewolf")), Json::parse(R"({"ok": true})"));
  EXPECT_EQ(wait_argv(bin.path(), "librewolf"), (base / "extension-firefox/tarv.xpi").string() + "\n");
  tarv::foundation::set_app_paths(saved);
}

TEST(ExtensionPage, BridgeRegistrationInATestHome) {
  TempDir home;
  BridgeHome where{home.path(), home / ".config", home / "data/bridge"};
  // A browser counts as present when its settings folder exists. These three folders decide which
  // manifests are written.
  fs::create_directories(home / ".config/chromium");
  fs::create_directories(home / ".config/BraveSoftware/Brave-Browser");
  fs::create_directories(home / ".mozilla");
  const fs::path program = home / "mount/bridge/tarv_bridge";
  fs::create_directories(program.parent_path());
  write_file(program, "#!/bin/sh\necho bridge\n");

  // The second run meets the files of the first and has to give the same result, so the
  // installation can be repeated at any time.
  for (int run = 0; run < 2; ++run) {
    auto done = install_linux(program, home / "Tarv.AppImage", where);
    EXPECT_EQ(done, (std::vector<std::string>{"chromium", "BraveSoftware/Brave-Browser", "mozilla"})) << "run " << run;
  }
  const fs::path copy = home / "data/bridge/tarv_bridge";
  EXPECT_EQ(read_file(copy), read_file(program));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The test sets no mode on the source program, so the execute permission has to come from the
  // installation. Without it a browser could not start the bridge.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(home / ".config/google-chrome")) << "no folder is made for a browser that is absent";

  const Json chromium = Json::parse(read_file(home / ".config/chromium/NativeMessagingHosts/com.tarvtools.tarv.json"));
  EXPECT_EQ(chromium["name"], "com.tarvtools.tarv");
  // The manifest names the copy in the data folder and not the program under mount, so it does not
  // depend on that folder staying there.
  EXPECT_EQ(chromium["path"], copy.string());
  EXPECT_EQ(chromium["type"], "stdio");
  EXPECT_EQ(chromium["allowed_origins"], Json::parse(R"(["chrome-extension://doohgfppfgkdaoeeammfgkkfeiiafgjj/",
                                                        "chrome-extension://kmmcgngdaeidhjpbkplnabfnmbjfeedm/"])"));
  const Json firefox = Json::parse(read_file(home / ".mozilla/native-messaging-hosts/com.tarvtools.tarv.json"));
  // Firefox names the permitted add-ons by id under a key of its own, where Chromium lists
  // origins.
  EXPECT_EQ(firefox["allowed_extensions"], Json::array({std::string(tarv::config::FIREFOX_ADDON_ID)}));
  EXPECT_FALSE(firefox.contains("allowed_origins"));

  // The add-on file is placed only when it exists.
  EXPECT_EQ(install_firefox_xpi_linux(home / "none.xpi", where), "");
  write_file(home / "tarv.xpi", "PK");
  const std::string placed = install_firefox_xpi_linux(home / "tarv.xpi", where);
  EXPECT_EQ(read_file(placed), "PK");

  auto removed = uninstall_linux(where);
  // Three manifests, one for each browser registered above, and the copied bridge make four.
  EXPECT_EQ(removed.size(), 4u);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(home / ".config/chromium/NativeMessagingHosts/com.tarvtools.tarv.json"));
  // The add-on file has its own removal: it is still in place after uninstall_linux and is
  // reported here by its path.
  EXPECT_EQ(uninstall_firefox_xpi_linux(where), std::vector<std::string>{placed});
  EXPECT_TRUE(uninstall_linux(where).empty());

  // A bridge that cannot be read is a failure of the installation, reported to the caller.
  EXPECT_THROW(install_linux(home / "missing", home / "x", where), std::runtime_error);
}

// A package's run: the system-wide manifest the package placed serves Chromium, so no per-user one overrides
// it (one written by an earlier version goes); a browser without one (Chrome) gets a per-user manifest that
// names the installed bridge itself, and the per-user copy of an earlier version goes too.
TEST(ExtensionPage, BridgeRegistrationOfAPackageLeavesChromiumToTheSystemManifest) {
  TempDir home;
  // The fourth field is the root under which the system-wide paths are looked up, here a folder
  // inside the test home. With false as the last field the manifests name the program where it is
  // installed, and no per-user copy is kept.
  BridgeHome where{home.path(), home / ".config", home / "data/bridge", home / "sys", false};
  const fs::path installed = home / "sys/usr/lib/tarv/bridge/tarv_bridge";
  fs::create_directories(installed.parent_path());
  write_file(installed, "#!/bin/sh\necho bridge\n");
  const fs::path system_manifest = home / "sys/etc/chromium/native-messaging-hosts/com.tarvtools.tarv.json";
  fs::create_directories(system_manifest.parent_path());
  // This manifest carries the right name and points to a bridge that exists. Both are needed for
  // it to count, as the loop at the end shows.
  write_file(system_manifest, chromium_host_manifest(installed).dump());
  for (const char* browser : {"chromium", "google-chrome"}) fs::create_directories(home / ".config" / browser);
  fs::create_directories(home / ".mozilla");
  // What an earlier version left: the per-user copy and the manifests naming it.
  const fs::path old_copy = home / "data/bridge/tarv_bridge";
  fs::create_directories(old_copy.parent_path());
  write_file(old_copy, "old");
  const fs::path chromium_user = home / ".config/chromium/NativeMessagingHosts/com.tarvtools.tarv.json";
  fs::create_directories(chromium_user.parent_path());
  write_file(chromium_user, chromium_host_manifest(old_copy).dump());

  for (int run = 0; run < 2; ++run) {
    auto done = install_linux(installed, home / "tarv", where);
    // Chromium is missing from the result although its settings folder exists, since the system
    // manifest already serves it.
    EXPECT_EQ(done, (std::vector<std::string>{"google-chrome", "mozilla"})) << "run " << run;
  }
  EXPECT_FALSE(fs::exists(chromium_user));
  EXPECT_FALSE(fs::exists(old_copy));
  // The folder of the old copy goes as well once it is empty.
  EXPECT_FALSE(fs::exists(home / "data/bridge"));
  const Json chrome =
      Json::parse(read_file(home / ".config/google-chrome/NativeMessagingHosts/com.tarvtools.tarv.json"));
  EXPECT_EQ(chrome["path"], installed.string());
  const Json firefox = Json::parse(read_file(home / ".mozilla/native-messaging-hosts/com.tarvtools.tarv.json"));
  EXPECT_EQ(firefox["path"], installed.string());

  // A system manifest that is not ours, or names a bridge that is gone, serves nobody: the per-user one is written.
  for (const std::string& other :
       {chromium_host_manifest(home / "sys/usr/lib/gone/tarv_bridge").dump(),
        Json{{"name", "org.other.host"}, {"path", installed.string()}, {"type", "stdio"}}.dump(), std::string("{")}) {
    // The three manifests name a bridge that does not exist, carry another host's name, or are
    // broken JSON. The broken one must be treated like the others and must not stop the
    // installation.
    SCOPED_TRACE(other);
    write_file(system_manifest, other);
    EXPECT_EQ(install_linux(installed, home / "tarv", where),
              (std::vector<std::string>{"google-chrome", "chromium", "mozilla"}));
    // The runs above deleted this file, so the first round has to create it. The later rounds find
    // it in place and must keep it.
    EXPECT_EQ(Json::parse(read_file(chromium_user))["path"], installed.string());
  }
  EXPECT_THROW(install_linux(home / "missing", home / "x", where), std::runtime_error);
}
