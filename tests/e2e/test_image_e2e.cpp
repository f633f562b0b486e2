// The Images tab in the real window under Xvfb, used through the test hook as a person would: a PNG made by
// ffmpeg, added with the file dialog (answered by the page's bridge), converted to WebP with a longest edge
// from the page; then a frame of a local video chosen with the frame picker's thumbnails and exported.
// The outputs are checked with ffprobe.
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

const char* HOOK_TOKEN = "e2e-images-token-0123456789abcdef";

using tarv::testing::js;

std::string probe(const fs::path& f, const std::string& entries) {
  auto r =
      tarv::testing::run_command({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", f.string()});
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

struct Page : tarv::testing::ShellApp {
  explicit Page(const fs::path& data) : ShellApp(data, TARV_SHELL_PATH, HOOK_TOKEN) {}
  bool ready() { return page_ready(); }
  // The native open dialog cannot be answered under Xvfb: the page's bridge answers it instead.
  void answer_open_dialog(const fs::path& file) {
    eval(
        "(function(){ var real = window.tarv.api; window.tarv.api = new Proxy({}, {get: function(_, n){"
        " if (n === 'browse_input') return function(){ return Promise.resolve([" +
        js(file.string()) +
        "]); };"
        " return real[n]; }}); return 1; })()");
  }
  Json statuses() {
    return eval(
        "Array.from(document.querySelectorAll('#queue .job-card')).map(function(c){ return c.dataset.status; })");
  }
};

}  // namespace

TEST(ImagesE2E, PngToWebpThenAnExactFrameFromThePage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  tarv::testing::MadeMedia media;
  const fs::path png = media.make("photo one.png", {"-f", "lavfi", "-i", "testsrc2=s=160x120", "-frames:v", "1"});
  const fs::path clip = media.make(
      "walk.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=2", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  tarv::testing::TempDir data, out;
  Page app(data.path());
  ASSERT_TRUE(app.ready()) << app.output();

  app.answer_open_dialog(png);
  app.tab("images");
  app.click("#img-mode-pictures");
  app.click("#img-add");
  ASSERT_TRUE(poll_until([&] { return app.attr("#img-files li span", "e.textContent") == png.string(); }, 10000ms));
  app.set("#img-container", "webp", "change");
  ASSERT_TRUE(poll_until([&] { return app.attr("#img-set-quality", "1") == 1; }, 5000ms)) << "WebP's own settings";
  app.set("#img-max-edge", "100");
  app.set("#img-folder", out.path().string());
  app.click("#img-start");
  ASSERT_TRUE(poll_until([&] { return app.statuses() == Json::array({"done"}); }, 120000ms))
      << app.statuses().dump() << app.eval("document.getElementById('log').textContent").dump();
  const fs::path webp = out.path() / "photo one.webp";
  ASSERT_TRUE(fs::exists(webp)) << app.eval("document.getElementById('log').textContent").dump();
  EXPECT_EQ(probe(webp, "stream=codec_name,width,height"), "webp,100,75");

  // The frame picker: thumbnails of the local video, the frame chosen on the slider, exported as JPEG.
  app.tab("images");
  app.click("#img-mode-video");
  app.set("#img-video", clip.string());
  app.set("#img-container", "jpeg", "change");
  app.set("#img-max-edge", "");
  ASSERT_TRUE(poll_until([&] { return app.attr("#img-slider", "e.max") == "49"; }, 30000ms))
      << app.attr("#img-frame-status", "e.textContent").dump();
  app.set("#img-slider", "12");
  ASSERT_TRUE(poll_until(
      [&] {
        return app.attr("#img-frame-time", "e.textContent").get<std::string>().find("frame 13 of 50") !=
               std::string::npos;
      },
      5000ms));
  ASSERT_TRUE(poll_until(
      [&] {
        auto src = app.attr("#img-thumb", "e.getAttribute('src')");
        return src.is_string() && src.get<std::string>().rfind("data:image/jpeg;base64,", 0) == 0;
      },
      30000ms))
      << app.attr("#img-frame-status", "e.textContent").dump();
  EXPECT_EQ(app.attr("#img-thumb", "e.naturalWidth"), 256);
  app.click("#img-export-frame");
  ASSERT_TRUE(poll_until(
      [&] {
        return app.statuses() == Json::array({"done", "done"});
      },
      120000ms))
      << app.statuses().dump() << app.eval("document.getElementById('log').textContent").dump();
  const fs::path jpg = out.path() / "walk_0_500.jpg";
  ASSERT_TRUE(fs::exists(jpg)) << app.eval("document.getElementById('log').textContent").dump();
  EXPECT_EQ(probe(jpg, "stream=codec_name,width,height"), "mjpeg,320,180");
  // Frame 12 exactly: the same picture as ffmpeg's own decode of frame 12.
  const fs::path ref = out.path() / "ref12.png";
  tarv::testing::ffmpeg({"-i", clip.string(), "-vf", "select=eq(n\\,12)", "-frames:v", "1", ref.string()});
  auto r = tarv::testing::run_command({"compare", "-metric", "MAE", jpg.string(), ref.string(), "null:"}, "", true);
  auto at = r.output.find('(');
  ASSERT_NE(at, std::string::npos) << r.output;
  EXPECT_LT(std::atof(r.output.c_str() + at + 1) * 255, 4.0) << r.output;
}
