// Journeys at the desktop's edge, in the staged program under Xvfb with a window manager and real X input: the
// player's bar over a playing picture and its keys, its audio menu, the file dialogs of the dark theme, the window of a
// start in the tray, Media info's preview after its report, the sound panel's tags, and the command line without a
// display.
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>

#include "test_support/journey.h"

using namespace journeys;
using tarv::testing::run_command;
using tarv::testing::TrayHost;

namespace {

// The screen position of a point of an element: `fx`, `fy` are fractions of its box.
Json screen_point(App& app, const std::string& selector, double fx, double fy) {
  return app.attr(selector, "(function(r){ return [Math.round(window.screenX + r.left + r.width * " +
                                std::to_string(fx) + "), Math.round(window.screenY + r.top + r.height * " +
                                std::to_string(fy) + ")]; })(e.getBoundingClientRect())");
}

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};
std::optional<Geometry> geometry_of(const std::string& window) {
  auto r = run_command({"xdotool", "getwindowgeometry", "--shell", window});
  std::map<std::string, int> v;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) v[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  if (!v.count("WIDTH")) return std::nullopt;
  return Geometry{v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]};
}

double luminance(const std::array<int, 3>& c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; }

// The program's main window (its largest: a tray icon docked in a notification area is a small window of the
// program's too, and may be its only one for a moment), once it is whole on the 1920x1080 screen and centred
// across it.
void expect_window_centred_on_screen(pid_t pid) {
  std::optional<Geometry> g;
  ASSERT_TRUE(poll_until(
      [&] {
        g.reset();
        for (const auto& w : windows_of(pid))
          if (auto gw = geometry_of(w); gw && (!g || gw->w * gw->h > g->w * g->h)) g = gw;
        return g && g->w >= 320 && g->h >= 240 && g->x >= 0 && g->y >= 0;
      },
      20000ms))
      << (g ? std::to_string(g->x) + "," + std::to_string(g->y) : std::string("no window"));
  EXPECT_LE(g->x + g->w, 1920);
  EXPECT_LE(g->y + g->h, 1080);
  EXPECT_NEAR(g->x + g->w / 2, 960, 80);
}

}  // namespace

// The control bar hides over a playing picture once the pointer rests, and comes back when it moves; after a
// click on the seek bar the arrow keys still seek five seconds; Space at the end plays again from the start.
TEST_F(Journeys, ThePlayersBarHidesItsKeysSeekAndTheEndPlaysAgain) {
  const fs::path film = test_film("film20.mp4", 20);
  start();
  app->open_in_player(film);
  ASSERT_TRUE(poll_until([&] { return app->attr("#player-view", "e.dataset.phase") == "shown"; }, 60000ms))
      << app->app_log();
  ASSERT_TRUE(poll_until([&] { return app->engine_state().value("paused", true) == false; }, 20000ms));

  // The bar's place on screen while it shows, then the picture there once it has hidden.
  Json bar = screen_point(*app, "#pv-bar", 0.5, 0.5);
  ASSERT_TRUE(bar.is_array()) << bar.dump();
  ASSERT_TRUE(poll_until([&] { return app->attr("#player-view", "e.dataset.bar") == "hidden"; }, 20000ms))
      << "the bar never hid";
  // Hidden by a fade: its end, not its start.
  EXPECT_TRUE(poll_until([&] { return app->attr("#pv-bar", "getComputedStyle(e).opacity") == "0"; }, 10000ms))
      << app->attr("#pv-bar", "getComputedStyle(e).opacity").dump();
  fs::create_directories(TARV_ARTIFACT_DIR);
  bool picture = poll_until(
      [&] {
        auto shot = tarv::testing::root_screenshot(fs::path(TARV_ARTIFACT_DIR) / "journey-player-bar-hidden.ppm");
        // The bar's colour (28, 27, 26) is gone from its row: the test picture shows through.
        int unlike = 0;
        for (double f : {0.1, 0.3, 0.5, 0.7, 0.9}) {
          Json at = screen_point(*app, "#pv-bar", f, 0.5);
          auto c = shot.at(at[0].get<int>(), at[1].get<int>());
          unlike += std::abs(c[0] - 28) + std::abs(c[1] - 27) + std::abs(c[2] - 26) > 30;
        }
        return unlike >= 3;
      },
      10000ms);
  EXPECT_TRUE(picture) << "the bottom of the picture is still covered";
  // A movement of the pointer over the picture brings it back.
  Json hole = screen_point(*app, "#pv-hole", 0.5, 0.4);
  xdotool({"mousemove", std::to_string(hole[0].get<int>()), std::to_string(hole[1].get<int>())});
  xdotool({"mousemove_relative", "--", "15", "10"});
  ASSERT_TRUE(poll_until([&] { return app->attr("#player-view", "e.dataset.bar") == "shown"; }, 10000ms));

  // A click on the seek bar, then →: five seconds further, not one step of the slider.
  Json at = screen_point(*app, "#pv-seek", 0.25, 0.5);
  xdotool({"mousemove", std::to_string(at[0].get<int>()), std::to_string(at[1].get<int>()), "click", "1"});
  ASSERT_TRUE(poll_until([&] { return app->engine_state().value("position", 0.0) >= 3.5; }, 20000ms));
  EXPECT_EQ(app->eval("document.activeElement && document.activeElement.id"), "pv-seek");
  app->eval("(document.getElementById('pv-play').click(), 1)");  // paused, so the position holds still
  ASSERT_TRUE(poll_until([&] { return app->engine_state().value("paused", false) == true; }, 10000ms));
  app->eval("(document.getElementById('pv-seek').focus(), 1)");
  const double before = app->engine_state().value("position", 0.0);
  xdotool({"key", "--clearmodifiers", "Right"});
  ASSERT_TRUE(poll_until([&] { return app->engine_state().value("position", 0.0) >= before + 4; }, 10000ms))
      << "→ on the seek bar moved from " << before << " to " << app->engine_state().value("position", 0.0);
  EXPECT_LE(app->engine_state().value("position", 0.0), before + 6);

  // At the end, Space plays the file again from its beginning.
  app->call("player_command", Json::array({{{"action", "seek"}, {"value", 19.5}}}));
  app->call("player_command", Json::array({{{"action", "play"}}}));
  ASSERT_TRUE(poll_until(
      [&] {
        Json st = app->engine_state();
        return st.value("eof", false) || (st.value("paused", false) && st.value("position", 0.0) >= 19.5);
      },
      20000ms))
      << app->engine_state().dump();
  app->eval("(document.getElementById('pv-mute').focus(), 1)");
  xdotool({"key", "--clearmodifiers", "space"});
  ASSERT_TRUE(poll_until(
      [&] {
        Json st = app->engine_state();
        return !st.value("paused", true) && st.value("position", 99.0) < 5;
      },
      15000ms))
      << "Space at the end did nothing: " << app->engine_state().dump();
}

