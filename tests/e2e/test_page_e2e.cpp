// The page in the real window under Xvfb, used as a person would through the test hook: links queued run one
// after another, a missing link fails with a human message, audio only gives an audio file, a local clip is
// converted with a preset, dropped files show their full report, a dropped web link is queued, and closing
// while a job runs asks first. Screenshots go to build/tests/artifacts/.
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

const char* HOOK_TOKEN = "e2e-page-token-0123456789abcdef";

using tarv::testing::js;

std::string ffprobe(const fs::path& file, const std::string& entries, const std::string& streams = "") {
  std::vector<std::string> argv = {"ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0"};
  if (!streams.empty()) argv.insert(argv.end(), {"-select_streams", streams});
  argv.push_back(file.string());
  auto r = tarv::testing::run_command(argv);
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

struct Page : tarv::testing::ShellApp {
  explicit Page(const fs::path& data, const std::vector<std::string>& env = {})
      : ShellApp(data, TARV_SHELL_PATH, HOOK_TOKEN, {}, env) {}

  bool ready() { return page_ready(); }
  // Sets a field as typing would (the page listens to input and change events).
  Json statuses() {
    return eval(
        "Array.from(document.querySelectorAll('#queue .job-card')).map(function(c){ return c.dataset.status; })");
  }
  void queue(const std::string& links, const std::string& format) {
    set("#link-format", format, "change");
    set("#link-input", links);
    click("#link-form button[type=submit]");
  }
  // Rows of the media report: label -> value (the first of each label).
  Json report_rows() {
    return eval(
        "(function(){ var o = {}; document.querySelectorAll('#mi-sections table.rows tr').forEach(function(r){"
        " var l = r.querySelector('td.label').textContent; if (!(l in o)) o[l] = "
        "r.querySelector('td.value').textContent; });"
        " return o; })()");
  }
  void screenshot(const std::string& name) {
    fs::create_directories(TARV_ARTIFACT_DIR);
    tarv::testing::run_command({"import", "-window", "root", (fs::path(TARV_ARTIFACT_DIR) / name).string()});
  }
};

bool all_are(const Json& list, const std::string& status, size_t n) {
  if (!list.is_array() || list.size() != n) return false;
  for (const auto& s : list)
    if (s != status) return false;
  return true;
}

}  // namespace

TEST(PageE2E, QueuedLinksRunInTurnAMissingOneFailsHumanlyAudioOnlyIsAudio) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  tarv::testing::MadeMedia media;
  const std::string clip = tarv::testing::read_file(media.clip());
  tarv::testing::MediaHost host(
      {{"/one.mp4", {clip, "video/mp4"}}, {"/two.mp4", {clip, "video/mp4"}}, {"/three.mp4", {clip, "video/mp4"}}}, 10);
  tarv::testing::TempDir data, out;
  Page app(data.path());
  ASSERT_TRUE(app.ready()) << app.output();
  app.output_folder(out.path());

  // Three links pasted at once: three cards, one job at a time, each ends done.
  app.queue(host.url("/one.mp4") + " " + host.url("/two.mp4") + "  " + host.url("/three.mp4"), "best");
  ASSERT_EQ(app.statuses().size(), 3u) << app.statuses().dump();
  bool overlapped = false;
  ASSERT_TRUE(poll_until(
      [&] {
        Json s = app.statuses();
        int active = 0;
        for (const auto& x : s) active += (x == "running" || x == "starting" || x == "paused");
        overlapped = overlapped || active > 1;
        return all_are(s, "done", 3);
      },
      180000ms))
      << app.statuses().dump() << app.eval("document.getElementById('log').textContent").dump();
  EXPECT_FALSE(overlapped);
  for (const char* name : {"one.mp4", "two.mp4", "three.mp4"}) EXPECT_TRUE(fs::exists(out / name)) << name;
  EXPECT_EQ(app.eval("document.getElementById('progress-text').textContent"), "100 %");
  app.screenshot("page-queue-done.png");

  // A link with nothing behind it: failed, a short message, the raw line under Details, no full bar.
  app.queue(host.url("/missing.mp4"), "best");
  ASSERT_TRUE(poll_until([&] { return app.statuses().back() == "failed"; }, 60000ms)) << app.statuses().dump();
  EXPECT_EQ(app.texts("#queue .job-card:last-child .job-message"),
            Json::array({"Nothing was found at this link (HTTP 404)."}));
  EXPECT_NE(app.texts("#queue .job-card:last-child pre.details")[0].get<std::string>().find("404"), std::string::npos);
  EXPECT_EQ(app.eval("document.querySelector('#queue .job-card:last-child .progress-bar').style.width"), "0%");
  EXPECT_EQ(app.eval("document.getElementById('job-state').textContent"), "Failed");
  app.screenshot("page-queue-failed.png");

  // Audio only as M4A: the file has one audio stream and no video.
  app.queue(host.url("/two.mp4"), "a-m4a");
  ASSERT_TRUE(poll_until([&] { return app.statuses().back() == "done"; }, 120000ms))
      << app.statuses().dump() << app.eval("document.getElementById('log').textContent").dump();
  ASSERT_TRUE(fs::exists(out / "two.m4a")) << app.eval("document.getElementById('log').textContent").dump();
  EXPECT_EQ(ffprobe(out / "two.m4a", "stream=codec_type"), "audio");  // one stream, and it is audio
  for (const auto& e : fs::directory_iterator(out.path()))
    for (const char* temporary : {"__tarv_", "__temp_"})
      EXPECT_EQ(e.path().filename().string().find(temporary), std::string::npos) << e.path();

  // The history: statuses, local dates and the actions of each entry; Clear asks first.
  app.tab("history");
  ASSERT_TRUE(
      poll_until([&] { return app.eval("document.querySelectorAll('#history-list li').length") == 5; }, 20000ms))
      << app.eval("document.getElementById('history-list').textContent").dump();
  EXPECT_EQ(app.eval("document.querySelectorAll('#history-list li.is-done').length"), 4);
  EXPECT_EQ(app.eval("document.querySelectorAll('#history-list li.is-failed').length"), 1);
  EXPECT_EQ(app.eval("document.querySelectorAll('#history-list li.is-done .act-open').length"), 4);
  EXPECT_EQ(app.eval("document.querySelectorAll('#history-list .act-again').length"), 5);
  EXPECT_EQ(app.eval("/\\d{4}|\\d{1,2}:\\d\\d/.test(document.querySelector('#history-list .when').textContent)"), true);
  app.screenshot("page-history.png");
  app.click("#history-clear");
  ASSERT_TRUE(poll_until([&] { return app.eval("!!document.getElementById('confirm-dialog')") == true; }, 5000ms));
  app.click("#confirm-no");
  EXPECT_EQ(app.eval("document.querySelectorAll('#history-list li').length"), 5);
}

