// The sign-in window for real under Xvfb: the staged program with --auth shows "<Service> Login" at 500x700
// where it is asked, keeps the page's cookie in Tarv's own profile (read back by the sqlite3 program after
// SIGTERM closed it with exit 0), and yt-dlp then reaches a page that refuses anyone without that cookie.
// Then the sign-in launcher the program keeps: two windows open at once are both tracked (the profile stays locked
// until the last one is closed), the check and the deletion wait for them, and the shutdown ends them all.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>

#include <mutex>
#include <thread>

#include "foundation/json.h"
#include "foundation/listening.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "sessions/sign_in.h"
#include "sessions/signin_hooks.h"
#include "test_support/loopback_media.h"
#include "test_support/shell_app.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::Json;
using tarv::testing::poll_until;
using tarv::testing::read_file;
using tarv::testing::run_command;
using tarv::testing::TempDir;
using tarv::testing::write_file;

namespace {

// A sign-in page that sets a lasting cookie, and a page (with its clip) that answers 403 without it.
class SiteHost {
 public:
  explicit SiteHost(std::string clip) : clip_(std::move(clip)) {
    server_.Get("/login", [this](const httplib::Request&, httplib::Response& res) {
      // The handler runs on a server thread while the test polls logins(), hence the atomic
      // counter.
      logins_++;
      // Max-Age makes this a lasting cookie (86400 seconds is one day). A plain session cookie
      // would not have to outlive the browser, and the test needs it on disk after the window
      // closes. Path=/ makes it apply to /private.html as well.
      res.set_header("Set-Cookie", "tarv_auth=SIGNEDIN42; Max-Age=86400; Path=/");
      res.set_content("<html><head><title>Sign in</title></head><body>Signed in</body></html>", "text/html");
    });
    server_.Get("/private.html", [this](const httplib::Request& req, httplib::Response& res) {
      std::string cookie = req.get_header_value("Cookie");
      {
        // Cookies are recorded before the check, so refused requests are in the list too. The lock
        // covers only the append and guards against cookies() being called from the test's thread.
        std::lock_guard l(mu_);
        cookies_.push_back(cookie);
      }
      if (cookie.find("tarv_auth=SIGNEDIN42") == std::string::npos) {
        res.status = 403;
        res.set_content("forbidden", "text/plain");
        return;
      }
      res.set_content("<html><head><title>private</title></head><body><video src=\"/clip.mp4\"></video></body></html>",
                      "text/html");
    });
    // The clip itself is served without looking at the cookie; the page that links to it is the
    // gate.
    server_.Get("/clip.mp4",
                [this](const httplib::Request&, httplib::Response& res) { res.set_content(clip_, "video/mp4"); });
    // The system picks a free port, and binding comes before the listening thread starts, so url()
    // is right as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarv::foundation::start_listening("test-server", server_);
  }
  ~SiteHost() {
    // Stopping has to come before the join, because the thread ends only once the server stops
    // listening. The join is needed too: destroying a std::thread that is still joinable ends the
    // program.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(port_) + p; }
  int logins() const { return logins_; }
  std::vector<std::string> cookies() {
    std::lock_guard l(mu_);
    return cookies_;
  }

 private:
  httplib::Server server_;
  std::string clip_;
  std::atomic<int> logins_{0};
  std::mutex mu_;
  std::vector<std::string> cookies_;
  int port_ = 0;
  std::thread thread_;
};

// Values that were not reported stay at -1, so a window without a known size cannot pass the 500
// by 700 check in wait_window.
struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  pid_t pid = -1;
};

// The visible windows titled exactly `title`, as xdotool sees them.
std::vector<Geometry> windows_titled(const std::string& title) {
  std::vector<Geometry> out;
  // xdotool reads the name as a regular expression, and the anchors keep longer titles out.
  // Callers should pass plain words.
  auto ids = run_command({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  std::istringstream lines(ids.output);
  std::string id;
  while (std::getline(lines, id)) {
    if (id.empty()) continue;
    Geometry g;
    std::istringstream geo(run_command({"xdotool", "getwindowgeometry", "--shell", id}).output);
    std::string kv;
    // With --shell the geometry comes as KEY=VALUE lines: "WIDTH=500" splits at the equals sign
    // into the key WIDTH and the number 500. Other keys are ignored.
    while (std::getline(geo, kv)) {
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      std::string k = kv.substr(0, eq);
      int v = std::atoi(kv.c_str() + eq + 1);
      if (k == "X") g.x = v;
      else if (k == "Y") g.y = v;
      else if (k == "WIDTH") g.width = v;
      else if (k == "HEIGHT") g.height = v;
    }
    g.pid = std::atoi(run_command({"xdotool", "getwindowpid", id}).output.c_str());
    out.push_back(g);
  }
  return out;
}

// Waits for the size as well as the title, so a window seen before it has its final size is not
// returned. The comma expression stores the match and then ends the polling with true. The result
// is empty when the limit runs out.
std::optional<Geometry> wait_window(const std::string& title, std::chrono::milliseconds limit = 90000ms) {
  std::optional<Geometry> found;
  poll_until(
      [&] {
        for (auto& g : windows_titled(title))
          if (g.width == 500 && g.height == 700) return (found = g), true;
        return false;
      },
      limit);
  return found;
}

// Keeps only the permission bits. The struct starts zeroed, so a missing path gives 0 and fails a
// comparison with 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Searches the whole tree, so the tests do not depend on how deep the browser engine puts the
// file. The error_code forms make a missing profile end the loop with an empty result instead of
// an exception.
std::optional<fs::path> cookies_file(const fs::path& profile) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(profile, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == "Cookies" && it->is_regular_file()) return it->path();
  return std::nullopt;
}

tarv::testing::MadeMedia& media() {
  // Built on first use and then shared by the tests in this program.
  static tarv::testing::MadeMedia m;
  return m;
}

class SigninWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    if (run_command({"xdotool", "version"}).exit_code != 0) GTEST_SKIP() << "needs xdotool (scripts/setup)";
    fs::create_directories(t_ / "home");
    fs::create_directories(t_ / "bin");
    write_file(t_ / "bin/secret-tool", "#!/bin/sh\nexit 2\n");
    fs::permissions(t_ / "bin/secret-tool", fs::perms(0755));
  }
  void TearDown() override {
    // Also runs after a failed ASSERT, so windows do not outlive their test. Tests clear started_
    // once their processes have ended, since a process number may be reused and the kill would
    // then hit a stranger.
    for (pid_t p : started_) ::kill(p, SIGKILL);
  }
  // Points home, data and configuration into the temporary folder, which keeps the user's own
  // profile untouched. The Qt settings select X11 and software drawing, as suits a virtual
  // display.
  std::vector<std::string> env() {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    return {"HOME=" + (t_ / "home").string(),
            "XDG_DATA_HOME=" + (t_ / "data").string(),
            "XDG_CONFIG_HOME=" + (t_ / "home/.config").string(),
            "PATH=" + (t_ / "bin").string() + ":" + path,
            "QTWEBENGINE_DISABLE_SANDBOX=1",
            "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --no-sandbox",
            "LIBGL_ALWAYS_SOFTWARE=1",
            "QT_QPA_PLATFORM=xcb"};
  }
  // Has to agree with XDG_DATA_HOME in env(), because the tests look here for what the started
  // program wrote.
  fs::path root() { return t_ / "data" / "Tarv"; }
  TempDir t_;
  std::vector<pid_t> started_;
};

}  // namespace

