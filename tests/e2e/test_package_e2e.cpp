// The Debian package the build makes, for real: lintian finds no error in it, its desktop entry is valid,
// and the package extracted with dpkg-deb into a private root starts under Xvfb as the packaged program
// (the browser bridge registered with Chromium, the "Open with", window and autostart entries written and
// valid). Then Debian's Chromium loads the packaged extension unpacked, with the packaged program running:
// its popup, driven through the DevTools protocol on a loopback port, sends the tab's link (which lands in
// the queue and downloads), shares a site's cookies that the next download of that site uses, and shows the
// link count of a loopback playlist page. The "site" is a loopback server reached by name through a
// loopback proxy that both the browser and the program's tools are given, so nothing leaves this machine.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/listening.h"
#include "foundation/pyjson.h"
#include "support/cdp_client.h"
#include "support/loopback_media.h"
#include "support/shell_app.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::Json;
using tarv::testing::poll_until;
using tarv::testing::read_file;
using tarv::testing::run_command;
using tarv::testing::write_file;

namespace {
const char* HOOK_TOKEN = "e2e-package-token-0123456789abcdef0";

// The package extracted once for the whole file.
class PackageE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new tarv::testing::TempDir;
    extracted_ = run_command({"dpkg-deb", "-x", TARV_DEB_PATH, ((*root_) / "root").string()}).exit_code == 0;
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ASSERT_TRUE(extracted_) << "dpkg-deb -x " << TARV_DEB_PATH;
  }
  static fs::path root() { return (*root_) / "root"; }
  static fs::path program() { return root() / "usr/bin/tarv"; }

  // A private home for one start of the packaged program: its folders, the tools step counted as done, a
  // keyring that always fails (so no desktop keyring is asked), PATH with Chromium on it. A first start has
  // no settings file yet; a later one has the output folder set.
  struct Home {
    fs::path dir, data, out, run, bin;
    std::vector<std::string> env;
    Home(const fs::path& at, bool first_start)
        : dir(at / "home"), data(at / "data"), out(at / "out"), run(at / "run"), bin(at / "bin") {
      // Chromium has been used in this home: its profile folder exists.
      for (const auto& d : {dir / ".config/chromium", data, out, run, bin}) fs::create_directories(d);
      ::chmod(run.c_str(), 0700);
      if (!first_start) write_file(data / "app_settings.json", tarv::foundation::py_dumps(Json{{"defaultOutput", out.string()}}));
      const fs::path tools = dir / ".local/share/Tarv/bin";
      fs::create_directories(tools);
      for (const char* tool : {"ffmpeg", "ffprobe"}) fs::create_symlink(fs::path("/usr/bin") / tool, tools / tool);
      write_file(tools / ".installed.json", R"({"ffmpeg": "system", "ffprobe": "system"})");
      write_file(bin / "secret-tool", "#!/bin/sh\nexit 2\n");
      fs::permissions(bin / "secret-tool", fs::perms(0755));
      env = {"HOME=" + dir.string(), "XDG_CONFIG_HOME=" + (dir / ".config").string(),
             "XDG_DATA_HOME=" + (dir / ".local/share").string(), "XDG_RUNTIME_DIR=" + run.string(),
             "PATH=" + bin.string() + ":/usr/local/bin:/usr/bin:/bin"};
    }
  };

  static inline tarv::testing::TempDir* root_ = nullptr;
  static inline bool extracted_ = false;
};

std::string lines_with(const std::string& text, const std::string& part) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.find(part) != std::string::npos) out += line + "\n";
    at = end + 1;
  }
  return out;
}

