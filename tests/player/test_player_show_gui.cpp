// The player in the staged application's window under Xvfb (a window manager started against the test's
// display for fullscreen): a four-quadrant clip shown through player_show lands in the page's hole, moves
// keep their order, a 4:3 hole re-aligns after the engine presents, fullscreen fills the screen and its exit
// restores the window, hide closes the engine and the state push stops, a Cancel during the first-image
// wait answers "Cancelled". Switching the videos of a selection keeps a picture on screen through the switch,
// takes visited videos back from the reserve, and declines what is not a switch. Screenshots with
// `import -window root` (and ffmpeg's X11 grab for a burst); page calls through the test hook.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "foundation/listening.h"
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

const char* HOOK_TOKEN = "player-show-token-0123456789abcdef";

using tarv::testing::near_colour;
using tarv::testing::RootShot;
using tarv::testing::window_frame;

// Screenshots are kept in the build's artifacts folder for a look after a failure.
RootShot capture(const fs::path& temp) {
  fs::create_directories(TARV_ARTIFACT_DIR);
  auto im = tarv::testing::root_screenshot(fs::path(TARV_ARTIFACT_DIR) / ("player_" + temp.filename().string()));
  EXPECT_TRUE(im.error.empty()) << im.error;
  return im;
}

const std::array<int, 3> RED{255, 0, 0}, GREEN{0, 255, 0}, BLUE{0, 0, 255}, WHITE{255, 255, 255},
    FOND{0x2E, 0x2D, 0x2C};

// A Matroska file whose first picture is large (1080p noise, lossless).
fs::path heavy_clip(tarv::testing::MadeMedia& media) {
  return media.make("heavy.mkv", {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=1,noise=alls=100:allf=t", "-c:v",
                                  "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p"});
}