TEST_F(SigninWindow, KeepsTheSitesCookieForLaterDownloads) {
  SiteHost site(read_file(media().clip()));
  // The page is plain http, which the address rule accepts only because the host is the literal
  // 127.0.0.1.
  pid_t popup = tarv::testing::spawn(
      {std::string(TARV_STAGE_DIR) + "/tarv", "--auth", "youtube", site.url("/login"), "321", "123"}, env(),
      t_ / "popup.txt");
  ASSERT_GT(popup, 0);
  started_.push_back(popup);
  auto w = wait_window("Youtube Login");
  ASSERT_TRUE(w) << read_file(t_ / "popup.txt");
  EXPECT_EQ(w->x, 321);
  EXPECT_EQ(w->y, 123);
  // A visible window does not mean the page was fetched, so this waits for the request that hands
  // out the cookie.
  ASSERT_TRUE(poll_until([&] { return site.logins() > 0; }, 60000ms)) << read_file(t_ / "popup.txt");
  std::this_thread::sleep_for(1500ms);  // the page's load ends after its answer arrives

  ::kill(popup, SIGTERM);
  auto code = tarv::testing::wait_exit(popup, 20000ms);
  ASSERT_TRUE(code) << "still running after SIGTERM";
  EXPECT_EQ(*code, 0) << read_file(t_ / "popup.txt");
  started_.clear();

  // Tarv's own profile, private to the user, holds the cookie on disk.
  EXPECT_EQ(mode_of(root() / "AuthProfile"), 0700u);
  auto db = cookies_file(root() / "AuthProfile/EBWebView");
  ASSERT_TRUE(db) << "no Cookies file under " << (root() / "AuthProfile/EBWebView");
  auto rows = run_command({"sqlite3", "-readonly", db->string(), "SELECT host_key || '|' || name FROM cookies;"});
  EXPECT_NE(rows.output.find("127.0.0.1|tarv_auth"), std::string::npos) << rows.output;

  // yt-dlp reaches the page that refuses anyone without the cookie.
  std::vector<std::string> argv = {"env"};
  for (auto& e : env()) argv.push_back(e);
  argv.insert(argv.end(), {TARV_CALL_PATH, "run_ytdlp",
                           tarv::foundation::py_dumps(Json::array(
                               {"-o", (t_ / "out" / "%(title)s.%(ext)s").string(), site.url("/private.html")})),
                           "--timeout", "120"});
  auto r = run_command(argv);
  // This compares raw text, spacing included, so a change in how the JSON is written fails here
  // even if the download worked. The first argument, true, marks success.
  EXPECT_NE(r.output.find("\"onComplete\", \"args\": [true"), std::string::npos) << r.output;
  auto seen = site.cookies();
  // Must stop the test when the list is empty, because back() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().find("tarv_auth=SIGNEDIN42"), std::string::npos);
  bool clip = false;
  std::error_code ec;
  for (fs::directory_iterator it(t_ / "out", ec), end; !ec && it != end; it.increment(ec))
    clip = clip || (it->path().extension() == ".mp4" && fs::file_size(it->path()) > 1000);
  EXPECT_TRUE(clip);
}

