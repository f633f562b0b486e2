// The built-in player from the page, in the real window under Xvfb, used through the test hook as a person
// would: a dropped file opens in Media info, Play shows it in the Player tab (the veil goes once the first
// picture is on screen, and the picture shows through the page's hole), a seek, a subtitle switch,
// fullscreen and back (openbox as the window manager), and Close. Screenshots go to build/tests/artifacts/.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <utility>

#include "foundation/json.h"
#include "foundation/pyjson.h"
#include "test_support/loopback_media.h"
#include "test_support/shell_app.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::Json;
using tarv::testing::poll_until;

namespace {

const char* HOOK_TOKEN = "e2e-player-token-0123456789abcdef";

using tarv::testing::js;

struct Page : tarv::testing::ShellApp {
  explicit Page(const fs::path& data) : ShellApp(data, std::string(TARV_STAGE_DIR) + "/tarv", HOOK_TOKEN) {}

  bool ready() { return page_ready(); }
  void change(const std::string& selector, const std::string& value) {
    eval("(function(){ var f = document.querySelector(" + js(selector) + "); f.value = " + js(value) +
         "; f.dispatchEvent(new Event('change', {bubbles: true})); return 1; })()");
  }
  std::string phase() {
    Json p = attr("#player-view", "e.dataset.phase");
    return p.is_string() ? p.get<std::string>() : "";
  }
  // Seconds shown by the bar's clock ("m:ss / m:ss").
  int position() {
    Json t = attr("#pv-time", "e.textContent");
    if (!t.is_string()) return -1;
    std::string s = t.get<std::string>();
    auto colon = s.find(':');
    if (colon == std::string::npos) return -1;
    return std::stoi(s.substr(0, colon)) * 60 + std::stoi(s.substr(colon + 1, 2));
  }
  fs::path screenshot(const std::string& name) {
    fs::create_directories(TARV_ARTIFACT_DIR);
    fs::path p = fs::path(TARV_ARTIFACT_DIR) / name;
    tarv::testing::run_command({"import", "-window", "root", p.string()});
    return p;
  }
};

// The colour of one screen pixel of a screenshot, as "r,g,b".
std::array<int, 3> pixel(const fs::path& shot, int x, int y) {
  auto r = tarv::testing::run_command({"convert", shot.string(), "-crop",
                                       "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "-format",
                                       "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]", "info:"});
  std::array<int, 3> c{-1, -1, -1};
  std::sscanf(r.output.c_str(), "%d,%d,%d", &c[0], &c[1], &c[2]);
  return c;
}

}  // namespace