// The loopback side: pages of a named site (bilibili.com, one of the services whose sessions Tarv keeps, and
// one the browser does not force to https) asked through this server as an HTTP proxy, and pages of its own loopback address. It records the Cookie header
// each download of the site's clip carried.
class SiteAndProxy {
 public:
  explicit SiteAndProxy(std::string clip) : clip_(std::move(clip)) {
    server_.Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarv::foundation::start_listening("site-proxy", server_);
  }
  ~SiteAndProxy() { tarv::foundation::stop_listening(server_, thread_); }
  int port() const { return port_; }
  std::string own(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string proxy() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> clip_cookies() {
    std::lock_guard l(mu_);
    return clip_cookies_;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    // A proxy request names the whole address; a direct one only the path.
    std::string host = req.get_header_value("Host"), path = req.path;
    if (path.rfind("http://", 0) == 0) {
      const auto slash = path.find('/', 7);
      host = path.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    res.set_header("Last-Modified", "Tue, 05 Mar 2019 10:00:00 GMT");
    if (host == "www.bilibili.com" && path == "/media/clip.html") {
      res.set_header("Set-Cookie", "SESSDATA=E2eBiliSession; Path=/; Max-Age=86400");
      res.set_content("<!doctype html><title>Loopback clip</title><video src=\"/media/clip.mp4\"></video>", "text/html");
    } else if (host == "www.bilibili.com" && path == "/media/clip.mp4") {
      {
        std::lock_guard l(mu_);
        clip_cookies_.push_back(req.get_header_value("Cookie"));
      }
      res.set_header("Content-Disposition", "attachment; filename=\"clip.mp4\"");
      res.set_content(clip_, "video/mp4");
    } else if (host == "127.0.0.1:" + std::to_string(port_) && path == "/list.html") {
      res.set_content("<!doctype html><title>Three clips</title><video src=\"/a.mp4\"></video>"
                      "<video src=\"/b.mp4\"></video><video src=\"/c.mp4\"></video>",
                      "text/html");
    } else {
      res.status = 404;  // anything else the browser may ask for goes nowhere
    }
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string clip_;
  std::mutex mu_;
  std::vector<std::string> clip_cookies_;
};
}  // namespace

TEST_F(PackageE2E, LintianAndTheDesktopEntryFindNoError) {
  auto lint = run_command({"lintian", "--fail-on", "error", "--tag-display-limit", "0", TARV_DEB_PATH}, "", true);
  EXPECT_EQ(lint.exit_code, 0) << lint.output;
  EXPECT_EQ(lines_with(lint.output, "E: "), "") << lint.output;

  const fs::path entry = root() / "usr/share/applications/com.tarvtools.Tarv.desktop";
  auto valid = run_command({"desktop-file-validate", entry.string()}, "", true);
  EXPECT_EQ(valid.exit_code, 0) << valid.output;
  EXPECT_EQ(valid.output, "");
  EXPECT_TRUE(fs::exists(root() / "usr/share/icons/hicolor/64x64/apps/com.tarvtools.Tarv.png"));

  // What the package holds and needs: the program under /usr/lib/tarv, reached from PATH; the page, the
  // extension with its build identity and the bridge beside it; the tools and the web engine's helper.
  EXPECT_EQ(fs::read_symlink(program()), "../lib/tarv/tarv");
  for (const char* part : {"usr/lib/tarv/tarv", "usr/lib/tarv/bridge/tarv_bridge", "usr/lib/tarv/ui-react/dist/index.html",
                           "usr/lib/tarv/extension/manifest.json", "usr/lib/tarv/extension/popup.html",
                           "usr/lib/tarv/extension/build-id.json", "usr/lib/tarv/assets/tarv_icon_64.png",
                           "usr/share/doc/tarv/copyright", "usr/share/man/man1/tarv.1.gz"})
    EXPECT_TRUE(fs::exists(root() / part)) << part;
  const std::string depends = run_command({"dpkg-deb", "-f", TARV_DEB_PATH, "Depends"}).output;
  for (const char* dep : {"libc6", "libqt6webenginecore6 ", "libmpv2", "ffmpeg", "yt-dlp", "gallery-dl", "gifsicle",
                          "libqt6webenginecore6-bin"})
    EXPECT_NE(depends.find(dep), std::string::npos) << dep << " in " << depends;
}

TEST_F(PackageE2E, TheExtractedPackageStartsAsThePackagedProgram) {
  tarv::testing::TempDir t;
  Home home(t.path(), true);
  tarv::testing::ShellApp app(home.data, program().string(), HOOK_TOKEN, {}, home.env);
  ASSERT_TRUE(app.connect()) << app.output();
  ASSERT_TRUE(poll_until([&] { return app.eval("!!(window.tarv && window.tarvEnqueue)") == true; }, 60000ms)) << app.output();
  // A page method's answer: the call is started in the page, its answer read back once it came.
  auto page_call = [&](const std::string& call) {
    app.eval("(window.__answer = undefined, " + call + ".then(function(r){ window.__answer = r; }), 1)");
    Json answer;
    poll_until([&] { return !(answer = app.eval("window.__answer === undefined ? null : window.__answer")).is_null(); }, 30000ms);
    return answer;
  };

  // The bridge: the per-user copy of the packaged bridge and Chromium's manifest naming it.
  const fs::path manifest = home.dir / ".config/chromium/NativeMessagingHosts/com.tarvtools.tarv.json";
  const fs::path copy = home.dir / ".local/share/Tarv/bridge/tarv_bridge";
  ASSERT_TRUE(poll_until([&] { return fs::exists(manifest) && fs::exists(copy); }, 30000ms)) << app.app_log();
  Json m = tarv::foundation::parse_json(read_file(manifest)).value_or(Json());
  EXPECT_EQ(m["path"], copy.string());
  EXPECT_EQ(m["type"], "stdio");
  EXPECT_EQ(read_file(copy), read_file(root() / "usr/lib/tarv/bridge/tarv_bridge"));

  // The first start: "Open with", the window entry and the autostart entry, each valid and starting the
  // extracted program.
  const fs::path apps = home.dir / ".local/share/applications";
  const fs::path autostart = home.dir / ".config/autostart/tarv.desktop";
  ASSERT_TRUE(poll_until([&] { return fs::exists(apps / "tarv.desktop") && fs::exists(autostart); }, 30000ms))
      << app.app_log();
  EXPECT_EQ(page_call("window.tarv.api.is_context_menu_registered()").value("registered", false), true);
  const std::string real = fs::canonical(program()).string();
  for (const fs::path& entry : {apps / "tarv.desktop", apps / "com.tarvtools.Tarv.desktop", autostart}) {
    ASSERT_TRUE(fs::exists(entry)) << entry;
    auto valid = run_command({"desktop-file-validate", entry.string()}, "", true);
    EXPECT_EQ(valid.exit_code, 0) << entry << ": " << valid.output;
    EXPECT_NE(read_file(entry).find("Exec=\"" + real + "\""), std::string::npos) << read_file(entry);
  }
  EXPECT_NE(read_file(apps / "tarv.desktop").find("MimeType=") , std::string::npos);
  EXPECT_NE(read_file(autostart).find("--tray"), std::string::npos);

  // The packaged copy of the extension is offered for loading unpacked.
  EXPECT_EQ(page_call("window.tarv.api.extension_files_available()").value("chromium", false), true);

  // A second start is told by the running program that its window came forward, and ends; the first runs on.
  std::vector<std::string> again = home.env;
  again.push_back("TARV_DATA_DIR=" + home.data.string());
  again.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
  const pid_t second = tarv::testing::spawn({program().string()}, again, t / "second.txt");
  EXPECT_EQ(tarv::testing::wait_exit(second, 60000ms), std::optional<int>(0)) << read_file(t / "second.txt");
  EXPECT_FALSE(tarv::testing::wait_exit(app.pid(), 0ms).has_value()) << "the first instance still runs";
  EXPECT_EQ(app.eval("1"), 1);
}

TEST_F(PackageE2E, TheExtensionPopupSendsSharesAndCounts) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup)";
  tarv::testing::TempDir t;
  Home home(t.path(), false);
  tarv::testing::MadeMedia media;
  SiteAndProxy site(read_file(media.clip()));
  // The program's tools reach the named site through the loopback proxy; its own loopback calls do not.
  std::vector<std::string> env = home.env;
  for (const char* name : {"http_proxy", "HTTP_PROXY"}) env.push_back(std::string(name) + "=" + site.proxy());
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.push_back(std::string(name) + "=127.0.0.1,localhost");
  tarv::testing::ShellApp app(home.data, program().string(), HOOK_TOKEN, {}, env);
  ASSERT_TRUE(app.connect()) << app.output();
  ASSERT_TRUE(poll_until([&] { return app.eval("!!window.tarvEnqueue") == true; }, 60000ms)) << app.output();
  const fs::path profile = home.dir / ".config/chromium";
  ASSERT_TRUE(poll_until([&] { return fs::exists(profile / "NativeMessagingHosts/com.tarvtools.tarv.json"); }, 30000ms))
      << app.app_log();

