// The whole application under Xvfb, driven through its page: a loopback link pasted into the link box is
// downloaded by the real yt-dlp into the output folder of the settings, the progress bar reaches 100 %, the
// file is opened and shown in its folder through the desktop opener, and the job goes into the history.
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

namespace {

const char* HOOK_TOKEN = "e2e-download-token-0123456789abcdef";

using tarv::testing::poll_until;

using tarv::testing::js;

}  // namespace

TEST(DownloadE2E, PastedLinkDownloadsWithProgressOpensAndGoesToHistory) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  tarv::testing::MadeMedia media;
  tarv::testing::MediaHost host({{"/clip.mp4", {tarv::testing::read_file(media.clip()), "video/mp4"}}}, 10);
  tarv::testing::TempDir data, out;
  // No desktop here: the opener records what it was asked to open; the file manager is not on the bus.
  tarv::testing::ShellApp app(data.path(), TARV_SHELL_PATH, HOOK_TOKEN, {},
                              {tarv::testing::recording_desktop(data.path())});
  ASSERT_TRUE(app.page_ready()) << app.output();

  // The output folder goes through the settings form, as a person would set it.
  app.output_folder(out.path());

  // Something that is not a link never becomes a job.
  app.eval(
      "(document.getElementById('link-input').value = '--exec touch /tmp/x', "
      "document.querySelector('#link-form button[type=submit]').click(), 1)");
  EXPECT_EQ(app.eval("document.getElementById('link-status').textContent"),
            "Paste a link that begins with http:// or https://");

  app.eval("(document.getElementById('link-input').value = " + js(host.url("/clip.mp4")) +
           ", document.querySelector('#link-form button[type=submit]').click(), 1)");
  ASSERT_TRUE(
      poll_until([&] { return app.eval("document.getElementById('job-state').textContent") == "Done"; }, 120000ms))
      << app.eval("document.getElementById('log').textContent").dump() << app.output();
  EXPECT_EQ(app.eval("document.getElementById('progress-bar').style.width"), "100%");
  EXPECT_EQ(app.eval("document.getElementById('progress-text').textContent"), "100 %");
  ASSERT_TRUE(fs::exists(out / "clip.mp4"));
  EXPECT_EQ(fs::file_size(out / "clip.mp4"), fs::file_size(media.clip()));
  EXPECT_EQ(app.eval("document.getElementById('outputs').textContent"), (out / "clip.mp4").string());

  // Open the file, then show it in its folder (the file manager is absent: the folder is opened).
  ASSERT_EQ(app.eval("document.getElementById('job-open').disabled"), false);
  app.eval("(document.getElementById('job-open').click(), 1)");
  // Each call runs on its own bridge thread: the second click waits for the first opener, so the record's order
  // is the clicks' order.
  ASSERT_TRUE(poll_until([&] { return fs::exists(data / "opened.txt"); }, 20000ms));
  app.eval("(document.getElementById('job-reveal').click(), 1)");
  ASSERT_TRUE(poll_until(
      [&] {
        return fs::exists(data / "opened.txt") && tarv::testing::read_file(data / "opened.txt") ==
                                                      (out / "clip.mp4").string() + "\n" + out.path().string() + "\n";
      },
      20000ms))
      << (fs::exists(data / "opened.txt") ? tarv::testing::read_file(data / "opened.txt") : "");

  // The job is in the history with its command line.
  Json history;
  ASSERT_TRUE(poll_until(
      [&] {
        app.eval("(window.tarv.api.get_history().then(function(r){ window.__h = r; }), 1)");
        history = app.eval("window.__h || null");
        return history.is_object() && history.contains("items") && !history["items"].empty();
      },
      20000ms));
  Json item = history["items"][0];
  EXPECT_EQ(item["url"], host.url("/clip.mp4"));
  EXPECT_EQ(item["status"], "success");
  EXPECT_EQ(item["title"], "clip.mp4");
  ASSERT_FALSE(item["commands"].empty());
  EXPECT_NE(item["commands"].back().get<std::string>().find("yt-dlp"), std::string::npos);

  // A slow download: pause and resume it from the page, then cancel it; it ends once, as cancelled.
  tarv::testing::MediaHost slow({{"/long.mp4", {tarv::testing::read_file(media.long_clip()), "video/mp4"}}}, 60);
  app.eval("(document.getElementById('link-input').value = " + js(slow.url("/long.mp4")) +
           ", document.querySelector('#link-form button[type=submit]').click(), 1)");
  auto state = [&] { return app.eval("document.getElementById('job-state').textContent"); };
  ASSERT_TRUE(poll_until([&] { return state() == "Running"; }, 60000ms)) << state();
  app.eval("(document.getElementById('job-pause').click(), 1)");
  ASSERT_TRUE(poll_until([&] { return state() == "Paused"; }, 20000ms)) << state();
  app.eval("(document.getElementById('job-resume').click(), 1)");
  ASSERT_TRUE(poll_until([&] { return state() == "Running"; }, 20000ms)) << state();
  app.eval("(document.getElementById('job-cancel').click(), 1)");
  ASSERT_TRUE(poll_until([&] { return state() == "Cancelled"; }, 30000ms)) << state();
  EXPECT_FALSE(fs::exists(out / "long.mp4"));
  ASSERT_TRUE(poll_until(
      [&] {
        app.eval("(window.tarv.api.get_history().then(function(r){ window.__h = r; }), 1)");
        history = app.eval("window.__h || null");
        return history.is_object() && history["items"].size() == 2;
      },
      20000ms));
  EXPECT_EQ(history["items"][0]["status"], "cancelled");
  EXPECT_EQ(history["items"][0]["url"], slow.url("/long.mp4"));
}