// A page that holds its video as JSON-LD: a VideoObject whose file is at `content`.
RealSite::File json_ld_page(const std::string& content, const std::string& title) {
  RealSite::File page;
  page.type = "text/html";
  page.body =
      "<!doctype html><html><head><title>Sunset Walk - Example</title>"
      "<script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@type\":\"VideoObject\","
      "\"name\":\"" +
      title +
      "\",\"description\":\"A walk at sunset along the river.\","
      "\"uploadDate\":\"2019-03-05T10:00:00Z\",\"duration\":\"PT3S\",\"contentUrl\":\"" +
      content +
      "\",\"author\":{\"@type\":\"Person\",\"name\":\"Jane Doe\"}}</script>"
      "</head><body><p>A walk.</p></body></html>";
  return page;
}

// A page that holds its video as JSON-LD: its card shows who made it, when and what it says of itself, and
// Play plays what Download would fetch, whether the page names a file with its extension (yt-dlp lists it as
// a format) or a download link of no stated kind (yt-dlp names it alone, as the direct file, with no formats).
TEST_F(Journeys, TheLinkCardOfAJsonLdPageShowsItsFactsAndPlays) {
  struct Case {
    const char *page, *content, *title;
  };
  // Served as bytes of no stated kind, as many file hosts do: yt-dlp then names that address alone.
  RealSite::File named = clip_file();
  named.name = "Sunset Walk.mp4";
  named.type = "application/octet-stream";
  RealSite site({{"/media/sunset.mp4", clip_file()}, {"/dl/sunset", named}});
  start();
  for (const Case& c : {Case{"/walk.html", "/media/sunset.mp4", "Sunset Walk"},
                        Case{"/walk-dl.html", "/dl/sunset", "Sunset Walk, the download"}}) {
    SCOPED_TRACE(c.content);
    site.set(c.page, json_ld_page(site.url(c.content), c.title));
    app->tab("linkcard");
    app->set("#link-card-input", site.url(c.page));
    app->click("#link-card-lookup");
    ASSERT_TRUE(poll_until([&] { return app->text("#link-card-title") == c.title; }, 60000ms))
        << app->text("#link-card-view").dump() << app->app_log();
    EXPECT_EQ(app->text("#link-card-uploader"), "Jane Doe");
    EXPECT_EQ(app->text("#link-card-date"), "2019-03-05");
    EXPECT_EQ(app->text("#link-card-description"), "A walk at sunset along the river.");
    const int fetched = site.requests_for(c.content);
    app->click("#link-card-play");
    ASSERT_TRUE(poll_until(
        [&] {
          Json ph = app->attr("#player-view", "e.dataset.phase");
          return ph == "shown" || ph == "error";
        },
        60000ms))
        << app->app_log();
    ASSERT_EQ(app->attr("#player-view", "e.dataset.phase"), "shown") << app->text("#pv-error-text").dump();
    EXPECT_NEAR(app->engine_state().value("duration", 0.0), 3.0, 0.5);
    EXPECT_GT(site.requests_for(c.content), fetched) << "the player did not fetch the page's file";
    app->click("#pv-close");
    ASSERT_TRUE(poll_until([&] { return app->attr("#player-view", "e.dataset.phase") == "idle"; }, 20000ms));
  }
}

// The Player tab's own field plays the JSON-LD pages the Link card plays, the one that names a download link
// of no stated kind (yt-dlp answers it as the direct file) as well.
TEST_F(Journeys, ThePlayersOwnFieldPlaysAJsonLdPage) {
  RealSite::File named = clip_file();
  named.name = "Sunset Walk.mp4";
  named.type = "application/octet-stream";
  RealSite site({{"/media/sunset.mp4", clip_file()}, {"/dl/sunset", named}});
  site.set("/walk.html", json_ld_page(site.url("/media/sunset.mp4"), "Sunset Walk"));
  site.set("/walk-dl.html", json_ld_page(site.url("/dl/sunset"), "Sunset Walk, the download"));
  start();
  for (const char* page : {"/walk.html", "/walk-dl.html"}) {
    SCOPED_TRACE(page);
    app->open_in_player(site.url(page));
    ASSERT_TRUE(poll_until(
        [&] {
          Json ph = app->attr("#player-view", "e.dataset.phase");
          return ph == "shown" || ph == "error";
        },
        90000ms))
        << app->app_log();
    ASSERT_EQ(app->attr("#player-view", "e.dataset.phase"), "shown") << app->text("#pv-error-text").dump();
    EXPECT_NEAR(app->engine_state().value("duration", 0.0), 3.0, 0.5);
    app->click("#pv-close");
    ASSERT_TRUE(poll_until([&] { return app->attr("#player-view", "e.dataset.phase") == "idle"; }, 20000ms));
  }
}

