// The page's media views in the real window under Xvfb, used through the test hook as a person would: a GIF
// made from the GIF panel (tool output, pause, resume, cancel, the GIF's specs in history); a dropped TIFF
// shown through the image server, a video played and sought through the video server and an audio file
// loaded, with no content-policy violation; local-file cards with badges, thumbnails and subtitle tracks; a
// folder listed in Media info; a contact sheet previewed and saved as a 1920-wide JPEG, by the page and by
// ffmpeg. Screenshots go to build/tests/artifacts/.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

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

const char* HOOK_TOKEN = "e2e-media-token-0123456789abcdef";

using tarv::testing::js;

std::string run_out(const std::vector<std::string>& argv) {
  auto r = tarv::testing::run_command(argv);
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

struct Page : tarv::testing::ShellApp {
  explicit Page(const fs::path& data) : ShellApp(data, TARV_SHELL_PATH, HOOK_TOKEN) {}

  bool ready() {
    bool ok = page_ready();
    // Content-policy violations are collected from the start.
    if (ok)
      eval(
          "(window.__csp = [], document.addEventListener('securitypolicyviolation', function(e){"
          " window.__csp.push(e.violatedDirective + ' ' + e.blockedURI); }), 1)");
    return ok;
  }
  // The native save and folder dialogs cannot be answered under Xvfb: the page's bridge answers them instead.
  void answer_dialogs(const fs::path& save_as, const fs::path& folder) {
    eval(
        "(function(){ var real = window.tarv.api; window.tarv.api = new Proxy({}, {get: function(_, n){"
        " if (n === 'browse_output') return function(){ return Promise.resolve(" +
        js(save_as.string()) +
        "); };"
        " if (n === 'browse_media_folder') return function(){ return Promise.resolve(" +
        js(folder.string()) +
        "); };"
        " return real[n]; }}); return 1; })()");
  }
  void screenshot(const std::string& name) {
    fs::create_directories(TARV_ARTIFACT_DIR);
    tarv::testing::run_command({"import", "-window", "root", (fs::path(TARV_ARTIFACT_DIR) / name).string()});
  }
};

}  // namespace

