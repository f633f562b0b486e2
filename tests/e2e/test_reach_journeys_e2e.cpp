// Journeys through features a user reaches only from the page's own controls, in the staged program under Xvfb
// with a window manager: every kind of preset exported through the save dialog, the Player's eyedropper and
// its colour as an image's background, subtitles as separate files beside a conversion, and the title of a
// queued link from the link-information cache.
#include <algorithm>
#include <cmath>

#include "test_support/journey.h"
#include "test_support/root_screen.h"

using namespace journeys;
using tarv::testing::run_command;

namespace {

// Clicks `selector` from a timer of the page, so that a dialog the click opens does not hold up the hook, and
// answers the window that opens; "" when none did.
std::string click_for_dialog(App& app, const std::string& selector) {
  const auto before = windows_of(app.pid());
  app.eval("(setTimeout(function(){ document.querySelector(" + tarv::testing::js(selector) + ").click(); }, 0), 1)");
  std::string dialog;
  poll_until(
      [&] {
        for (const auto& w : windows_of(app.pid()))
          if (std::find(before.begin(), before.end(), w) == before.end()) dialog = w;
        return !dialog.empty();
      },
      20000ms);
  return dialog;
}

// "#RRGGBB" as its three channels; {-1, -1, -1} for anything else.
std::array<int, 3> channels(const Json& hex) {
  if (!hex.is_string() || hex.get<std::string>().size() != 7 || hex.get<std::string>()[0] != '#') return {-1, -1, -1};
  const std::string h = hex.get<std::string>();
  return {std::stoi(h.substr(1, 2), nullptr, 16), std::stoi(h.substr(3, 2), nullptr, 16),
          std::stoi(h.substr(5, 2), nullptr, 16)};
}

::testing::AssertionResult within(std::array<int, 3> seen, std::array<int, 3> want, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(seen[i] - want[i]) > tolerance)
      return ::testing::AssertionFailure() << seen[0] << "," << seen[1] << "," << seen[2] << " is not " << want[0]
                                           << "," << want[1] << "," << want[2];
  return ::testing::AssertionSuccess();
}

