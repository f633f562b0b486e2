// Held engines in the staged program's real window under Xvfb: a player hidden with keep is shown again from
// the same engine (the answer says `reused`, the picture lands in the new hole at once), a release lets it
// go; the page's Close keeps the engine and a new file in its input releases it; and SIGTERM while one video
// plays and another waits in the post's reserve ends the program cleanly (exit 0, no core, no crash block).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "foundation/json.h"
#include "foundation/pyjson.h"
#include "test_support/loopback_media.h"
#include "test_support/root_screen.h"
#include "test_support/shell_app.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::Json;
using tarv::testing::poll_until;

namespace {

const char* HOOK_TOKEN = "player-held-token-0123456789abcdef";

using tarv::testing::js;

// One pixel of a root-window screenshot (kept in the artifacts folder for a look after a failure).
std::array<int, 3> pixel_at(const std::string& name, int x, int y) {
  fs::create_directories(TARV_ARTIFACT_DIR);
  return tarv::testing::root_screenshot(fs::path(TARV_ARTIFACT_DIR) / ("held_" + name + ".ppm")).at(x, y);
}

bool is_red(std::array<int, 3> c) { return c[0] > 200 && c[1] < 60 && c[2] < 60; }
bool is_blue(std::array<int, 3> c) { return c[0] < 60 && c[1] < 60 && c[2] > 200; }

struct App : tarv::testing::ShellApp {
  explicit App(const fs::path& data)
      : ShellApp(data, std::string(TARV_STAGE_DIR) + "/tarv", HOOK_TOKEN, {},
                 {tarv::testing::own_runtime_dir(data.parent_path() / "run")}) {}
  bool ready() { return page_ready(); }
  // The page's views stand aside so the layer shows through: the direct page calls below play the page.
  bool transparent() {
    return eval(
               "(document.documentElement.style.setProperty('background','transparent','important'),"
               "document.body.style.setProperty('display','none','important'),"
               "getComputedStyle(document.body).display==='none')") == true;
  }
  Json call(const std::string& method, const Json& args = Json::array()) {
    return post("window", {{"method", method}, {"args", args}});
  }
  bool logged(const std::string& line) { return app_log().find(line) != std::string::npos; }
  Json state() {
    Json s = call("player_state");
    return s.value("state", Json()).is_object() ? s["state"] : Json::object();
  }
  // The page driven as a person would.
  std::string phase() {
    Json p = eval("(function(){ var e = document.getElementById('player-view'); return e ? e.dataset.phase : ''; })()");
    return p.is_string() ? p.get<std::string>() : "";
  }
};

Json rect(double x, double y, double w, double h) { return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }

// A clip of one colour with a sound, long enough to keep playing through the test.
fs::path coloured(tarv::testing::MadeMedia& media, const std::string& name, const std::string& colour) {
  return media.make(
      name, {"-f", "lavfi", "-i", "color=c=" + colour + ":s=320x180:r=25:d=60", "-f", "lavfi", "-i", "sine=d=60",
             "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

}  // namespace

TEST(PlayerHeldE2E, held_hide_with_keep_then_show_is_reused) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  tarv::testing::TempDir tmp;
  tarv::testing::MadeMedia media;
  const fs::path red = coloured(media, "red.mp4", "red");
  App app(tmp.path() / "data");
  ASSERT_TRUE(app.ready()) << app.output();
  ASSERT_TRUE(app.transparent());
  auto origin = tarv::testing::window_frame("Tarv");
  ASSERT_TRUE(origin);
  const int wx = (*origin)[0], wy = (*origin)[1];

  Json r = app.call("player_show", Json::array({{{"rect", rect(100, 120, 640, 360)}, {"source", red.string()}}}));
  ASSERT_EQ(r.value("ok", false), true) << r.dump() << app.app_log();
  EXPECT_EQ(r.value("reused", false), false);
  EXPECT_TRUE(poll_until([&] { return is_red(pixel_at("first", wx + 420, wy + 300)); }, 10000ms));

  // Hidden with keep: the engine waits, paused.
  EXPECT_EQ(app.call("player_hide", Json::array({{{"keep", true}}})), (Json{{"ok", true}, {"kept", true}}));
  EXPECT_TRUE(app.logged("lecteur : moteur garde en attente (600 s) -- " + red.string())) << app.app_log();

  // Shown again in another hole: the same engine, at once, its picture in the new place.
  auto t0 = std::chrono::steady_clock::now();
  r = app.call("player_show", Json::array({{{"rect", rect(600, 300, 480, 270)}, {"source", red.string()}}}));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(r.value("ok", false), true) << r.dump() << app.app_log();
  EXPECT_EQ(r.value("reused", false), true) << r.dump();
  EXPECT_EQ(r.value("shown", false), true);
  EXPECT_TRUE(r["state"].is_object() && r["state"].value("paused", false) == true) << r.dump();
  EXPECT_TRUE(app.logged("lecteur natif (mpv) : moteur en attente repris -- " + red.string())) << app.app_log();
  std::printf("show of the held engine answered in %lld ms\n", static_cast<long long>(ms));
  ASSERT_TRUE(app.transparent());
  EXPECT_TRUE(poll_until([&] { return is_red(pixel_at("reused", wx + 840, wy + 435)); }, 10000ms));
  // It plays on from where it was.
  EXPECT_EQ(app.call("player_command", Json::array({{{"action", "play"}}}))["ok"], true);
  EXPECT_TRUE(poll_until(
      [&] {
        Json s = app.state();
        return s.value("paused", true) == false && s.value("position", 0.0) > 0.5;
      },
      15000ms))
      << app.state().dump();

  // Held again, then released by the page's input change: the next show opens anew.
  EXPECT_EQ(app.call("player_hide", Json::array({{{"keep", true}}}))["kept"], true);
  EXPECT_EQ(app.call("player_release"), (Json{{"ok", true}, {"released", true}}));
  EXPECT_TRUE(app.logged("lecteur : moteur en attente libere (input change)")) << app.app_log();
  EXPECT_EQ(app.call("player_release"), (Json{{"ok", true}, {"released", false}}));
  r = app.call("player_show", Json::array({{{"rect", rect(100, 120, 640, 360)}, {"source", red.string()}}}));
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(r.value("reused", false), false);
  // A hide without keep closes: nothing to reuse.
  EXPECT_EQ(app.call("player_hide"), (Json{{"ok", true}}));
  EXPECT_EQ(app.call("player_release")["released"], false);

  app.post("close");
  EXPECT_EQ(tarv::testing::wait_exit(app.pid(), 30000ms), std::optional<int>(0)) << app.output();
}

TEST(PlayerHeldE2E, held_by_the_pages_close_and_released_by_a_new_file) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  tarv::testing::TempDir tmp;
  tarv::testing::MadeMedia media;
  const fs::path red = coloured(media, "red.mp4", "red");
  const fs::path blue = coloured(media, "blue.mp4", "blue");
  App app(tmp.path() / "data");
  ASSERT_TRUE(app.ready()) << app.output();

  // A dropped file opens Media info; Play shows it; Close keeps its engine.
  app.post("drop", {{"paths", Json::array({red.string()})}});
  ASSERT_TRUE(poll_until([&] { return app.eval("!!document.getElementById('mi-play')") == true; }, 30000ms))
      << app.output();
  app.click("#mi-play");
  ASSERT_TRUE(poll_until([&] { return app.phase() == "shown"; }, 60000ms)) << app.app_log();
  app.click("#pv-close");
  ASSERT_TRUE(poll_until([&] { return app.phase() == "idle"; }, 10000ms));
  EXPECT_TRUE(
      poll_until([&] { return app.logged("lecteur : moteur garde en attente (600 s) -- " + red.string()); }, 10000ms))
      << app.app_log();

  // Back to Media info, Play again: the kept engine is shown.
  app.post("drop", {{"paths", Json::array({red.string()})}});
  ASSERT_TRUE(poll_until([&] { return app.eval("!!document.getElementById('mi-play')") == true; }, 30000ms));
  app.click("#mi-play");
  ASSERT_TRUE(poll_until([&] { return app.phase() == "shown"; }, 30000ms)) << app.app_log();
  EXPECT_TRUE(app.logged("lecteur natif (mpv) : moteur en attente repris -- " + red.string())) << app.app_log();
  EXPECT_FALSE(app.logged("(input change)")) << "the same file again released the engine";

  // Closed again, then another file in the input: the kept engine goes.
  app.click("#pv-close");
  ASSERT_TRUE(poll_until([&] { return app.phase() == "idle"; }, 10000ms));
  app.post("drop", {{"paths", Json::array({blue.string()})}});
  EXPECT_TRUE(poll_until([&] { return app.logged("lecteur : moteur en attente libere (input change)"); }, 20000ms))
      << app.app_log();

  app.post("close");
  EXPECT_EQ(tarv::testing::wait_exit(app.pid(), 30000ms), std::optional<int>(0)) << app.output();
}

TEST(PlayerHeldE2E, held_sigterm_with_a_video_playing_and_another_held_exits_cleanly) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  tarv::testing::TempDir tmp;
  tarv::testing::MadeMedia media;
  const fs::path red = coloured(media, "red.mp4", "red");
  const fs::path blue = coloured(media, "blue.mp4", "blue");
  const std::string post = red.string() + "|MULTI|" + blue.string();
  // A crash would leave a core (kept small) in a folder of the test's own.
  const fs::path cwd = tmp.path() / "cwd";
  fs::create_directories(cwd);
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  rlimit old{};
  ::getrlimit(RLIMIT_CORE, &old);
  rlimit small{std::min<rlim_t>(1 << 20, old.rlim_max), old.rlim_max};
  ::setrlimit(RLIMIT_CORE, &small);
  App app(tmp.path() / "data");
  ::setrlimit(RLIMIT_CORE, &old);
  fs::current_path(before);
  ASSERT_TRUE(app.ready()) << app.output();
  ASSERT_TRUE(app.transparent());