TEST(MediaE2E, GifPanelMakesAGifWithToolOutputControlsAndHistory) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  tarv::testing::MadeMedia media;
  const fs::path clip = media.make(
      "party clip.mp4", {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=3", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  const fs::path long_clip = media.make("long.mp4", {"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=40", "-c:v",
                                                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  tarv::testing::TempDir data;
  Page app(data.path());
  ASSERT_TRUE(app.ready()) << app.output();

  app.tab("gif");
  app.set("#gif-input", clip.string());
  app.set("#gif-fps", "10", "change");
  app.set("#gif-height", "120", "change");
  app.click("#gif-start");
  ASSERT_TRUE(poll_until([&] { return app.attr("#gif-job", "e.dataset.status") == "done"; }, 120000ms))
      << app.attr("#gif-job", "e.textContent").dump() << app.eval("document.getElementById('log').textContent").dump();
  const fs::path out = clip.parent_path() / "party clip.gif";
  ASSERT_TRUE(fs::exists(out));
  std::string info = run_out({"gifsicle", "--info", out.string()});
  EXPECT_NE(info.find("30 images"), std::string::npos) << info;
  EXPECT_NE(info.find("loop forever"), std::string::npos) << info;
  EXPECT_EQ(run_out({"ffprobe", "-v", "error", "-show_entries", "stream=height", "-of", "csv=p=0", out.string()}),
            "120");
  // The tools' own lines, as text, in the collapsible box; the GIF's path on the panel.
  EXPECT_NE(app.attr("#gif-tool-output pre", "e.textContent").get<std::string>().find("frame="), std::string::npos);
  EXPECT_EQ(app.attr("#gif-output", "e.textContent"), out.string());
  app.click("#gif-tool-output summary");
  app.screenshot("media-gif-done.png");
  // The history item carries the GIF's specs.
  app.tab("history");
  ASSERT_TRUE(
      poll_until([&] { return app.attr("#history-list .history-item .specs", "e.textContent").is_string(); }, 60000ms));
  EXPECT_NE(app.attr("#history-list .history-item .specs", "e.textContent").get<std::string>().find("GIF"),
            std::string::npos)
      << app.attr("#history-list .history-item", "e.textContent").dump();

  // A long one (40 s at 720p, 30 fps): pause, resume, cancel from the panel.
  app.tab("gif");
  app.set("#gif-input", long_clip.string());
  app.set("#gif-fps", "30", "change");
  app.set("#gif-height", "720", "change");
  app.click("#gif-start");
  // Its first step (the palette) reports no progress until it ends, which a loaded machine takes long to reach:
  // the job runs once ffmpeg has opened the clip (its own lines in the tool output).
  ASSERT_TRUE(poll_until(
      [&] {
        Json shown = app.attr("#gif-tool-output pre", "e.textContent");
        return app.attr("#gif-job", "e.dataset.status") == "running" ||
               (shown.is_string() && shown.get<std::string>().find("long.mp4") != std::string::npos);
      },
      60000ms))
      << app.attr("#gif-job", "e.textContent").dump();
  app.click("#gif-pause");
  ASSERT_TRUE(poll_until([&] { return app.attr("#gif-job", "e.dataset.status") == "paused"; }, 20000ms));
  app.click("#gif-resume");
  ASSERT_TRUE(poll_until([&] { return app.attr("#gif-job", "e.dataset.status") == "running"; }, 20000ms));
  app.click("#gif-cancel");
  ASSERT_TRUE(poll_until([&] { return app.attr("#gif-job", "e.dataset.status") == "cancelled"; }, 30000ms));
  EXPECT_FALSE(fs::exists(long_clip.parent_path() / "long.gif"));
}

TEST(MediaE2E, MediaInfoShowsPicturesAndPlaysVideoAndAudioThroughTheLoopbackServers) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  tarv::testing::MadeMedia media;
  const fs::path tiff = media.make("scan.tif", {"-f", "lavfi", "-i", "testsrc2=s=800x600", "-frames:v", "1"});
  // Thirty seconds at a high rate with the index first: a seek far ahead needs a range request.
  const fs::path video = media.make("film.mp4", {"-f",        "lavfi",   "-i",        "testsrc2=s=640x360:r=25:d=30",
                                                 "-f",        "lavfi",   "-i",        "sine=d=30",
                                                 "-c:v",      "libx264", "-preset",   "ultrafast",
                                                 "-b:v",      "3M",      "-pix_fmt",  "yuv420p",
                                                 "-c:a",      "aac",     "-shortest", "-movflags",
                                                 "+faststart"});
  const fs::path audio = media.make("tone.flac", {"-f", "lavfi", "-i", "sine=d=2"});
  tarv::testing::TempDir data;
  Page app(data.path());
  ASSERT_TRUE(app.ready()) << app.output();

  app.post("drop", {{"paths", Json::array({tiff.string()})}});
  ASSERT_TRUE(poll_until([&] { return app.attr("#mi-viewer-image", "e.complete && e.naturalWidth") == 800; }, 30000ms))
      << app.attr("#mi-viewer", "e.outerHTML").dump();
  EXPECT_TRUE(app.attr("#mi-viewer-image", "e.src").get<std::string>().rfind("http://127.0.0.1:", 0) == 0);
  EXPECT_EQ(app.attr("#mi-viewer-converted", "e.textContent"), "Converted");
  app.screenshot("media-viewer-tiff.png");

  app.post("drop", {{"paths", Json::array({video.string()})}});
  ASSERT_TRUE(poll_until(
      [&] { return app.attr("#mi-viewer-video", "e.readyState >= 1 && Math.round(e.duration)") == 30; }, 30000ms))
      << app.attr("#mi-viewer", "e.outerHTML").dump();
  EXPECT_EQ(app.attr("#mi-viewer-image", "1"), nullptr);
  const std::string src = app.attr("#mi-viewer-video", "e.src").get<std::string>();
  EXPECT_TRUE(src.rfind("http://127.0.0.1:", 0) == 0 && src.find("/video?k=") != std::string::npos) << src;
  // Seek through the test hook: the part far ahead is fetched on its own.
  app.eval(
      "(function(){ var v = document.getElementById('mi-viewer-video'); v.muted = true; v.currentTime = 26; return 1; "
      "})()");
  ASSERT_TRUE(poll_until(
      [&] {
        return app.attr("#mi-viewer-video", "!e.seeking && e.readyState >= 2 && Math.floor(e.currentTime)") == 26;
      },
      30000ms));
  Json ranges = app.attr(
      "#mi-viewer-video",
      "Array.from({length: e.buffered.length}, function(_, i){ return [e.buffered.start(i), e.buffered.end(i)]; })");
  ASSERT_TRUE(ranges.is_array() && !ranges.empty()) << ranges.dump();
  bool far = false;
  for (const auto& r : ranges) far = far || (r[0].get<double>() > 5 && r[0].get<double>() <= 26.5);
  EXPECT_TRUE(far) << "no range starting near the seek point: " << ranges.dump();
  app.eval("(document.getElementById('mi-viewer-video').play(), 1)");
  EXPECT_TRUE(poll_until([&] { return app.attr("#mi-viewer-video", "e.currentTime > 26.2") == true; }, 20000ms));
  app.screenshot("media-viewer-video.png");

  app.post("drop", {{"paths", Json::array({audio.string()})}});
  ASSERT_TRUE(poll_until(
      [&] { return app.attr("#mi-viewer-audio", "e.readyState >= 1 && Math.round(e.duration)") == 2; }, 30000ms))
      << app.attr("#mi-viewer", "e.outerHTML").dump();

  // Leaving the tab closes the viewer.
  app.tab("downloads");
  EXPECT_TRUE(poll_until([&] { return app.attr("#mi-viewer", "1").is_null(); }, 10000ms));
  EXPECT_EQ(app.eval("window.__csp"), Json::array()) << "content-policy violations";
}

