// The Linux video layer under a transparent page, for real: a QWebEngineView over the GL widget, a real libmpv
// engine rendering a four-quadrant clip through the render API, and the X server's root image read back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "plateforme/qt/plateforme_lecteur_qt.h"
#include "player/moteur_video.h"
#include "player/mpv_binding.h"
#include "player/player_rules.h"
#include "test_support/loopback_media.h"
#include "test_support/root_screen.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace tarv::plateforme::qt;
using tarv::player::MoteurVideo;

namespace {

QApplication& app() {
  static int argc = 1;
  static char name[] = "test_player_layer";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    // Qt wants this attribute set before the application object exists, and the web view and the
    // GL widget depend on the shared contexts it turns on.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // QApplication keeps references to argc and argv for its whole life, which is why both are
    // static. The object itself is never deleted, so a test can call app() whether or not another
    // ran first.
    auto* x = new QApplication(argc, argv);
    // Building the application loads the user's locale on Linux, and libmpv refuses to create an
    // engine unless LC_NUMERIC is "C", so this has to come after it.
    std::setlocale(LC_NUMERIC, "C");
    return x;
  }();
  return *a;
}

// Runs the Qt loop until `done` or the deadline.
bool pump_until(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // Calls handed over to the Qt thread run while events are processed here, so a test waiting on
    // a worker thread must wait through this loop and not block.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look, so a condition that came true during the final sleep still counts.
  return done();
}

// The screen once the pixel at (x, y) shows `want`: a loaded X server puts a frame on screen late, so the
// capture is repeated (the loop running) until it does or 20 s pass; the last capture either way.
tarv::testing::RootShot capture_showing(const fs::path& file, int x, int y, std::array<int, 3> want) {
  tarv::testing::RootShot im;
  pump_until(
      [&] {
        im = tarv::testing::root_screenshot(file);
        // The size is tested before at() reads the pixel. A capture error or a picture too small
        // for (x, y) ends the wait too, so a return does not prove the colour was seen and callers
        // test the pixel again.
        return !im.error.empty() || im.w <= x || im.h <= y || tarv::testing::near_colour(im.at(x, y), want, "");
      },
      20);
  EXPECT_TRUE(im.error.empty()) << im.error;
  return im;
}

}  // namespace

TEST(VideoLayerGeometry, BlitRectanglesRoundHalvesToEven) {
  struct Case {
    double ox, oy;
    int cl, ch;
    double sx, sy;
    int hc, hf;
    RectGl src, dst;
  };
  // GL rows count from the bottom, so y is flipped. First case: the source is the top 1080 rows of
  // a 1200-row buffer, 120 to 1200; the target's top edge is 800 - 20 = 780, its bottom 780 - 1080
  // * 0.5 = 240, and x runs from 10 to 10 + 960 = 970. In the second, 2.5 becomes 2 and 600 - 1.5
  // = 598.5 becomes 598.
  for (const Case& c : std::vector<Case>{
           {10, 20, 1920, 1080, 0.5, 0.5, 800, 1200, {0, 120, 1920, 1200}, {10, 240, 970, 780}},
           {2.5, 1.5, 100, 50, 1.0, 1.0, 600, 1080, {0, 1030, 100, 1080}, {2, 548, 102, 598}},
           {0, 0, 640, 360, 1.0, 1.0, 360, 360, {0, 0, 640, 360}, {0, 0, 640, 360}},
           // A huge origin is clamped, never undefined.
           {1e308, 0, 10, 10, 1.0, 1.0, 100, 10, {0, 0, 10, 10}, {2000000000, 90, 2000000000, 100}},
       }) {
    auto z = zone_blit(c.ox, c.oy, c.cl, c.ch, c.sx, c.sy, c.hc, c.hf);
    EXPECT_EQ(z.src, c.src) << c.ox;
    EXPECT_EQ(z.dst, c.dst) << c.ox;
  }
  EXPECT_EQ(round_half_even(598.5), 598);
  EXPECT_EQ(round_half_even(3.5), 4);
  // NaN has no nearest integer, so it maps to 0.
  EXPECT_EQ(round_half_even(std::nan("")), 0);
}

TEST(VideoLayerGeometry, ResolverOrderFollowsThePlatform) {
  std::string sym, lib;
  resolveur_gl("xcb", &sym, &lib);
  EXPECT_EQ(sym, "glXGetProcAddressARB");
  EXPECT_EQ(lib, "libGL.so.1");
  // The match on "xcb" is exact: another case or an empty name takes the EGL branch.
  for (const char* p : {"wayland", "XCB", ""}) {
    resolveur_gl(p, &sym, &lib);
    EXPECT_EQ(sym, "eglGetProcAddress") << p;
  }
}