// A loopback server whose /heavy.mkv sends the first 60000 bytes of a file and then stalls (15 s at most,
// less when the test ends first): an engine opens it and waits for a first picture that does not come.
class StallingServer {
 public:
  explicit StallingServer(const fs::path& file) : octets(tarv::testing::read_file(file)) {
    srv_.Get("/heavy.mkv", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("video/x-matroska", [this](size_t offset, httplib::DataSink& sink) {
        if (offset < 60000) {
          sink.write(octets.data() + offset, std::min<size_t>(60000 - offset, 16384));
          return true;
        }
        for (int i = 0; i < 300 && !fin_; ++i) std::this_thread::sleep_for(50ms);
        return false;
      });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = tarv::foundation::start_listening("test-server", srv_);
  }
  ~StallingServer() {
    fin_ = true;
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/heavy.mkv"; }
  const std::string octets;

 private:
  std::atomic<bool> fin_{false};
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

struct App : tarv::testing::ShellApp {
  explicit App(const fs::path& data)
      : ShellApp(data, std::string(TARV_STAGE_DIR) + "/tarv", HOOK_TOKEN, {}, {"TARV_DIAG_DEPLACEMENT=1"}) {}
  bool ready() {
    if (!page_ready()) return false;
    eval("(window.__m=[], window.onLecteurMessage=function(m){window.__m.push(m)}, 1)");
    return transparent();
  }
  // The page's own views stand aside: every surface transparent, so the layer shows around the hole too.
  // Messages are recorded as the page's player view would receive them.
  bool transparent() {
    // Through the style object: the page's content policy refuses inline style sheets.
    return eval(
               "(document.documentElement.style.setProperty('background','transparent','important'),"
               "document.body.style.setProperty('display','none','important'),"
               "getComputedStyle(document.body).display==='none')") == true;
  }
  Json call(const std::string& method, const Json& args = Json::array()) {
    return post("window", {{"method", method}, {"args", args}});
  }
  Json types() { return eval("window.__m.map(function(m){return m.type})"); }
};

Json rect(double x, double y, double w, double h) { return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }

// Checks the four quadrants of a 16:9 picture filling (x, y, w, h) of the screen.
void quadrants(const RootShot& im, double x, double y, double w, double h, const std::string& quand) {
  EXPECT_TRUE(near_colour(im.at(int(x + w / 4), int(y + h / 4)), RED, quand + " red"));
  EXPECT_TRUE(near_colour(im.at(int(x + 3 * w / 4), int(y + h / 4)), GREEN, quand + " green"));
  EXPECT_TRUE(near_colour(im.at(int(x + w / 4), int(y + 3 * h / 4)), BLUE, quand + " blue"));
  EXPECT_TRUE(near_colour(im.at(int(x + 3 * w / 4), int(y + 3 * h / 4)), WHITE, quand + " white"));
}

// The screen shows the four quadrants filling (x, y, w, h), checked once they do or after a wait long enough for
// a loaded machine to paint; `fichier` keeps the last screenshot.
RootShot quadrants_shown(App& app, const fs::path& fichier, double x, double y, double w, double h,
                         const std::string& quand) {
  RootShot im;
  poll_until(
      [&] {
        app.transparent();
        im = capture(fichier);
        return near_colour(im.at(int(x + w / 4), int(y + h / 4)), RED, "") &&
               near_colour(im.at(int(x + 3 * w / 4), int(y + h / 4)), GREEN, "") &&
               near_colour(im.at(int(x + w / 4), int(y + 3 * h / 4)), BLUE, "") &&
               near_colour(im.at(int(x + 3 * w / 4), int(y + 3 * h / 4)), WHITE, "");
      },
      30000ms);
  quadrants(im, x, y, w, h, quand);
  return im;
}

}  // namespace

TEST(PlayerShowGui, QuadrantsMovesRealignmentFullscreenAndHide) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  tarv::testing::TempDir tmp;
  tarv::testing::MadeMedia media;
  auto clip = media.h264("quads.mp4",
                         "color=c=red:s=320x180:r=25:d=20[a];color=c=lime:s=320x180:r=25:d=20[b];"
                         "color=c=blue:s=320x180:r=25:d=20[c];color=c=white:s=320x180:r=25:d=20[d];"
                         "[a][b]hstack[t];[c][d]hstack[u];[t][u]vstack[out0]");
  tarv::testing::WindowManager wm(tmp.path() / "openbox.txt");
  App app(tmp.path() / "data");
  ASSERT_TRUE(app.ready()) << app.output();
  auto g0 = window_frame("Tarv");
  ASSERT_TRUE(g0);
  const int wx = (*g0)[0], wy = (*g0)[1];

  // Show: the answer comes once the first picture is on screen.
  Json r = app.call("player_show", Json::array({{{"rect", rect(100, 120, 640, 360)}, {"source", clip.string()}}}));
  ASSERT_EQ(r.value("ok", false), true) << r.dump() << app.app_log();
  EXPECT_EQ(r.value("shown", false), true);
  ASSERT_TRUE(poll_until([&] { return app.types().is_array() && app.types().size() >= 3; }, 5000ms)) << app.types();
  Json t = app.types();
  EXPECT_EQ(t[0], "media");
  EXPECT_EQ(t[1], "shown");
  EXPECT_EQ(t[2], "state");
  Json media_msg = app.eval("window.__m[0]");
  EXPECT_EQ(media_msg["source"], clip.string());
  EXPECT_EQ(media_msg["mode"], "clip");
  EXPECT_EQ(media_msg["audioOnly"], false);
  EXPECT_EQ(media_msg["videoIndex"], 1);
  Json etat = app.eval("window.__m.filter(function(m){return m.type==='state'})[0]");
  EXPECT_EQ(etat.size(), 20u) << etat.dump();  // 19 members and the type
  EXPECT_EQ(etat["width"], 640);
  EXPECT_TRUE(app.app_log().find("couche video : swapchain 0x") != std::string::npos);
  ASSERT_TRUE(app.transparent());
  auto im = quadrants_shown(app, tmp.path() / "show.ppm", wx + 100, wy + 120, 640, 360, "shown");
  EXPECT_TRUE(near_colour(im.at(wx + 60, wy + 300), FOND, "layer background 40 px left of the hole"));
  EXPECT_TRUE(near_colour(im.at(wx + 420, wy + 520), FOND, "layer background 40 px below the hole"));

  // Moves 7 then 5: 5 arrives late and is dropped.
  EXPECT_EQ(app.call("player_move", Json::array({{{"rect", rect(300, 200, 640, 360)}, {"seq", 7}}})),
            (Json{{"ok", true}}));
  EXPECT_EQ(app.call("player_move", Json::array({{{"rect", rect(20, 20, 320, 180)}, {"seq", 5}}})),
            (Json{{"ok", true}}));
  for (const Json& bad : {Json{{"rect", Json{{"x", nullptr}}}}, Json{{"rect", Json{{"width", 1e308}}}},
                          Json{{"rect", rect(0, 0, 10, 10)}, {"seq", "8"}}})
    EXPECT_EQ(app.call("player_move", Json::array({bad}))["ok"], false) << bad.dump();
  quadrants_shown(app, tmp.path() / "moves.ppm", wx + 300, wy + 200, 640, 360, "after 7 then 5");

  // Playing, a 4:3 hole changes the box: the picture is re-aligned after the engine presents with it.
  ASSERT_EQ(app.call("player_command", Json::array({{{"action", "play"}}}))["ok"], true);
  EXPECT_EQ(app.call("player_move", Json::array({{{"rect", rect(100, 120, 480, 360)}, {"seq", 8}}})),
            (Json{{"ok", true}}));
  EXPECT_TRUE(poll_until([&] { return app.app_log().find("diag recale | seq=8") != std::string::npos; }, 5000ms))
      << app.app_log();
  quadrants_shown(app, tmp.path() / "four-three.ppm", wx + 100, wy + 120 + 45, 480, 270, "letterboxed in 4:3");

  // Fullscreen: freeze, switch, unfreeze; the window covers the screen, then comes back.
  EXPECT_EQ(app.call("player_fullscreen_figer")["ok"], true);
  EXPECT_EQ(app.call("player_fullscreen", Json::array({{{"on", true}, {"rect_cible", rect(0, 0, 1920, 1080)}}})),
            (Json{{"ok", true}}));
  EXPECT_EQ(app.call("player_fullscreen_degeler")["ok"], true);
  EXPECT_TRUE(poll_until(
      [&] {
        auto g = window_frame("Tarv");
        return g && (*g)[2] == 1920 && (*g)[3] == 1080 && (*g)[0] == 0 && (*g)[1] == 0;
      },
      5000ms))
      << (window_frame("Tarv") ? Json(*window_frame("Tarv")).dump() : "no window");
  quadrants_shown(app, tmp.path() / "fullscreen.ppm", 0, 0, 1920, 1080, "fullscreen");
  EXPECT_EQ(app.call("player_fullscreen", Json::array({{{"on", false}, {"rect_cible", rect(100, 120, 640, 360)}}})),
            (Json{{"ok", true}}));
  EXPECT_TRUE(poll_until([&] { return window_frame("Tarv") == g0; }, 5000ms))
      << Json(*g0).dump() << " vs " << (window_frame("Tarv") ? Json(*window_frame("Tarv")).dump() : "none");
  quadrants_shown(app, tmp.path() / "restored.ppm", wx + 100, wy + 120, 640, 360, "after fullscreen");

  // Hide closes the engine; the state push stops within one pass.
  EXPECT_EQ(app.call("player_hide"), (Json{{"ok", true}}));
  int avant = app.eval("window.__m.length").get<int>();
  std::this_thread::sleep_for(600ms);
  int apres = app.eval("window.__m.length").get<int>();
  EXPECT_LE(apres - avant, 1);
  EXPECT_EQ(app.call("player_state")["error"], "No player");
  EXPECT_TRUE(poll_until(
      [&] {
        app.transparent();
        im = capture(tmp.path() / "hidden.ppm");
        return static_cast<bool>(near_colour(im.at(wx + 260, wy + 210), FOND, ""));
      },
      30000ms));
  EXPECT_TRUE(near_colour(im.at(wx + 260, wy + 210), FOND, "hidden: the layer's background"));

  app.post("close");
  auto rc = tarv::testing::wait_exit(app.pid(), 30000ms);
  EXPECT_EQ(rc, std::optional<int>(0)) << app.output();
}

TEST(PlayerShowGui, CancelDuringTheFirstImageWait) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  tarv::testing::TempDir tmp;
  tarv::testing::MadeMedia media;
  // A Matroska file whose first picture is large: the server sends its headers and stalls before the first
  // picture is complete, so the engine opens and then waits for a picture that does not come.
  StallingServer serveur(heavy_clip(media));
  ASSERT_GT(serveur.octets.size(), 400000u);

