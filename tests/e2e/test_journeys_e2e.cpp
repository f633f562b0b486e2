// The journeys a user takes, each from the page to where the user ends, in the staged program under Xvfb with
// a window manager, against a loopback site that behaves like real ones (old Last-Modified, Content-Disposition
// names, redirect chains, bodies without Content-Length, slow bodies): the output opened with the real final
// path (a recording desktop opener stands in for the desktop, which does not exist here) and History holding the
// right entry. This is the suite's acceptance layer: a change that breaks a journey fails here.
#include <functional>

#include "test_support/journey.h"

// The fixture's names (fs, Json, poll_until, RealSite, the chrono literals) come with its namespace.
using namespace journeys;

// Paste, best video: the file carries the site's name, the progress bar reaches its end, Open file opens that
// very file, and History holds it with its Open.
TEST_F(Journeys, PasteBestVideoThenOpenFile) {
  RealSite site({{"/files/Holiday Trip.mp4", clip_file()}},
                {{"/watch/1", "/go/1"}, {"/go/1", "/files/Holiday%20Trip.mp4"}});
  start();
  app->output_folder(out.path());
  app->queue(site.url("/watch/1"), "best");
  ASSERT_EQ(app->wait_end(), "Done") << app->log();
  const fs::path file = out / "Holiday Trip.mp4";
  ASSERT_TRUE(fs::exists(file)) << app->log();
  EXPECT_EQ(fs::file_size(file), fs::file_size(media().clip()));
  EXPECT_EQ(app->text("#current-job h2"), "Holiday Trip.mp4");
  EXPECT_EQ(app->text("#progress-text"), "100 %");
  EXPECT_EQ(app->attr("#job-open", "e.disabled"), false);
  app->click("#job-open");
  EXPECT_TRUE(wait_opened(file)) << ::testing::PrintToString(opened());
  Json items = history(1);
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["title"], "Holiday Trip.mp4");
  EXPECT_EQ(items[0]["done"], true);
  app->click("#history-list .history-item .act-open");
  EXPECT_TRUE(wait_opened(file, 2)) << ::testing::PrintToString(opened());
  EXPECT_TRUE(temporaries(out.path()).empty()) << ::testing::PrintToString(temporaries(out.path()));
}

// Audio only, MP3 then M4A, from a site whose files are years old and sent without a length: each job ends
// with a file ffprobe reads as sound only, named after the media, opened as it is; nothing temporary stays.
TEST_F(Journeys, AudioOnlyMp3AndM4aGiveSoundFilesThatOpen) {
  RealSite site({{"/files/Song Of The Day.mp4", clip_file(true)}, {"/files/Second Song.mp4", clip_file(true)}},
                {{"/watch/2", "/go/2"},
                 {"/go/2", "/files/Song%20Of%20The%20Day.mp4"},
                 {"/watch/3", "/go/3"},
                 {"/go/3", "/files/Second%20Song.mp4"}});
  start();
  app->output_folder(out.path());
  struct Case {
    std::string link, format;
    fs::path file;
  } cases[] = {{site.url("/watch/2"), "a-mp3", out / "Song Of The Day.mp3"},
               {site.url("/watch/3"), "a-m4a", out / "Second Song.m4a"}};
  size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(download_and_open(c.link, c.format, c.file, ++n));
    EXPECT_EQ(stream_types(c.file), "audio") << c.file;
  }
  Json items = history(2);
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[0]["title"], "Second Song.m4a");
  EXPECT_EQ(items[1]["title"], "Song Of The Day.mp3");
  EXPECT_EQ(items[0]["done"], true);
  EXPECT_EQ(items[1]["done"], true);
}

// Convert after download with a preset, and the editing-friendly copy of a VP9 clip: the converted file is
// opened, and neither the downloaded source nor any other temporary file stays.
TEST_F(Journeys, ConvertAfterDownloadAndEditingFriendlyCopyOpen) {
  RealSite::File webm;
  webm.body = tarv::testing::read_file(media().vp9_clip());
  webm.type = "video/webm";
  webm.chunk_delay_ms = 10;
  RealSite site({{"/files/Road Movie.mp4", clip_file()}, {"/files/Edit Me.webm", webm}},
                {{"/watch/4", "/go/4"},
                 {"/go/4", "/files/Road%20Movie.mp4"},
                 {"/watch/5", "/go/5"},
                 {"/go/5", "/files/Edit%20Me.webm"}});
  start();
  app->output_folder(out.path());
  struct Case {
    std::string link, format;
    fs::path file;
    std::string video, audio;
  } cases[] = {{site.url("/watch/4"), "p-MKV (copy streams)", out / "Road Movie.mkv", "h264", "aac"},
               {site.url("/watch/5"), "editsafe", out / "Edit Me.mp4", "h264", "aac"}};
  size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(download_and_open(c.link, c.format, c.file, ++n));
    EXPECT_EQ(ffprobe(c.file, "stream=codec_name"), c.video + "\n" + c.audio) << c.file;
  }
  Json items = history(2);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["title"], "Edit Me.mp4");
  EXPECT_EQ(items[1]["title"], "Road Movie.mkv");
}

// A local clip through Convert: once done, Open file and Show in folder are there and reach the new file.
TEST_F(Journeys, LocalClipThroughConvertOpensAndShowsInFolder) {
  ASSERT_NO_FATAL_FAILURE(start_and_convert_a_local_clip_to_mp3());
  const fs::path file = out / "Beach_converted.mp3";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(stream_types(file), "audio");
  EXPECT_EQ(app->attr("#job-open", "e.disabled"), false);
  EXPECT_EQ(app->attr("#job-reveal", "e.disabled"), false);
  EXPECT_EQ(app->text("#outputs"), file.string());
  app->click("#job-open");
  EXPECT_TRUE(wait_opened(file)) << ::testing::PrintToString(opened());
  // No file manager answers on the bus: the folder itself is opened.
  app->click("#job-reveal");
  EXPECT_TRUE(wait_opened(out.path())) << ::testing::PrintToString(opened());
  Json items = history(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["title"], "Beach_converted.mp3");
  EXPECT_EQ(items[0]["open"], true);
}