  // Video 1 of the post shown, hidden with keep; video 2 asked: video 1 waits in the reserve, 2 plays.
  Json r = app.call("player_show", Json::array({{{"rect", rect(100, 120, 640, 360)}, {"source", post}}}));
  ASSERT_EQ(r.value("ok", false), true) << r.dump() << app.app_log();
  EXPECT_EQ(app.call("player_hide", Json::array({{{"keep", true}}}))["kept"], true);
  r = app.call("player_show",
               Json::array({{{"rect", rect(100, 120, 640, 360)}, {"source", post}, {"video_index", 2}}}));
  ASSERT_EQ(r.value("ok", false), true) << r.dump() << app.app_log();
  EXPECT_TRUE(app.logged("lecteur : video 1 du post gardee en reserve (1 en reserve)")) << app.app_log();
  EXPECT_EQ(app.call("player_command", Json::array({{{"action", "play"}}}))["ok"], true);
  ASSERT_TRUE(poll_until([&] { return app.state().value("position", 0.0) > 0.5; }, 15000ms)) << app.state().dump();

  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  // The status is looked at without reaping, so the fixture still finds its child.
  siginfo_t info{};
  bool ended = poll_until(
      [&] {
        std::memset(&info, 0, sizeof info);
        return ::waitid(P_PID, static_cast<id_t>(app.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == app.pid();
      },
      60000ms);
  ASSERT_TRUE(ended) << "still running 60 s after SIGTERM\n" << app.app_log();
  EXPECT_EQ(info.si_code, CLD_EXITED) << "ended by signal " << info.si_status
                                      << (info.si_code == CLD_DUMPED ? " (core)" : "") << "\n"
                                      << app.output();
  EXPECT_EQ(info.si_status, 0) << app.output();
  for (const auto& e : fs::directory_iterator(cwd)) ADD_FAILURE() << "left behind: " << e.path().filename();
  const fs::path crash = tmp.path() / "data" / "crash_log.txt";
  const std::string blocks = fs::exists(crash) ? tarv::testing::read_file(crash) : "";
  EXPECT_EQ(blocks.find("==="), std::string::npos) << blocks;
  EXPECT_TRUE(app.logged("SIGTERM received: quitting")) << app.app_log();
}
