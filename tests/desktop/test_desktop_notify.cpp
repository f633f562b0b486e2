// The queue-done notification read back from a real notification service (dunst, started by the session
// bus on the first call), through notify-send and through the gdbus fallback; and the card when no service
// answers. Runs under the test command's dbus-run-session and Xvfb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "desktop/desktop.h"
#include "desktop_fixture.h"
#include "foundation/json.h"
#include "plateforme/child_process.h"
#include "plateforme/plateforme_bureau.h"

namespace {

namespace fs = std::filesystem;
namespace dk = tarv::desktop;
namespace pf = tarv::plateforme;
using tarv::Json;
using tarv::desktop::test::DesktopHome;
using tarv::testing::run_command;

bool service_available() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* display = std::getenv("DISPLAY");
  return bus && *bus && display && *display && pf::find_executable("dunst") && pf::find_executable("dunstctl");
}

// The newest notification with this summary the service has shown, once closed: {appname, summary, body,
// icon_path}. By summary, since the tests of this file share the service when they run in parallel.
Json shown(const std::string& summary) {
  run_command({"dunstctl", "close-all"});
  auto r = run_command({"dunstctl", "history"});
  Json h = Json::parse(r.output, nullptr, false);
  if (h.is_discarded() || h["data"].empty()) return nullptr;
  for (const auto& n : h["data"][0]) {
    if (n["summary"]["data"] != summary) continue;
    Json out;
    for (const char* k : {"appname", "summary", "body", "icon_path"}) out[k] = n[k]["data"];
    return out;
  }
  return nullptr;
}

TEST(DesktopNotify, QueueDoneReachesTheDesktopService) {
  if (!service_available()) GTEST_SKIP() << "needs a session bus, a display and dunst (scripts/setup)";
  DesktopHome home;
  std::vector<std::string> cards;
  dk::set_card_presenter([&](const std::string& h, const std::string&) { cards.push_back(h); return true; });
  EXPECT_EQ(dk::notify_windows(Json("Done"), Json("2 files"), Json(nullptr)), (Json{{"ok", true}}));
  ASSERT_TRUE(dk::wait_notifications_sent(20));
  EXPECT_EQ(shown("Done"), (Json{{"appname", "Tarv"}, {"summary", "Done"}, {"body", "2 files"},
                                         {"icon_path", (home.data() / "tarv_icon_64.png").string()}}));
  // Markup characters of a file name reach the service escaped (dunst reads the body as markup).
  dk::notify_windows(Json(""), Json("a&b <i>c</i>.mp4"), Json("/tmp"));
  ASSERT_TRUE(dk::wait_notifications_sent(20));
  auto n = shown("Tarv");
  ASSERT_FALSE(n.is_null()) << "an empty title becomes the product name";
  EXPECT_EQ(n["body"], "a&amp;b &lt;i&gt;c&lt;/i&gt;.mp4");
  EXPECT_TRUE(cards.empty());
  dk::set_card_presenter({});
}

TEST(DesktopNotify, GdbusFallbackWhenNotifySendIsMissing) {
  if (!service_available()) GTEST_SKIP() << "needs a session bus, a display and dunst (scripts/setup)";
  DesktopHome home;
  fs::create_directories(home.dir / "bin");
  fs::create_symlink(*pf::find_executable("gdbus"), home.dir / "bin/gdbus");
  const std::string path = std::getenv("PATH");
  home.set("PATH", (home.dir / "bin").string());
  const bool ok = pf::notify("Via gdbus", "it's \"quoted\" \\ here", "");
  home.set("PATH", path);
  ASSERT_TRUE(ok);
  auto n = shown("Via gdbus");
  ASSERT_FALSE(n.is_null());
  EXPECT_EQ(n["appname"], "Tarv");
  EXPECT_EQ(n["summary"], "Via gdbus");
  EXPECT_EQ(n["body"], "it's \"quoted\" \\ here");
}

TEST(DesktopNotify, TheCardWhenNoServiceAnswers) {
  DesktopHome home;
  home.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.dir / "no-bus").string());
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> cards;
  dk::set_card_presenter([&](const std::string& h, const std::string& s) {
    std::lock_guard lock(mu);
    cards.emplace_back(h, s);
    return true;
  });
  dk::notify_windows(Json("Done"), Json("3 files"), Json(nullptr));
  ASSERT_TRUE(dk::wait_notifications_sent(30));
  std::lock_guard lock(mu);
  EXPECT_EQ(cards, (std::vector<std::pair<std::string, std::string>>{{"Done", "3 files"}}));
  dk::set_card_presenter({});
  // Without a window to draw it, the card reports its failure and nothing else happens.
  EXPECT_FALSE(dk::_notify_toast_window("Done", ""));
}

}  // namespace