TEST(VideoLayerInvoker, RunsOnTheQtThreadAndKeepsExceptionTypes) {
  app();
  EXPECT_TRUE(sur_le_thread_qt());
  EXPECT_EQ(sur_interface([] { return 7; }, false), 7);  // on the Qt thread: synchronous even without waiting
  struct TestError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // The worker's calls run on the Qt thread, which is this one. Calling f.get() before the future
  // is ready would stop the loop and leave both threads waiting for each other.
  auto f = std::async(std::launch::async, [] {
    std::string r;
    EXPECT_FALSE(sur_le_thread_qt());
    EXPECT_TRUE(sur_interface([] { return sur_le_thread_qt(); }));
    try {
      // The exception is thrown on the Qt thread and must arrive in the worker with its own type.
      // If it were rethrown as a base class, the handler below would miss it and f.get() would
      // throw.
      sur_interface([]() -> int { throw TestError("x"); });
    } catch (const TestError& e) {
      r = e.what();
    }
    sur_interface([] {}, false);
    return r;
  });
  ASSERT_TRUE(pump_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10));
  EXPECT_EQ(f.get(), "x");
  auto [w, h] = plus_grand_ecran();
  EXPECT_GE(w, 640);
  EXPECT_GE(h, 480);
  EXPECT_EQ(echelle_fenetre(nullptr), 1.0);
}

