// The player's diagnostic lines: switches, the page's samples and events (unreadable ones skipped, control
// characters escaped), the fullscreen line, the health line's format and fallback, this process's handles and
// memory against /proc, and the 5 s cadence with an injected clock and on a playing engine.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "jobs/backend.h"
#include "player/page_methods.h"
#include "player/diag.h"
#include "player/open_path.h"
#include "test_support/player_media.h"
#include "test_support/backend_setup.h"
#include "test_support/test_support.h"
#include "player_page_rows.h"

using namespace tarv;
using namespace tarv::player;
using tarv::testing::page_row;
using tarv::testing::TempDir;

namespace {

class PlayerDiag : public ::testing::Test {
 protected:
  // Environment variables belong to the whole process and may come from the shell that starts the
  // tests, so they are cleared before each test as well as after. The reset makes the first health
  // line due at once, whatever an earlier test logged.
  void SetUp() override {
    tarv::testing::use_data_folder(data.path());
    tarv::testing::use_system_tools();
    for (auto v : {"TARV_DIAG_FS", "TARV_DIAG_LECTURE", "TARV_DIAG_DEPLACEMENT"}) unsetenv(v);
    reset_playback_diag();
  }
  void TearDown() override {
    // The injected clock captures a local variable of its test by reference. That variable is gone
    // by now, and a failed assertion can leave the clock installed, so it is removed before the
    // player closes.
    set_horloge_diag(nullptr);
    player_close();
    for (auto v : {"TARV_DIAG_FS", "TARV_DIAG_LECTURE", "TARV_DIAG_DEPLACEMENT"}) unsetenv(v);
  }
  // Reads the log afresh on each call and returns every match since the test began, cut so that it
  // starts at the prefix. A log that does not exist yet gives an empty list.
  std::vector<std::string> lines(const std::string& prefix) {
    std::vector<std::string> out;
    std::ifstream f(data / "app.log");
    for (std::string l; std::getline(f, l);) {
      auto p = l.find(prefix);
      if (p != std::string::npos) out.push_back(l.substr(p));
    }
    return out;
  }
  TempDir data;
  jobs::Backend backend;
};

}  // namespace

TEST_F(PlayerDiag, player_diag_switches) {
  EXPECT_FALSE(_diag_fs_actif());
  setenv("TARV_DIAG_FS", "", 1);
  EXPECT_FALSE(_diag_fs_actif());
  _diag_fs("backend", "ignored");
  // Being set to a non-empty text is what counts, not its value, so "0" switches the lines on.
  setenv("TARV_DIAG_FS", "0", 1);
  EXPECT_TRUE(_diag_fs_actif());
  EXPECT_EQ(player_available()["diagFs"], true);
  setenv("TARV_DIAG_DEPLACEMENT", "1", 1);
  EXPECT_EQ(player_available()["diag"], true);
  _diag_fs("fige", "retiree par la page\nfaux | ligne");
  auto l = lines("diag fs | ");
  // Exactly one line also proves that the call made while the switch was off wrote nothing. The
  // line break in the text must come out as a visible \n, or its second half would stand in the
  // log as a line of its own.
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find(" | fige | retiree par la page\\nfaux | ligne"), std::string::npos) << l[0];
  _diag_fs_armer(0);  // no hook outside Windows: nothing happens
}

TEST_F(PlayerDiag, player_diag_page_samples_and_events) {
  // A sample needs five numbers and an event a numeric time plus two more values; shorter entries
  // are skipped and extra values dropped. Fractions are cut toward zero, so 3.99 gives 3 and -4.5
  // gives -4. A boolean is not a number in a sample, but as an event's text it is printed as True,
  // and null as None. No switch is set here: the page's entries are logged all the same.
  Json req = Json::parse(R"({
    "echantillons": [[1700000000123.9, 312, 140, 1280, 800], [1, 2, 3, 4], [5, "x", 7, 8, 9], [2, 3.99, -4.5, 5, 6, 7],
                     "nope", [true, 1, 1, 1, 1]],
    "evenements": [[1700000000200, "enter", "style"], [1700000000201, "step\r\nforged", null], [3, "two"],
                   ["t", "a", "b"], [4.7, 12, true]]
  })");
  EXPECT_EQ(page_row("player_diag", req), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(lines("diag deplacement | page | "),
            (std::vector<std::string>{"diag deplacement | page | 1700000000123 | 312 | 140 | 1280 | 800",
                                      "diag deplacement | page | 2 | 3 | -4 | 5 | 6"}));
  EXPECT_EQ(lines("diag fs | "), (std::vector<std::string>{"diag fs | 1700000000200 | page | enter | style",
                                                           "diag fs | 1700000000201 | page | step\\r\\nforged | None",
                                                           "diag fs | 4 | page | 12 | True"}));
  // Unreadable bodies still answer ok, so a faulty diagnostic message never becomes an error in
  // the page.
  for (Json bad : {Json(nullptr), Json(3), Json::parse(R"({"echantillons": 5, "evenements": {"a": 1}})")})
    EXPECT_EQ(page_row("player_diag", bad)["ok"], true);
}