  App app(tmp.path() / "data");
  ASSERT_TRUE(app.ready()) << app.output();
  const std::string url = serveur.url();
  auto show = std::async(std::launch::async, [&] {
    return app.call("player_show", Json::array({{{"rect", rect(100, 100, 640, 360)}, {"source", url}}}));
  });
  // The engine is being opened or waits for its first picture; Cancel is pressed once it waits.
  ASSERT_TRUE(
      poll_until([&] { return app.app_log().find("couche video : swapchain 0x") != std::string::npos; }, 60000ms))
      << app.app_log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.call("player_cancel_open"), (Json{{"ok", true}}));
  ASSERT_EQ(show.wait_for(20s), std::future_status::ready);
  Json r = show.get();
  EXPECT_EQ(r, (Json{{"ok", false}, {"error", "Cancelled"}}));
  EXPECT_EQ(app.call("player_state")["error"], "No player");
  EXPECT_EQ(app.types(), Json::array()) << "nothing is revealed";
  app.post("close");
  EXPECT_EQ(tarv::testing::wait_exit(app.pid(), 30000ms), std::optional<int>(0)) << app.output();
}

namespace {

// Grabs of the 48 x 48 square centred on (cx, cy) of the screen, `fps` a second, by ffmpeg's X11 grab written
// to a file frame by frame, from construction until stop(): the centre pixel of each grab.
class Rafale {
 public:
  Rafale(const fs::path& file, int cx, int cy, int fps) : file_(file) {
    grabber_.pid = tarv::testing::spawn(
        {"ffmpeg", "-v", "error", "-f", "x11grab", "-framerate", std::to_string(fps), "-video_size", "48x48", "-i",
         std::string(std::getenv("DISPLAY")) + "+" + std::to_string(cx - COTE / 2) + "," +
             std::to_string(cy - COTE / 2),
         "-f", "rawvideo", "-pix_fmt", "rgb24", "-flush_packets", "1", "-y", file.string()},
        {}, file.string() + ".txt");
  }
  std::vector<std::array<int, 3>> centres() const {
    const std::string octets = fs::exists(file_) ? tarv::testing::read_file(file_) : std::string();
    std::vector<std::array<int, 3>> c;
    for (size_t o = 0; o + IMAGE <= octets.size(); o += IMAGE) {
      size_t i = o + (static_cast<size_t>(COTE / 2) * COTE + COTE / 2) * 3;
      c.push_back({static_cast<unsigned char>(octets[i]), static_cast<unsigned char>(octets[i + 1]),
                   static_cast<unsigned char>(octets[i + 2])});
    }
    return c;
  }
  // Ends the grabs; the frames written so far stay.
  void stop() {
    if (grabber_.pid <= 0) return;
    ::kill(grabber_.pid, SIGINT);
    tarv::testing::wait_exit(grabber_.pid, 30000ms);
    grabber_.pid = -1;
  }

