// The app's own notification card in a real Qt application under Xvfb: its geometry and timing, the
// opacity ramp as X11 sees it, its pixels, the focus left where it was, and a click that shows the window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>
#include <filesystem>
#include <string>

#include "app/shell/notification_card_qt.h"
#include "foundation/paths.h"
#include "test_support/test_support.h"

namespace {

namespace shell = tarv::app::shell;
using tarv::testing::run_command;

TEST(DesktopCard, LayoutAndTiming) {
  // Text column widths: the bounds, and the two heights.
  auto l = shell::card_layout(10, false, 1920, 1080);
  EXPECT_EQ(l.w, 196);
  EXPECT_EQ(l.h, 46);
  EXPECT_EQ(l.radius, 23);
  EXPECT_EQ(l.x_final, 1920 - 196 - 16);
  EXPECT_EQ(l.y, 1080 - 46 - 60);
  EXPECT_EQ(l.x_start, 1928);
  l = shell::card_layout(372, true, 1920, 1080);
  EXPECT_EQ(l.w, 440);
  EXPECT_EQ(l.h, 58);
  EXPECT_EQ(l.radius, 29);
  EXPECT_EQ(shell::card_layout(200, true, 1920, 1080).w, 51 + 200 + 18);
  const double slide[] = {0, 0.2099, 0.3951, 0.5556, 0.6914, 0.8025, 0.8889, 0.9506, 0.9877, 1.0};
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(shell::card_slide_opacity(i), slide[i], 5e-5) << i;
  const double fade[] = {1.0, 0.84, 0.68, 0.52, 0.36, 0.20};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(shell::card_fade_opacity(i), fade[i], 1e-9) << i;
  EXPECT_LE(shell::card_fade_opacity(6), 0.05);
}

void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

std::string window_id(const QWidget* w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(w->winId()));
  return buf;
}

// The card's X11 opacity property (0 when absent), as xprop reads it.
double x11_opacity(const std::string& wid) {
  auto r = run_command({"xprop", "-id", wid, "_NET_WM_WINDOW_OPACITY"});
  auto eq = r.output.find("= ");
  if (eq == std::string::npos) return -1;
  return static_cast<double>(std::stoull(r.output.substr(eq + 2))) / 0xffffffffu;
}