TEST_F(PlayerDiag, player_diag_health_line) {
  // Without process figures the line keeps all its fields, with 0 handles and -1 for memory. The
  // -1 cannot be mistaken for a real size.
  PlaybackReadings blank;
  EXPECT_EQ(playback_diag_line(blank, std::nullopt),
            "diag lecture | pos=0.0 | fps_src=0.00 | fps_out=0.00 | drop_vo=0 | drop_dec=0 | retard_vo=0 | "
            "avsync=+0.0000 | hwdec=None | handles=0 | rss_mo=-1");
  // Counters are cut to whole numbers, so 3.9 dropped frames print as 3, while rates are rounded
  // to two decimals. avsync always shows its sign.
  PlaybackReadings l{12.34, 23.976, 23.98, 3.9, 0, 2, -0.00123, std::string("vaapi")};
  EXPECT_EQ(playback_diag_line(l, ProcessHealth{812, 431}),
            "diag lecture | pos=12.3 | fps_src=23.98 | fps_out=23.98 | drop_vo=3 | drop_dec=0 | retard_vo=2 | "
            "avsync=-0.0012 | hwdec=vaapi | handles=812 | rss_mo=431");
  // This process's own figures, read as /proc shows them.
  auto s = process_health();
  ASSERT_TRUE(s);
  size_t fds = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++fds;
  // Listing the directory opens a descriptor that appears in its own listing, hence the minus one.
  // The tolerance covers descriptors that come and go between the two readings.
  EXPECT_NEAR(static_cast<double>(s->handles), static_cast<double>(fds) - 1, 2);
  std::ifstream st("/proc/self/status");
  long kb = -1;
  for (std::string line; std::getline(st, line);)
    if (line.rfind("VmRSS:", 0) == 0) kb = std::stol(line.substr(6));
  EXPECT_NEAR(static_cast<double>(s->rss_mo), kb / 1024.0, 2);
}

TEST_F(PlayerDiag, player_diag_lecture_cadence) {
  auto clip = tarv::testing::player_media(
      "diag.mp4", {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=20", "-c:v", "libx264", "-preset", "ultrafast"});
  ASSERT_EQ(page_row("player_open", Json{{"source", clip.string()}})["ok"], true);
  Moteur m = moteur_courant();
  ASSERT_TRUE(m);
  // Off: nothing.
  _diag_lecture(*m);
  EXPECT_TRUE(lines("diag lecture").empty());
  // Ten calls a second for 12 s of an injected clock: lines at 0, 5 and 10 s.
  setenv("TARV_DIAG_LECTURE", "1", 1);
  // Time is counted in whole milliseconds so that 120 steps of 100 add no rounding error. The last
  // call is at 11.9 s, before a fourth line would fall due at 15 s.
  int64_t ms = 1'000'000;
  set_horloge_diag([&] { return ms / 1000.0; });
  for (int i = 0; i < 120; ++i, ms += 100) _diag_lecture(*m);
  auto l = lines("diag lecture | pos=");
  ASSERT_EQ(l.size(), 3u);
  EXPECT_NE(l[0].find(" | handles="), std::string::npos);
  EXPECT_EQ(l[0].find("rss_mo=-1"), std::string::npos) << l[0];
  // The real clock on a playing engine: one line per 5 s, the first at once.
  set_horloge_diag(nullptr);
  // The last line was timed by the injected clock, which has no relation to the real one. Without
  // this reset the next due time would be compared across two clocks.
  reset_playback_diag();
  page_row("player_command", Json{{"action", "play"}});
  auto t0 = std::chrono::steady_clock::now();
  // 5.3 s leaves room for the line due at 5 s and stays far from the one at 10 s. The log still
  // holds the three earlier lines, so the total becomes 3 + 2 = 5 and index 4 is the newest.
  while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(5300)) {
    _diag_lecture(*m);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  l = lines("diag lecture | pos=");
  ASSERT_EQ(l.size(), 5u);
  EXPECT_NE(l[4].find("fps_src=25.00"), std::string::npos) << l[4];
}