 private:
  static constexpr int COTE = 48;
  static constexpr size_t IMAGE = static_cast<size_t>(COTE) * COTE * 3;
  fs::path file_;
  tarv::testing::KilledAtEnd grabber_;
};

bool pres(std::array<int, 3> vu, std::array<int, 3> attendu) { return static_cast<bool>(near_colour(vu, attendu, "")); }

// The screen's pixel at (x, y) reaches `couleur` within a few seconds (a loaded machine paints late).
void voit_au_centre(App& app, const fs::path& fichier, int x, int y, std::array<int, 3> couleur,
                    const std::string& quoi) {
  std::array<int, 3> vu{};
  bool ok = poll_until(
      [&] {
        app.transparent();
        vu = capture(fichier).at(x, y);
        return pres(vu, couleur);
      },
      6000ms);
  EXPECT_TRUE(ok) << quoi << ": saw " << vu[0] << "," << vu[1] << "," << vu[2];
}

size_t occurrences(const std::string& texte, const std::string& motif) {
  size_t n = 0;
  for (size_t p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(PlayerShowGui, switch_one_two_one_on_a_selection_without_an_empty_frame) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  tarv::testing::TempDir tmp;
  tarv::testing::MadeMedia media;
  auto rouge = media.h264("switch-red.mp4", "color=c=red:s=320x180:r=25:d=30");
  auto bleu = media.h264("switch-blue.mp4", "color=c=blue:s=320x180:r=25:d=30");
  auto son = media.make("switch-tone.wav", {"-f", "lavfi", "-i", "sine=f=440:d=5"});
  const std::string sel = rouge.string() + "|MULTI|" + bleu.string() + "|MULTI|" + son.string();
  App app(tmp.path() / "data");
  ASSERT_TRUE(app.ready()) << app.output();
  auto g0 = window_frame("Tarv");
  ASSERT_TRUE(g0);
  const int cx = (*g0)[0] + 100 + 320, cy = (*g0)[1] + 120 + 180;
  auto voit = [&](const std::string& nom, std::array<int, 3> couleur, const std::string& quoi) {
    voit_au_centre(app, tmp.path() / nom, cx, cy, couleur, quoi);
  };
  auto bascule = [&](int index) {
    return app.call("player_switch", Json::array({{{"source", sel}, {"video_index", index}}}));
  };

  // Nothing shown yet: the page is told to show.
  EXPECT_EQ(bascule(2), (Json{{"ok", false}, {"fallback", true}}));
  Json r = app.call("player_show", Json::array({{{"rect", rect(100, 120, 640, 360)}, {"source", sel}}}));
  ASSERT_EQ(r.value("ok", false), true) << r.dump() << app.app_log();
  voit("switch-1.ppm", RED, "video 1 shown");

  // 1 -> 2 opens video 2 behind the picture: a burst of grabs from before the switch until video 2 shows never
  // sees the bare layer.
  Rafale grabs(tmp.path() / "burst.rgb", cx, cy, 12);
  ASSERT_TRUE(poll_until([&] { return !grabs.centres().empty(); }, 60000ms)) << "no grab";
  r = bascule(2);
  EXPECT_TRUE(poll_until(
      [&] {
        auto c = grabs.centres();
        return !c.empty() && pres(c.back(), BLUE);
      },
      60000ms));
  grabs.stop();
  auto centres = grabs.centres();
  ASSERT_EQ(r.value("ok", false), true) << r.dump() << app.app_log();
  EXPECT_EQ(r["shown"], true);
  EXPECT_EQ(r["switched"], true);
  EXPECT_NE(r.value("reused", false), true) << "video 2 was never open";
  EXPECT_EQ(r["audioOnly"], false);
  ASSERT_GE(centres.size(), 2u);
  int rouges = 0, bleus = 0;
  for (size_t i = 0; i < centres.size(); ++i) {
    EXPECT_FALSE(pres(centres[i], FOND)) << "grab " << i << " shows only the layer's background";
    rouges += pres(centres[i], RED);
    bleus += pres(centres[i], BLUE);
  }
  std::cout << "grabs during the switch: " << rouges << " of video 1, " << bleus << " of video 2\n";
  EXPECT_EQ(rouges + bleus, static_cast<int>(centres.size())) << "every grab shows video 1 or video 2";
  EXPECT_GT(rouges, 0) << "video 1 stays on screen while video 2 opens";
  EXPECT_GT(bleus, 0) << "the burst lasts until video 2 shows";
  voit("switch-2.ppm", BLUE, "video 2 after the switch");
  EXPECT_EQ(occurrences(app.app_log(), "lecteur : video 2 du post permutee sans etat intermediaire"), 1u)
      << app.app_log();
  Json dernier_media = app.eval("window.__m.filter(function(m){return m.type==='media'}).pop()");
  EXPECT_EQ(dernier_media["videoIndex"], 2);
  EXPECT_EQ(dernier_media["source"], sel);
  EXPECT_EQ(app.eval("window.__m.filter(function(m){return m.type==='shown'}).length"), 2);

  // 2 -> 1: video 1 comes back from the reserve, nothing reopened; and 1 -> 2 the same.
  const size_t ouvertures = occurrences(app.app_log(), "lecteur natif (mpv) : ouverture reussie");
  r = bascule(1);
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(r["reused"], true);
  EXPECT_EQ(r["switched"], true);
  voit("switch-1-again.ppm", RED, "video 1 back");
  r = bascule(2);
  EXPECT_EQ(r["reused"], true) << r.dump();
  EXPECT_EQ(occurrences(app.app_log(), "lecteur natif (mpv) : ouverture reussie"), ouvertures);
  EXPECT_EQ(occurrences(app.app_log(), "moteur en attente repris"), 2u);
  // The state push runs on the shown engine.
  ASSERT_EQ(app.call("player_command", Json::array({{{"action", "play"}}}))["ok"], true);
  int etats = app.eval("window.__m.filter(function(m){return m.type==='state'}).length").get<int>();
  EXPECT_TRUE(poll_until(
      [&] { return app.eval("window.__m.filter(function(m){return m.type==='state'}).length").get<int>() > etats; },
      3000ms));

  // 2 -> 3, a sound: the picture goes, the answer still says shown and switched.
  r = bascule(3);
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(r["audioOnly"], true);
  EXPECT_EQ(r["shown"], true);
  EXPECT_EQ(r["switched"], true);
  voit("switch-3.ppm", FOND, "a sound has no picture");
  r = bascule(1);
  EXPECT_EQ(r["reused"], true) << r.dump();
  voit("switch-1-after-sound.ppm", RED, "video 1 after the sound");

  // What is not a switch of the source on screen.
  struct Cas {
    Json params;
    Json attendu;
  };
  const Json repli{{"ok", false}, {"fallback", true}};
  const Json invalide{{"ok", false}, {"error", "Invalid parameters"}};
  const std::vector<Cas> cas = {
      {nullptr, repli},
      {Json::object(), repli},
      {Json{{"source", ""}, {"video_index", 2}}, repli},
      {Json{{"source", rouge.string()}, {"video_index", 1}}, repli},
      {Json{{"source", sel + " "}, {"video_index", 2}}, repli},
      {Json{{"source", 7}}, invalide},
      {Json{{"source", sel}, {"cookies_txt", Json::array()}}, invalide},
      {Json::array({1}), invalide},
  };
  for (const auto& c : cas) EXPECT_EQ(app.call("player_switch", Json::array({c.params})), c.attendu) << c.params.dump();
  voit("switch-refused.ppm", RED, "declined switches change nothing");

  // A video that cannot be opened: the open's answer; the left picture stays, its engine waits in the reserve,
  // so the next switch has no engine on screen to leave and the page shows video 1 from the reserve.
  r = bascule(9);
  EXPECT_EQ(r, (Json{{"ok", false}, {"error", "Could not open this source"}}));
  voit("switch-failed.ppm", RED, "the left picture stays");
  EXPECT_EQ(bascule(2), repli);
  r = app.call("player_show", Json::array({{{"rect", rect(100, 120, 640, 360)}, {"source", sel}, {"video_index", 1}}}));
  EXPECT_EQ(r["reused"], true) << r.dump();

  // Hidden: nothing to switch.
  EXPECT_EQ(app.call("player_hide"), (Json{{"ok", true}}));
  EXPECT_EQ(bascule(2), repli);
  app.post("close");
  EXPECT_EQ(tarv::testing::wait_exit(app.pid(), 30000ms), std::optional<int>(0)) << app.output();
}

TEST(PlayerShowGui, switch_cancelled_during_the_first_image_wait) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  tarv::testing::TempDir tmp;
  tarv::testing::MadeMedia media;
  auto rouge = media.h264("switch-red.mp4", "color=c=red:s=320x180:r=25:d=30");
  // As in the show's Cancel: the server stalls before the first picture of video 2 is complete.
  StallingServer serveur(heavy_clip(media));

  App app(tmp.path() / "data");
  ASSERT_TRUE(app.ready()) << app.output();
  auto g0 = window_frame("Tarv");
  ASSERT_TRUE(g0);
  const int cx = (*g0)[0] + 100 + 320, cy = (*g0)[1] + 120 + 180;
  const std::string sel = rouge.string() + "|MULTI|" + serveur.url();
  Json r = app.call("player_show", Json::array({{{"rect", rect(100, 120, 640, 360)}, {"source", sel}}}));
  ASSERT_EQ(r.value("ok", false), true) << r.dump() << app.app_log();
  auto bascule = std::async(std::launch::async, [&] {
    return app.call("player_switch", Json::array({{{"source", sel}, {"video_index", 2}}}));
  });
  // Video 2 is open and waits for its first picture; video 1's picture is still on screen.
  ASSERT_TRUE(
      poll_until([&] { return occurrences(app.app_log(), "lecteur natif (mpv) : ouverture reussie") >= 2; }, 60000ms))
      << app.app_log();
  std::this_thread::sleep_for(300ms);
  voit_au_centre(app, tmp.path() / "switch-waiting.ppm", cx, cy, RED, "video 1 while 2 loads");
  // The open is over, so a Cancel can only reach the wait; pressed again until it has (on a loaded machine the
  // switch may not have reached the wait yet).
  for (int i = 0; i < 100 && bascule.wait_for(200ms) != std::future_status::ready; ++i)
    EXPECT_EQ(app.call("player_cancel_open"), (Json{{"ok", true}}));
  ASSERT_EQ(bascule.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(bascule.get(), (Json{{"ok", false}, {"error", "Cancelled"}}));
  EXPECT_EQ(app.call("player_state")["error"], "No player");
  voit_au_centre(app, tmp.path() / "switch-cancelled.ppm", cx, cy, FOND, "the layer is unbound");
  // Video 1 waits in the reserve: the page's show takes it back.
  EXPECT_EQ(app.call("player_switch", Json::array({{{"source", sel}, {"video_index", 1}}})),
            (Json{{"ok", false}, {"fallback", true}}));
  r = app.call("player_show", Json::array({{{"rect", rect(100, 120, 640, 360)}, {"source", sel}}}));
  EXPECT_EQ(r["reused"], true) << r.dump();
  app.post("close");
  EXPECT_EQ(tarv::testing::wait_exit(app.pid(), 30000ms), std::optional<int>(0)) << app.output();
}