  // Debian's Chromium with the packaged extension loaded unpacked and a profile in the test's home (so the
  // bridge manifest the program wrote is the one it reads).
  const fs::path ext = root() / "usr/lib/tarv/extension";
  tarv::testing::KilledAtEnd chromium;
  chromium.pid = tarv::testing::spawn(
      {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
       "--disable-background-networking", "--disable-component-update", "--disable-sync", "--password-store=basic",
       "--user-data-dir=" + profile.string(), "--remote-debugging-port=0", "--proxy-server=" + site.proxy(),
       "--load-extension=" + ext.string(), "--disable-extensions-except=" + ext.string(),
       // The site is a plain-http one: no upgrade to https (which the proxy does not tunnel).
       "--disable-features=DisableLoadExtensionCommandLineSwitch,HttpsUpgrades,HttpsFirstBalancedModeAutoEnable",
       "about:blank"},
      env, t / "chromium.txt");
  auto cdp = tarv::testing::CdpClient::connect(profile, 60000ms);
  ASSERT_TRUE(cdp) << read_file(t / "chromium.txt");

  std::string page_target;
  ASSERT_TRUE(poll_until([&] { return !(page_target = cdp->find_target("page", "about:blank")).empty(); }, 30000ms));
  const std::string page = cdp->attach(page_target);
  std::string worker_target;
  ASSERT_TRUE(poll_until([&] { return !(worker_target = cdp->find_target("service_worker", "/service_worker.js")).empty(); },
                         60000ms))
      << cdp->call("Target.getTargets").dump();
  const std::string worker = cdp->attach(worker_target);