TEST(PlayerE2E, DropPlaySeekSubtitlesFullscreenAndClose) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  tarv::testing::MadeMedia media;
  // A red picture with sound and two text subtitle tracks, long enough to seek into.
  const fs::path base = media.make(
      "red.mkv", {"-f", "lavfi", "-i", "color=c=red:s=640x360:r=25:d=30", "-f", "lavfi", "-i", "sine=d=30", "-c:v",
                  "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  const fs::path en = base.parent_path() / "en.srt";
  const fs::path fr = base.parent_path() / "fr.srt";
  tarv::testing::write_file(en, "1\n00:00:00,500 --> 00:00:29,000\nHello\n");
  tarv::testing::write_file(fr, "1\n00:00:00,500 --> 00:00:29,000\nBonjour\n");
  const fs::path film = base.parent_path() / "film.mkv";
  ASSERT_EQ(tarv::testing::run_command({"ffmpeg",
                                        "-v",
                                        "error",
                                        "-y",
                                        "-i",
                                        base.string(),
                                        "-i",
                                        en.string(),
                                        "-i",
                                        fr.string(),
                                        "-map",
                                        "0",
                                        "-map",
                                        "1",
                                        "-map",
                                        "2",
                                        "-c",
                                        "copy",
                                        "-metadata:s:s:0",
                                        "language=eng",
                                        "-metadata:s:s:1",
                                        "language=fre",
                                        film.string()})
                .exit_code,
            0);
  tarv::testing::TempDir data;
  tarv::testing::WindowManager wm(data.path() / "openbox.txt");
  Page app(data.path() / "app");
  ASSERT_TRUE(app.ready()) << app.output();

  // The drop opens Media info; Play shows the file in the Player tab.
  app.post("drop", {{"paths", Json::array({film.string()})}});
  ASSERT_TRUE(poll_until([&] { return app.attr("#mi-play", "1") == 1; }, 30000ms)) << app.output();
  app.click("#mi-play");
  ASSERT_TRUE(poll_until([&] { return app.phase() == "loading" || app.phase() == "shown"; }, 10000ms));
  ASSERT_TRUE(poll_until([&] { return app.phase() == "shown"; }, 60000ms))
      << app.attr("#player-view", "e.textContent").dump() << "\n"
      << app.app_log();
  EXPECT_EQ(app.eval("document.documentElement.classList.contains('pv-trou')"), true);
  EXPECT_EQ(app.attr("#pv-veil", "1"), nullptr);
  // It plays: the clock moves.
  ASSERT_TRUE(poll_until([&] { return app.position() >= 1; }, 20000ms)) << app.attr("#pv-time", "e.textContent").dump();

  // The picture shows through the hole; the head above it stays the page's own.
  Json where = app.eval(
      "(function(){ var r = document.getElementById('pv-hole').getBoundingClientRect();"
      " var h = document.querySelector('.pv-head').getBoundingClientRect();"
      " return [window.screenX + r.left + r.width / 2, window.screenY + r.top + r.height / 3,"
      " window.screenX + h.left + 4, window.screenY + h.top + h.height / 2]; })()");
  ASSERT_TRUE(where.is_array()) << where.dump();
  fs::path shot;
  bool red = poll_until(
      [&] {
        shot = app.screenshot("player-shown.png");
        auto c = pixel(shot, int(where[0].get<double>()), int(where[1].get<double>()));
        return c[0] > 200 && c[1] < 60 && c[2] < 60;
      },
      15000ms);
  auto c = pixel(shot, int(where[0].get<double>()), int(where[1].get<double>()));
  EXPECT_TRUE(red) << "hole centre " << c[0] << "," << c[1] << "," << c[2];
  auto head = pixel(shot, int(where[2].get<double>()), int(where[3].get<double>()));
  EXPECT_FALSE(head[0] > 200 && head[1] < 60 && head[2] < 60) << "the head shows the picture";

  // Seek.
  app.change("#pv-seek", "20");
  EXPECT_TRUE(poll_until([&] { return app.position() >= 20; }, 20000ms))
      << app.attr("#pv-time", "e.textContent").dump();

  // Subtitles: the menu lists both tracks; choosing one selects it in the engine, Off removes it.
  ASSERT_TRUE(poll_until([&] { return app.attr("#pv-sub-track", "e.options.length") == 3; }, 10000ms))
      << app.attr("#pv-bar", "e.innerHTML").dump();
  Json ids = app.attr("#pv-sub-track", "Array.from(e.options).map(function(o){ return o.value; })");
  const std::string second = ids[2].get<std::string>();
  app.change("#pv-sub-track", second);
  EXPECT_TRUE(poll_until([&] { return app.attr("#pv-sub-track", "e.value") == second; }, 10000ms));
  app.change("#pv-sub-track", "");
  EXPECT_TRUE(poll_until([&] { return app.attr("#pv-sub-track", "e.value") == ""; }, 10000ms));

  // Fullscreen and back: the page's layout follows, the window answers, and the picture is still there.
  Json before = app.eval("[window.innerWidth, window.innerHeight]");
  app.click("#pv-fullscreen");
  ASSERT_TRUE(poll_until([&] { return app.attr("#pv-fullscreen", "e.textContent") == "Exit fullscreen"; }, 10000ms));
  ASSERT_TRUE(poll_until([&] { return app.attr("#player-view", "e.dataset.switching || ''") == ""; }, 10000ms));
  EXPECT_EQ(app.eval("document.documentElement.classList.contains('pv-plein')"), true);
  EXPECT_TRUE(poll_until([&] { return app.attr(".pv-head", "getComputedStyle(e).display") == "none"; }, 5000ms));
  // The window covers the screen and the hole the window.
  EXPECT_TRUE(poll_until(
      [&] {
        return app.eval("[window.innerWidth, window.innerHeight]") == Json::array({1920, 1080});
      },
      10000ms))
      << app.eval("[window.innerWidth, window.innerHeight]").dump();
  EXPECT_TRUE(poll_until(
      [&] {
        return app.attr("#pv-hole",
                        "(function(r){ return [r.left, r.top, r.width, r.height]; })(e.getBoundingClientRect())") ==
               Json::array({0, 0, 1920, 1080});
      },
      10000ms))
      << app.attr("#pv-hole", "JSON.stringify(e.getBoundingClientRect())").dump();
  {
    fs::path full;
    EXPECT_TRUE(poll_until(
        [&] {
          full = app.screenshot("player-fullscreen.png");
          // Corners the normal window never covers, above the control bar.
          for (auto [x, y] : {std::pair{40, 15}, std::pair{1880, 980}, std::pair{960, 500}, std::pair{960, 770}}) {
            auto p = pixel(full, x, y);
            if (!(p[0] > 200 && p[1] < 60 && p[2] < 60)) return false;
          }
          // The control bar at the bottom of the screen, over the picture.
          auto bar = pixel(full, 1000, 1070);
          return bar[0] < 80 && bar[1] < 80 && bar[2] < 80;
        },
        15000ms))
        << "the picture does not fill the screen";
  }
  app.click("#pv-fullscreen");
  ASSERT_TRUE(poll_until([&] { return app.attr("#pv-fullscreen", "e.textContent") == "Fullscreen"; }, 10000ms));
  ASSERT_TRUE(poll_until([&] { return app.attr("#player-view", "e.dataset.switching || ''") == ""; }, 10000ms));
  EXPECT_EQ(app.eval("document.documentElement.classList.contains('pv-plein')"), false);
  EXPECT_TRUE(poll_until([&] { return app.eval("[window.innerWidth, window.innerHeight]") == before; }, 10000ms))
      << app.eval("[window.innerWidth, window.innerHeight]").dump() << " " << before.dump();
  EXPECT_EQ(app.phase(), "shown");

  // Close: no player, the page opaque again.
  app.click("#pv-close");
  EXPECT_TRUE(poll_until([&] { return app.phase() == "idle"; }, 10000ms));
  EXPECT_EQ(app.eval("document.documentElement.classList.contains('pv-trou')"), false);
  EXPECT_EQ(app.attr("#pv-bar", "1"), nullptr);
}
