// The Debian package the build makes, for real. Its contents: lintian finds no error and no hardening gap in
// it, its desktop entry and AppStream description are valid, its icons come at the sizes menus ask for,
// Chromium's system-wide bridge manifest names the installed bridge, its programs are hardened. Then the package
// is installed with apt, as `bash scripts/run` installs it, and the installed /usr/bin/tarv is started as a
// Debian user starts it: a fresh home, no tools record, the network unreachable (a network namespace with only
// loopback up). It opens its window with the system's tools, registers the bridge, is offered in "Open with"
// without taking the user's defaults (and Debian's own xdg-open runs its entry), downloads from a loopback site
// and takes its own integration away on `--uninstall`; after `apt remove` the desktop starts nothing through
// the entries left in a home. Debian's Chromium, started after the program with a
// profile the program never saw, finds the bridge through the system-wide manifest: its popup sends, shares a
// site's cookies, counts a page's links and sends them all. Everything is loopback (a loopback proxy stands
// for the named site). The installed package is purged again when it was not there before. The package's
// program has no test door: the journeys install the same package made with the stage's program, which has
// one (the contents test checks that the two differ in that file only).
#include <gtest/gtest.h>
#include <httplib.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "foundation/listening.h"
#include "test_support/cdp_client.h"
#include "test_support/loopback_media.h"
#include "test_support/shell_app.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::Json;
using tarv::testing::poll_until;
using tarv::testing::read_file;
using tarv::testing::run_command;
using tarv::testing::write_file;

namespace {
const char* HOOK_TOKEN = "e2e-package-token-0123456789abcdef0";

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

// The package's contents, extracted once for the whole file.
class PackageContents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new tarv::testing::TempDir;
    extracted_ = run_command({"dpkg-deb", "-x", TARV_DEB_PATH, ((*root_) / "root").string()}).exit_code == 0;
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(extracted_) << "dpkg-deb -x " << TARV_DEB_PATH; }
  static fs::path root() { return (*root_) / "root"; }
  static inline tarv::testing::TempDir* root_ = nullptr;
  static inline bool extracted_ = false;
};

// Brings the loopback interface of this process's network namespace up.
bool loopback_up() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &r) == 0;
  ::close(s);
  return ok;
}

// The package installed on this machine with apt for the tests of one process, which then runs in a network
// namespace of its own: loopback only, every other address unreachable. One installing test at a time on the
// machine (a lock beside dpkg's); the package is purged afterwards when it was not installed before.
class InstalledPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "installing a package needs root";
      return;
    }
    lock_ = ::open("/run/lock/tarv-package-e2e.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) {
      skip_ = "no lock for the package install";
      return;
    }
    was_installed_ = run_command({"dpkg-query", "-W", "-f", "${Status}", "tarv"}).output.find("install ok installed") !=
                     std::string::npos;
    // The defaults on this machine before the package declared its types (a home with nothing in it).
    if (!was_installed_) {
      tarv::testing::TempDir blank;
      for (const char* type : {"video/mp4", "video/x-matroska", "application/x-subrip"}) {
        const std::string xdg =
            run_command({"env", "HOME=" + blank.path().string(), "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "xdg-mime",
                         "query", "default", type})
                .output;
        const std::string gio = run_command({"env", "HOME=" + blank.path().string(),
                                             "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "gio", "mime", type},
                                            "", true)
                                    .output;
        before_install_[type] = {xdg, gio.substr(0, gio.find('\n'))};
      }
    }
    auto r = run_command({"env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "--reinstall",
                          "--no-install-recommends", "-o", "DPkg::Lock::Timeout=600", TARV_DRIVEN_DEB_PATH},
                         "", true);
    installed_ = r.exit_code == 0;
    install_log_ = r.output;
    // Offline from here on: a namespace with loopback alone.
    if (installed_ && (::unshare(CLONE_NEWNET) != 0 || !loopback_up())) skip_ = "no network namespace here";
  }
  static void TearDownTestSuite() {
    if (installed_ && !was_installed_)
      run_command({"env", "DEBIAN_FRONTEND=noninteractive", "dpkg", "--purge", "tarv"}, "", true);
    if (lock_ >= 0) ::close(lock_);
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(installed_) << install_log_;
  }

  // A fresh home for the installed program: nothing of Tarv in it, a keyring that always fails (so no desktop
  // keyring is asked), PATH as a Debian user has it.
  struct Home {
    fs::path dir, data, out, run, bin;
    std::vector<std::string> env;
    Home(const fs::path& at, bool chromium_used)
        : dir(at / "home"), data(at / "home/.local/share/Tarv"), out(at / "out"), run(at / "run"), bin(at / "bin") {
      for (const auto& d : {dir, out, run, bin}) fs::create_directories(d);
      if (chromium_used) fs::create_directories(dir / ".config/chromium");
      ::chmod(run.c_str(), 0700);
      write_file(bin / "secret-tool", "#!/bin/sh\nexit 2\n");
      fs::permissions(bin / "secret-tool", fs::perms(0755));
      env = {"HOME=" + dir.string(), "XDG_CONFIG_HOME=" + (dir / ".config").string(),
             "XDG_DATA_HOME=" + (dir / ".local/share").string(), "XDG_RUNTIME_DIR=" + run.string(),
             "PATH=" + bin.string() + ":/usr/local/bin:/usr/bin:/bin"};
    }
    std::vector<std::string> with(std::vector<std::string> more) const {
      more.insert(more.begin(), env.begin(), env.end());
      return more;
    }
    // A command run in this home.
    tarv::testing::CommandResult run_here(const std::vector<std::string>& argv) const {
      std::vector<std::string> full{"env"};
      full.insert(full.end(), env.begin(), env.end());
      if (const char* d = std::getenv("DISPLAY")) full.push_back(std::string("DISPLAY=") + d);
      full.insert(full.end(), argv.begin(), argv.end());
      return run_command(full, "", true);
    }
  };

  // Installs the built package again (apt-get install --reinstall), as an upgrade replaces its files.
  static tarv::testing::CommandResult reinstall() {
    return run_command({"env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "--reinstall",
                        "--no-install-recommends", "-o", "DPkg::Lock::Timeout=600", TARV_DRIVEN_DEB_PATH},
                       "", true);
  }

  // Per type, xdg-mime's answer and GIO's first line before the package was installed; none when it was there.
  static inline std::map<std::string, std::pair<std::string, std::string>> before_install_;
  static inline std::string skip_, install_log_;
  static inline bool installed_ = false, was_installed_ = false;
  static inline int lock_ = -1;
};