// A path typed into the Player tab's field and opened with Enter, as a person does it through the keyboard:
// then k and Space pause and play the film, and none of them is typed into the field.
TEST_F(Journeys, AfterAnOpenWithEnterThePlayersKeysReachThePlayer) {
  const fs::path film = test_film("film20.mp4", 20);
  start();
  app->tab("player");
  Json field = screen_point(*app, "#pv-source", 0.5, 0.5);
  ASSERT_TRUE(field.is_array()) << field.dump();
  xdotool({"mousemove", std::to_string(field[0].get<int>()), std::to_string(field[1].get<int>()), "click", "1"});
  ASSERT_TRUE(poll_until(
      [&] { return app->eval("document.activeElement && document.activeElement.id") == "pv-source"; }, 10000ms));
  xdotool({"type", "--delay", "5", film.string()});
  ASSERT_TRUE(poll_until([&] { return app->attr("#pv-source", "e.value") == film.string(); }, 10000ms))
      << app->attr("#pv-source", "e.value").dump();
  xdotool({"key", "--clearmodifiers", "Return"});
  ASSERT_TRUE(poll_until([&] { return app->attr("#player-view", "e.dataset.phase") == "shown"; }, 60000ms))
      << app->app_log();
  ASSERT_TRUE(poll_until([&] { return app->engine_state().value("paused", true) == false; }, 20000ms));
  EXPECT_NE(app->eval("document.activeElement && document.activeElement.id"), "pv-source");
  xdotool({"key", "--clearmodifiers", "k"});
  EXPECT_TRUE(poll_until([&] { return app->engine_state().value("paused", false) == true; }, 10000ms))
      << "k did not pause";
  xdotool({"key", "--clearmodifiers", "space"});
  EXPECT_TRUE(poll_until([&] { return app->engine_state().value("paused", true) == false; }, 10000ms))
      << "Space did not play";
  EXPECT_EQ(app->attr("#pv-source", "e.value"), film.string());
}

// The empty title bar beside the tabs moves the window when dragged, as every frameless window's bar does,
// and a double-click there maximises it.
TEST_F(Journeys, TheEmptyTitleBarBesideTheTabsDragsAndMaximises) {
  start();
  // A point of the bar right of the last tab, on that tab's row.
  Json spot = app->eval(
      "(function(){ var tabs = document.querySelectorAll('#tabs .tab'); var last = tabs[tabs.length - 1]."
      "getBoundingClientRect(); var bar = document.getElementById('tabs').getBoundingClientRect();"
      " if (bar.right - last.right < 40) return null;"
      " return [Math.round(window.screenX + (last.right + bar.right) / 2),"
      " Math.round(window.screenY + last.top + last.height / 2)]; })()");
  ASSERT_TRUE(spot.is_array()) << "no empty part of the bar at this width: " << spot.dump();
  auto ws = windows_of(app->pid());
  ASSERT_FALSE(ws.empty());
  auto before = geometry_of(ws.front());
  ASSERT_TRUE(before);
  const int x = spot[0].get<int>(), y = spot[1].get<int>();
  // At a person's pace: the window manager takes the move over once the pointer has begun to move.
  xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1", "sleep", "0.2", "mousemove",
           std::to_string(x - 5), std::to_string(y + 4), "sleep", "0.5"});
  for (int step = 1; step <= 6; ++step)
    xdotool({"mousemove", std::to_string(x - 5 - 20 * step), std::to_string(y + 4 + 15 * step), "sleep", "0.05"});
  xdotool({"mouseup", "1"});
  std::optional<Geometry> after;
  EXPECT_TRUE(poll_until(
      [&] {
        after = geometry_of(ws.front());
        return after && std::abs(after->x - (before->x - 120)) <= 30 && std::abs(after->y - (before->y + 90)) <= 30;
      },
      10000ms))
      << "from " << before->x << "," << before->y << " to " << (after ? after->x : -1) << ","
      << (after ? after->y : -1);
  // A double-click on the same empty part maximises the window.
  Json again = app->eval(
      "(function(){ var tabs = document.querySelectorAll('#tabs .tab'); var last = tabs[tabs.length - 1]."
      "getBoundingClientRect(); var bar = document.getElementById('tabs').getBoundingClientRect();"
      " return [Math.round(window.screenX + (last.right + bar.right) / 2),"
      " Math.round(window.screenY + last.top + last.height / 2)]; })()");
  ASSERT_TRUE(again.is_array());
  xdotool({"mousemove", std::to_string(again[0].get<int>()), std::to_string(again[1].get<int>())});
  xdotool({"click", "--repeat", "2", "--delay", "60", "1"});
  EXPECT_TRUE(poll_until([&] { return app->post("state").value("maximized", false) == true; }, 10000ms))
      << "the double-click did not maximise";
}