// One pixel of a picture file, as ImageMagick reads it.
std::array<int, 3> pixel_of(const fs::path& file, int x, int y) {
  auto r = run_command({"convert", file.string(), "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                        "-depth", "8", "rgb:-"});
  if (r.output.size() < 3) return {-1, -1, -1};
  return {static_cast<unsigned char>(r.output[0]), static_cast<unsigned char>(r.output[1]),
          static_cast<unsigned char>(r.output[2])};
}

}  // namespace

// The GIF and Images views export their own stored presets to the file named in the save dialog, each file
// holding exactly that kind's presets (not the video presets, not the other view's).
TEST_F(Journeys, GifAndImagePresetsExportToTheFileTheDialogNames) {
  const fs::path home = data / "home";
  fs::create_directories(home / "Downloads");
  const std::string video = R"({"Mine": {"container": "mkv"}})";
  const std::string gifs = "{\n  \"Tiny\": {\"fps\": 8, \"height\": 120},\n  \"Caf\xC3\xA9\": {\"fps\": 12}\n}";
  const std::string pictures = R"({"Web": {"container": "webp", "max_edge": "1024"}})";
  tarv::testing::write_file(data / "custom_presets.json", video);
  tarv::testing::write_file(data / "custom_gif_presets.json", gifs);
  tarv::testing::write_file(data / "custom_image_presets.json", pictures);
  start({"HOME=" + home.string()});

  struct Case {
    const char* tab;
    const char* button;
    const char* name;  // typed over the name the dialog proposes
    std::string stored;
  };
  for (const Case& c : {Case{"gif", "#gif-export-presets", "my gif presets.json", gifs},
                        Case{"images", "#img-export-presets", "my image presets.json", pictures}}) {
    SCOPED_TRACE(c.tab);
    app->tab(c.tab);
    ASSERT_TRUE(poll_until([&] { return app->attr(c.button, "1") == 1; }, 10000ms));
    const std::string dialog = click_for_dialog(*app, c.button);
    ASSERT_FALSE(dialog.empty()) << "no save dialog";
    xdotool({"windowactivate", "--sync", dialog});
    xdotool({"key", "--clearmodifiers", "ctrl+a"});
    xdotool({"type", "--delay", "20", c.name});
    xdotool({"key", "Return"});
    const fs::path file = home / "Downloads" / c.name;
    ASSERT_TRUE(poll_until([&] { return fs::exists(file); }, 20000ms)) << app->app_log();
    EXPECT_EQ(tarv::testing::read_file(file), c.stored);
    EXPECT_TRUE(poll_until([&] { return app->notice() == "Presets exported to " + file.string(); }, 10000ms))
        << app->notice();
  }
}

// The Player's eyedropper on a clip of four colour bands, clicked with the real pointer: each band's colour
// shows as "#RRGGBB" and in the swatch on screen, and the player is paused to aim. A point off the picture,
// or no picture, answers its error and changes nothing. The last colour picked then fills the transparency of
// a picture converted in Images.
TEST_F(Journeys, TheEyedropperPicksEachBandAndImagesFillsWithIt) {
  const std::vector<std::pair<std::string, std::array<int, 3>>> bands = {{"0xC82800", {200, 40, 0}},
                                                                         {"0x0AABFF", {10, 171, 255}},
                                                                         {"0x1EC83C", {30, 200, 60}},
                                                                         {"0xF0E614", {240, 230, 20}}};
  std::vector<std::string> args;
  for (const auto& [c, _] : bands) args.insert(args.end(), {"-f", "lavfi", "-i", "color=c=" + c + ":s=160x360:r=10"});
  // Lossless and long enough that the end, where the player pauses by itself, is never reached.
  args.insert(args.end(),
              {"-filter_complex", "[0][1][2][3]hstack=inputs=4", "-t", "120", "-c:v", "ffv1", "-pix_fmt", "bgr0"});
  const fs::path clip = media().make("bands.mkv", args);
  const fs::path png = media().make(
      "half clear.png", {"-f", "lavfi", "-i",
                         "color=c=red:s=64x48,format=rgba,geq=r=255:g=0:b=0:a='if(lt(X,32),0,255)'", "-frames:v", "1"});
  start();
  app->open_in_player(clip);
  ASSERT_TRUE(poll_until([&] { return app->attr("#player-view", "e.dataset.phase") == "shown"; }, 60000ms))
      << app->app_log();
  ASSERT_TRUE(poll_until([&] { return app->engine_state().value("paused", true) == false; }, 20000ms));
  app->click("#pv-pick");
  ASSERT_TRUE(poll_until([&] { return app->engine_state().value("paused", false) == true; }, 10000ms))
      << "the eyedropper did not pause the player";
  EXPECT_EQ(app->attr("#pv-hole", "e.classList.contains('is-picking')"), true);

  fs::create_directories(TARV_ARTIFACT_DIR);
  for (size_t i = 0; i < bands.size(); ++i) {
    SCOPED_TRACE(bands[i].first);
    // The band's middle, on screen: the 640x360 picture fitted in the hole and centred there.
    Json at = app->eval(
        "(function(){ var r = document.getElementById('pv-hole').getBoundingClientRect();"
        " var s = Math.min(r.width / 640, r.height / 360), w = 640 * s, h = 360 * s;"
        " return [Math.round(window.screenX + r.left + (r.width - w) / 2 + w * " +
        std::to_string((i + 0.5) / bands.size()) +
        "), Math.round(window.screenY + r.top + (r.height - h) / 2 + h * 0.3)]; })()");
    ASSERT_TRUE(at.is_array()) << at.dump();
    xdotool({"mousemove", std::to_string(at[0].get<int>()), std::to_string(at[1].get<int>())});
    xdotool({"click", "1"});
    Json hex;
    EXPECT_TRUE(poll_until(
        [&] {
          hex = app->text("#pv-pick-hex");
          return within(channels(hex), bands[i].second, 6);
        },
        20000ms))
        << hex.dump() << " " << app->notice();
    EXPECT_TRUE(within(channels(hex), bands[i].second, 6)) << hex.dump();
    // The swatch as the screen shows it.
    Json sw = app->attr("#pv-pick-swatch",
                        "(function(r){ return [Math.round(window.screenX + r.left + r.width / 2),"
                        " Math.round(window.screenY + r.top + r.height / 2)]; })(e.getBoundingClientRect())");
    ASSERT_TRUE(sw.is_array()) << sw.dump();
    const fs::path shot = fs::path(TARV_ARTIFACT_DIR) / ("journey-eyedropper-" + std::to_string(i) + ".ppm");
    EXPECT_TRUE(poll_until(
        [&] {
          auto im = tarv::testing::root_screenshot(shot);
          return within(im.at(sw[0].get<int>(), sw[1].get<int>()), bands[i].second, 8);
        },
        10000ms))
        << "the swatch does not show the band's colour (" << shot << ")";
  }
  EXPECT_EQ(app->engine_state().value("paused", false), true) << "the player stays paused after a pick";

  // A point off the picture answers "Invalid point" before anything is touched: a playing player plays on.
  const Json last = app->text("#pv-pick-hex");
  app->click("#pv-play");
  ASSERT_TRUE(poll_until([&] { return app->engine_state().value("paused", true) == false; }, 10000ms));
  for (const auto& point : {Json::array({1.5, 0.5}), Json::array({0.5, -0.01})})
    EXPECT_EQ(app->call("player_pick_color", point), Json({{"ok", false}, {"error", "Invalid point"}})) << point;
  EXPECT_EQ(app->engine_state().value("paused", true), false);
  EXPECT_EQ(app->text("#pv-pick-hex"), last);
  app->click("#pv-close");
  ASSERT_TRUE(poll_until([&] { return app->attr("#player-view", "e.dataset.phase") == "idle"; }, 20000ms));
  EXPECT_EQ(app->call("player_pick_color", Json::array({0.5, 0.5})), Json({{"ok", false}, {"error", "No player"}}));

  // Images: the picked colour is offered as the background, and the transparent half of the picture is filled
  // with it; the opaque half stays red.
  const std::string picked = last.get<std::string>();
  app->answer_browse_input({png.string()});
  app->tab("images");
  app->click("#img-mode-pictures");
  app->click("#img-add");
  ASSERT_TRUE(poll_until([&] { return app->attr("#img-files li span", "e.textContent") == png.string(); }, 10000ms));
  app->set("#img-container", "png", "change");
  ASSERT_TRUE(poll_until(
      [&] {
        return app->eval(
                   "Array.from(document.querySelectorAll('#img-background option')).map(function(o){"
                   " return o.value; }).indexOf(" +
                   tarv::testing::js(picked) + ") >= 0") == true;
      },
      5000ms));
  app->set("#img-background", picked, "change");
  app->set("#img-folder", out.path().string());
  app->click("#img-start");
  ASSERT_TRUE(poll_until([&] { return app->statuses() == Json::array({"done"}); }, 120000ms))
      << app->statuses().dump() << app->log();
  const fs::path made = out.path() / "half clear.png";
  ASSERT_TRUE(fs::exists(made)) << app->log();
  EXPECT_TRUE(within(pixel_of(made, 5, 5), channels(Json(picked)), 3));
  EXPECT_TRUE(within(pixel_of(made, 50, 20), {255, 0, 0}, 3));
}

// Convert's "Subtitles as separate files" on an MKV with an English SubRip and a French ASS track: the video,
// and beside it one SubRip file per track named after its language, each holding that track's cues.
TEST_F(Journeys, SubtitlesAsSeparateFilesBesideTheConvertedVideo) {
  const fs::path subs = data / "subs";
  fs::create_directories(subs);
  auto cues = [](const std::vector<std::string>& lines) {
    std::string srt;
    for (size_t i = 0; i < lines.size(); ++i)
      srt += std::to_string(i + 1) + "\n00:00:0" + std::to_string(i) + ",100 --> 00:00:0" + std::to_string(i) +
             ",900\n" + lines[i] + "\n\n";
    return srt;
  };
  tarv::testing::write_file(subs / "en.srt", cues({"Hello", "Good morning", "Goodbye"}));
  tarv::testing::write_file(subs / "fr.srt", cues({"Bonjour", "Au revoir"}));
  const fs::path film = out / "Film.mkv";
  tarv::testing::ffmpeg({"-f",
                         "lavfi",
                         "-i",
                         "testsrc2=s=320x180:r=25:d=4",
                         "-i",
                         (subs / "en.srt").string(),
                         "-i",
                         (subs / "fr.srt").string(),
                         "-map",
                         "0",
                         "-map",
                         "1",
                         "-map",
                         "2",
                         "-c:v",
                         "libx264",
                         "-preset",
                         "ultrafast",
                         "-pix_fmt",
                         "yuv420p",
                         "-c:s:0",
                         "subrip",
                         "-c:s:1",
                         "ass",
                         "-metadata:s:s:0",
                         "language=eng",
                         "-metadata:s:s:1",
                         "language=fre",
                         film.string()});
  ASSERT_EQ(ffprobe(film, "stream=codec_name"), "h264\nsubrip\nass");
  start();
  app->answer_browse_input({film.string()});
  app->tab("convert");
  app->click("#convert-add");
  ASSERT_TRUE(poll_until([&] { return app->attr("#convert-sub-sidecar", "1") == 1; }, 30000ms))
      << "no \"Subtitles as separate files\" for a source with text subtitles";
  app->set("#convert-preset", "MKV (copy streams)", "change");
  app->click("#convert-sub-sidecar");
  ASSERT_TRUE(poll_until([&] { return app->attr("#convert-sub-sidecar", "e.checked") == true; }, 5000ms));
  app->click("#convert-start");
  ASSERT_EQ(app->wait_end(), "Done") << app->log();

  const fs::path video = out / "Film_converted.mkv";
  ASSERT_TRUE(fs::exists(video)) << app->log();
  EXPECT_EQ(app->text("#current-job h2"), video.filename().string()) << "the job is the video's, not a sidecar's";
  EXPECT_EQ(stream_types(video), "video\nsubtitle\nsubtitle");
  struct Side {
    const char* name;
    const char* first;
    int cues;
  };
  for (const Side& s : {Side{"Film_converted.eng.srt", "Hello", 3}, Side{"Film_converted.fre.srt", "Bonjour", 2}}) {
    SCOPED_TRACE(s.name);
    const fs::path file = out / s.name;
    ASSERT_TRUE(fs::exists(file)) << app->log();
    EXPECT_EQ(ffprobe(file, "stream=codec_name"), "subrip");
    auto counted = run_command({"ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=nb_read_packets",
                                "-of", "csv=p=0", file.string()});
    EXPECT_EQ(trimmed(counted.output), std::to_string(s.cues));
    EXPECT_NE(tarv::testing::read_file(file).find(s.first), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(out / "Film_converted.srt"));
  EXPECT_TRUE(temporaries(out.path()).empty()) << ::testing::PrintToString(temporaries(out.path()));
}

// A link read in the Link card, then queued in Downloads: while its file downloads, the queue card shows the
// title and picture the probe found (its address beneath), the site seeing no page request beyond the probe's;
// once the file is written the job is named after it.
TEST_F(Journeys, AQueuedLinkShowsTheTitleItsProbeFound) {
  RealSite::File clip = clip_file(false, 250);  // slow enough to look at the queue while it downloads
  RealSite::File thumb;
  thumb.body = tarv::testing::read_file(
      media().make("thumb.jpg", {"-f", "lavfi", "-i", "color=c=0x0AABFF:s=160x90", "-frames:v", "1"}));
  thumb.type = "image/jpeg";
  RealSite site({{"/media/clip.mp4", clip}, {"/media/thumb.jpg", thumb}});
  RealSite::File page;
  page.type = "text/html";
  page.body =
      "<html><head><script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@type\":"
      "\"VideoObject\",\"name\":\"Harbour <i>at</i> dawn\",\"duration\":\"PT4S\",\"contentUrl\":\"" +
      site.url("/media/clip.mp4") + "\",\"thumbnailUrl\":\"" + site.url("/media/thumb.jpg") +
      "\",\"width\":640,\"height\":360}</script></head><body></body></html>";
  site.set("/watch/harbour.html", page);
  const std::string link = site.url("/watch/harbour.html");
  start();
  app->output_folder(out.path());
  app->tab("linkcard");
  app->set("#link-card-input", link);
  app->click("#link-card-form button[type=submit]");
  ASSERT_TRUE(
      poll_until([&] { return app->texts("#link-card-title") == Json::array({"Harbour <i>at</i> dawn"}); }, 120000ms))
      << app->eval("document.querySelector('.link-card-view').textContent").dump();
  const int probed = site.requests_for("/watch/harbour.html");

  app->queue(link, "best");
  ASSERT_TRUE(
      poll_until([&] { return app->eval("document.querySelectorAll('#queue .job-card').length") == 1; }, 20000ms));
  EXPECT_EQ(app->text("#queue .job-card .job-title"), "Harbour <i>at</i> dawn");
  EXPECT_EQ(app->eval("document.querySelectorAll('#queue .job-card .job-title i').length"), 0);
  EXPECT_EQ(app->text("#queue .job-card .job-link"), link);
  EXPECT_TRUE(
      poll_until([&] { return app->attr("#queue .job-link-thumb", "e.complete && e.naturalWidth") == 160; }, 20000ms))
      << app->attr("#queue .job-link-thumb", "e.src").dump();
  EXPECT_NE(app->statuses(), Json::array({"done"})) << "the file was written before the card was looked at";
  ASSERT_TRUE(app->wait_queue_end(1)) << app->log();
  ASSERT_EQ(app->job_state(), "Done") << app->log();
  const Json title = app->text("#queue .job-card .job-title");
  ASSERT_TRUE(title.is_string());
  EXPECT_TRUE(fs::exists(out / title.get<std::string>())) << title.dump();
  EXPECT_EQ(site.requests_for("/watch/harbour.html"), probed) << "the queue probed the link again";
}
