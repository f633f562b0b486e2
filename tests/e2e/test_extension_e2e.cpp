// The browser extension end to end, for real: a packaged copy of the staged program (copied out of the
// build tree, so it starts as the packaged build) registers its bridge with the browsers of a test home;
// a ping piped into the per-user bridge copy answers; pushed sessions, link counts, mode snapshots and the
// page's choices answer through it; headless Chromium, with its profile in that home so
// the installer's manifest is the one used, loads a test copy of the extension whose worker sends a
// loopback clip's link at start; the program downloads it and Settings shows the extension "connected";
// --uninstall then removes the bridge's registration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/json.h"
#include "foundation/pyjson.h"
#include "test_support/loopback_media.h"
#include "test_support/shell_app.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::Json;
using tarv::testing::poll_until;
using tarv::testing::read_file;
using tarv::testing::write_file;

namespace {
const char* HOOK_TOKEN = "e2e-extension-token-0123456789abcdef";

std::string native_frame(const std::string& body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string p(4, '\0');
  std::memcpy(p.data(), &n, 4);
  return p + body;
}
}  // namespace

TEST(ExtensionE2E, ChromiumSendsALinkThroughTheBridgeAndThePackagedProgramDownloadsIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup)";
  tarv::testing::MadeMedia media;
  tarv::testing::MediaHost host({{"/sent.mp4", {read_file(media.clip()), "video/mp4"}}}, 2);
  tarv::testing::TempDir t;
  const fs::path home = t / "home", pkg = t / "pkg", data = t / "data", out = t / "out", run = t / "run";
  for (const auto& d : {home / ".config/chromium", data, out, run}) fs::create_directories(d);
  ::chmod(run.c_str(), 0700);
  ASSERT_EQ(tarv::testing::run_command({"cp", "-a", TARV_STAGE_DIR, pkg.string()}).exit_code, 0);
  write_file(data / "app_settings.json", tarv::foundation::py_dumps(Json{{"defaultOutput", out.string()}}));

  // The session store keeps its key in its key file: a keyring program that always fails stands first on
  // PATH, so no desktop keyring of this machine is asked (or prompts).
  const fs::path tbin = t / "bin";
  fs::create_directories(tbin);
  write_file(tbin / "secret-tool", "#!/bin/sh\nexit 2\n");
  fs::permissions(tbin / "secret-tool", fs::perms(0755));
  const std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                        "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                        "XDG_RUNTIME_DIR=" + run.string(),
                                        "PATH=" + tbin.string() + ":/usr/local/bin:/usr/bin:/bin"};
  tarv::testing::ShellApp app(data, (pkg / "tarv").string(), HOOK_TOKEN, {}, env);
  ASSERT_TRUE(app.page_ready("window.tarvEnqueue")) << app.output();

  // The packaged start registered the bridge: the per-user copy and Chromium's manifest pointing at it.
  const fs::path manifest = home / ".config/chromium/NativeMessagingHosts/com.tarvtools.tarv.json";
  const fs::path copy = home / ".local/share/Tarv/bridge/tarv_bridge";
  ASSERT_TRUE(poll_until([&] { return fs::exists(manifest) && fs::exists(copy); }, 20000ms)) << app.app_log();
  EXPECT_EQ(tarv::foundation::parse_json(read_file(manifest)).value_or(Json())["path"], copy.string());
  EXPECT_NE(app.app_log().find("[bridge] installe pour : ['chromium']"), std::string::npos) << app.app_log();

  // Frames piped into the bridge copy, as the browser sends them; the reply bodies.
  auto through_bridge = [&](const std::vector<std::string>& bodies) {
    const fs::path in = t / "frames.bin", reply = t / "replies.bin";
    std::string frames;
    for (const auto& b : bodies) frames += native_frame(b);
    write_file(in, frames);
    std::string cmd;
    for (const auto& e : env) cmd += "'" + e + "' ";
    cmd =
        "env " + cmd + "'" + copy.string() + "' chrome-extension://x/ <'" + in.string() + "' >'" + reply.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const std::string bytes = read_file(reply);
    std::vector<std::string> out;
    for (size_t at = 0; at + 4 <= bytes.size();) {
      uint32_t n = 0;
      std::memcpy(&n, bytes.data() + at, 4);
      out.push_back(bytes.substr(at + 4, n));
      at += 4 + n;
    }
    return out;
  };
  // No site session is stored yet: every reply asks the extension for all of them.
  const std::string all_needed =
      R"(["bilibili", "dailymotion", "facebook", "instagram", "patreon", "reddit", "soundcloud", "tiktok", "twitch", "twitter", "vimeo", "youtube"])";
  EXPECT_EQ(
      through_bridge({R"({"type": "ping"})"}),
      std::vector<std::string>{R"({"ok": true, "app": "Tarv", "ready": true, "needsSession": )" + all_needed + "}"});

  // The dispatcher against the real page: the page's JSON text passed through (an array without the added
  // keys, a Promise awaited), a missing function not ready, the page's media choices.
  app.eval("(window.tarvGetPresets = function(){ return '[1, 2]'; }, 1)");
  app.eval(
      "(window.tarvGetExtensionHistory = function(){ return Promise.resolve(JSON.stringify({ok: true, items: "
      "['\u00e9']})); }, 1)");
  app.eval("(window.tarvGetSettingsSaved = window.tarvGetSettings, delete window.tarvGetSettings, 1)");
  auto replies = through_bridge({R"({"type": "presets"})", R"({"type": "history"})", R"({"type": "getSettings"})",
                                 R"({"type": "mediaOptions"})", R"({"type": "nope"})"});
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0], "[1, 2]");
  EXPECT_EQ(replies[1], "{\"ok\": true, \"items\": [\"\xC3\xA9\"], \"needsSession\": " + all_needed + "}");
  EXPECT_EQ(
      replies[2],
      R"({"ok": false, "code": "APP_NOT_READY", "message": "Tarv is starting up. Try again in a moment.", "needsSession": )" +
          all_needed + "}");
  EXPECT_NE(replies[3].find("\"containers\": [\"mp4\""), std::string::npos) << replies[3];
  EXPECT_NE(replies[4].find("Unknown message type"), std::string::npos) << replies[4];
  app.eval("(window.tarvGetSettings = window.tarvGetSettingsSaved, 1)");

  // The back end and the page wired as the program runs them: a pushed session stored (its service no longer
  // asked for, no cookie in the reply), a link count run, a mode snapshot kept in the settings file, the
  // codec choices of a container and the sign-in profile's status.
  const std::string jar = ".instagram.com\tTRUE\t/\tTRUE\t2000000000\tsessionid\tE2eSecretCookie\n";
  auto wired = through_bridge(
      {tarv::foundation::py_dumps(
           Json{{"type", "sessionSync"}, {"service", "instagram"}, {"cookies", jar}, {"browser", "Chromium"}}),
       R"({"type": "ping"})",
       tarv::foundation::py_dumps(Json{{"type", "probePlaylist"}, {"url", host.url("/missing.html")}}),
       R"({"type": "saveModeSnapshot", "mode": "v", "settings": {"container": "mkv", "vCodec": "libx265"}})",
       R"({"type": "getModeSnapshot", "mode": "v"})",
       R"({"type": "codecOptions", "container": "webm", "vCodec": "libx264"})", R"({"type": "authStatus"})"});
  ASSERT_EQ(wired.size(), 7u);
  Json synced = tarv::foundation::parse_json(wired[0]).value_or(Json());
  EXPECT_EQ(synced["ok"], true) << wired[0];
  EXPECT_EQ(synced["service"], "instagram") << wired[0];
  EXPECT_EQ(synced["source"], "Chromium") << wired[0];
  EXPECT_EQ(wired[0].find("E2eSecretCookie"), std::string::npos);
  Json ping = tarv::foundation::parse_json(wired[1]).value_or(Json());
  EXPECT_EQ(ping["needsSession"].size(), 11u) << wired[1];
  EXPECT_EQ(wired[1].find("instagram"), std::string::npos) << wired[1];
  EXPECT_TRUE(tarv::foundation::parse_json(wired[2]).value_or(Json()).contains("count")) << wired[2];
  EXPECT_NE(wired[3].find("\"ok\": true"), std::string::npos) << wired[3];
  EXPECT_NE(wired[4].find("\"settings\": {\"container\": \"mkv\", \"vCodec\": \"libx265\"}"), std::string::npos)
      << wired[4];
  EXPECT_NE(read_file(data / "app_settings.json").find("extModeSnapshots"), std::string::npos);
  EXPECT_NE(wired[5].find("\"vCodec\": \"libvpx-vp9\""), std::string::npos) << wired[5];
  EXPECT_NE(wired[6].find("\"status\": {"), std::string::npos) << wired[6];

  // The test copy of the extension sends the clip's link as soon as its worker starts.
  const fs::path ext = t / "extension";
  fs::copy(pkg / "extension", ext, fs::copy_options::recursive);
  {
    std::ofstream worker(ext / "service_worker.js", std::ios::app);
    worker << "\nsend({type: \"enqueue\", url: " << tarv::foundation::py_dumps(Json(host.url("/sent.mp4")))
           << "}).then((r) => console.log(\"tarv-e2e\", JSON.stringify(r)));\n";
  }
  tarv::testing::KilledAtEnd chromium;
  chromium.pid = tarv::testing::spawn(
      {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
       "--password-store=basic", "--user-data-dir=" + (home / ".config/chromium").string(),
       "--load-extension=" + ext.string(), "--disable-extensions-except=" + ext.string(),
       "--disable-features=DisableLoadExtensionCommandLineSwitch", "about:blank"},
      env, t / "chromium.txt");
  ASSERT_TRUE(poll_until([&] { return fs::exists(out / "sent.mp4"); }, 150000ms))
      << "chromium: " << read_file(t / "chromium.txt") << "\napp: " << app.output()
      << "\nlog: " << app.eval("document.getElementById('log') && document.getElementById('log').textContent").dump();
  EXPECT_EQ(tarv::testing::run_command({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of",
                                        "csv=p=0", (out / "sent.mp4").string()})
                .exit_code,
            0);

  // Settings → Browser extension shows the link.
  app.eval("(document.querySelector('[data-tab=settings]').click(), 1)");
  EXPECT_TRUE(poll_until(
      [&] { return app.eval("document.getElementById('ext-link-state').textContent") == "connected"; }, 20000ms))
      << app.eval("document.getElementById('extension-settings').textContent").dump();
  EXPECT_EQ(
      app.eval("document.querySelector('#ext-browsers li[data-key=chromium] img').getAttribute('src').slice(0, 22)"),
      "data:image/png;base64,");

  // --uninstall closes the running program and removes what the bridge registration put in the home.
  const pid_t un =
      tarv::testing::spawn({(pkg / "tarv").string(), "--uninstall", "--keep-data"}, env, t / "uninstall.txt");
  EXPECT_EQ(tarv::testing::wait_exit(un, 60000ms), std::optional<int>(0)) << read_file(t / "uninstall.txt");
  const std::string said = read_file(t / "uninstall.txt");
  EXPECT_NE(said.find("bridge (" + manifest.string() + ")"), std::string::npos) << said;
  EXPECT_NE(said.find("bridge (" + copy.string() + ")"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(manifest));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(data / "app_settings.json")) << "the data are kept";
}