// The window by keyboard: the tabs are one tab stop with the arrow keys between them, a Download with an empty
// field says why nothing happened, and Escape closes the contact-sheet dialog, which leaves the title bar
// uncovered.
TEST_F(Journeys, KeyboardUseTabsEmptyDownloadAndEscape) {
  start();
  auto click_at = [&](const std::string& selector) {
    Json at = screen_point(*app, selector, 0.5, 0.5);
    ASSERT_TRUE(at.is_array()) << selector;
    xdotool({"mousemove", std::to_string(at[0].get<int>()), std::to_string(at[1].get<int>()), "click", "1"});
  };
  auto focused = [&] {
    return app->eval("document.activeElement ? (document.activeElement.dataset.tab || document.activeElement.id) : ''");
  };
  Json ids = app->eval("Array.from(document.querySelectorAll('#tabs .tab')).map(function(t){ return t.dataset.tab; })");
  ASSERT_TRUE(ids.is_array() && ids.size() >= 3) << ids.dump();
  ASSERT_NO_FATAL_FAILURE(click_at("#tabs .tab.active"));
  const Json first = app->attr("#tabs .tab.active", "e.dataset.tab");
  ASSERT_TRUE(poll_until([&] { return focused() == first; }, 10000ms)) << focused().dump();
  const size_t at = std::find(ids.begin(), ids.end(), first) - ids.begin();
  const Json next = ids[(at + 1) % ids.size()];
  xdotool({"key", "--clearmodifiers", "Right"});
  EXPECT_TRUE(poll_until([&] { return app->attr("#tabs .tab.active", "e.dataset.tab") == next; }, 10000ms))
      << "→ on the tabs did not show the next one";
  EXPECT_EQ(focused(), next);
  xdotool({"key", "--clearmodifiers", "Left"});
  EXPECT_TRUE(poll_until([&] { return app->attr("#tabs .tab.active", "e.dataset.tab") == first; }, 10000ms));
  // One tab stop: Tab leaves the tab list instead of walking through every tab.
  EXPECT_EQ(app->eval("Array.from(document.querySelectorAll('#tabs .tab')).filter(function(t){ return t.tabIndex "
                      ">= 0; }).length"),
            1);
  xdotool({"key", "--clearmodifiers", "Tab"});
  EXPECT_TRUE(poll_until(
      [&] { return app->eval("!!document.activeElement && !document.activeElement.closest('#tabs')") == true; },
      10000ms))
      << focused().dump();

  // Download with nothing in the field says why nothing happened.
  app->tab("downloads");
  ASSERT_NO_FATAL_FAILURE(click_at("#link-form button[type=submit]"));
  EXPECT_TRUE(poll_until([&] { return app->text("#link-status") == "Paste or type a link first"; }, 10000ms))
      << app->text("#link-status").dump();
  EXPECT_EQ(app->statuses(), Json::array());

  // The contact-sheet dialog: below the title bar, and closed by Escape.
  app->post("drop", {{"paths", Json::array({media().clip().string()})}});
  ASSERT_TRUE(poll_until([&] { return app->eval("!!document.getElementById('mi-contact-sheet')") == true; }, 30000ms));
  app->click("#mi-contact-sheet");
  ASSERT_TRUE(poll_until([&] { return app->eval("!!document.getElementById('cs-close')") == true; }, 60000ms))
      << app->text("#cs-dialog").dump();
  EXPECT_EQ(app->eval("document.getElementById('cs-dialog').getBoundingClientRect().top >= "
                      "document.getElementById('titlebar').getBoundingClientRect().bottom"),
            true);
  ASSERT_NO_FATAL_FAILURE(click_at("#cs-dialog h2"));
  xdotool({"key", "--clearmodifiers", "Escape"});
  EXPECT_TRUE(poll_until([&] { return app->eval("!!document.getElementById('cs-dialog')") == false; }, 10000ms))
      << "Escape left the contact-sheet dialog open";
  // The clip is short: its cells are under a second apart, and their stamps show tenths, none repeated.
  Json sheet = app->call("contact_sheet_frames", Json::array({{{"filePath", media().clip().string()}}}));
  ASSERT_TRUE(sheet.is_object() && sheet["frames"].is_array()) << sheet.dump().substr(0, 300);
  std::set<std::string> stamps;
  for (const auto& f : sheet["frames"]) stamps.insert(f.value("t", std::string()));
  EXPECT_EQ(stamps.size(), sheet["frames"].size()) << ::testing::PrintToString(stamps);
}

// In the dark theme, a file dialog opened from the page is readable: its text stands out from its background
// (the window's form colour must not reach the dialogs it opens).
TEST_F(Journeys, FileDialogsAreReadableInTheDarkTheme) {
  tarv::testing::write_file(data / "app_settings.json", R"({"appTheme": "dark"})");
  start();
  const auto before = windows_of(app->pid());
  app->tab("convert");
  app->eval("(setTimeout(function(){ document.getElementById('convert-add').click(); }, 0), 1)");
  std::string dialog;
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& w : windows_of(app->pid()))
          if (std::find(before.begin(), before.end(), w) == before.end()) dialog = w;
        return !dialog.empty();
      },
      20000ms))
      << "no dialog window";
  fs::create_directories(TARV_ARTIFACT_DIR);
  const fs::path shot = fs::path(TARV_ARTIFACT_DIR) / "journey-dark-dialog.ppm";
  // The dialog's own picture: the most common colour is its background; its text must differ from it clearly.
  double contrast_share = 0;
  poll_until(
      [&] {
        run_command({"import", "-window", dialog, "-depth", "8", "ppm:" + shot.string()});
        auto im = tarv::testing::read_ppm(shot);
        if (im.w == 0) return false;
        std::map<int, int> counts;
        for (int y = 0; y < im.h; ++y)
          for (int x = 0; x < im.w; ++x) ++counts[static_cast<int>(luminance(im.at(x, y)))];
        auto bg =
            std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
        int far = 0;
        for (const auto& [l, n] : counts)
          if (std::abs(l - bg) > 110) far += n;
        contrast_share = static_cast<double>(far) / (im.w * im.h);
        return contrast_share > 0.004;
      },
      15000ms);
  EXPECT_GT(contrast_share, 0.004) << "the dialog's text does not stand out from its background (" << shot << ")";
  xdotool({"key", "--window", dialog, "Escape"});
  EXPECT_TRUE(poll_until([&] { return windows_of(app->pid()).size() == before.size(); }, 10000ms));
}

// Started in the tray (the autostart's way) on a desktop with a notification area, then brought up as
// "Open Tarv" does: the window comes up in the middle of the screen, whole, not off it.
TEST_F(Journeys, AStartInTheTrayComesUpOnScreen) {
  TrayHost tray(data / "trayer.txt");
  start({}, {"--tray"});
  ASSERT_TRUE(poll_until([&] { return app->post("state").value("visible", true) == false; }, 20000ms));
  app->post("handoff", {{"path", ""}});
  ASSERT_NO_FATAL_FAILURE(expect_window_centred_on_screen(app->pid()));
  EXPECT_EQ(app->eval("document.visibilityState"), "visible");
}

