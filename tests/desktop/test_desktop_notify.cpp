// The queue-done notification read back from a real notification service (dunst, started by the session
// bus on the first call), through notify-send and through the gdbus fallback; and the card when no service
// answers. Runs under the test command's dbus-run-session and Xvfb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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
  dk::set_card_presenter([&](const std::string& h, const std::string&) {
    cards.push_back(h);
    return true;
  });
  EXPECT_EQ(dk::notify_windows(Json("Done"), Json("2 files"), Json(nullptr)), (Json{{"ok", true}, {"shown", "toast"}}));
  ASSERT_TRUE(dk::wait_notifications_sent(20));
  EXPECT_EQ(shown("Done"), (Json{{"appname", "Tarv"},
                                 {"summary", "Done"},
                                 {"body", "2 files"},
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

TEST(DesktopNotify, ButtonsOfTheTarget) {
  DesktopHome home;
  const fs::path file = home.dir / "out/clip.mp4";
  fs::create_directories(file.parent_path());
  tarv::testing::write_file(file, "x");
  using B = dk::NotificationButton;
  auto names = [](const std::vector<B>& bs) {
    std::vector<std::string> out;
    for (const auto& b : bs) out.push_back(b.name + "=" + b.label + (b.reveal ? " (folder)" : "") + " " + b.path);
    return out;
  };
  const std::string f = file.string(), d = file.parent_path().string();
  EXPECT_EQ(names(dk::notification_buttons(f)),
            (std::vector<std::string>{"default=Open file " + f, "open=Open file " + f,
                                      "folder=Show in folder (folder) " + f}));
  EXPECT_EQ(names(dk::notification_buttons(d)),
            (std::vector<std::string>{"default=Show in folder (folder) " + d, "folder=Show in folder (folder) " + d}));
  EXPECT_TRUE(dk::notification_buttons((home.dir / "gone.mp4").string()).empty());
  EXPECT_TRUE(dk::notification_buttons(std::string()).empty());
  EXPECT_TRUE(dk::notification_buttons(std::nullopt).empty());
}

// The queue-done notification of a produced file carries its buttons; the service's action on it (dunst's
// default action, as a click on the notification) opens that file through the program's opener.
TEST(DesktopNotify, TheNotificationsButtonOpensTheProducedFile) {
  if (!service_available()) GTEST_SKIP() << "needs a session bus, a display and dunst (scripts/setup)";
  DesktopHome home;
  ASSERT_TRUE(pf::notifications_offer_actions()) << "dunst offers actions";
  const fs::path file = home.dir / "out/Queue clip.mp4";
  fs::create_directories(file.parent_path());
  tarv::testing::write_file(file, "x");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> opened;
  dk::set_notification_opener([&](const std::string& path, bool reveal) {
    std::lock_guard lock(mu);
    opened.emplace_back(path, reveal);
    cv.notify_all();
  });
  std::vector<std::string> cards;
  dk::set_card_presenter([&](const std::string& h, const std::string&) {
    cards.push_back(h);
    return true;
  });
  // The notification shown last is the one the action reaches; another test's notification may stand above
  // it for a moment, so the user's click is tried again on a new notification then.
  bool done = false;
  for (int attempt = 0; attempt < 5 && !done; ++attempt) {
    const std::string title = "Queue done " + std::to_string(attempt);
    EXPECT_EQ(dk::notify_windows(Json(title), Json("1 file"), Json(file.string())),
              (Json{{"ok", true}, {"shown", "toast"}}));
    ASSERT_TRUE(dk::wait_notifications_sent(20));
    // Once the service shows it, the user clicks it.
    for (int i = 0; i < 50 && run_command({"dunstctl", "count", "displayed"}).output.rfind("0", 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run_command({"dunstctl", "action", "0"});
    std::unique_lock lock(mu);
    done = cv.wait_for(lock, std::chrono::seconds(10), [&] { return !opened.empty(); });
  }
  ASSERT_TRUE(done) << "no button reached the opener";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(opened.front(), std::make_pair(file.string(), false));
  }
  EXPECT_TRUE(cards.empty());
  run_command({"dunstctl", "close-all"});
  dk::set_notification_opener({});
  dk::set_card_presenter({});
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
  // Answered once tried: shown as the card.
  EXPECT_EQ(dk::notify_windows(Json("Done"), Json("3 files"), Json(nullptr)), (Json{{"ok", true}, {"shown", "card"}}));
  ASSERT_TRUE(dk::wait_notifications_sent(30));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(cards, (std::vector<std::pair<std::string, std::string>>{{"Done", "3 files"}}));
  }
  dk::set_card_presenter({});
  // Without a window to draw it, the card reports its failure and nothing else happens.
  EXPECT_FALSE(dk::_notify_toast_window("Done", ""));
  // And the page hears that nothing was shown.
  const Json failed = dk::notify_windows(Json("Done"), Json("4 files"), Json(nullptr));
  EXPECT_EQ(failed["ok"], false) << failed.dump();
  EXPECT_NE(failed.value("error", "").find("could not be shown"), std::string::npos) << failed.dump();
}

}  // namespace