// The loopback side: pages of a named site (bilibili.com, one of the services whose sessions Tarv keeps, and
// one the browser does not force to https) asked through this server as an HTTP proxy, and pages of its own loopback
// address. It records the Cookie header each download of the site's clip carried.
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
      res.set_content("<!doctype html><title>Loopback clip</title><video src=\"/media/clip.mp4\"></video>",
                      "text/html");
    } else if (host == "www.bilibili.com" && path == "/media/clip.mp4") {
      {
        std::lock_guard l(mu_);
        clip_cookies_.push_back(req.get_header_value("Cookie"));
      }
      res.set_header("Content-Disposition", "attachment; filename=\"clip.mp4\"");
      res.set_content(clip_, "video/mp4");
    } else if (host == "127.0.0.1:" + std::to_string(port_) && path == "/list.html") {
      res.set_content(
          "<!doctype html><title>Three clips</title><video src=\"/a.mp4\"></video>"
          "<video src=\"/b.mp4\"></video><video src=\"/c.mp4\"></video>",
          "text/html");
    } else if (host == "127.0.0.1:" + std::to_string(port_) &&
               (path == "/a.mp4" || path == "/b.mp4" || path == "/c.mp4")) {
      res.set_content(clip_, "video/mp4");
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

TEST_F(PackageContents, LintianDesktopEntryMetainfoIconsManifestsAndHardening) {
  // -I shows the informational tags too: the hardening ones are among them.
  auto lint = run_command({"lintian", "-I", "--fail-on", "error", "--tag-display-limit", "0", TARV_DEB_PATH}, "", true);
  EXPECT_EQ(lint.exit_code, 0) << lint.output;
  EXPECT_EQ(lines_with(lint.output, "E: "), "") << lint.output;
  EXPECT_EQ(lines_with(lint.output, "hardening-"), "") << lint.output;
  EXPECT_EQ(lines_with(lint.output, "appstream-metadata"), "") << lint.output;

  const fs::path entry = root() / "usr/share/applications/com.tarvtools.Tarv.desktop";
  auto valid = run_command({"desktop-file-validate", entry.string()}, "", true);
  EXPECT_EQ(valid.exit_code, 0) << valid.output;
  EXPECT_EQ(valid.output, "");
  const fs::path meta = root() / "usr/share/metainfo/com.tarvtools.Tarv.metainfo.xml";
  ASSERT_TRUE(fs::exists(meta));
  if (fs::exists("/usr/bin/appstreamcli")) {
    auto as = run_command({"appstreamcli", "validate", "--no-net", "--pedantic", meta.string()}, "", true);
    EXPECT_EQ(as.exit_code, 0) << as.output;
  }
  EXPECT_NE(read_file(meta).find("<launchable type=\"desktop-id\">com.tarvtools.Tarv.desktop</launchable>"),
            std::string::npos);
  for (int size : {64, 128, 256, 512}) {
    const fs::path icon = root() / ("usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                                    "/apps/com.tarvtools.Tarv.png");
    ASSERT_TRUE(fs::exists(icon)) << icon;
    EXPECT_EQ(run_command({"identify", "-format", "%wx%h", icon.string()}).output,
              std::to_string(size) + "x" + std::to_string(size));
  }
  EXPECT_TRUE(fs::exists(root() / "usr/share/icons/hicolor/scalable/apps/com.tarvtools.Tarv.svg"));
  // The entry declares no type: the system's cache, which dpkg's trigger rebuilds, names no Tarv entry, and no
  // account's defaults change with the install (the types go in the entry Tarv writes in a home).
  EXPECT_EQ(read_file(entry).find("MimeType="), std::string::npos) << read_file(entry);
  // No empty folder, no word taken for a misspelling (a stored setting's name is overridden as such).
  EXPECT_EQ(lines_with(lint.output, "package-contains-empty-directory"), "") << lint.output;
  EXPECT_EQ(lines_with(lint.output, "spelling-error-in-binary"), "") << lint.output;
  EXPECT_TRUE(fs::exists(root() / "usr/share/lintian/overrides/tarv"));

  // Debian's Chromium loads every folder of /usr/share/chromium/extensions for every profile.
  const fs::path chromium_ext = root() / "usr/share/chromium/extensions/tarv";
  ASSERT_TRUE(fs::is_symlink(chromium_ext));
  EXPECT_EQ(fs::read_symlink(chromium_ext), "../../../lib/tarv/extension");
  EXPECT_TRUE(fs::exists(chromium_ext / "manifest.json"));

  // The program, reached from PATH; the page, the extension and its bridge; the marker of the package manager.
  EXPECT_EQ(fs::read_symlink(root() / "usr/bin/tarv"), "../lib/tarv/tarv");
  for (const char* part :
       {"usr/lib/tarv/tarv", "usr/lib/tarv/bridge/tarv_bridge", "usr/lib/tarv/ui-react/dist/index.html",
        "usr/lib/tarv/extension/manifest.json", "usr/lib/tarv/extension/popup.html",
        "usr/lib/tarv/extension/build-id.json", "usr/lib/tarv/assets/tarv_icon_64.png", "usr/lib/tarv/package-manager",
        "usr/share/doc/tarv/copyright", "usr/share/man/man1/tarv.1.gz"})
    EXPECT_TRUE(fs::exists(root() / part)) << part;

  // Chromium's system-wide manifest, kept as a configuration file, names the installed bridge.
  const std::string conffiles = run_command({"dpkg-deb", "-I", TARV_DEB_PATH, "conffiles"}).output;
  for (const char* dir : {"etc/chromium/native-messaging-hosts"}) {
    const fs::path m = root() / dir / "com.tarvtools.tarv.json";
    ASSERT_TRUE(fs::exists(m)) << m;
    Json j = tarv::foundation::parse_json(read_file(m)).value_or(Json());
    EXPECT_EQ(j["path"], "/usr/lib/tarv/bridge/tarv_bridge") << m;
    EXPECT_EQ(j["type"], "stdio");
    EXPECT_EQ(j["name"], "com.tarvtools.tarv");
    EXPECT_FALSE(j["allowed_origins"].empty());
    EXPECT_NE(conffiles.find(std::string("/") + dir + "/com.tarvtools.tarv.json"), std::string::npos) << conffiles;
  }

  // What it runs: the libraries, the system's tools, gdbus and gsettings (libglib2.0-bin), node (nodejs).
  const std::string depends = run_command({"dpkg-deb", "-f", TARV_DEB_PATH, "Depends"}).output;
  for (const char* dep : {"libc6", "libqt6webenginecore6 ", "libmpv2", "ffmpeg", "yt-dlp", "gallery-dl", "gifsicle",
                          "libqt6webenginecore6-bin", "libglib2.0-bin", "nodejs", "xdg-utils"})
    EXPECT_NE(depends.find(dep), std::string::npos) << dep << " in " << depends;
  // Each package once.
  std::map<std::string, int> named;
  for (size_t at = 0; at < depends.size();) {
    size_t end = depends.find(',', at);
    if (end == std::string::npos) end = depends.size();
    std::string item = depends.substr(at, end - at);
    item.erase(0, item.find_first_not_of(" \n"));
    item = item.substr(0, item.find_first_of(" (\n"));
    if (!item.empty()) ++named[item];
    at = end + 1;
  }
  for (const auto& [name, times] : named) EXPECT_EQ(times, 1) << name << " in " << depends;

  // The packaged program has no test door; the package the journeys below install (to drive the installed
  // program through that door) differs from it in that one file only.
  const std::string program = read_file(root() / "usr/lib/tarv/tarv");
  for (const char* door : {"TARV_TEST_HOOK_TOKEN", "TARV_TEST_HOOK_FILE"})
    EXPECT_EQ(program.find(door), std::string::npos) << door << " in the packaged program";
  if (std::string(TARV_DRIVEN_DEB_PATH) != TARV_DEB_PATH) {
    tarv::testing::TempDir driven;
    ASSERT_EQ(run_command({"dpkg-deb", "-e", TARV_DRIVEN_DEB_PATH, driven.path().string()}).exit_code, 0);
    auto listed = [](const std::string& md5sums) {
      std::map<std::string, std::string> out;
      for (size_t at = 0; at < md5sums.size();) {
        size_t end = md5sums.find('\n', at);
        if (end == std::string::npos) end = md5sums.size();
        const std::string line = md5sums.substr(at, end - at);
        if (line.size() > 34) out[line.substr(34)] = line.substr(0, 32);
        at = end + 1;
      }
      return out;
    };
    tarv::testing::TempDir real;
    ASSERT_EQ(run_command({"dpkg-deb", "-e", TARV_DEB_PATH, real.path().string()}).exit_code, 0);
    auto a = listed(read_file(real / "md5sums")), b = listed(read_file(driven / "md5sums"));
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a["usr/lib/tarv/tarv"], b["usr/lib/tarv/tarv"]);
    a.erase("usr/lib/tarv/tarv");
    b.erase("usr/lib/tarv/tarv");
    EXPECT_EQ(a, b);
  }

  // Hardening: relocations bound at start (BIND_NOW, read-only) and the stack protector in every program.
  for (const char* program : {"usr/lib/tarv/tarv", "usr/lib/tarv/bridge/tarv_bridge"}) {
    const std::string dynamic = run_command({"readelf", "-d", (root() / program).string()}).output;
    EXPECT_TRUE(dynamic.find("BIND_NOW") != std::string::npos || dynamic.find("Flags: NOW") != std::string::npos)
        << program << "\n"
        << dynamic;
    const std::string headers = run_command({"readelf", "-lW", (root() / program).string()}).output;
    EXPECT_NE(headers.find("GNU_RELRO"), std::string::npos) << program;
    const std::string symbols = run_command({"readelf", "--dyn-syms", "-W", (root() / program).string()}).output;
    EXPECT_NE(symbols.find("__stack_chk_fail"), std::string::npos) << program;
  }
}

TEST_F(InstalledPackage, TheInstalledProgramStartsOfflineOnAFreshHomeAndIntegratesAsDebianExpects) {
  tarv::testing::TempDir t;
  Home home(t.path(), true);
  // Offline for real: nothing but loopback answers.
  auto offline = run_command({"curl", "-sS", "--max-time", "5", "-o", "/dev/null", "http://192.0.2.1/"}, "", true);
  ASSERT_NE(offline.exit_code, 0) << "the network is reachable";
  // The desktop's default for a video before the package came (or, when it was there already, before Tarv ever
  // ran in this home).
  const std::string default_before = before_install_.count("video/mp4")
                                         ? before_install_["video/mp4"].first
                                         : home.run_here({"xdg-mime", "query", "default", "video/mp4"}).output;
  // Chrome is used in this home too, and an earlier version left a per-user manifest for Chromium.
  fs::create_directories(home.dir / ".config/google-chrome");
  const fs::path chromium_manifest = home.dir / ".config/chromium/NativeMessagingHosts/com.tarvtools.tarv.json";
  fs::create_directories(chromium_manifest.parent_path());
  write_file(chromium_manifest, R"({"name": "com.tarvtools.tarv", "path": "/nowhere/tarv_bridge", "type": "stdio"})");

  tarv::testing::ShellApp app(home.data, "/usr/bin/tarv", HOOK_TOKEN, {}, home.env);
  ASSERT_TRUE(app.page_ready("window.tarvEnqueue")) << app.output() << app.app_log();
  // The system's tools serve: no tools download, no record of one.
  const std::string log = app.app_log();
  EXPECT_FALSE(fs::exists(home.data / "bin/.installed.json"));
  EXPECT_EQ(log.find("--setup-bin"), std::string::npos) << log;
  EXPECT_NE(log.find("packaged run"), std::string::npos) << log;

  // The bridge: Chromium is served by the package's system-wide manifest, so no per-user one overrides it (an
  // earlier version's goes); Chrome, which has none from the package, gets one that names the installed bridge
  // (no copy of it in the home).
  const fs::path manifest = home.dir / ".config/google-chrome/NativeMessagingHosts/com.tarvtools.tarv.json";
  ASSERT_TRUE(poll_until([&] { return fs::exists(manifest); }, 30000ms)) << app.app_log();
  EXPECT_EQ(tarv::foundation::parse_json(read_file(manifest)).value_or(Json())["path"],
            "/usr/lib/tarv/bridge/tarv_bridge");
  EXPECT_FALSE(fs::exists(chromium_manifest)) << read_file(chromium_manifest);
  EXPECT_FALSE(fs::exists(home.data / "bridge/tarv_bridge"));

  // "Open with" and the autostart entry: valid, a bare Exec line, skipped once the program is gone (TryExec);
  // no default of the desktop taken.
  const fs::path apps = home.dir / ".local/share/applications";
  const fs::path autostart = home.dir / ".config/autostart/tarv.desktop";
  ASSERT_TRUE(poll_until([&] { return fs::exists(apps / "tarv.desktop") && fs::exists(autostart); }, 30000ms))
      << app.app_log();
  for (const fs::path& e : {apps / "tarv.desktop", autostart}) {
    auto valid = run_command({"desktop-file-validate", e.string()}, "", true);
    EXPECT_EQ(valid.exit_code, 0) << e << ": " << valid.output;
    EXPECT_NE(read_file(e).find("\nExec=/usr/lib/tarv/tarv "), std::string::npos) << read_file(e);
    EXPECT_NE(read_file(e).find("\nTryExec=/usr/lib/tarv/tarv\n"), std::string::npos) << read_file(e);
  }
  EXPECT_NE(read_file(autostart).find("--tray"), std::string::npos);
  // The user's entry declares the types (the package's declares none) and is offered for them through the
  // user's added associations; no cache of the user's folder (xdg-mime would read it first).
  EXPECT_NE(read_file(apps / "tarv.desktop").find("\nMimeType="), std::string::npos)
      << read_file(apps / "tarv.desktop");
  EXPECT_FALSE(fs::exists(apps / "mimeinfo.cache")) << read_file(apps / "mimeinfo.cache");
  EXPECT_NE(read_file(home.dir / ".config/mimeapps.list").find("[Added Associations]\n"), std::string::npos);
  // GIO's file managers list Tarv for a video, while the default is the one from before the package came,
  // written down for the user where the entry would have taken its place.
  auto gio = home.run_here({"env", "XDG_CURRENT_DESKTOP=GNOME", "gio", "mime", "video/mp4"});
  EXPECT_NE(gio.output.find("\ttarv.desktop\n"), std::string::npos) << gio.output;
  EXPECT_EQ(gio.output.find("com.tarvtools.Tarv.desktop"), std::string::npos) << gio.output;
  EXPECT_EQ(home.run_here({"xdg-mime", "query", "default", "video/mp4"}).output, default_before);
  if (!default_before.empty())
    EXPECT_EQ(gio.output.rfind("Default application for “video/mp4”: " + default_before, 0), 0u) << gio.output;

  // A person who chooses Tarv for a kind of file: Debian's own xdg-open runs the entry, and the running window
  // opens the file.
  tarv::testing::MadeMedia media;
  const fs::path film = home.out / "Chosen.mkv";
  ASSERT_EQ(
      run_command({"ffmpeg", "-v", "error", "-y", "-i", media.clip().string(), "-c", "copy", film.string()}).exit_code,
      0);
  ASSERT_EQ(home.run_here({"xdg-mime", "default", "tarv.desktop", "video/x-matroska"}).exit_code, 0);
  auto opened = home.run_here({"xdg-open", film.string()});
  EXPECT_EQ(opened.exit_code, 0) << opened.output;
  EXPECT_TRUE(poll_until(
      [&] {
        return app.eval("document.getElementById('mi-path') && document.getElementById('mi-path').value") ==
               film.string();
      },
      60000ms))
      << opened.output << app.app_log();

  // A download from a loopback site, into the folder chosen in Settings.
  tarv::testing::MediaHost site({{"/files/Offline Clip.mp4", {read_file(media.clip()), "video/mp4"}}});
  app.output_folder(home.out);
  app.tab("downloads");
  app.set("#link-input", site.url("/files/Offline%20Clip.mp4"));
  app.click("#link-form button[type=submit]");
  ASSERT_TRUE(
      poll_until([&] { return app.text("#job-state") == "Done" || app.text("#job-state") == "Failed"; }, 180000ms))
      << app.app_log();
  EXPECT_EQ(app.text("#job-state"), "Done") << app.text("#log").dump();
  EXPECT_TRUE(fs::exists(home.out / "Offline Clip.mp4"));

  // Updates come with the package manager.
  app.tab("settings");
  auto apt_line = [&] {
    Json t = app.text("#app-update-status");
    return t.is_string() && t.get<std::string>().find("package manager") != std::string::npos;
  };
  EXPECT_TRUE(poll_until(apt_line, 20000ms)) << app.text("#app-update-status").dump();
  EXPECT_EQ(app.attr("#app-update-check", "1"), nullptr);
  EXPECT_EQ(app.eval("!!document.getElementById('set-autoUpdateApp')"), false) << "a download setting of Tarv's own";
  // The tray's "Check for updates" runs no update of its own either: the update panel opens on the apt line,
  // and stays on it.
  app.tab("downloads");
  ASSERT_EQ(app.post("tray", {{"id", 3}}).value("ok", false), true);
  EXPECT_TRUE(
      poll_until([&] { return app.eval("document.querySelector('.tab.active').dataset.tab") == "settings"; }, 20000ms));
  EXPECT_TRUE(poll_until(apt_line, 20000ms)) << app.text("#app-update-status").dump();
  EXPECT_EQ(app.app_log().find("app update: "), std::string::npos) << app.app_log();

  // A file named on the terminal that is not there is said there, in the packaged program too.
  auto missing = home.run_here({"/usr/bin/tarv", (home.out / "missing.mp4").string()});
  EXPECT_NE(missing.output.find((home.out / "missing.mp4").string() + ": no such file"), std::string::npos)
      << missing.output;

  // The help and the version on the terminal, with the window running: printed, nothing raised.
  auto help = home.run_here({"/usr/bin/tarv", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("Usage: tarv"), std::string::npos) << help.output;

  // An upgrade while the program runs replaces its file (the running one's /proc link then reads "(deleted)").
  // The uninstall of a package install: it still closes the running program, removes what it wrote in the
  // home and says that the package itself is removed with apt.
  auto upgraded = reinstall();
  ASSERT_EQ(upgraded.exit_code, 0) << upgraded.output;
  ASSERT_NE(fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe").string().find("(deleted)"),
            std::string::npos);
  auto un = home.run_here({"/usr/bin/tarv", "--uninstall", "--keep-data"});
  EXPECT_EQ(un.exit_code, 0) << un.output;
  EXPECT_NE(un.output.find("sudo apt remove tarv"), std::string::npos) << un.output;
  EXPECT_EQ(un.output.find("Tarv has been removed."), std::string::npos) << un.output;
  EXPECT_NE(un.output.find(autostart.string()), std::string::npos) << un.output;
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_FALSE(fs::exists(apps / "tarv.desktop"));
  EXPECT_FALSE(fs::exists(manifest));
  EXPECT_TRUE(tarv::testing::wait_exit(app.pid(), 30000ms).has_value()) << "the running program was not closed";
  EXPECT_EQ(home.run_here({"xdg-mime", "query", "default", "video/mp4"}).output, default_before);
  // Every line Tarv wrote in the user's choices is taken back, the package still installed: what is left is the
  // user's own choice of Tarv for Matroska files (xdg-mime's line).
  EXPECT_EQ(read_file(home.dir / ".config/mimeapps.list"), "[Default Applications]\nvideo/x-matroska=tarv.desktop\n");

  // Installed again with the settings kept: the next start offers Tarv in "Open with" again.
  tarv::testing::ShellApp again(home.data, "/usr/bin/tarv", HOOK_TOKEN, {}, home.env);
  ASSERT_TRUE(again.page_ready("window.tarvEnqueue")) << again.output() << again.app_log();
  EXPECT_TRUE(poll_until([&] { return fs::exists(apps / "tarv.desktop"); }, 30000ms)) << again.app_log();
}

// `apt remove` with the program's per-user entries in place (the package cannot reach a user's home): the
// desktop passes over the autostart entry and the "Open with" entry of the removed program (TryExec), even
// for a kind of file the user chose Tarv for, and each default is the one from before Tarv ran. The package
// is installed again at the end, for the tests that follow.
TEST_F(InstalledPackage, AptRemoveLeavesNoEntryThatStartsTheRemovedProgram) {
  tarv::testing::TempDir t;
  Home home(t.path(), false);
  auto default_of = [&](const char* type) {
    const std::string xdg = home.run_here({"xdg-mime", "query", "default", type}).output;
    const std::string gio = home.run_here({"gio", "mime", type}).output;
    return xdg.substr(0, xdg.find('\n')) + " | " + gio.substr(0, gio.find('\n'));
  };
  // What the desktop chose before the package came, when it was not there already.
  auto before_of = [&](const char* type) {
    if (!before_install_.count(type)) return default_of(type);
    const std::string xdg = before_install_[type].first;
    return xdg.substr(0, xdg.find('\n')) + " | " + before_install_[type].second;
  };
  const std::string mp4_before = before_of("video/mp4"), mkv_before = before_of("video/x-matroska");
  const fs::path entry = home.dir / ".local/share/applications/tarv.desktop";
  const fs::path autostart = home.dir / ".config/autostart/tarv.desktop";
  {
    tarv::testing::ShellApp app(home.data, "/usr/bin/tarv", HOOK_TOKEN, {}, home.env);
    ASSERT_TRUE(app.page_ready("window.tarvEnqueue")) << app.output() << app.app_log();
    ASSERT_TRUE(poll_until([&] { return fs::exists(entry) && fs::exists(autostart); }, 30000ms)) << app.app_log();
  }
  // The user chose Tarv for Matroska files: the desktop's lookups then name it.
  ASSERT_EQ(home.run_here({"xdg-mime", "default", "tarv.desktop", "video/x-matroska"}).exit_code, 0);
  ASSERT_NE(default_of("video/x-matroska").find("| Default application for"), std::string::npos);
  ASSERT_NE(default_of("video/x-matroska").find("tarv.desktop | "), std::string::npos)
      << default_of("video/x-matroska");

  struct Reinstall {
    ~Reinstall() {
      auto r = run_command({"env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "--reinstall",
                            "--no-install-recommends", "-o", "DPkg::Lock::Timeout=600", TARV_DRIVEN_DEB_PATH},
                           "", true);
      EXPECT_EQ(r.exit_code, 0) << r.output;
    }
  } reinstall;
  auto removed = run_command(
      {"env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "remove", "-y", "-o", "DPkg::Lock::Timeout=600", "tarv"}, "",
      true);
  ASSERT_EQ(removed.exit_code, 0) << removed.output;
  ASSERT_FALSE(fs::exists("/usr/lib/tarv/tarv"));

  // The entries are still in the home; a launcher finds nothing to start in them.
  for (const fs::path& e : {entry, autostart}) {
    SCOPED_TRACE(e.string());
    ASSERT_TRUE(fs::exists(e));
    auto launched = home.run_here({"gio", "launch", e.string()});
    EXPECT_NE(launched.exit_code, 0) << launched.output;
    EXPECT_NE(launched.output.find("Unable to load"), std::string::npos) << launched.output;
  }
  // A subtitle file, which GIO opened as text before (if anything did): nothing hands it to the removed program.
  const std::string srt_before = before_of("application/x-subrip");
  if (srt_before.find("Default application for") != std::string::npos)
    EXPECT_EQ(default_of("application/x-subrip").find("tarv.desktop"), std::string::npos)
        << default_of("application/x-subrip");
  write_file(home.out / "subs.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n");
  auto srt = home.run_here({"xdg-open", (home.out / "subs.srt").string()});
  EXPECT_EQ(srt.output.find("Permission denied"), std::string::npos) << srt.output;
  // The kind of file the user gave to Tarv goes back to what the desktop chose before, as do the others.
  EXPECT_EQ(default_of("video/x-matroska"), mkv_before);
  EXPECT_EQ(default_of("video/mp4"), mp4_before);
  EXPECT_EQ(default_of("video/x-matroska").find("tarv.desktop"), std::string::npos);
}

namespace {
// An account made for the test (useradd, a home of its own) and removed with its home and its processes at the
// end, however the test ends.
struct FreshAccount {
  std::string name = "tarvfresh" + std::to_string(::getpid());
  fs::path home;
  uid_t uid = 0;
  bool made = false;
  FreshAccount() {
    auto r = run_command({"useradd", "-m", "-K", "UMASK=022", "-s", "/bin/sh", name}, "", true);
    if (r.exit_code != 0) return;
    made = true;
    home = run_command({"sh", "-c", "getent passwd " + name + " | cut -d: -f6"}).output;
    while (!home.empty() && home.string().back() == '\n') home = home.string().substr(0, home.string().size() - 1);
    uid = static_cast<uid_t>(std::stoul(run_command({"id", "-u", name}).output));
  }
  ~FreshAccount() {
    if (!made) return;
    for (int round = 0; round < 50 && kill_own(); ++round) std::this_thread::sleep_for(100ms);
    run_command({"userdel", "-r", name}, "", true);
  }
  // Kills the processes of the account; whether any was left.
  bool kill_own() const {
    bool any = false;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      struct stat st {};
      if (pid.find_first_not_of("0123456789") != std::string::npos || ::stat(e.path().c_str(), &st) != 0 ||
          st.st_uid != uid)
        continue;
      any = true;
      ::kill(std::stoi(pid), SIGKILL);
    }
    return any;
  }
  // The account's own session: its home, its runtime folder, the display the test runs under (its cookie
  // handed over), PATH as Debian has it, a keyring that always fails.
  std::vector<std::string> env() const {
    std::vector<std::string> e{"HOME=" + home.string(), "USER=" + name, "LOGNAME=" + name,
                               "XDG_RUNTIME_DIR=" + (home / ".run").string(),
                               "PATH=" + (home / ".bin").string() + ":/usr/local/bin:/usr/bin:/bin"};
    if (const char* d = std::getenv("DISPLAY")) e.push_back(std::string("DISPLAY=") + d);
    if (fs::exists(home / ".Xauthority")) e.push_back("XAUTHORITY=" + (home / ".Xauthority").string());
    return e;
  }
  std::vector<std::string> as(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{"runuser", "-u", name, "--", "env", "-i"};
    for (const auto& v : env()) full.push_back(v);
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  tarv::testing::CommandResult run(const std::vector<std::string>& argv) const {
    return run_command(as(argv), "", true);
  }
};
}  // namespace

// A Debian user whose account never ran Tarv: installing the package changes none of its defaults; Tarv's first
// start there offers it in "Open with" (GIO lists it) with every default left as it was; `tarv --uninstall`
// takes back every line Tarv wrote in the user's choices, the user's own lines kept, the package still there.
TEST_F(InstalledPackage, AFreshAccountKeepsItsDefaultsThroughInstallFirstStartAndUninstall) {
  FreshAccount account;
  ASSERT_TRUE(account.made) << "useradd failed";
  for (const auto& d : {account.home / ".run", account.home / ".bin"}) {
    fs::create_directories(d);
    ASSERT_EQ(::chown(d.c_str(), account.uid, static_cast<gid_t>(-1)), 0);
  }
  ::chmod((account.home / ".run").c_str(), 0700);
  write_file(account.home / ".bin/secret-tool", "#!/bin/sh\nexit 2\n");
  fs::permissions(account.home / ".bin/secret-tool", fs::perms(0755));
  // The user's own choice, which stays whatever Tarv does.
  const std::string mine = "[Added Associations]\nimage/gif=display-im6.q16.desktop;\n";
  ASSERT_EQ(
      account.run({"sh", "-c", "mkdir -p ~/.config && printf '%s' \"$0\" > ~/.config/mimeapps.list", mine}).exit_code,
      0);
  const std::vector<std::string> types = {"application/x-subrip",
                                          "audio/3gpp",
                                          "audio/aac",
                                          "audio/flac",
                                          "audio/mp4",
                                          "audio/mpeg",
                                          "audio/ogg",
                                          "audio/x-aiff",
                                          "audio/x-wav",
                                          "image/avif",
                                          "image/bmp",
                                          "image/gif",
                                          "image/heic",
                                          "image/jpeg",
                                          "image/png",
                                          "image/tiff",
                                          "image/webp",
                                          "text/vtt",
                                          "text/x-ssa",
                                          "video/mp4",
                                          "video/mpeg",
                                          "video/quicktime",
                                          "video/webm",
                                          "video/x-matroska",
                                          "video/x-msvideo"};
  // Each type's default as Debian's xdg-mime finds it (no desktop environment) and as GIO does under GNOME.
  auto defaults = [&] {
    std::map<std::string, std::string> out;
    for (const auto& t : types) {
      const std::string xdg = account.run({"xdg-mime", "query", "default", t}).output;
      const std::string gio =
          account.run({"env", "XDG_CURRENT_DESKTOP=GNOME", "LC_ALL=C.UTF-8", "gio", "mime", t}).output;
      out[t] = xdg.substr(0, xdg.find('\n')) + " | " + gio.substr(0, gio.find('\n'));
    }
    return out;
  };
  auto changed = [&](const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    std::string out;
    for (const auto& t : types)
      if (a.at(t) != b.at(t)) out += t + ": " + a.at(t) + "  ->  " + b.at(t) + "\n";
    return out;
  };

  // Before the install (the package taken off for that), after it.
  auto off = run_command({"env", "DEBIAN_FRONTEND=noninteractive", "dpkg", "--remove", "tarv"}, "", true);
  ASSERT_EQ(off.exit_code, 0) << off.output;
  const auto before = defaults();
  auto on = reinstall();
  ASSERT_EQ(on.exit_code, 0) << on.output;
  EXPECT_EQ(changed(before, defaults()), "") << "installing the package changed this account's defaults";

  // Tarv's first start in that home: its start-up steps run before its window, with the display the test has.
  if (const char* xauth = std::getenv("XAUTHORITY"); xauth && fs::exists(xauth)) {
    fs::copy_file(xauth, account.home / ".Xauthority");
    ASSERT_EQ(::chown((account.home / ".Xauthority").c_str(), account.uid, static_cast<gid_t>(-1)), 0);
  }
  tarv::testing::TempDir t;
  tarv::testing::KilledAtEnd app;
  app.pid = tarv::testing::spawn(account.as({"/usr/bin/tarv"}), {}, t / "app.txt");
  const fs::path entry = account.home / ".local/share/applications/tarv.desktop";
  ASSERT_TRUE(poll_until([&] { return fs::exists(entry); }, 60000ms)) << read_file(t / "app.txt");
  // The autostart entry is the last of those steps.
  ASSERT_TRUE(poll_until([&] { return fs::exists(account.home / ".config/autostart/tarv.desktop"); }, 60000ms))
      << read_file(t / "app.txt");
  const auto first_start = defaults();
  for (const auto& type : types) {
    SCOPED_TRACE(type);
    // Each default another program had stays: GIO's as it was, and xdg-mime's (which reads no parent type: a
    // subtitle file it opened with nothing before now opens as GIO opens it, as text); only a type no program
    // opened may now open with Tarv.
    const std::string was = before.at(type), now = first_start.at(type);
    const std::string gio_was = was.substr(was.find(" | ") + 3), xdg_was = was.substr(0, was.find(" | "));
    if (gio_was.rfind("Default application for", 0) == 0) {
      EXPECT_EQ(now.substr(now.find(" | ") + 3), gio_was);
      EXPECT_EQ(now.substr(0, now.find(" | ")), gio_was.substr(gio_was.rfind(' ') + 1));
    } else if (!xdg_was.empty()) {
      EXPECT_EQ(now.substr(0, now.find(" | ")), xdg_was);
    }
  }
  const std::string gio = account.run({"env", "XDG_CURRENT_DESKTOP=GNOME", "gio", "mime", "video/mp4"}).output;
  EXPECT_NE(gio.find("\ttarv.desktop\n"), std::string::npos) << gio;
  EXPECT_NE(before.at("video/mp4").find("Default application for"), std::string::npos) << before.at("video/mp4");

  // The uninstall closes the running program and takes back what Tarv wrote: the user's choices are theirs again.
  auto un = account.run({"/usr/bin/tarv", "--uninstall", "--purge"});
  EXPECT_EQ(un.exit_code, 0) << un.output;
  EXPECT_TRUE(tarv::testing::wait_exit(app.pid, 30000ms).has_value()) << "the running program was not closed";
  app.pid = -1;
  EXPECT_EQ(read_file(account.home / ".config/mimeapps.list"), mine);
  EXPECT_FALSE(fs::exists(account.home / ".local/share/applications/mimeinfo.cache"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(changed(before, defaults()), "") << "after the uninstall";
}

TEST_F(InstalledPackage, ChromiumStartedAfterTheProgramFindsTheBridgeAndThePopupSendsAll) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup)";
  tarv::testing::TempDir t;
  // Chromium has never run in this home when the program starts: only the system-wide manifest can lead it.
  Home home(t.path(), false);
  tarv::testing::MadeMedia media;
  SiteAndProxy site(read_file(media.clip()));
  // The program's tools reach the named site through the loopback proxy; its own loopback calls do not.
  std::vector<std::string> env = home.env;
  for (const char* name : {"http_proxy", "HTTP_PROXY"}) env.push_back(std::string(name) + "=" + site.proxy());
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.push_back(std::string(name) + "=127.0.0.1,localhost");
  // The desktop's keyring answers the first lookup only once the test lets it (a keyring still starting).
  const fs::path keyring_open = home.dir / "keyring-open";
  write_file(home.bin / "secret-tool",
             "#!/bin/sh\nwhile [ ! -e '" + keyring_open.string() + "' ]; do sleep 0.1; done\nexit 2\n");
  fs::permissions(home.bin / "secret-tool", fs::perms(0755));
  auto app = std::make_unique<tarv::testing::ShellApp>(home.data, "/usr/bin/tarv", HOOK_TOKEN,
                                                       std::vector<std::string>{}, env);
  ASSERT_TRUE(app->page_ready("window.tarvEnqueue")) << app->output();
  // The folder the downloads go to, chosen in Settings as a user chooses it.
  ASSERT_NO_FATAL_FAILURE(app->output_folder(home.out));

  // Debian's Chromium as its launcher starts it, with no extension named: the package's extension is in every
  // profile (/usr/share/chromium/extensions, /etc/chromium.d/extensions).
  const fs::path profile = home.dir / ".config/chromium";
  tarv::testing::KilledAtEnd chromium;
  chromium.pid = tarv::testing::spawn(
      {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
       "--disable-background-networking", "--disable-component-update", "--disable-sync", "--password-store=basic",
       "--user-data-dir=" + profile.string(), "--remote-debugging-port=0", "--proxy-server=" + site.proxy(),
       // The site is a plain-http one: no upgrade to https (which the proxy does not tunnel).
       "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable", "about:blank"},
      env, t / "chromium.txt");
  auto cdp = tarv::testing::CdpClient::connect(profile, 60000ms);
  ASSERT_TRUE(cdp) << read_file(t / "chromium.txt");
  EXPECT_FALSE(fs::exists(profile / "NativeMessagingHosts/com.tarvtools.tarv.json"))
      << "a per-user manifest: this test would not reach the system-wide one";

  std::string page_target;
  ASSERT_TRUE(poll_until([&] { return !(page_target = cdp->find_target("page", "about:blank")).empty(); }, 30000ms));
  const std::string page = cdp->attach(page_target);
  std::string worker_target;
  ASSERT_TRUE(poll_until(
      [&] { return !(worker_target = cdp->find_target("service_worker", "/service_worker.js")).empty(); }, 60000ms))
      << cdp->call("Target.getTargets").dump();
  const std::string worker = cdp->attach(worker_target);

  // Opens the tab on `url`, then the extension's popup for it; the popup's session once it has read its tab.
  auto popup_for = [&](const std::string& url) -> std::string {
    for (std::string open; !(open = cdp->find_target("page", "/popup.html")).empty();)
      cdp->call("Target.closeTarget", {{"targetId", open}});
    cdp->call("Page.enable", Json::object(), page);
    cdp->call("Page.navigate", {{"url", url}}, page);
    EXPECT_TRUE(poll_until(
        [&] { return cdp->eval(page, "document.readyState === 'complete' && location.href") == url; }, 30000ms))
        << url;
    std::string popup_target;
    EXPECT_TRUE(poll_until(
        [&] {
          if (cdp->find_target("page", "/popup.html").empty())
            cdp->eval(worker,
                      "chrome.action.openPopup().then(function(){ return 1; }, function(e){ return String(e); })");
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

  // The site's page sets its session cookie; the popup sees the tab and the running program.
  std::string popup = popup_for("http://www.bilibili.com/media/clip.html");
  EXPECT_EQ(text_of(popup, "app-state"), "connected") << read_file(t / "chromium.txt");
  EXPECT_EQ(text_of(popup, "session-state"), "Tarv has no session of this site.");
  EXPECT_EQ(cdp->eval(popup, "document.getElementById('vcodec').value"), "libx264");

  // Sharing asks for this site only, then pushes its session: the program stores it, once the keyring has
  // answered; until then the popup says what it waits for.
  cdp->eval(popup, "document.getElementById('share-cookies').click(), 1");
  EXPECT_TRUE(poll_until(
      [&] {
        return text_of(popup, "session-result").dump().find("Waiting for the system keyring") != std::string::npos;
      },
      30000ms))
      << text_of(popup, "session-result").dump();
  write_file(keyring_open, "");
  EXPECT_TRUE(poll_until(
      [&] { return text_of(popup, "session-result").dump().find("Session shared with Tarv") != std::string::npos; },
      30000ms))
      << text_of(popup, "session-result").dump() << "\n"
      << app->app_log();

  // Sending the page: the link lands in the queue and the download of that site uses the shared session.
  cdp->eval(popup, "document.getElementById('send').click(), 1");
  EXPECT_TRUE(poll_until([&] { return text_of(popup, "send-result") == "Added to Tarv's queue."; }, 30000ms))
      << text_of(popup, "send-result").dump();
  ASSERT_TRUE(poll_until([&] { return app->eval("!!document.querySelector('.job-card[data-status=done]')") == true; },
                         180000ms))
      << app->app_log() << app->eval("document.body.textContent").dump();
  auto cookies = site.clip_cookies();
  ASSERT_FALSE(cookies.empty());
  EXPECT_NE(cookies.back().find("SESSDATA=E2eBiliSession"), std::string::npos) << cookies.back();
  EXPECT_EQ(app->app_log().find("E2eBiliSession"), std::string::npos) << "a cookie reached the log";

  // A loopback page holding three clips: the popup counts them, and "Send all" queues each of them.
  popup = popup_for(site.own("/list.html"));
  EXPECT_TRUE(poll_until([&] { return text_of(popup, "link-count") == "3 links on this page"; }, 60000ms))
      << text_of(popup, "link-count").dump();
  EXPECT_EQ(cdp->eval(popup, "document.getElementById('send-all').hidden"), false);
  EXPECT_EQ(text_of(popup, "send-all"), "Send all 3 links");
  cdp->eval(popup, "document.getElementById('send-all').click(), 1");
  EXPECT_TRUE(poll_until([&] { return text_of(popup, "send-result") == "3 links added to Tarv's queue."; }, 60000ms))
      << text_of(popup, "send-result").dump();
  ASSERT_TRUE(poll_until(
      [&] { return app->eval("document.querySelectorAll('.job-card[data-status=done]').length") == 4; }, 300000ms))
      << app->eval("document.getElementById('queue').textContent").dump();
  size_t made = 0;
  for (const auto& e : fs::directory_iterator(home.out)) made += e.path().extension() == ".mp4";
  EXPECT_EQ(made, 4u);
  // Idle again: the popup says nothing is working.
  popup = popup_for(site.own("/list.html"));
  EXPECT_TRUE(poll_until([&] { return text_of(popup, "progress") == ""; }, 20000ms))
      << text_of(popup, "progress").dump();
  // The diagnostic report goes where there is room for it (this home has no desktop folder) and the popup says so.
  cdp->eval(popup, "document.getElementById('report').click(), 1");
  EXPECT_TRUE(poll_until(
      [&] {
        return text_of(popup, "report-result").dump().find("Report saved in ~: Tarv diagnostic ") != std::string::npos;
      },
      60000ms))
      << text_of(popup, "report-result").dump();

  // Tarv no longer running: "Open Tarv" starts the installed program (through the bridge), which answers.
  app.reset();
  cdp->eval(popup, "document.getElementById('report-result').textContent = 'waiting', 1");
  cdp->eval(popup, "document.getElementById('open-app').click(), 1");
  EXPECT_TRUE(poll_until([&] { return text_of(popup, "report-result") == ""; }, 90000ms))
      << text_of(popup, "report-result").dump();
  popup = popup_for(site.own("/list.html"));
  EXPECT_EQ(text_of(popup, "app-state"), "connected");
  // Closed again as a user closes it for good.
  auto un = home.run_here({"/usr/bin/tarv", "--uninstall", "--keep-data"});
  EXPECT_EQ(un.exit_code, 0) << un.output;
}