TEST(MediaE2E, FileCardsFolderListAndContactSheet) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  tarv::testing::MadeMedia media;
  const fs::path movie = media.make("movie.mkv", {"-f",       "lavfi",   "-i",      "testsrc2=s=1280x720:r=25:d=12",
                                                  "-f",       "lavfi",   "-i",      "sine=d=12",
                                                  "-f",       "lavfi",   "-i",      "testsrc2=s=64x48:d=1",
                                                  "-map",     "0",       "-map",    "1",
                                                  "-c:v",     "libx264", "-preset", "ultrafast",
                                                  "-pix_fmt", "yuv420p", "-c:a",    "aac",
                                                  "-shortest"});
  // A text subtitle track added to the mkv.
  const fs::path srt = movie.parent_path() / "subs.srt";
  tarv::testing::write_file(srt, "1\n00:00:01,000 --> 00:00:03,000\nHello\n");
  const fs::path subbed = movie.parent_path() / "subbed.mkv";
  ASSERT_EQ(
      tarv::testing::run_command({"ffmpeg", "-v", "error", "-y", "-i", movie.string(), "-i", srt.string(), "-map", "0",
                                  "-map", "1", "-c", "copy", "-metadata:s:s:0", "language=eng", subbed.string()})
          .exit_code,
      0);
  const fs::path anim = media.make("anim.gif", {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=5:d=1"});
  tarv::testing::TempDir data;
  tarv::testing::TempDir outdir;
  Page app(data.path());
  ASSERT_TRUE(app.ready()) << app.output();

  // Dropped files: cards with their real kind, thumbnail, badges and the text subtitle track.
  app.post("drop", {{"paths", Json::array({subbed.string(), anim.string()})}});
  ASSERT_TRUE(poll_until(
      [&] { return app.eval("document.querySelectorAll('#convert-files .file-card .badge').length > 2") == true; },
      40000ms))
      << app.attr("#convert-files", "e.textContent").dump();
  EXPECT_EQ(app.eval("Array.from(document.querySelectorAll('#convert-files .file-card')).map(function(c){ return "
                     "c.dataset.kind; })"),
            Json::array({"video", "animation"}));
  Json badges = app.eval(
      "Array.from(document.querySelectorAll('#convert-files .file-card')[0].querySelectorAll('.badge'))"
      ".map(function(b){ return b.textContent; })");
  EXPECT_NE(badges.dump().find("H.264"), std::string::npos) << badges.dump();
  EXPECT_NE(badges.dump().find("720p"), std::string::npos) << badges.dump();
  EXPECT_TRUE(poll_until(
      [&] { return app.attr("#convert-files .file-card img.thumb", "e.complete && e.naturalWidth") == 320; }, 20000ms));
  EXPECT_EQ(app.attr("#convert-files .subtitle-pick", "e.options.length"), 2);
  app.screenshot("media-file-cards.png");

  // The Media info tab lists a folder; a click opens one file's report.
  app.answer_dialogs(outdir.path() / "sheet.jpg", movie.parent_path());
  app.tab("mediainfo");
  app.click("#mi-open-folder");
  ASSERT_TRUE(poll_until(
      [&] { return app.eval("document.querySelectorAll('#mi-folder-files li').length >= 3") == true; }, 20000ms));
  app.eval(
      "(Array.from(document.querySelectorAll('#mi-folder-files li button')).find(function(b){"
      " return b.title.endsWith('/movie.mkv'); }).click(), 1)");
  ASSERT_TRUE(poll_until([&] { return app.attr("#mi-contact-sheet", "1") == 1; }, 30000ms));

  // The contact sheet: previewed on the 1920-wide canvas, saved by the page, then by ffmpeg.
  app.click("#mi-contact-sheet");
  ASSERT_TRUE(poll_until([&] { return app.attr("#cs-canvas", "!e.hidden && e.width + 'x' + e.height") == "1920x1080"; },
                         90000ms))
      << app.attr("#cs-dialog", "e.textContent").dump();
  app.screenshot("media-contact-sheet.png");
  app.click("#cs-save");
  ASSERT_TRUE(
      poll_until([&] { return app.attr("#cs-status", "e.textContent.indexOf('Saved') === 0") == true; }, 30000ms))
      << app.attr("#cs-status", "e.textContent").dump();
  EXPECT_EQ(run_out({"identify", "-format", "%m %wx%h", (outdir.path() / "sheet.jpg").string()}), "JPEG 1920x1080");
  fs::remove(outdir.path() / "sheet.jpg");
  app.click("#cs-save-ffmpeg");
  ASSERT_TRUE(
      poll_until([&] { return app.attr("#cs-status", "e.textContent.indexOf('Saved') === 0") == true; }, 120000ms))
      << app.attr("#cs-status", "e.textContent").dump();
  EXPECT_EQ(run_out({"identify", "-format", "%m %wx%h", (outdir.path() / "sheet.jpg").string()}), "JPEG 1920x1080");
  app.click("#cs-close");
  EXPECT_TRUE(poll_until([&] { return app.attr("#cs-dialog", "1").is_null(); }, 5000ms));
}