// The colour of one screen pixel, from ImageMagick's import of the root window.
std::string pixel(int x, int y) {
  auto r = run_command(
      {"sh", "-c",
       "import -silent -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) + " txt:- | tail -n 1"});
  auto hash = r.output.find('#');
  return hash == std::string::npos ? r.output : r.output.substr(hash, 7);
}

TEST(DesktopCard, ShownOnXvfbWithoutTakingTheFocus) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
  tarv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "assets");
  std::filesystem::copy_file(std::filesystem::path(TARV_SOURCE_DIR) / "assets/tarv_icon_64.png",
                             dir / "assets/tarv_icon_64.png");
  auto saved = tarv::foundation::app_paths();
  auto paths = saved;
  paths.base_dir = dir.path();
  tarv::foundation::set_app_paths(paths);

  static int argc = 1;
  static char arg0[] = "test_desktop_card";
  static char* argv[] = {arg0, nullptr};
  QApplication app(argc, argv);
  QWidget main_window;
  main_window.setWindowTitle("main");
  main_window.resize(300, 200);
  main_window.move(40, 40);
  main_window.show();
  main_window.activateWindow();
  QApplication::setActiveWindow(&main_window);
  pump(300);
  QWindow* focused = QGuiApplication::focusWindow();

  int clicks = 0;
  auto* card = new shell::NotificationCard("Done", "2 files", [&] { ++clicks; });
  QPointer<shell::NotificationCard> alive(card);
  card->start();
  const std::string wid = window_id(card);
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const auto l = shell::card_layout(card->width() - 69, true, screen.width(), screen.height());
  pump(400);  // past the ten slide-in frames
  ASSERT_TRUE(alive);
  EXPECT_EQ(card->geometry(), QRect(l.x_final, l.y, card->width(), 58));
  auto info = run_command({"xwininfo", "-id", wid});
  EXPECT_NE(info.output.find("Absolute upper-left X:  " + std::to_string(l.x_final)), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Absolute upper-left Y:  " + std::to_string(l.y)), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Height: 58"), std::string::npos) << info.output;
  EXPECT_NEAR(x11_opacity(wid), 1.0, 1e-6);
  EXPECT_NE(QGuiApplication::focusWindow(), card->windowHandle()) << "the card never takes the focus";
  // (Another test on the same display may take the X focus away from both; then there is none here.)
  if (QGuiApplication::focusWindow()) EXPECT_EQ(QGuiApplication::focusWindow(), focused);
  EXPECT_FALSE(card->isActiveWindow());
  // Pixels: the white body right of the text, and the icon's dark square left of its light triangle (the
  // 64 px icon halved, drawn from x 10, y 13 of the card).
  EXPECT_EQ(pixel(l.x_final + card->width() - 12, l.y + 29), "#FFFFFF");
  EXPECT_EQ(pixel(l.x_final + 14, l.y + 29), "#2B2B2B");

  // The fade, as another X client sees it: the opacity steps down from about 3 s after the first frame,
  // then the card closes. The property is read on a connection of the test's own after each turn of the
  // event loop that runs the card's timers (xprop is too slow for 26 ms steps).
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const char* name = "_NET_WM_WINDOW_OPACITY";
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  ASSERT_NE(atom, nullptr);
  const auto window = static_cast<xcb_window_t>(card->winId());
  std::vector<double> seen, set;  // as the X server holds it; as the card set it
  QElapsedTimer t;
  t.start();
  while (alive && t.elapsed() < 8000) {
    pump(3);
    if (!alive) break;
    if (set.empty() || std::abs(set.back() - card->windowOpacity()) > 1e-9) set.push_back(card->windowOpacity());
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    if (r && xcb_get_property_value_length(r) == 4)
      seen.push_back(*static_cast<uint32_t*>(xcb_get_property_value(r)) / double(0xffffffffu));
    std::free(r);
  }
  std::free(atom);
  xcb_disconnect(c);
  EXPECT_FALSE(alive) << "closed after its fade";
  // Each value is a step of the fade (1.0 - 0.16 k, k = 0..5), never an opacity of its own.
  auto is_step = [](double v) {
    for (int k = 0; k < 6; ++k)
      if (std::abs(v - (1.0 - 0.16 * k)) < 0.004) return true;  // Qt keeps the opacity in 255ths
    return false;
  };
  ASSERT_FALSE(seen.empty());
  for (double v : seen) EXPECT_TRUE(is_step(v)) << v;
  ASSERT_GE(set.size(), 3u);
  for (size_t i = 0; i < set.size(); ++i) {
    EXPECT_TRUE(is_step(set[i])) << set[i];
    if (i) EXPECT_LT(set[i], set[i - 1]) << "only down";
  }

  // A second card, clicked during its rest: the callback runs and the card closes at once.
  auto* second = new shell::NotificationCard("Done", "", [&] { ++clicks; });
  QPointer<shell::NotificationCard> second_alive(second);
  second->start();
  pump(400);
  ASSERT_TRUE(second_alive);
  EXPECT_EQ(second->height(), 46);
  const QRect g = second->geometry();
  const std::string cx = std::to_string(g.center().x()), cy = std::to_string(g.center().y());
  // The display is shared with the journeys, whose programs draw their own cards at the same corner: the click
  // is made once the pointer is over this card (another card above it would take the click).
  const std::string ours = "WINDOW=" + std::to_string(second->winId());
  for (int i = 0; i < 200 && second_alive; ++i) {
    auto at = run_command({"xdotool", "mousemove", cx, cy, "getmouselocation", "--shell"});
    if (at.output.find(ours + "\n") != std::string::npos) break;
    pump(50);
  }
  auto click = run_command({"xdotool", "mousemove", cx, cy, "click", "1"});
  EXPECT_EQ(click.exit_code, 0);
  for (int i = 0; i < 100 && second_alive; ++i) pump(20);
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(second_alive);
  tarv::foundation::set_app_paths(saved);
}

}  // namespace