// Images -> Pictures on three pictures whose names collide once converted (a JPEG with EXIF and GPS converted
// to JPEG next to itself; a WebP and a PNG of the same name): the sources stay byte for byte, and there are
// three distinct outputs.
TEST_F(Journeys, PicturesWhoseNamesCollideKeepTheirSources) {
  tarv::testing::TempDir pics;
  const fs::path jpg = pics / "pic1.jpg", webp = pics / "still.webp", png = pics / "still.png";
  auto make = [](const fs::path& p, const std::string& graph) {
    ASSERT_EQ(tarv::testing::run_command(
                  {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", graph, "-frames:v", "1", p.string()})
                  .exit_code,
              0);
  };
  make(jpg, "testsrc2=s=800x600");
  make(webp, "testsrc2=s=320x240");
  make(png, "testsrc2=s=300x200");
  ASSERT_EQ(tarv::testing::run_command({"exiftool", "-q", "-overwrite_original", "-Make=TestCam", "-GPSLatitude=48.85",
                                        "-GPSLatitudeRef=N", "-GPSLongitude=2.35", "-GPSLongitudeRef=E", jpg.string()})
                .exit_code,
            0);
  std::map<fs::path, std::string> before;
  for (const auto& p : {jpg, webp, png}) before[p] = tarv::testing::read_file(p);
  start();
  app->output_folder(out.path());
  // The three dropped at once go to Images, as pictures; the defaults: JPEG, next to the source.
  app->post("drop", {{"paths", Json::array({jpg.string(), webp.string(), png.string()})}});
  ASSERT_TRUE(
      poll_until([&] { return app->eval("document.querySelector('.tab.active').dataset.tab") == "images"; }, 10000ms));
  ASSERT_TRUE(poll_until([&] { return app->eval("document.querySelectorAll('#img-files li').length") == 3; }, 10000ms));
  app->click("#img-start");
  ASSERT_TRUE(app->wait_queue_end(3)) << app->statuses().dump() << app->log();
  EXPECT_EQ(app->statuses(), Json::array({"done", "done", "done"})) << app->log();
  for (const auto& [p, bytes] : before) EXPECT_TRUE(tarv::testing::read_file(p) == bytes) << p << " was changed";
  std::set<std::string> made;
  for (const auto& e : fs::directory_iterator(pics.path())) made.insert(e.path().filename().string());
  EXPECT_EQ(made, (std::set<std::string>{"pic1.jpg", "still.webp", "still.png", "pic1 (1).jpg", "still.jpg",
                                         "still (1).jpg"}));
  for (const char* name : {"pic1 (1).jpg", "still.jpg", "still (1).jpg"})
    EXPECT_EQ(trimmed(tarv::testing::run_command({"identify", "-format", "%m", (pics / name).string()}).output), "JPEG")
        << name;
  EXPECT_EQ(
      trimmed(tarv::testing::run_command({"identify", "-format", "%wx%h", (pics / "pic1 (1).jpg").string()}).output),
      "800x600");
  // The last job's picture opens from its card.
  app->click("#queue .job-card:last-child .act-open");
  EXPECT_TRUE(wait_opened(pics / "still (1).jpg")) << ::testing::PrintToString(opened());
}

// GIF from a link and from a file: the card ends at done, titled after the media; a link with nothing behind it
// ends at failed without a full bar.
TEST_F(Journeys, GifFromALinkAndFromAFileEndDoneOrFailedTitledAfterTheMedia) {
  RealSite site({{"/files/Party Clip.mp4", clip_file()}},
                {{"/watch/6", "/go/6"}, {"/go/6", "/files/Party%20Clip.mp4"}});
  const fs::path local = out / "Local Clip.mp4";
  fs::copy_file(media().clip(), local);
  start();
  app->output_folder(out.path());
  app->tab("gif");
  app->click("#gif-source-link");
  app->set("#gif-link", site.url("/watch/6"));
  app->set("#gif-fps", "5", "change");
  app->set("#gif-height", "120", "change");
  app->click("#gif-start");
  ASSERT_EQ(app->wait_gif_end(180000ms), "done") << app->log();
  const fs::path from_link = out / "Party Clip_120_5.gif";
  ASSERT_TRUE(fs::exists(from_link)) << app->log();
  EXPECT_EQ(app->text("#gif-job h2"), from_link.filename().string());
  EXPECT_EQ(app->text("#gif-progress-text"), "100 %");
  // The GIF follows the umask like every other output, not the private mode of a temporary file.
  EXPECT_NE(fs::status(from_link).permissions() & fs::perms::others_read, fs::perms::none);
  app->click("#gif-open");
  EXPECT_TRUE(wait_opened(from_link)) << ::testing::PrintToString(opened());
  EXPECT_TRUE(temporaries(out.path()).empty()) << ::testing::PrintToString(temporaries(out.path()));

  app->click("#gif-source-file");
  app->set("#gif-input", local.string());
  app->click("#gif-start");
  ASSERT_TRUE(poll_until(
      [&] {
        return app->text("#gif-job h2") == "Local Clip.gif" && app->attr("#gif-job", "e.dataset.status") == "done";
      },
      180000ms))
      << app->log();
  EXPECT_TRUE(fs::exists(out / "Local Clip.gif"));

  app->click("#gif-source-link");
  app->set("#gif-link", site.url("/watch/404"));
  app->click("#gif-start");
  ASSERT_TRUE(poll_until([&] { return app->attr("#gif-job", "e.dataset.status") == "failed"; }, 120000ms))
      << app->log();
  EXPECT_EQ(app->text("#gif-progress-text"), "Failed");
  EXPECT_NE(app->attr("#gif-progress .progress-bar", "e.style.width"), "100%");
  Json items = history(3);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1]["title"], "Local Clip.gif");
  EXPECT_EQ(items[2]["title"], "Party Clip_120_5.gif");
}

// Closing during a download: the page asks, the job is cancelled and its partial file goes, and once the
// program runs again History holds the cancelled job.
TEST_F(Journeys, CloseDuringADownloadKeepsTheCancelledJobInHistory) {
  RealSite::File slow;
  slow.body = tarv::testing::read_file(media().long_clip());
  slow.chunk_delay_ms = 300;
  RealSite site({{"/files/Long Film.mp4", slow}}, {{"/watch/7", "/go/7"}, {"/go/7", "/files/Long%20Film.mp4"}});
  tarv::testing::write_file(data / "app_settings.json", R"({"minimizeToTray": false})");
  start();
  app->output_folder(out.path());
  app->queue(site.url("/watch/7"), "best");
  ASSERT_TRUE(poll_until([&] { return fs::exists(out / "Long Film.mp4.part"); }, 60000ms)) << app->log();
  app->post("close");
  ASSERT_TRUE(poll_until([&] { return app->eval("!!document.getElementById('confirm-yes')") == true; }, 10000ms));
  ASSERT_NO_FATAL_FAILURE(stop_and_quit_then_history_holds_the_cancelled(site.url("/watch/7")));
  EXPECT_FALSE(fs::exists(out / "Long Film.mp4"));
}

// The Player tab opens a file itself; after each of two seeks the clock follows what the engine plays; Space
// plays and pauses whatever button has the focus, and never presses that button.
TEST_F(Journeys, PlayerOpensSeeksTwiceAndSpaceTogglesPlay) {
  const fs::path film = test_film("film.mp4", 40);
  start();
  app->open_in_player(film);
  ASSERT_TRUE(poll_until([&] { return app->attr("#player-view", "e.dataset.phase") == "shown"; }, 60000ms))
      << app->text("#player-view").dump() << app->app_log();
  ASSERT_TRUE(poll_until([&] { return app->clock_seconds() >= 1; }, 20000ms)) << app->text("#pv-time").dump();
  // Seeks as a person makes them: a click on the seek bar, through the X server.
  for (double fraction : {0.25, 0.55}) {
    Json at = app->attr("#pv-seek", "(function(r){ return [Math.round(window.screenX + r.left + r.width * " +
                                        std::to_string(fraction) +
                                        "), Math.round(window.screenY + r.top + r.height / 2)]; })"
                                        "(e.getBoundingClientRect())");
    ASSERT_TRUE(at.is_array()) << at.dump();
    tarv::testing::run_command(
        {"xdotool", "mousemove", std::to_string(at[0].get<int>()), std::to_string(at[1].get<int>()), "click", "1"});
    const int target = static_cast<int>(fraction * 40) - 3;
    ASSERT_TRUE(poll_until([&] { return app->engine_state().value("position", 0.0) >= target; }, 20000ms))
        << "the click did not seek: " << app->engine_state().dump();
    ASSERT_TRUE(poll_until([&] { return app->clock_seconds() >= target; }, 20000ms))
        << app->text("#pv-time").dump() << " engine " << app->engine_state().dump();
    // The picture plays on, and so does the clock: it reads what the engine plays, second after second.
    int checked = 0;
    ASSERT_TRUE(poll_until(
        [&] {
          Json st = app->engine_state();
          int shown = app->clock_seconds();
          if (!st.is_object()) return false;
          double engine = st.value("position", 0.0);
          EXPECT_LE(std::abs(engine - shown), 2.5)
              << "clock " << shown << " engine " << engine << " after a seek to " << target;
          if (engine >= target + 3) ++checked;
          return checked >= 2;
        },
        30000ms))
        << app->text("#pv-time").dump();
    EXPECT_GE(app->attr("#pv-seek", "Number(e.value)").get<double>(), target + 2.0);
  }
  // Space with the Mute button focused: play and pause toggle, the sound stays on.
  app->eval("(document.getElementById('pv-mute').focus(), 1)");
  Json before = app->engine_state();
  ASSERT_TRUE(before.is_object());
  const bool was_paused = before.value("paused", false);
  tarv::testing::run_command({"xdotool", "key", "--clearmodifiers", "space"});
  ASSERT_TRUE(poll_until([&] { return app->engine_state().value("paused", was_paused) != was_paused; }, 10000ms))
      << "Space did not toggle play";
  EXPECT_EQ(app->engine_state().value("muted", true), false) << "Space pressed the focused Mute button";
  tarv::testing::run_command({"xdotool", "key", "--clearmodifiers", "space"});
  EXPECT_TRUE(poll_until([&] { return app->engine_state().value("paused", !was_paused) == was_paused; }, 10000ms));
}