  // Opens the tab on `url`, then the extension's popup for it; the popup's session once it has read its tab.
  auto popup_for = [&](const std::string& url) -> std::string {
    // A popup still open belongs to the page before.
    for (std::string open; !(open = cdp->find_target("page", "/popup.html")).empty();)
      cdp->call("Target.closeTarget", {{"targetId", open}});
    cdp->call("Page.enable", Json::object(), page);
    cdp->call("Page.navigate", {{"url", url}}, page);
    EXPECT_TRUE(poll_until([&] { return cdp->eval(page, "document.readyState === 'complete' && location.href") == url; },
                           30000ms))
        << url;
    std::string popup_target;
    EXPECT_TRUE(poll_until(
        [&] {
          if (cdp->find_target("page", "/popup.html").empty())
            cdp->eval(worker, "chrome.action.openPopup().then(function(){ return 1; }, function(e){ return String(e); })");
          return !(popup_target = cdp->find_target("page", "/popup.html")).empty();
        },
        30000ms));
    const std::string popup = cdp->attach(popup_target);
    EXPECT_TRUE(poll_until([&] { return cdp->eval(popup, "document.body.dataset.ready") == "1"; }, 60000ms))
        << cdp->eval(popup, "document.body.innerText").dump();
    return popup;
  };
  auto text_of = [&](const std::string& popup, const std::string& id) {
    return cdp->eval(popup, "document.getElementById('" + id + "').textContent");
  };

  // The site's page sets its session cookie; the popup sees the tab, the app connected, no session kept.
  std::string popup = popup_for("http://www.bilibili.com/media/clip.html");
  EXPECT_EQ(text_of(popup, "page-url"), "http://www.bilibili.com/media/clip.html");
  EXPECT_EQ(text_of(popup, "app-state"), "connected");
  EXPECT_EQ(text_of(popup, "session-state"), "Tarv has no session of this site.");
  EXPECT_EQ(text_of(popup, "share-cookies"), "Share bilibili's cookies with Tarv");
  // The choices of the video mode come from the program's own lists.
  EXPECT_EQ(cdp->eval(popup, "document.getElementById('container').options.length > 2"), true);
  EXPECT_EQ(cdp->eval(popup, "document.getElementById('vcodec').value"), "libx264");

  // Sharing asks for this site only, then pushes its session: the program stores it.
  cdp->eval(popup, "document.getElementById('share-cookies').click(), 1");
  EXPECT_TRUE(poll_until([&] { return text_of(popup, "session-result").dump().find("Session shared with Tarv") != std::string::npos; },
                         30000ms))
      << text_of(popup, "session-result").dump() << "\ncookies: " << cdp->eval(page, "document.cookie").dump() << "\n"
      << app.app_log();
  EXPECT_EQ(text_of(popup, "session-state"), "Tarv has a session of this site.");

  // Sending the page: the link lands in the queue and the download of that site uses the shared session.
  cdp->eval(popup, "document.getElementById('send').click(), 1");
  EXPECT_TRUE(poll_until([&] { return text_of(popup, "send-result") == "Added to Tarv's queue."; }, 30000ms))
      << text_of(popup, "send-result").dump();
  app.tab("downloads");
  EXPECT_TRUE(poll_until([&] { return app.eval("document.body.textContent.indexOf('Loopback clip') >= 0") == true; }, 20000ms))
      << app.eval("document.body.textContent").dump();
  // The job ends done, its file converted with the popup's video choice (H.264 in MP4).
  ASSERT_TRUE(poll_until([&] { return app.eval("!!document.querySelector('.job-card[data-status=done]')") == true; }, 180000ms))
      << app.app_log() << app.eval("document.body.textContent").dump();
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(home.out))
    if (e.path().extension() == ".mp4") made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name", "-of",
                         "csv=p=0", made[0].string()})
                .output,
            "h264\n");
  const std::string log = app.app_log();
  EXPECT_NE(log.find("[Auth] cookie source: snapshot (browser)"), std::string::npos) << log;
  auto cookies = site.clip_cookies();
  ASSERT_FALSE(cookies.empty());
  EXPECT_NE(cookies.back().find("SESSDATA=E2eBiliSession"), std::string::npos) << cookies.back();
  EXPECT_EQ(log.find("E2eBiliSession"), std::string::npos) << "a cookie reached the log";

  // A loopback page holding three clips: the popup counts its links.
  popup = popup_for(site.own("/list.html"));
  EXPECT_TRUE(poll_until([&] { return text_of(popup, "link-count") == "3 links on this page"; }, 60000ms))
      << text_of(popup, "link-count").dump();
}