TEST(VideoLayer, FourQuadrantClipShowsInTheHoleUnderTheTransparentPage) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
  auto chemin = tarv::player::mpv_dll_path();
  ASSERT_TRUE(chemin);
  tarv::testing::TempDir tmp;
  tarv::testing::MadeMedia media;
  // Four 320x180 tiles stacked two by two make a 640x360 picture: red and lime above, blue and
  // white below.
  auto clip = media.h264("quads.mp4",
                         "color=c=red:s=320x180:r=25:d=6[a];color=c=lime:s=320x180:r=25:d=6[b];"
                         "color=c=blue:s=320x180:r=25:d=6[c];color=c=white:s=320x180:r=25:d=6[d];"
                         "[a][b]hstack[t];[c][d]hstack[u];[t][u]vstack[out0]");
  app();
  QWidget fenetre;
  // With no frame and the origin at (0, 0), window coordinates are also root-image coordinates,
  // which the pixel checks below rely on.
  fenetre.setWindowFlag(Qt::FramelessWindowHint);
  fenetre.setGeometry(0, 0, 1000, 600);
  auto* vue = new QWebEngineView(&fenetre);
  auto* lay = new QVBoxLayout(&fenetre);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->addWidget(vue);
  bool loaded = false;
  QObject::connect(vue, &QWebEngineView::loadFinished, [&](bool) { loaded = true; });
  vue->setHtml(
      "<html><style>html,body{margin:0;height:100%;background:transparent}"
      "#bar{position:absolute;top:0;left:0;right:0;height:40px;background:#3050C0}"
      "#badge{position:absolute;top:200px;left:200px;width:40px;height:40px;background:#C08020}</style>"
      "<body><div id=bar></div><div id=badge></div></body></html>");
  fenetre.show();
  ASSERT_TRUE(pump_until([&] { return loaded; }, 30));
  // The colour given here is the one later expected wherever the layer shows no picture. Declared
  // after the window, the layer is destroyed before it.
  QtVideoLayer couche(&fenetre, vue, "#2E2D2C");
  ASSERT_TRUE(rendre_page_transparente(vue));  // at show time, after the page has loaded
  EXPECT_TRUE(rendre_page_transparente(vue));

  // Runs for an engine being created. It builds the render context, stores its token on the
  // engine, and reports failure as text, turning exceptions into that text; nullopt means success.
  MoteurVideo::set_preparer_rendu([&couche](MoteurVideo& m) -> std::optional<std::string> {
    try {
      auto j = couche.preparer_moteur([&m](const char* n) { return m.lib().lookup(n); }, m.ctx_for_render(), 640, 360);
      m.set_jeton_rendu(j);
      // libmpv requires the render context to be freed before its handle is destroyed, so the
      // release is hooked to run ahead of the destruction.
      m.set_avant_destruction([&couche, j]() -> std::optional<std::string> {
        couche.liberer(j);
        return std::nullopt;
      });
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  tarv::player::OptionsRequest ro;
  ro.composition = true;
  ro.taille = std::pair<int, int>{640, 360};
  auto o = tarv::player::base_options(ro);
  o.set("ao", "null");
  // The clip lasts 6 s while one capture may wait up to 20 s, so without the loop the picture
  // could end before it is read.
  o.set("loop-file", "inf");
  // The engine is made on its own thread: its render context is created on the Qt thread, which keeps pumping.
  auto f = std::async(std::launch::async, [&] {
    std::string e;
    auto m = MoteurVideo::creer(*chemin, &o, &e);
    if (m && !m->ouvrir(clip.string(), 20)) e = "open failed";
    if (m) m->poser("pause", false);  // engines open paused: the page starts them
    return std::make_pair(m, e);
  });
  ASSERT_TRUE(pump_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30));
  auto [moteur, erreur] = f.get();
  ASSERT_TRUE(moteur) << erreur;
  ASSERT_EQ(erreur, "");
  auto jeton = moteur->jeton_rendu();
  ASSERT_TRUE(jeton);
  EXPECT_EQ(QtVideoLayer::registered_renders(), 1u);
  // A token that was never handed out is refused and leaves the layer free to bind the real one.
  EXPECT_FALSE(couche.lier(*jeton + 1000));
  ASSERT_TRUE(couche.lier(*jeton));
  ASSERT_TRUE(couche.placer(100, 100, 640, 360));
  ASSERT_TRUE(pump_until([&] { return couche.presentations() > 5; }, 20)) << couche.presentations();
  // The hole starts at (100, 100) and each quadrant is 320x180, so the red centre is (100 + 160,
  // 100 + 90) = (260, 190). The other centres lie 320 to the right, 180 down, or both.
  auto im = capture_showing(tmp.path() / "shot.ppm", 260, 190, {255, 0, 0});
  ASSERT_GE(im.w, 1000);
  EXPECT_TRUE(tarv::testing::near_colour(im.at(260, 190), {255, 0, 0}, "red quadrant"));
  EXPECT_TRUE(tarv::testing::near_colour(im.at(580, 190), {0, 255, 0}, "green quadrant"));
  EXPECT_TRUE(tarv::testing::near_colour(im.at(260, 370), {0, 0, 255}, "blue quadrant"));
  EXPECT_TRUE(tarv::testing::near_colour(im.at(580, 370), {255, 255, 255}, "white quadrant"));
  EXPECT_TRUE(
      tarv::testing::near_colour(im.at(60, 280), {0x2E, 0x2D, 0x2C}, "layer background 40 px outside the hole"));
  EXPECT_TRUE(tarv::testing::near_colour(im.at(500, 20), {0x30, 0x50, 0xC0}, "the page's opaque bar above the layer"));
  // The badge covers 200 to 240 both ways, inside the red quadrant, so its colour here shows that
  // the page is drawn over the video.
  EXPECT_TRUE(
      tarv::testing::near_colour(im.at(220, 220), {0xC0, 0x80, 0x20}, "the page's opaque badge over the picture"));

  // A scaled placement: half size at (700, 300).
  ASSERT_TRUE(couche.placer(700, 300, 640, 360, 0.5, 0.5));
  EXPECT_EQ(couche.echelle(), std::make_pair(0.5, 0.5));
  // Waits on the old red centre: once it shows the background, the move has reached the screen.
  im = capture_showing(tmp.path() / "shot2.ppm", 260, 190, {0x2E, 0x2D, 0x2C});
  EXPECT_TRUE(tarv::testing::near_colour(im.at(780, 345), {255, 0, 0}, "scaled red"));
  EXPECT_TRUE(tarv::testing::near_colour(im.at(940, 435), {255, 255, 255}, "scaled white"));
  EXPECT_TRUE(tarv::testing::near_colour(im.at(260, 190), {0x2E, 0x2D, 0x2C}, "old place is background"));

  // Hide: the background everywhere, the engine survives.
  couche.cacher();
  // Hiding sets the count back to 0, so a later wait on presentations() starts afresh.
  EXPECT_EQ(couche.presentations(), 0u);
  im = capture_showing(tmp.path() / "shot3.ppm", 780, 345, {0x2E, 0x2D, 0x2C});
  EXPECT_TRUE(tarv::testing::near_colour(im.at(780, 345), {0x2E, 0x2D, 0x2C}, "hidden"));
  EXPECT_TRUE(moteur->ouvert());

  // Closing the engine (from the Qt thread here) frees its render context before libmpv goes.
  moteur->fermer();
  EXPECT_EQ(QtVideoLayer::registered_renders(), 0u);
  EXPECT_EQ(QtVideoLayer::presentations_de(*jeton), 0u);
  // The callback holds a reference to `couche`, so it is removed before the layer is torn down.
  MoteurVideo::set_preparer_rendu(nullptr);
  couche.detruire();
}