// At 800x600 every tab is on screen and reachable: each one clicked shows its own heading, and the screen shows
// the tab marked as the chosen one.
TEST_F(Journeys, EveryTabIsReachableAt800x600) {
  fs::create_directories(TARV_ARTIFACT_DIR);
  start();
  auto win = tarv::testing::run_command({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app->pid())});
  std::istringstream ids(win.output);
  std::string id;
  while (ids >> id) tarv::testing::run_command({"xdotool", "windowsize", id, "800", "600"});
  ASSERT_TRUE(poll_until(
      [&] {
        return app->eval("[window.innerWidth, window.innerHeight]") == Json::array({800, 600});
      },
      20000ms))
      << app->eval("[window.innerWidth, window.innerHeight]").dump() << win.output;
  Json tabs =
      app->eval("Array.from(document.querySelectorAll('#tabs .tab')).map(function(t){ return t.dataset.tab; })");
  ASSERT_GE(tabs.size(), 10u);
  // Each view's heading: its first h2, the player's title.
  const std::string heading =
      "(document.querySelector('#view-' + id + ' h2') || document.querySelector('#view-' + id + ' .pv-title'))";
  for (const auto& t : tabs) {
    const std::string tab = t.get<std::string>();
    const std::string idjs = "var id = " + js(tab) + ";";
    // The tab is fully in the window and nothing lies over it.
    EXPECT_EQ(
        app->eval(
            "(function(){ " + idjs +
            " var b = document.querySelector('[data-tab=' + id + ']').getBoundingClientRect();"
            " return b.left >= 0 && b.right <= window.innerWidth && b.top >= 0 && b.bottom <= window.innerHeight &&"
            " document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2).closest('.tab').dataset.tab === "
            "id; })()"),
        true)
        << tab;
    app->tab(tab);
    ASSERT_TRUE(
        poll_until([&] { return app->eval("document.querySelector('.tab.active').dataset.tab") == tab; }, 5000ms));
    // Its heading is in view, below the title bar, and nothing covers it.
    EXPECT_TRUE(poll_until(
        [&] {
          return app->eval(
                     "(function(){ " + idjs + " var h = " + heading +
                     "; if (!h) return false;"
                     " var r = h.getBoundingClientRect(), bar = "
                     "document.getElementById('titlebar').getBoundingClientRect();"
                     " var e = document.elementFromPoint(r.left + Math.min(r.width, 40) / 2, r.top + r.height / 2);"
                     " return r.width > 0 && r.top >= bar.bottom - 1 && r.bottom <= window.innerHeight && !!e && "
                     "h.contains(e); })()") == true;
        },
        5000ms))
        << tab << " "
        << app->eval("(function(){ " + idjs + " var h = " + heading +
                     "; return h ? JSON.stringify(h.getBoundingClientRect()) : 'none'; })()")
               .dump();
    // On screen: the accent line under the chosen tab. Its screen point is read again at each look: the window
    // manager may still be placing the resized window when the first one is taken.
    Json at;
    bool marked = poll_until(
        [&] {
          at = app->eval(
              "(function(){ " + idjs +
              " var b = document.querySelector('[data-tab=' + id + ']').getBoundingClientRect();"
              " return [Math.round(window.screenX + b.left + b.width / 2), Math.round(window.screenY + b.bottom - 1)];"
              " })()");
          if (!at.is_array()) return false;
          auto shot = tarv::testing::root_screenshot(fs::path(TARV_ARTIFACT_DIR) / ("journey-800x600-" + tab + ".ppm"));
          auto c = shot.at(at[0].get<int>(), at[1].get<int>());
          return c[0] > 170 && c[1] > 90 && c[1] < 190 && c[2] < 90;
        },
        5000ms);
    EXPECT_TRUE(marked) << tab << " is not shown as the chosen tab at " << at.dump();
  }
}

// A link whose own name says nothing of its file ("/dl/clip", reached through a redirect): the file is named as
// the server names it, with the extension of what it really is, and opens from the job and from History.
TEST_F(Journeys, ALinkWithoutAnExtensionGivesAFileNamedAsTheServerNamesIt) {
  RealSite::File clip = clip_file(true);
  clip.name = "Holiday Clip.mp4";
  RealSite site({{"/dl/clip", clip}}, {{"/watch/11", "/dl/clip"}});
  start();
  app->output_folder(out.path());
  const fs::path file = out / "Holiday Clip.mp4";
  ASSERT_NO_FATAL_FAILURE(download_and_open(site.url("/watch/11"), "best", file, 1));
  EXPECT_EQ(fs::file_size(file), fs::file_size(media().clip()));
  EXPECT_EQ(ffprobe(file, "format=format_name"), "\"mov,mp4,m4a,3gp,3g2,mj2\"");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"Holiday Clip.mp4"});
  Json items = history(1);
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["title"], "Holiday Clip.mp4");
  app->click("#history-list .history-item .act-open");
  EXPECT_TRUE(wait_opened(file, 2)) << ::testing::PrintToString(opened());
  EXPECT_EQ(app->notice(), "");
}