// Started in the tray on a desktop with no notification area: there is no icon to bring it back, so the
// window shows by itself, on screen.
TEST_F(Journeys, AStartInTheTrayWithoutANotificationAreaShowsTheWindow) {
  start({}, {"--tray"});
  ASSERT_NO_FATAL_FAILURE(expect_window_centred_on_screen(app->pid()));
  EXPECT_EQ(app->post("state").value("visible", false), true);
  // And it stays: nothing hides it a moment later.
  ASSERT_TRUE(poll_until([&] { return app->app_log().find("no notification area") != std::string::npos; }, 20000ms))
      << app->app_log();
  EXPECT_EQ(app->post("state").value("visible", false), true);
  EXPECT_EQ(windows_of(app->pid()).size(), 1u);
}

// Media info shows the report first; the file's own preview (a small player for a video) follows it.
TEST_F(Journeys, MediaInfoShowsTheReportBeforeThePreview) {
  const fs::path film = media().clip();
  start();
  app->post("drop", {{"paths", Json::array({film.string()})}});
  ASSERT_TRUE(poll_until(
      [&] {
        return app->eval(
                   "document.querySelectorAll('#mi-sections .report-section').length > 0 &&"
                   " !!document.getElementById('mi-viewer-video')") == true;
      },
      30000ms));
  Json order = app->eval(
      "document.getElementById('mi-sections').getBoundingClientRect().top <"
      " document.getElementById('mi-viewer').getBoundingClientRect().top");
  EXPECT_EQ(order, true);
  EXPECT_LE(app->attr("#mi-viewer-video", "e.getBoundingClientRect().height").get<double>(), 241.0);
}

// A song with its tags plays with its artist and album on the sound panel.
TEST_F(Journeys, TheSoundPanelShowsArtistAndAlbum) {
  const fs::path song = media().make(
      "tagged.mp3", {"-f", "lavfi", "-i", "sine=d=6", "-c:a", "libmp3lame", "-metadata", "artist=The Testers",
                     "-metadata", "album=Loopback Sessions", "-metadata", "title=Sine Song"});
  start();
  app->open_in_player(song);
  ASSERT_TRUE(poll_until([&] { return app->text("#pv-audio").is_string(); }, 60000ms)) << app->app_log();
  ASSERT_TRUE(poll_until(
      [&] {
        Json t = app->text("#pv-audio");
        return t.is_string() && t.get<std::string>().find("Loopback Sessions") != std::string::npos;
      },
      20000ms))
      << app->text("#pv-audio").dump();
  const std::string panel = app->text("#pv-audio").get<std::string>();
  EXPECT_NE(panel.find("ArtistThe Testers"), std::string::npos) << panel;
  EXPECT_NE(panel.find("AlbumLoopback Sessions"), std::string::npos) << panel;
  EXPECT_EQ(app->text("#pv-audio .pv-audio-title"), "Sine Song");
}