TEST(PageE2E, ConvertAndTheFullReportOfDroppedFiles) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  tarv::testing::MadeMedia media;
  const fs::path clip =
      media.make("movie clip.mp4", {"-f", "lavfi", "-i", "testsrc2=s=640x480:r=25:d=2", "-f", "lavfi", "-i", "sine=d=2",
                                    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  const fs::path two = media.make("two.mkv", {"-f",
                                              "lavfi",
                                              "-i",
                                              "testsrc2=s=160x120:d=1",
                                              "-f",
                                              "lavfi",
                                              "-i",
                                              "sine=d=1",
                                              "-f",
                                              "lavfi",
                                              "-i",
                                              "sine=f=660:d=1",
                                              "-map",
                                              "0",
                                              "-map",
                                              "1",
                                              "-map",
                                              "2",
                                              "-c:v",
                                              "libx264",
                                              "-c:a",
                                              "aac",
                                              "-metadata:s:a:0",
                                              "language=eng",
                                              "-metadata:s:a:1",
                                              "language=fra"});
  const fs::path jpeg = media.make("photo.jpg", {"-f", "lavfi", "-i", "testsrc2=s=320x240", "-frames:v", "1"});
  ASSERT_EQ(tarv::testing::run_command({"exiftool", "-q", "-overwrite_original", "-Make=Canon", "-Model=EOS 5D",
                                        "-GPSLatitude=48.8584", "-GPSLatitudeRef=N", "-GPSLongitude=2.2945",
                                        "-GPSLongitudeRef=E", jpeg.string()})
                .exit_code,
            0);
  tarv::testing::TempDir data;
  Page app(data.path());
  ASSERT_TRUE(app.ready()) << app.output();

  // A dropped MP4 opens its report: duration, resolution and codec among the rows.
  app.post("drop", {{"paths", Json::array({clip.string()})}});
  ASSERT_TRUE(poll_until([&] { return app.report_rows().contains("Resolution"); }, 30000ms))
      << app.report_rows().dump();
  EXPECT_EQ(app.eval("document.querySelector('.tab.active').dataset.tab"), "mediainfo");
  Json rows = app.report_rows();
  EXPECT_EQ(rows["Duration"], "0:02");
  EXPECT_EQ(rows["Resolution"], "640 × 480 pixels");
  EXPECT_EQ(rows["Codec"], "H.264");
  EXPECT_TRUE(rows.contains("Size") && rows.contains("Overall bit rate")) << rows.dump();
  app.screenshot("page-report-video.png");

  // From the report to Convert: H.264 at 360 lines, next to the input.
  app.click("#mi-convert");
  ASSERT_EQ(app.eval("document.querySelector('.tab.active').dataset.tab"), "convert");
  EXPECT_EQ(app.texts("#convert-files .path"), Json::array({clip.string()}));
  app.set("#convert-preset", "MP4 H.264", "change");
  app.set("#convert-height", "360", "change");
  app.click("#convert-start");
  const fs::path converted = clip.parent_path() / "movie clip_converted.mp4";
  ASSERT_TRUE(poll_until([&] { return app.statuses().size() == 1 && app.statuses()[0] == "done"; }, 120000ms))
      << app.statuses().dump() << app.eval("document.getElementById('log').textContent").dump();
  EXPECT_EQ(ffprobe(converted, "stream=codec_name,height", "v:0"), "h264,360");
  EXPECT_EQ(ffprobe(converted, "stream=codec_name", "a:0"), "aac");
  app.screenshot("page-convert-done.png");

  // A JPEG with EXIF: camera and GPS rows.
  app.post("drop", {{"paths", Json::array({jpeg.string()})}});
  ASSERT_TRUE(poll_until([&] { return app.report_rows().contains("Camera"); }, 30000ms)) << app.report_rows().dump();
  rows = app.report_rows();
  EXPECT_EQ(rows["Camera"], "Canon EOS 5D");
  EXPECT_NE(rows["GPS location"].get<std::string>().find("48.8584"), std::string::npos) << rows.dump();
  EXPECT_NE(rows["Compression"].get<std::string>().find("quality"), std::string::npos) << rows.dump();
  app.screenshot("page-report-jpeg.png");

  // Two audio tracks: two sections, each with its language.
  app.post("drop", {{"paths", Json::array({two.string()})}});
  ASSERT_TRUE(poll_until([&] { return app.texts("#mi-sections h2").size() == 4; }, 30000ms))
      << app.texts("#mi-sections h2");
  EXPECT_EQ(app.texts("#mi-sections h2"), Json::array({"General", "Video", "Audio #1", "Audio #2"}));
  EXPECT_EQ(app.eval("Array.from(document.querySelectorAll('[data-section^=audio] tr')).filter(function(r){"
                     " return r.querySelector('td.label').textContent === 'Language'; }).map(function(r){"
                     " return r.querySelector('td.value').textContent; })"),
            Json::array({"English", "French"}));
  app.screenshot("page-report-two-audio.png");

  // Several files at once go to Convert.
  app.post("drop", {{"paths", Json::array({clip.string(), two.string()})}});
  ASSERT_TRUE(
      poll_until([&] { return app.eval("document.querySelector('.tab.active').dataset.tab") == "convert"; }, 10000ms));
  EXPECT_EQ(app.texts("#convert-files .path"), Json::array({clip.string(), two.string()}));
}

TEST(PageE2E, DroppedLinkIsQueuedAndClosingDuringAJobAsksFirst) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  tarv::testing::MadeMedia media;
  // About a minute to download: the job is still running when the window is closed.
  tarv::testing::MediaHost slow({{"/long.mp4", {tarv::testing::read_file(media.long_clip()), "video/mp4"}}}, 600);
  tarv::testing::TempDir data, out;
  tarv::testing::write_file(data / "app_settings.json", R"({"minimizeToTray": false})");
  Page app(data.path());
  ASSERT_TRUE(app.ready()) << app.output();
  app.output_folder(out.path());
  app.tab("mediainfo");

  // A link dragged from a browser (as text) lands in the queue and starts.
  app.post("drop", {{"text", slow.url("/long.mp4") + "\r\n"}});
  ASSERT_TRUE(poll_until([&] { return app.statuses().size() == 1 && app.statuses()[0] == "running"; }, 60000ms))
      << app.statuses().dump();
  EXPECT_EQ(app.eval("document.querySelector('.tab.active').dataset.tab"), "downloads");
  EXPECT_EQ(app.texts("#queue .job-title"), Json::array({slow.url("/long.mp4")}));

  // The window's close while the job runs: the page asks; "Keep running" keeps both.
  app.post("close");
  ASSERT_TRUE(poll_until(
      [&] {
        return app.eval(
                   "document.getElementById('confirm-text') ? "
                   "document.getElementById('confirm-text').textContent : null") == "Stop the running job and quit?";
      },
      10000ms));
  app.screenshot("page-close-confirm.png");
  app.click("#confirm-no");
  EXPECT_FALSE(tarv::testing::wait_exit(app.pid(), 1000ms).has_value());
  EXPECT_EQ(app.statuses()[0], "running");
  // The page's own close button asks again; agreeing stops the job and quits.
  app.click("#btn-close");
  ASSERT_TRUE(poll_until([&] { return app.eval("!!document.getElementById('confirm-yes')") == true; }, 10000ms));
  app.click("#confirm-yes");
  auto code = tarv::testing::wait_exit(app.pid(), 30000ms);
  ASSERT_TRUE(code.has_value()) << app.app_log();
  EXPECT_EQ(*code, 0);
  EXPECT_NE(app.app_log().find("Close requested while a job runs"), std::string::npos);
  EXPECT_FALSE(fs::exists(out / "long.mp4"));
}