// Two different links whose files have the same name, into a folder that already holds an unrelated file of
// that name: each download is made and lands beside it under the first free "name (n)", the old file stays
// byte for byte; a conversion whose output is already there does the same instead of failing.
TEST_F(Journeys, ANewDownloadOrConversionNeverTakesAnExistingFileOfTheSameName) {
  const std::string unrelated = "an older, unrelated file of the same name";
  tarv::testing::write_file(out / "clip.mp4", unrelated);
  // Two different clips behind the two links.
  const fs::path other = media().make("other.mp4", {"-f", "lavfi", "-i", "testsrc2=s=160x120:d=2", "-c:v", "libx264",
                                                    "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  RealSite::File a = clip_file(), b;
  b.body = tarv::testing::read_file(other);
  RealSite site({{"/a/clip.mp4", a}, {"/b/clip.mp4", b}});
  start();
  app->output_folder(out.path());
  struct Case {
    std::string link;
    fs::path file, source;
  } cases[] = {{site.url("/a/clip.mp4"), out / "clip (1).mp4", media().clip()},
               {site.url("/b/clip.mp4"), out / "clip (2).mp4", other}};
  size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(download_and_open(c.link, "best", c.file, ++n));
    EXPECT_TRUE(tarv::testing::read_file(c.file) == tarv::testing::read_file(c.source)) << c.file;
  }
  EXPECT_EQ(site.requests_for("/b/clip.mp4") > 0, true);
  EXPECT_EQ(tarv::testing::read_file(out / "clip.mp4"), unrelated);

  // Convert: the planned output is there already.
  const fs::path beach = out / "Beach.mp4";
  fs::copy_file(media().clip(), beach);
  const std::string before = "not the conversion";
  tarv::testing::write_file(out / "Beach_converted.mp3", before);
  ASSERT_NO_FATAL_FAILURE(convert_file(beach, "MP3 audio"));
  ASSERT_TRUE(app->wait_queue_end(3)) << app->log();
  ASSERT_EQ(app->job_state(), "Done") << app->log();
  const fs::path converted = out / "Beach_converted (1).mp3";
  ASSERT_TRUE(fs::exists(converted)) << app->log();
  EXPECT_EQ(stream_types(converted), "audio");
  EXPECT_EQ(tarv::testing::read_file(out / "Beach_converted.mp3"), before);
  EXPECT_EQ(app->text("#current-job h2"), converted.filename().string());
}

// Convert after download of a link without an extension: the converted file is named as the server names the
// download, and the downloaded source does not stay behind.
TEST_F(Journeys, ConvertAfterDownloadOfALinkWithoutExtensionLeavesNoSource) {
  RealSite::File song = clip_file(true);
  song.name = "Evening Song.mp4";
  RealSite site({{"/dl/song", song}});
  start();
  app->output_folder(out.path());
  const fs::path file = out / "Evening Song.mp3";
  ASSERT_NO_FATAL_FAILURE(download_and_open(site.url("/dl/song"), "a-mp3", file, 1));
  EXPECT_EQ(stream_types(file), "audio");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"Evening Song.mp3"}) << app->log();
  EXPECT_EQ(app->app_log().find("Clean-up path kept"), std::string::npos);
}

// "Stop and quit" with more jobs waiting: the question names what stops, the running job is cancelled with its
// History entry and no waiting job starts, but the waiting links are kept in History as not started and
// Download again brings one back; "Keep running" keeps everything, and the next close asks again.
TEST_F(Journeys, QuitStopsTheQueueAndACloseAfterKeepRunningAsksAgain) {
  RealSite::File slow;
  slow.body = tarv::testing::read_file(media().long_clip());
  slow.chunk_delay_ms = 300;
  RealSite site({{"/files/First Film.mp4", slow},
                 {"/files/Second Film.mp4", clip_file()},
                 {"/files/Third Film.mp4", clip_file()},
                 {"/files/Fourth Film.mp4", clip_file()}});
  tarv::testing::write_file(data / "app_settings.json", R"({"minimizeToTray": false})");
  start();
  app->output_folder(out.path());
  const std::vector<std::string> waiting = {site.url("/files/Second%20Film.mp4"), site.url("/files/Third%20Film.mp4"),
                                            site.url("/files/Fourth%20Film.mp4")};
  app->queue(site.url("/files/First%20Film.mp4"), "best");
  for (const auto& link : waiting) app->queue(link, "best");
  ASSERT_TRUE(poll_until([&] { return fs::exists(out / "First Film.mp4.part"); }, 60000ms)) << app->log();
  auto asked = [&] { return app->eval("!!document.getElementById('confirm-yes')") == true; };
  app->post("close");
  ASSERT_TRUE(poll_until(asked, 10000ms));
  app->click("#confirm-no");
  ASSERT_TRUE(poll_until([&] { return !asked(); }, 5000ms));
  // A second close at once asks again: it neither quits nor ends the job.
  app->post("close");
  ASSERT_TRUE(poll_until(asked, 10000ms)) << "the second close did not ask";
  EXPECT_FALSE(tarv::testing::wait_exit(app->pid(), 0ms).has_value()) << "the program quit on a second close";
  EXPECT_EQ(app->statuses(), Json::array({"running", "waiting", "waiting", "waiting"}));
  Json question = app->text("#confirm-dialog");
  EXPECT_NE(question.dump().find("1 running, 3 waiting"), std::string::npos) << question.dump();
  ASSERT_NO_FATAL_FAILURE(stop_and_quit_then_history_holds_the_cancelled(site.url("/files/First%20Film.mp4"), waiting));
  for (const char* name : {"Second", "Third", "Fourth"})
    EXPECT_EQ(site.requests_for(std::string("/files/") + name + "%20Film.mp4") +
                  site.requests_for(std::string("/files/") + name + " Film.mp4"),
              0)
        << name << ": the waiting job was started";
  // Download again on a link kept as not started downloads it.
  app->eval("(document.querySelectorAll('#history-list .history-item')[3].querySelector('.act-again').click(), 1)");
  ASSERT_TRUE(app->wait_queue_end(1)) << app->log();
  EXPECT_EQ(app->job_state(), "Done") << app->log();
  EXPECT_TRUE(fs::exists(out / "Second Film.mp4")) << app->log();
}

// A download that failed (the site had not put the file up yet) is retried from its card once the file is
// there: the same card runs again and ends done; no copy is added and no failed card is left.
TEST_F(Journeys, RetryRunsTheSameCardAgainInPlace) {
  RealSite site({});
  start();
  app->output_folder(out.path());
  app->queue(site.url("/files/Late%20Film.mp4"), "best");
  ASSERT_TRUE(app->wait_queue_end(1)) << app->log();
  ASSERT_EQ(app->statuses(), Json::array({"failed"})) << app->log();
  const Json id = app->attr("#queue .job-card", "e.dataset.job");
  site.set("/files/Late Film.mp4", clip_file());
  app->click("#queue .job-card .act-retry");
  ASSERT_TRUE(poll_until([&] { return app->statuses() == Json::array({"done"}); }, 120000ms))
      << app->statuses().dump() << app->log();
  EXPECT_EQ(app->attr("#queue .job-card", "e.dataset.job"), id);
  EXPECT_TRUE(fs::exists(out / "Late Film.mp4")) << app->log();
}

// One file dropped on Convert is added there (not opened in Media info); History's "Download again" of an MP3
// queues an MP3 again.
TEST_F(Journeys, DropOnConvertAddsTheFileAndDownloadAgainKeepsTheFormat) {
  const fs::path clip = out / "Dropped.mp4";
  fs::copy_file(media().clip(), clip);
  RealSite site({{"/files/Tune.mp4", clip_file()}});
  start();
  app->output_folder(out.path());
  app->tab("convert");
  app->post("drop", {{"paths", Json::array({clip.string()})}});
  ASSERT_TRUE(poll_until(
      [&] { return app->eval("document.querySelectorAll('#convert-files .file-card').length") == 1; }, 20000ms))
      << app->eval("document.querySelector('.tab.active').dataset.tab").dump();
  EXPECT_EQ(app->eval("document.querySelector('.tab.active').dataset.tab"), "convert");

  ASSERT_NO_FATAL_FAILURE(download_and_open(site.url("/files/Tune.mp4"), "a-mp3", out / "Tune.mp3", 1));
  // The link box now asks for the best video: "Download again" keeps the MP3 all the same.
  app->set("#link-format", "best", "change");
  history(1);
  app->click("#history-list .history-item .act-again");
  ASSERT_TRUE(app->wait_queue_end(2)) << app->log();
  ASSERT_EQ(app->job_state(), "Done") << app->log();
  const fs::path again = out / "Tune (1).mp3";
  ASSERT_TRUE(fs::exists(again)) << app->log();
  EXPECT_EQ(stream_types(again), "audio");
  EXPECT_EQ(
      app->eval("document.querySelector('#queue .job-card:last-child').textContent.indexOf('Audio only (MP3)') >= 0"),
      true);
}