// A film with two audio tracks of long titles: the audio menu names each track by its title, and the chosen
// one reads whole in the bar (nothing of it cut off), also once the other is chosen.
TEST_F(Journeys, TheAudioMenuNamesEachTrackByItsWholeTitle) {
  const std::string first = "Director's commentary with the whole crew, recorded on the last day of the shoot";
  const std::string second = "Described video for the blind and partially sighted, narrated in full";
  // A picture and two tones, each tone an English track under its own title.
  std::istringstream words(
      "-f lavfi -i testsrc2=s=640x360:r=25:d=8 -f lavfi -i sine=f=440:d=8 -f lavfi -i sine=f=660:d=8 -map 0 -map 1"
      " -map 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -ac 1 -metadata:s:a:0 language=eng"
      " -metadata:s:a:1 language=eng");
  std::vector<std::string> argv{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
  argv.insert(argv.end(), {"-metadata:s:a:0", "title=" + first, "-metadata:s:a:1", "title=" + second});
  const fs::path film = media().make("two-tracks.mkv", argv);
  // What an independent reader says the file holds.
  const std::string tags = ffprobe(film, "stream_tags=title");
  ASSERT_LT(tags.find(first), tags.find(second)) << tags;
  ASSERT_NE(tags.find(second), std::string::npos) << tags;
  start();
  app->open_in_player(film);
  ASSERT_TRUE(poll_until([&] { return app->attr("#player-view", "e.dataset.phase") == "shown"; }, 60000ms))
      << app->app_log();
  ASSERT_TRUE(poll_until([&] { return app->attr("#pv-audio-track", "e.options.length") == 2; }, 20000ms))
      << app->attr("#pv-audio-track", "e.outerHTML").dump();
  Json labels = app->attr("#pv-audio-track", "Array.from(e.options).map(function(o){ return o.textContent; })");
  ASSERT_EQ(labels.size(), 2u) << labels.dump();
  // The menu holds what the engine lists, title included, for each track.
  Json engine = app->call("player_tracks");
  ASSERT_TRUE(engine.is_object() && engine.contains("tracks")) << engine.dump();
  ASSERT_EQ(engine["tracks"]["audio"].size(), 2u) << engine.dump();
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(labels[i], engine["tracks"]["audio"][i]["label"]) << engine.dump();
  EXPECT_NE(labels[0].get<std::string>().find(first), std::string::npos) << labels.dump();
  EXPECT_NE(labels[1].get<std::string>().find(second), std::string::npos) << labels.dump();
  // The name the bar shows for the chosen track: all of it, inside the menu's box and the bar.
  const std::string clipped =
      "(function(t){ var p = t.parentElement, bar = document.getElementById('pv-bar').getBoundingClientRect(),"
      " r = p.getBoundingClientRect(); return [t.textContent, t.scrollWidth <= t.clientWidth,"
      " t.scrollHeight <= t.clientHeight + 1, p.scrollWidth <= p.clientWidth, r.left >= bar.left,"
      " r.right <= bar.right + 0.5]; })(e)";
  for (const auto& [id, title] : {std::pair{std::string(), first}, std::pair{std::string("2"), second}}) {
    if (!id.empty()) {
      // The other track chosen with the keyboard, as a person does on the focused menu.
      app->eval("(document.getElementById('pv-audio-track').focus(), 1)");
      ASSERT_EQ(app->eval("document.activeElement && document.activeElement.id"), "pv-audio-track");
      xdotool({"key", "Down"});
      ASSERT_TRUE(poll_until([&] { return app->engine_state().value("audioId", std::string()) == id; }, 20000ms))
          << app->engine_state().dump();
    }
    Json seen;
    EXPECT_TRUE(poll_until(
        [&] {
          seen = app->attr("#pv-audio-track-text", clipped);
          return seen.is_array() && seen[0].get<std::string>().find(title) != std::string::npos;
        },
        10000ms))
        << seen.dump();
    EXPECT_EQ(seen, Json::array({seen[0], true, true, true, true, true})) << seen.dump();
    app->screenshot("journey-audio-menu-" + (id.empty() ? std::string("1") : id) + ".png");
  }
}

// After a choice in any menu of the player's bar (speed, audio, subtitles), made with the keyboard on the focused
// menu, the keys are the player's again: k and Space pause and play, Home goes back to the start, and none of
// them reaches the menu (Home there would pick its first item: 0.25× or the first track).
TEST_F(Journeys, ThePlayersKeysWorkAfterAChoiceInItsMenus) {
  tarv::testing::TempDir parts;
  tarv::testing::write_file(parts / "subs.srt", "1\n00:00:00,000 --> 00:00:20,000\nHello there\n\n");
  const fs::path film = media().make("menus.mkv", {"-f",
                                                   "lavfi",
                                                   "-i",
                                                   "testsrc2=s=640x360:r=25:d=20",
                                                   "-f",
                                                   "lavfi",
                                                   "-i",
                                                   "sine=f=440:d=20",
                                                   "-f",
                                                   "lavfi",
                                                   "-i",
                                                   "sine=f=660:d=20",
                                                   "-i",
                                                   (parts / "subs.srt").string(),
                                                   "-map",
                                                   "0",
                                                   "-map",
                                                   "1",
                                                   "-map",
                                                   "2",
                                                   "-map",
                                                   "3",
                                                   "-c:v",
                                                   "libx264",
                                                   "-preset",
                                                   "ultrafast",
                                                   "-pix_fmt",
                                                   "yuv420p",
                                                   "-c:a",
                                                   "aac",
                                                   "-c:s",
                                                   "srt",
                                                   "-metadata:s:a:0",
                                                   "title=First",
                                                   "-metadata:s:a:1",
                                                   "title=Second"});
  start();
  app->open_in_player(film);
  ASSERT_TRUE(poll_until([&] { return app->attr("#player-view", "e.dataset.phase") == "shown"; }, 60000ms))
      << app->app_log();
  ASSERT_TRUE(poll_until([&] { return app->attr("#pv-audio-track", "e.options.length") == 2; }, 20000ms));
  ASSERT_TRUE(poll_until([&] { return app->eval("!!document.getElementById('pv-sub-track')") == true; }, 20000ms));
  for (const char* menu : {"pv-speed", "pv-audio-track", "pv-sub-track"}) {
    SCOPED_TRACE(menu);
    // Somewhere past the start, playing.
    app->call("player_command", Json::array({{{"action", "seek"}, {"value", 8}}}));
    app->call("player_command", Json::array({{{"action", "play"}}}));
    ASSERT_TRUE(poll_until(
        [&] {
          Json st = app->engine_state();
          return !st.value("paused", true) && st.value("position", 0.0) >= 7.5;
        },
        20000ms))
        << app->engine_state().dump();
    const std::string sel = std::string("document.getElementById('") + menu + "')";
    app->eval("(" + sel + ".focus(), 1)");
    ASSERT_EQ(app->eval("document.activeElement && document.activeElement.id"), menu);
    const bool last = app->eval(sel + ".selectedIndex === " + sel + ".options.length - 1") == true;
    // The item the key picks, and the engine's state once it took it (the menu follows that state).
    const Json chosen = app->eval(sel + ".options[" + sel + ".selectedIndex " + (last ? "- 1" : "+ 1") + "].value");
    xdotool({"key", "--clearmodifiers", last ? "Up" : "Down"});
    ASSERT_TRUE(poll_until([&] { return app->eval(sel + ".value") == chosen; }, 10000ms));
    ASSERT_TRUE(poll_until(
        [&] { return app->eval("document.activeElement && document.activeElement.id") != Json(menu); }, 10000ms))
        << "the focus stayed on the menu";
    xdotool({"key", "--clearmodifiers", "k"});
    EXPECT_TRUE(poll_until([&] { return app->engine_state().value("paused", false) == true; }, 10000ms))
        << "k did not pause";
    xdotool({"key", "--clearmodifiers", "space"});
    EXPECT_TRUE(poll_until([&] { return app->engine_state().value("paused", true) == false; }, 10000ms))
        << "Space did not play";
    xdotool({"key", "--clearmodifiers", "Home"});
    EXPECT_TRUE(poll_until([&] { return app->engine_state().value("position", 99.0) < 5; }, 10000ms))
        << "Home did not go back to the start: " << app->engine_state().dump();
    // Home on a focused menu would pick its first item (0.25×, the first audio track).
    if (std::string(menu) != "pv-sub-track")
      EXPECT_TRUE(poll_until([&] { return app->eval(sel + ".value") == chosen; }, 10000ms))
          << "a key reached the menu: " << app->eval(sel + ".value").dump();
    EXPECT_NE(app->engine_state().value("speed", 1.0), 0.25);
  }
}

// A film with two subtitle tracks, its English one shown at the start: the menu names both languages in words, and
// "Off" chosen with the keyboard stays off, in the engine and in the menu, while the film plays on and after a
// seek back to the start.
TEST_F(Journeys, TheSubtitleMenuNamesLanguagesInWordsAndOffStaysOff) {
  tarv::testing::TempDir parts;
  tarv::testing::write_file(parts / "en.srt", "1\n00:00:00,000 --> 00:00:30,000\nHello there\n\n");
  tarv::testing::write_file(parts / "fr.srt", "1\n00:00:00,000 --> 00:00:30,000\nBonjour\n\n");
  std::istringstream words(
      "-f lavfi -i testsrc2=s=640x360:r=25:d=30 -f lavfi -i sine=f=440:d=30 -map 0 -map 1 -map 2 -map 3"
      " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -c:s srt -metadata:s:s:0 language=en"
      " -metadata:s:s:1 language=fre -disposition:s:0 default");
  std::vector<std::string> argv{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
  argv.insert(argv.begin() + 8, {"-i", (parts / "en.srt").string(), "-i", (parts / "fr.srt").string()});
  const fs::path film = media().make("two-subs.mkv", argv);
  // What an independent reader says the file holds.
  const std::string tags = ffprobe(film, "stream_tags=language");
  ASSERT_NE(tags.find("en"), std::string::npos) << tags;
  start();
  app->open_in_player(film);
  ASSERT_TRUE(poll_until([&] { return app->attr("#player-view", "e.dataset.phase") == "shown"; }, 60000ms))
      << app->app_log();
  ASSERT_TRUE(poll_until([&] { return app->attr("#pv-sub-track", "e.options.length") == 3; }, 20000ms))
      << app->attr("#pv-bar", "e.innerHTML").dump();
  EXPECT_EQ(app->attr("#pv-sub-track", "Array.from(e.options).map(function(o){ return o.textContent; })"),
            Json::array({"Off", "English", "French"}));
  ASSERT_TRUE(poll_until([&] { return app->engine_state().value("subId", Json()) == "1"; }, 20000ms))
      << app->engine_state().dump();
  ASSERT_TRUE(poll_until([&] { return app->attr("#pv-sub-track", "e.value") == "1"; }, 10000ms));
  // Off, from the first track, with the key a person presses on the focused menu.
  app->eval("(document.getElementById('pv-sub-track').focus(), 1)");
  ASSERT_EQ(app->eval("document.activeElement && document.activeElement.id"), "pv-sub-track");
  xdotool({"key", "--clearmodifiers", "Up"});
  ASSERT_TRUE(poll_until([&] { return app->engine_state().value("subId", Json(1)).is_null(); }, 10000ms))
      << app->engine_state().dump();
  auto off_everywhere = [&] {
    return app->engine_state().value("subId", Json(1)).is_null() && app->attr("#pv-sub-track", "e.value") == "" &&
           app->text("#pv-sub-track-text") == "Off";
  };
  // Every look while the film plays two seconds on, then after Home, finds it off.
  for (const bool home : {false, true}) {
    SCOPED_TRACE(home ? "after Home" : "playing on");
    if (home) {
      xdotool({"key", "--clearmodifiers", "Home"});
      ASSERT_TRUE(poll_until([&] { return app->engine_state().value("position", 99.0) < 1.5; }, 10000ms))
          << "Home did not go back to the start: " << app->engine_state().dump();
    }
    const double from = app->engine_state().value("position", 0.0);
    bool off = true;
    ASSERT_TRUE(poll_until(
        [&] {
          off = off && off_everywhere();
          return !off || app->engine_state().value("position", 0.0) >= from + 2;
        },
        30000ms))
        << app->engine_state().dump();
    EXPECT_TRUE(off) << "snapped back: engine " << app->engine_state().dump() << ", menu "
                     << app->attr("#pv-sub-track", "e.value").dump() << " " << app->text("#pv-sub-track-text").dump();
  }
}

// The window says whether it is the desktop's active one: another program's window brought in front makes it
// inactive though the page inside keeps its focus (what the queue-done notification asks), and it is active again
// once it comes back.
TEST_F(Journeys, TheWindowSaysWhenAnotherProgramIsInFront) {
  start();
  auto ws = windows_of(app->pid());
  ASSERT_FALSE(ws.empty());
  auto active = [&] { return app->call("window_state").value("active", Json()); };
  xdotool({"windowactivate", "--sync", ws.front()});
  ASSERT_TRUE(poll_until([&] { return active() == true; }, 10000ms)) << app->call("window_state").dump();
  // Another program's window, in front.
  const pid_t other =
      tarv::testing::spawn({"xmessage", "-name", "another-program", "Another program"}, {}, data / "xmessage.txt");
  // xmessage names no process on its window: found by its class name.
  std::string front;
  ASSERT_TRUE(poll_until(
      [&] {
        std::istringstream ids(
            run_command({"xdotool", "search", "--onlyvisible", "--classname", "another-program"}).output);
        return static_cast<bool>(ids >> front);
      },
      10000ms));
  xdotool({"windowactivate", "--sync", front});
  EXPECT_TRUE(poll_until([&] { return active() == false; }, 10000ms)) << app->call("window_state").dump();
  EXPECT_EQ(app->eval("document.hidden"), false) << "the page alone cannot tell";
  xdotool({"windowactivate", "--sync", ws.front()});
  EXPECT_TRUE(poll_until([&] { return active() == true; }, 10000ms)) << app->call("window_state").dump();
  ::kill(other, SIGTERM);
  ::waitpid(other, nullptr, 0);
}

// The player says why a source does not play in the words Media info and Downloads use: a file that is not
// there, a note named as a video, a site that cannot be reached, a page that holds only pictures.
TEST_F(Journeys, ThePlayersErrorsSayTheCause) {
  const fs::path notes = out / "notes.mp4";
  tarv::testing::write_file(notes, "Buy milk.\nCall the garage about the brakes.\n");
  RealSite::File gallery;
  gallery.type = "text/html";
  gallery.body =
      "<!doctype html><html><head><title>Holiday pictures</title></head><body>"
      "<img src=\"/p/one.jpg\"><img src=\"/p/two.jpg\"></body></html>";
  RealSite::File jpg;
  jpg.type = "image/jpeg";
  jpg.body =
      tarv::testing::read_file(media().make("one.jpg", {"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1"}));
  RealSite site({{"/gallery.html", gallery}, {"/p/one.jpg", jpg}, {"/p/two.jpg", jpg}});
  // A loopback port nobody listens on: a site that cannot be reached.
  std::string closed;
  {
    RealSite gone(std::map<std::string, RealSite::File>{});
    closed = gone.url("/watch/1");
  }
  struct Case {
    std::string source, said;
  } cases[] = {
      {(out / "missing.mp4").string(), "File not found"},
      {notes.string(), "This file is not a media file Tarv can read."},
      {closed, "The site could not be reached: check the link and the connection."},
      {site.url("/gallery.html"), "There is no video at this link."},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    app->open_in_player(c.source);
    ASSERT_TRUE(poll_until(
        [&] {
          Json ph = app->attr("#player-view", "e.dataset.phase");
          return ph == "error" || ph == "shown";
        },
        120000ms))
        << app->app_log();
    EXPECT_EQ(app->text("#pv-error-text"), c.said);
    app->click("#pv-error-close");
    ASSERT_TRUE(poll_until([&] { return app->attr("#player-view", "e.dataset.phase") == "idle"; }, 20000ms));
  }
}

// Media info and Convert's file card say a file is no media file, whatever its name: a note named .mp4 (not
// "corrupt"), and random bytes named .bin (not a "Binary text" video of 1280 × 10000).
TEST_F(Journeys, MediaInfoSaysAFileIsNoMediaFile) {
  const fs::path notes = out / "notes.mp4", noise = out / "noise.bin";
  tarv::testing::write_file(notes, "Buy milk.\nCall the garage about the brakes.\n");
  std::string bytes;
  uint32_t x = 2463534242u;
  for (int i = 0; i < 200000; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes += static_cast<char>(x & 0xFF);
  }
  tarv::testing::write_file(noise, bytes);
  start();
  for (const fs::path& f : {notes, noise}) {
    SCOPED_TRACE(f.string());
    app->tab("mediainfo");
    app->set("#mi-path", f.string());
    app->eval("(document.getElementById('mi-form').requestSubmit(), 1)");
    EXPECT_TRUE(
        poll_until([&] { return app->text("#mi-status") == "This file is not a media file Tarv can read."; }, 30000ms))
        << app->text("#mi-status").dump() << " " << app->text("#mi-sections").dump().substr(0, 300);
  }
  // Added to Convert, its card says the same.
  app->answer_browse_input({notes.string()});
  app->tab("convert");
  app->click("#convert-add");
  EXPECT_TRUE(poll_until(
      [&] {
        Json t = app->text("#convert-files .file-card .error");
        return t.is_string() && t.get<std::string>() == "This file is not a media file Tarv can read.";
      },
      30000ms))
      << app->text("#convert-files").dump();
}

// `tarv --help` and `tarv --version` answer on the terminal and end, with no display and no window; nothing
// is left in the crash log.
TEST(CommandLine, HelpAndVersionPrintWithoutADisplay) {
  tarv::testing::TempDir data;
  const std::string version = trimmed(tarv::testing::read_file(fs::path(TARV_STAGE_DIR) / "VERSION"));
  struct Case {
    std::string arg, expected;
  } cases[] = {{"--help", "Usage: tarv [--tray] [--history] [FILE]..."}, {"--version", "Tarv " + version}};
  for (const auto& c : cases) {
    // No DISPLAY and no WAYLAND_DISPLAY: the process would abort if it tried to open a window.
    const pid_t pid = tarv::testing::spawn({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                            "TARV_DATA_DIR=" + data.path().string(), staged_program(), c.arg},
                                           {}, data / "out.txt");
    auto code = tarv::testing::wait_exit(pid, 30000ms);
    EXPECT_EQ(code, std::optional<int>(0)) << c.arg << ": " << tarv::testing::read_file(data / "out.txt");
    EXPECT_NE(tarv::testing::read_file(data / "out.txt").find(c.expected), std::string::npos)
        << c.arg << ": " << tarv::testing::read_file(data / "out.txt");
  }
  EXPECT_FALSE(fs::exists(data / "crash_log.txt")) << tarv::testing::read_file(data / "crash_log.txt");
}

// A display number no X server holds here (no socket, no lock): a DISPLAY left from a session that is gone.
std::string stale_display() {
  for (int n = 55;; ++n)
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      return ":" + std::to_string(n);
}

// An option the program does not have is said as such, and plain `tarv` where there is no display, or only a
// DISPLAY whose server is gone, says so: each ends at once with its code, opens nothing and leaves no crash
// report.
TEST(CommandLine, AnUnknownOptionAndNoDisplayAreSaid) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string expected;
    std::string display;  // empty: unset
  } cases[] = {{{"--bogus"}, 2, "Tarv: unknown option --bogus", ""},
               {{"--tray", "-x"}, 2, "Tarv: unknown option -x", ""},
               {{}, 1, "Tarv: no display", ""},
               {{}, 1, "Tarv: no display", stale_display()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    tarv::testing::TempDir data;
    std::vector<std::string> argv = {"env",
                                     "-u",
                                     "DISPLAY",
                                     "-u",
                                     "WAYLAND_DISPLAY",
                                     "-u",
                                     "QT_QPA_PLATFORM",
                                     "XDG_RUNTIME_DIR=" + (data / "run").string(),
                                     "TARV_DATA_DIR=" + data.path().string()};
    if (!c.display.empty()) argv.push_back("DISPLAY=" + c.display);
    argv.push_back(staged_program());
    fs::create_directories(data / "run");
    fs::permissions(data / "run", fs::perms::owner_all);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const pid_t pid = tarv::testing::spawn(argv, {}, data / "out.txt");
    auto code = tarv::testing::wait_exit(pid, 60000ms);
    const std::string out = tarv::testing::read_file(data / "out.txt");
    EXPECT_EQ(code, std::optional<int>(c.code)) << c.expected << ": " << out;
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(data / "crash_log.txt"))
        << c.expected << ": " << tarv::testing::read_file(data / "crash_log.txt");
  }
}