TEST_F(SigninWindow, EveryOpenWindowIsTrackedUntilItCloses) {
  SiteHost site(read_file(media().clip()));
  // putenv keeps the pointer it is given, so the strings are duplicated and deliberately not
  // freed. The changed environment stays in force for the rest of the process.
  for (auto& e : env()) ::putenv(strdup(e.c_str()));  // the windows inherit the test's environment
  tarv::foundation::AppPaths p;
  p.user_data_root = root();
  p.documents_dir = root();
  p.auth_profile_dir = root() / "AuthProfile";
  p.base_dir = TARV_STAGE_DIR;
  p.executable = fs::path(TARV_STAGE_DIR) / "tarv";
  tarv::foundation::set_app_paths(p);
  fs::create_directories(root());
  tarv::foundation::setup_app_logger(root() / "app.log");
  // Unlike the first test, this one drives the launcher inside the test process. Its paths must
  // match the environment set above, or launcher and windows would use different profiles.
  tarv::sessions::SignIn b;
  tarv::sessions::set_main_window_geometry_hook([] {
    return std::optional<tarv::sessions::WindowGeometry>({71, 23, 1000, 800});
  });

  // The calls return an error text, or nothing on success. A refused address opens no window, so
  // only the next two calls count as open ones.
  EXPECT_EQ(b.open_auth_window("youtube", "http://example.com/login"), "The sign-in page must be an https address.");
  EXPECT_EQ(b.open_auth_window("youtube", site.url("/login")), std::nullopt);
  EXPECT_EQ(b.open_auth_window("INSTAGRAM", site.url("/login")), std::nullopt);
  auto yt = wait_window("Youtube Login");
  auto ig = wait_window("Instagram Login");
  // The hook is removed only after both windows are found, so it was there when they were placed,
  // and before the ASSERT, so a failure does not leave it behind for other tests.
  tarv::sessions::set_main_window_geometry_hook(nullptr);
  ASSERT_TRUE(yt && ig);
  started_ = {yt->pid, ig->pid};
  EXPECT_EQ(yt->x, 321);  // centred on the main window: 71 + (1000 - 500) / 2
  EXPECT_EQ(yt->y, 73);   // 23 + (800 - 700) / 2

  EXPECT_TRUE(b.check_auth_status().locked);
  EXPECT_EQ(b.verify_service_session("instagram").reason, "login_window_open");
  EXPECT_EQ(b.delete_service_cookies("instagram"), "Login window is currently open. Please close it first.");

  // The first window closed: the second still holds the profile.
  auto alive = [](pid_t pid) { return ::kill(pid, 0) == 0 ? " (its process still runs)" : " (its process ended)"; };
  ::kill(yt->pid, SIGTERM);
  ASSERT_TRUE(poll_until([&] { return windows_titled("Youtube Login").empty(); }, 20000ms))
      << "the window stayed" << alive(yt->pid) << "\n"
      << read_file(root() / "app.log");
  // Gives the launcher time to notice the first exit. Checked at once, a lock wrongly released
  // with the first window could be missed.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(b.check_auth_status().locked);

  ::kill(ig->pid, SIGTERM);
  ASSERT_TRUE(poll_until([&] { return !b.check_auth_status().locked; }, 20000ms))
      << "youtube" << alive(yt->pid) << ", instagram" << alive(ig->pid) << "\n"
      << read_file(root() / "app.log");
  auto st = b.check_auth_status();
  EXPECT_EQ(st.error, std::nullopt);
  EXPECT_TRUE(st.status.session_states.has_value());  // the database was read
  // The cookies go first, while the database is still there; cleaning then removes the whole
  // profile folder.
  EXPECT_EQ(b.delete_service_cookies("instagram"), std::nullopt);
  EXPECT_EQ(b.clean_auth_profile(), std::nullopt);
  EXPECT_FALSE(fs::exists(root() / "AuthProfile"));
  started_.clear();

  // The application's shutdown ends every window still open (terminate, then kill after 2 s).
  EXPECT_FALSE(b.stop_auth_popups());
  // Opening also has to work right after the profile folder was deleted, so these windows start on
  // a new one.
  ASSERT_EQ(b.open_auth_window("reddit", site.url("/login")), std::nullopt);
  ASSERT_EQ(b.open_auth_window("twitch", site.url("/login")), std::nullopt);
  auto rd = wait_window("Reddit Login");
  auto tw = wait_window("Twitch Login");
  ASSERT_TRUE(rd && tw);
  started_ = {rd->pid, tw->pid};
  EXPECT_TRUE(b.stop_auth_popups());
  // The launcher must report nothing running as soon as the stop returns, whereas the display may
  // take a moment to drop the windows, so that part is polled.
  EXPECT_FALSE(b.auth_popup_running());
  EXPECT_TRUE(poll_until(
      [&] { return windows_titled("Reddit Login").empty() && windows_titled("Twitch Login").empty(); }, 10000ms));
  started_.clear();
}