// A later launch with files hands them all over (two files: both open, in Convert), says which it cannot
// find, on its own standard error and in the running window, and which is no media file; a later
// `tarv --history` shows the History tab.
TEST_F(Journeys, FilesNamedOnTheCommandLineAreAllHandedOverAndAMissingOneIsSaid) {
  const fs::path a = out / "First.mp4", b = out / "Second.mp4";
  fs::copy_file(media().clip(), a);
  fs::copy_file(media().clip(), b);
  start();
  auto launch = [&](const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv{staged_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto vars = environment({"TARV_DATA_DIR=" + data.path().string(), "QTWEBENGINE_DISABLE_SANDBOX=1"});
    const pid_t pid = tarv::testing::spawn(argv, vars, data / name);
    return tarv::testing::wait_exit(pid, 60000ms);
  };
  EXPECT_EQ(launch({a.string(), b.string()}, "two.txt"), std::optional<int>(0))
      << tarv::testing::read_file(data / "two.txt");
  ASSERT_TRUE(poll_until(
      [&] { return app->eval("document.querySelectorAll('#convert-files .file-card').length") == 2; }, 20000ms))
      << app->eval("document.querySelector('.tab.active').dataset.tab").dump();
  EXPECT_EQ(app->eval("document.querySelector('.tab.active').dataset.tab"), "convert");

  const fs::path missing = out / "missing.mp4";
  EXPECT_EQ(launch({missing.string()}, "missing.txt"), std::optional<int>(0));
  EXPECT_NE(tarv::testing::read_file(data / "missing.txt").find("missing.mp4: no such file"), std::string::npos)
      << tarv::testing::read_file(data / "missing.txt");
  EXPECT_TRUE(poll_until(
      [&] {
        return app->notice().find("missing.mp4 - Tarv cannot open this file: it was not found.") != std::string::npos;
      },
      20000ms))
      << app->notice();

  // A note named as a video, handed over with a subtitle file: the note is said to be no media file.
  const fs::path notes = out / "notes.mp4", subs = out / "subs.srt";
  tarv::testing::write_file(notes, "Buy milk.\nCall the garage about the brakes.\n");
  tarv::testing::write_file(subs, "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n");
  EXPECT_EQ(launch({notes.string(), subs.string()}, "notes.txt"), std::optional<int>(0))
      << tarv::testing::read_file(data / "notes.txt");
  EXPECT_TRUE(poll_until(
      [&] {
        return app->notice().find("notes.mp4 - Tarv cannot open this file: it is not a video, a sound or a picture.") !=
               std::string::npos;
      },
      20000ms))
      << app->notice();

  // `tarv --history`: the running window shows its History tab.
  app->tab("convert");
  EXPECT_EQ(launch({"--history"}, "history.txt"), std::optional<int>(0))
      << tarv::testing::read_file(data / "history.txt");
  EXPECT_TRUE(
      poll_until([&] { return app->eval("document.querySelector('.tab.active').dataset.tab") == "history"; }, 20000ms))
      << app->eval("document.querySelector('.tab.active').dataset.tab").dump();
}

// Show in folder and Get help when the opener fails after its first moment (it looks for an application, then
// gives up with status 3): the page says so instead of nothing.
TEST_F(Journeys, OpenersThatFailLateAreSaid) {
  tarv::testing::write_file(data / "bin/xdg-open", "#!/bin/sh\nsleep 3\nexit 3\n");
  fs::permissions(data / "bin/xdg-open", fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(start_and_convert_a_local_clip_to_mp3());
  app->click("#job-reveal");
  EXPECT_TRUE(poll_until(
      [&] { return app->notice().find("No file manager could show this folder") != std::string::npos; }, 20000ms))
      << app->notice();
  app->tab("help");
  app->click("#help-open");
  EXPECT_TRUE(
      poll_until([&] { return app->notice().find("No web browser could be opened") != std::string::npos; }, 20000ms))
      << app->notice();
}

namespace {
// 1234567 -> "1,234,567", as the page writes byte counts.
std::string with_commas(uintmax_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The staged program started inside a mount namespace of its own in which `folder` is a fresh tmpfs mounted with
// `options` ("ro", "size=1m"): a read-only or a full disk as the program meets it. Empty when this machine
// cannot make one (not root).
std::vector<std::string> with_mount(const fs::path& folder, const std::string& options) {
  if (tarv::testing::run_command({"unshare", "-m", "--propagation", "private", "true"}).exit_code != 0) return {};
  return {"unshare",
          "-m",
          "--propagation",
          "private",
          "sh",
          "-c",
          "mount -t tmpfs -o " + options + " tmpfs '" + folder.string() + "' && exec \"$@\"",
          "sh"};
}
}  // namespace

// A GIF under a size limit: once made, its card says what the GIF really is, its size in bytes and in MiB, and
// whether it is within the limit, in the unit the limit is measured in.
TEST_F(Journeys, TheGifCardShowsTheMadeGifAgainstItsLimit) {
  const fs::path clip = media().make("busy.mp4", {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=30:d=3", "-c:v", "libx264",
                                                  "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  const fs::path local = out / "Busy.mp4";
  fs::copy_file(clip, local);
  start();
  app->output_folder(out.path());
  app->tab("gif");
  app->click("#gif-source-file");
  app->set("#gif-input", local.string());
  app->set("#gif-height", "480", "change");
  app->set("#gif-sizelimit", "0.5");
  app->click("#gif-start");
  ASSERT_EQ(app->wait_gif_end(300000ms), "done") << app->log();
  const fs::path gif = out / "Busy.gif";
  ASSERT_TRUE(fs::exists(gif));
  ASSERT_TRUE(poll_until([&] { return app->text("#gif-result").is_string(); }, 20000ms));
  const std::string result = app->text("#gif-result").get<std::string>();
  EXPECT_NE(result.find(with_commas(fs::file_size(gif)) + " bytes ("), std::string::npos) << result;
  EXPECT_NE(result.find("0.5 MiB limit (524,288 bytes)"), std::string::npos) << result;
  EXPECT_NE(result.find(fs::file_size(gif) <= 524288 ? "within" : "over"), std::string::npos) << result;
  // The size asked (480 lines) is not what the card reports: the GIF's own height is.
  const std::string height =
      trimmed(tarv::testing::run_command({"identify", "-format", "%h\n", gif.string() + "[0]"}).output);
  EXPECT_NE(result.find("\u00d7" + height), std::string::npos) << result << " height " << height;
  // One unit throughout: the card's settings line says MiB as the field does, and no other size unit shows.
  const std::string card = app->text("#gif-job").get<std::string>();
  EXPECT_NE(card.find("\u2264 0.5 MiB"), std::string::npos) << card;
  for (const char* unit : {" MB", " KB", " KiB"}) EXPECT_EQ(card.find(unit), std::string::npos) << unit << ": " << card;
  // A height the search lowered to fit is said, with the height it took.
  if (std::stoi(height) < 480)
    EXPECT_NE(result.find("the height was lowered from 480 to " + height + " lines"), std::string::npos) << result;
  else EXPECT_EQ(result.find("lowered"), std::string::npos) << result;
}

// A GIF made from a link under a size limit is named after the height and rate it was made at, as read back
// from the file, not after those asked: the search lowers them to fit.
TEST_F(Journeys, AGifFromALinkIsNamedAfterTheSizeMade) {
  const fs::path clip = media().make("busy.mp4", {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=30:d=3", "-c:v", "libx264",
                                                  "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  RealSite::File f;
  f.body = tarv::testing::read_file(clip);
  RealSite site({{"/files/Busy Party.mp4", f}}, {{"/watch/9", "/files/Busy%20Party.mp4"}});
  start();
  app->output_folder(out.path());
  app->tab("gif");
  app->click("#gif-source-link");
  app->set("#gif-link", site.url("/watch/9"));
  app->set("#gif-fps", "15", "change");
  app->set("#gif-height", "480", "change");
  app->set("#gif-sizelimit", "0.5");
  app->click("#gif-start");
  ASSERT_EQ(app->wait_gif_end(300000ms), "done") << app->log();
  std::vector<fs::path> gifs;
  for (const auto& e : fs::directory_iterator(out.path()))
    if (e.path().extension() == ".gif") gifs.push_back(e.path());
  ASSERT_EQ(gifs.size(), 1u) << app->log();
  const fs::path gif = gifs[0];
  std::istringstream dims(tarv::testing::run_command({"identify", "-format", "%w %h\n", gif.string() + "[0]"}).output);
  int w = 0, h = 0;
  dims >> w >> h;
  ASSERT_GT(w * h, 0) << gif;
  // The rate made: the asked one unless the search says it lowered it.
  std::string fps = "15";
  const std::string log = app->log();
  if (auto at = log.find("fps: 15\u2192"); at != std::string::npos)
    fps = log.substr(at + std::string("fps: 15\u2192").size(),
                     log.find_first_not_of("0123456789", at + std::string("fps: 15\u2192").size()) - at -
                         std::string("fps: 15\u2192").size());
  EXPECT_LT(std::min(w, h), 480) << "the search did not lower the height: the case shows nothing";
  EXPECT_EQ(gif.filename().string(), "Busy Party_" + std::to_string(std::min(w, h)) + "_" + fps + ".gif") << log;
  EXPECT_EQ(app->text("#gif-job h2"), gif.filename().string());
  EXPECT_TRUE(temporaries(out.path()).empty()) << ::testing::PrintToString(temporaries(out.path()));
}

// A read-only output folder: Settings refuses it when it is chosen, and a download into it (the folder became
// read-only after it was chosen) says why it failed.
TEST_F(Journeys, AReadOnlyOutputFolderIsRefusedAndSaidSo) {
  const fs::path ro = out / "read-only";
  fs::create_directories(ro);
  auto launcher = with_mount(ro, "ro");
  if (launcher.empty()) GTEST_SKIP() << "no mount namespace here (not root)";
  RealSite site({{"/files/Clip.mp4", clip_file()}});
  tarv::testing::write_file(data / "app_settings.json",
                            tarv::foundation::py_dumps(Json{{"defaultOutput", ro.string()}}));
  start({}, {}, launcher);
  app->queue(site.url("/files/Clip.mp4"), "best");
  ASSERT_EQ(app->wait_end(), "Failed") << app->log();
  EXPECT_EQ(app->text("#job-message"),
            "The output folder cannot be written (it is read-only or not yours): choose another folder in Settings.");
  app->tab("settings");
  app->set("#set-defaultOutput", out.path().string());
  app->click("#settings-form button[type=submit]");
  ASSERT_TRUE(poll_until([&] { return app->text("#settings-status") == "Saved"; }, 20000ms));
  app->set("#set-defaultOutput", ro.string());
  app->click("#settings-form button[type=submit]");
  ASSERT_TRUE(poll_until(
      [&] {
        Json t = app->text("#settings-status");
        return t.is_string() && t.get<std::string>().find("cannot write") != std::string::npos;
      },
      20000ms))
      << app->text("#settings-status").dump();
  EXPECT_EQ(app->call("get_settings").value("defaultOutput", ""), out.path().string());
}

// Images' "pictures of the link" on a page of plain <img> tags (no gallery gallery-dl knows) says at once that no
// pictures were found and queues nothing; a picture's own link still goes to the queue and ends done.
TEST_F(Journeys, ALinkWithNoPicturesIsSaidBeforeQueueing) {
  RealSite::File picture;
  picture.body = tarv::testing::read_file(
      media().make("photo.jpg", {"-f", "lavfi", "-i", "testsrc2=s=320x240:d=1", "-frames:v", "1"}));
  picture.type = "image/jpeg";
  RealSite site({{"/pics/photo.jpg", picture}});
  RealSite::File page;
  page.type = "text/html";
  page.body = "<!doctype html><html><head><title>Holiday</title></head><body><img src=\"" +
              site.url("/pics/photo.jpg") + "\"><img src=\"/pics/photo.jpg\"></body></html>";
  site.set("/holiday.html", page);
  start();
  app->output_folder(out.path());
  app->tab("images");
  app->click("#img-mode-link");
  app->set("#img-link", site.url("/holiday.html"));
  app->click("#img-link-pictures");
  ASSERT_TRUE(poll_until(
      [&] {
        Json t = app->text("#img-error");
        return t.is_string() && t.get<std::string>().find("No pictures were found") != std::string::npos;
      },
      60000ms))
      << app->text("#img-error").dump() << app->notice();
  EXPECT_EQ(app->statuses(), Json::array());
  app->set("#img-link", site.url("/pics/photo.jpg"));
  app->click("#img-link-pictures");
  ASSERT_TRUE(app->wait_queue_end(1)) << app->log() << app->text("#img-error").dump();
  EXPECT_EQ(app->statuses(), Json::array({"done"})) << app->log();
}

// With the sign-in window's profile holding another site's cookies, a download from a loopback site reads no
// browser's cookies and its log says nothing about one: no "[Auth]" line, no "Extracting cookies from edge".
TEST_F(Journeys, ALoopbackDownloadSaysNothingAboutBrowsers) {
  // The data root of a home of the test's own (the sign-in profile lives there, not in the data folder).
  const fs::path xdg = data / "xdg-data";
  const fs::path db = xdg / "Tarv/AuthProfile/EBWebView/Default/Network/Cookies";
  fs::create_directories(db.parent_path());
  auto made = tarv::testing::run_command(
      {"python3", "-c",
       "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute('CREATE TABLE cookies (host_key TEXT,"
       " name TEXT, value TEXT, encrypted_value BLOB)'); c.execute(\"INSERT INTO cookies VALUES ('.instagram.com',"
       " 'sessionid', 'x', x'')\"); c.commit()",
       db.string()});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  RealSite site({{"/files/Plain Clip.mp4", clip_file()}});
  start({"XDG_DATA_HOME=" + xdg.string()});
  app->output_folder(out.path());
  app->queue(site.url("/files/Plain%20Clip.mp4"), "best");
  ASSERT_TRUE(app->wait_queue_end(1)) << app->log();
  EXPECT_EQ(app->job_state(), "Done") << app->log();
  // The job's own log as the page keeps it, and the application log's line of the run's cookie source.
  const std::string log = app->log() + app->app_log();
  EXPECT_NE(log.find("[Auth] cookie source: none"), std::string::npos) << log;
  for (const char* said : {"[Auth] Using", "Extracting cookies", "cookies-from-browser", "edge"})
    EXPECT_EQ(log.find(said), std::string::npos) << said << " in\n" << log;
}

// History says what it keeps, and "Report" on a failed job opens the report form filled with that job, also
// once the Help tab has been seen before.
TEST_F(Journeys, HistorySaysWhatItKeepsAndReportIsFilledWithTheJob) {
  RealSite site({});
  start();
  app->output_folder(out.path());
  app->tab("help");
  ASSERT_TRUE(poll_until([&] { return app->eval("!!document.getElementById('report-message')") == true; }, 10000ms));
  const std::string link = site.url("/files/Gone%20Film.mp4");
  app->queue(link, "best");
  ASSERT_TRUE(app->wait_queue_end(1)) << app->log();
  const std::string failure = app->text("#job-message").get<std::string>();
  ASSERT_FALSE(failure.empty());
  history(1);
  EXPECT_EQ(app->text("#history-rule"), "History keeps the last 100 jobs of the last 30 days.");
  app->click("#history-list .history-item .act-report");
  ASSERT_TRUE(poll_until([&] { return app->attr("#tabs .tab.active", "e.dataset.tab") == "help"; }, 10000ms));
  Json message;
  EXPECT_TRUE(poll_until(
      [&] {
        message = app->attr("#report-message", "e.value");
        return message.is_string() && message.get<std::string>().find(link) != std::string::npos &&
               message.get<std::string>().find(failure) != std::string::npos;
      },
      10000ms))
      << message.dump() << " / " << failure;
  EXPECT_EQ(app->attr("#report-kind", "e.value"), "error");
}

// Every tab's output field, one rule: a read-only folder typed there is said at once, as Settings says it, and
// a folder that does not exist is said with "Create it"; while either stands the tab queues nothing and keeps
// what the user added, and "Create it" makes the folder, after which the job runs and writes there.
TEST_F(Journeys, EveryTabChecksItsTypedOutputFolder) {
  const fs::path ro = out / "read-only";
  fs::create_directories(ro);
  auto launcher = with_mount(ro, "ro");
  if (launcher.empty()) GTEST_SKIP() << "no mount namespace here (not root)";
  const fs::path clip = out / "Beach.mp4";
  fs::copy_file(media().clip(), clip);
  const fs::path pic = out / "Still.png";
  fs::copy_file(media().pic(), pic);
  start({}, {}, launcher);
  struct Tab {
    std::string tab, folder, problem, start, made;
    std::function<void()> add;
    std::string kept;  // how many of what was added are still there
  };
  const Tab tabs[] = {
      {"convert", "#convert-folder", "#convert-folder-problem", "#convert-start", "Beach_converted.mp3",
       [&] {
         app->answer_browse_input({clip.string()});
         app->click("#convert-add");
         app->set("#convert-preset", "MP3 audio", "change");
       },
       "document.querySelectorAll('#convert-files .file-card').length"},
      {"gif", "#gif-folder", "#gif-folder-problem", "#gif-start", "Beach.gif",
       [&] {
         app->click("#gif-source-file");
         app->set("#gif-input", clip.string());
       },
       "document.getElementById('gif-input').value ? 1 : 0"},
      {"images", "#img-folder", "#img-folder-problem", "#img-start", "Still.jpg",
       [&] {
         app->answer_browse_input({pic.string()});
         app->click("#img-mode-pictures");
         app->click("#img-add");
       },
       "document.querySelectorAll('#img-files li').length"},
  };
  size_t jobs = 0;
  for (const auto& t : tabs) {
    SCOPED_TRACE(t.tab);
    app->tab(t.tab);
    t.add();
    ASSERT_TRUE(poll_until([&] { return app->eval(t.kept) == 1; }, 20000ms));
    app->tab(t.tab);
    // Read-only: said when typed; Start queues nothing and keeps what was added.
    app->set(t.folder, ro.string());
    ASSERT_TRUE(poll_until(
        [&] {
          Json n = app->text(t.problem);
          return n.is_string() && n.get<std::string>().find("cannot write to " + ro.string()) != std::string::npos;
        },
        20000ms))
        << app->text(t.problem).dump();
    app->click(t.start);
    EXPECT_EQ(app->eval(t.kept), 1);
    EXPECT_EQ(app->statuses().size(), jobs);
    // Missing: said with Create it; Start still queues nothing.
    const fs::path missing = out / ("made for " + t.tab + " é");
    app->set(t.folder, missing.string());
    ASSERT_TRUE(poll_until(
        [&] {
          Json n = app->text(t.problem);
          return n.is_string() && n.get<std::string>().find("This folder does not exist.") != std::string::npos;
        },
        20000ms))
        << app->text(t.problem).dump();
    app->click(t.start);
    EXPECT_EQ(app->eval(t.kept), 1);
    EXPECT_EQ(app->statuses().size(), jobs);
    EXPECT_FALSE(fs::exists(missing));
    // Create it: the folder is made, the note goes, and the job writes there.
    app->click(std::string(t.problem) + "-create");
    ASSERT_TRUE(poll_until([&] { return fs::is_directory(missing); }, 20000ms));
    ASSERT_TRUE(poll_until([&] { return app->eval("!document.querySelector('" + t.problem + "')") == true; }, 20000ms))
        << app->text(t.problem).dump();
    app->click(t.start);
    ASSERT_TRUE(app->wait_queue_end(++jobs)) << app->statuses().dump() << app->log();
    EXPECT_EQ(app->statuses().back(), "done") << app->log();
    EXPECT_TRUE(fs::exists(missing / t.made)) << app->log();
  }
}

// A Convert job whose output folder went away after it was queued says so, not that its input was not found.
TEST_F(Journeys, AConvertJobWhoseOutputFolderIsGoneSaysSo) {
  const fs::path clip = out / "Beach.mp4";
  fs::copy_file(media().clip(), clip);
  const fs::path gone = out / "gone";
  fs::create_directories(gone);
  start();
  app->answer_browse_input({clip.string()});
  app->tab("convert");
  app->click("#convert-add");
  ASSERT_TRUE(poll_until(
      [&] { return app->eval("document.querySelectorAll('#convert-files .file-card').length") == 1; }, 20000ms));
  app->set("#convert-preset", "MP3 audio", "change");
  // The field's check seen to answer for the folder (a missing one first, so that its note going away shows the
  // answer for this one), then the folder taken away before the start.
  app->set("#convert-folder", (out / "not yet").string());
  ASSERT_TRUE(
      poll_until([&] { return app->eval("!!document.getElementById('convert-folder-problem')") == true; }, 20000ms));
  app->set("#convert-folder", gone.string());
  ASSERT_TRUE(
      poll_until([&] { return app->eval("!document.getElementById('convert-folder-problem')") == true; }, 20000ms));
  fs::remove(gone);
  app->click("#convert-start");
  ASSERT_TRUE(app->wait_queue_end(1)) << app->statuses().dump() << app->log();
  EXPECT_EQ(app->statuses(), Json::array({"failed"}));
  EXPECT_TRUE(poll_until(
      [&] {
        Json m = app->text("#job-message");
        return m.is_string() && m.get<std::string>().find("The output folder does not exist") != std::string::npos;
      },
      20000ms))
      << app->text("#job-message").dump() << app->log();
}

// A disk that fills up during a download: the job says the disk is full and leaves no partial file.
TEST_F(Journeys, AFullDiskLeavesNoPartialDownload) {
  const fs::path small = out / "small-disk";
  fs::create_directories(small);
  auto launcher = with_mount(small, "size=1m");
  if (launcher.empty()) GTEST_SKIP() << "no mount namespace here (not root)";
  const fs::path big = media().make("big.mp4", {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=6", "-c:v", "libx264",
                                                "-preset", "ultrafast", "-b:v", "5M", "-pix_fmt", "yuv420p"});
  ASSERT_GT(fs::file_size(big), 2u << 20);
  RealSite::File f;
  f.body = tarv::testing::read_file(big);
  RealSite site({{"/files/Big.mp4", f}});
  tarv::testing::write_file(data / "app_settings.json",
                            tarv::foundation::py_dumps(Json{{"defaultOutput", small.string()}}));
  start({}, {}, launcher);
  app->queue(site.url("/files/Big.mp4"), "best");
  ASSERT_EQ(app->wait_end(), "Failed") << app->log();
  EXPECT_EQ(app->text("#job-message"), "The disk is full: free some space and try again.");
  // The folder as the program sees it, inside its own mount namespace.
  auto listing = tarv::testing::run_command(
      {"nsenter", "-t", std::to_string(app->pid()), "-m", "--", "ls", "-A", small.string()}, "", true);
  EXPECT_EQ(listing.exit_code, 0) << listing.output;
  EXPECT_EQ(listing.output, "") << "left in the full folder:\n" << listing.output;
}

// A page's one <video> from the Link card, a plain file or a DASH manifest (its formats merged): the card, the
// file, the queue and the player go by the page's title, as the link typed into Downloads does, though the
// download reuses the card's own reading of the page.
TEST_F(Journeys, APagesOneVideoFromTheLinkCardIsNamedAfterThePage) {
  RealSite site({{"/media/walk.mp4", clip_file()}});
  // The DASH form: a manifest and its segments, video and sound apart, as ffmpeg's muxer writes them.
  tarv::testing::TempDir dash;
  ASSERT_EQ(tarv::testing::run_command({"ffmpeg", "-v", "error", "-y", "-i", media().clip().string(), "-map", "0", "-c",
                                        "copy", "-f", "dash", "-seg_duration", "1", (dash / "m.mpd").string()})
                .exit_code,
            0);
  for (const auto& e : fs::directory_iterator(dash.path())) {
    RealSite::File f;
    f.body = tarv::testing::read_file(e.path());
    f.type = e.path().extension() == ".mpd" ? "application/dash+xml" : "video/mp4";
    site.set("/dash/" + e.path().filename().string(), f);
  }
  struct Case {
    std::string page, title, video;
  } cases[] = {
      {"/walk", "Evening Walk", "<video controls src=\"/media/walk.mp4\"></video>"},
      {"/dwalk", "Dash Walk", "<video controls><source src=\"/dash/m.mpd\" type=\"application/dash+xml\"></video>"}};
  for (const auto& c : cases) {
    RealSite::File page;
    page.type = "text/html";
    page.body = "<!doctype html><html><head><title>" + c.title + "</title></head><body><h1>" + c.title + "</h1>" +
                c.video + "</body></html>";
    site.set(c.page, page);
  }
  start();
  app->output_folder(out.path());
  size_t jobs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    app->tab("linkcard");
    app->set("#link-card-input", site.url(c.page));
    app->click("#link-card-lookup");
    ASSERT_TRUE(poll_until([&] { return app->text("#link-card-title").is_string(); }, 60000ms))
        << app->text("#link-card-view").dump() << app->app_log();
    EXPECT_EQ(app->text("#link-card-title"), c.title);
    app->click("#link-card-download");
    ASSERT_TRUE(app->wait_queue_end(++jobs)) << app->log();
    ASSERT_EQ(app->job_state(), "Done") << app->log();
    // The page was read once, by the card: the download reused that reading.
    EXPECT_EQ(site.requests_for(c.page), 1) << "the card's reading was not reused";
    const fs::path file = out / (c.title + ".mp4");
    EXPECT_TRUE(fs::exists(file)) << app->log();
    EXPECT_FALSE(fs::exists(out / (c.title + " (1).mp4")));
    EXPECT_EQ(app->text("#current-job h2"), file.filename().string());
    EXPECT_EQ(stream_types(file), "video\naudio");
    // Played from the card, the player's title is the page's too.
    app->tab("linkcard");
    app->click("#link-card-play");
    ASSERT_TRUE(poll_until(
        [&] {
          Json ph = app->attr("#player-view", "e.dataset.phase");
          return ph == "shown" || ph == "error";
        },
        60000ms))
        << app->app_log();
    ASSERT_EQ(app->attr("#player-view", "e.dataset.phase"), "shown") << app->text("#pv-error-text").dump();
    EXPECT_TRUE(poll_until([&] { return app->text("#pv-title") == c.title; }, 10000ms))
        << app->text("#pv-title").dump();
    app->click("#pv-close");
    ASSERT_TRUE(poll_until([&] { return app->attr("#player-view", "e.dataset.phase") == "idle"; }, 20000ms));
  }
}

// A page with one <video> gives a file named after the page's title (yt-dlp numbers its one video "Title (1)"
// with nothing to clash with), titled so in the queue and History, and so does its conversion after the
// download; a page of two videos keeps each one's number.
TEST_F(Journeys, APagesOneVideoIsNamedAfterThePageAndSeveralKeepTheirNumbers) {
  RealSite site({{"/media/walk.mp4", clip_file(true)}, {"/media/walk-2.mp4", clip_file()}});
  RealSite::File one, two;
  one.type = two.type = "text/html";
  one.body =
      "<!doctype html><html><head><title>Evening Walk</title></head><body><h1>Evening Walk</h1>"
      "<video controls src=\"/media/walk.mp4\"></video></body></html>";
  two.body =
      "<!doctype html><html><head><title>Two Walks</title></head><body><video src=\"/media/walk.mp4\"></video>"
      "<video><source src=\"/media/walk-2.mp4\" type=\"video/mp4\"></video></body></html>";
  site.set("/walk", one);
  site.set("/walks", two);
  start();
  app->output_folder(out.path());
  const fs::path file = out / "Evening Walk.mp4";
  ASSERT_NO_FATAL_FAILURE(download_and_open(site.url("/walk"), "best", file, 1));
  EXPECT_EQ(fs::file_size(file), fs::file_size(media().clip()));
  EXPECT_FALSE(fs::exists(out / "Evening Walk (1).mp4"));
  Json items = history(1);
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["title"], "Evening Walk.mp4");
  // Converted after its download, it is named after the page too.
  const fs::path song = out / "Evening Walk.mp3";
  ASSERT_NO_FATAL_FAILURE(download_and_open(site.url("/walk"), "a-mp3", song, 2));
  EXPECT_EQ(stream_types(song), "audio");

  app->queue(site.url("/walks"), "best");
  ASSERT_TRUE(app->wait_queue_end(3)) << app->log();
  ASSERT_EQ(app->job_state(), "Done") << app->log();
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names,
            (std::set<std::string>{"Evening Walk.mp4", "Evening Walk.mp3", "Two Walks (1).mp4", "Two Walks (2).mp4"}))
      << app->log();
}
