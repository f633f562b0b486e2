// The link card in the real window under Xvfb: a pasted link shows its card ("360p") before anything is
// downloaded, Download queues it, and the download loads the probe's metadata: the host sees one page request.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "foundation/json.h"
#include "foundation/listening.h"
#include "foundation/pyjson.h"
#include "test_support/loopback_media.h"
#include "test_support/shell_app.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::Json;
using tarv::testing::poll_until;

namespace {

// One test plays both sides: a loopback HTTP server on its own thread offers a page and a clip,
// while the app's window is driven through selectors and evaluated scripts. The page's JSON-LD
// leads from the pasted address to the clip. The handlers share an atomic page counter with the
// test body, which reads it before and after the download. The server has to be listening before
// the link is entered and stays up until the app is gone.
const char* HOOK_TOKEN = "e2e-linkcard-token-0123456789abcd";

using tarv::testing::js;

struct App : tarv::testing::ShellApp {
  explicit App(const fs::path& data) : ShellApp(data, TARV_SHELL_PATH, HOOK_TOKEN, {}, {}) {}
  bool ready() { return page_ready(); }
};

}  // namespace

TEST(LinkCardE2E, PastedLinkShowsItsCardThenDownloadsWithOnePageRequest) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  tarv::testing::MadeMedia media;
  const std::string clip = tarv::testing::read_file(media.make(
      "clip360.mp4", {"-f", "lavfi", "-i", "testsrc2=s=640x360:d=2", "-c:v", "libx264", "-pix_fmt", "yuv420p"}));
  httplib::Server server;
  std::atomic<int> pages{0};
  // Binding comes first because the page's contentUrl needs the real port, which is known only
  // once the system has picked it.
  int port = server.bind_to_any_port("127.0.0.1");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  server.Get("/page.html", [&](const httplib::Request&, httplib::Response& res) {
    ++pages;
    res.set_content(
        "<html><head><script "
        "type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@type\":\"VideoObject\",\"name\":\"Card "
        "clip\","
        "\"duration\":\"PT2S\",\"contentUrl\":\"" +
            base +
            "/clip.mp4\",\"width\":640,\"height\":360}"
            "</script></head><body></body></html>",
        "text/html");
  });
  server.Get("/clip.mp4", [&](const httplib::Request&, httplib::Response& res) { res.set_content(clip, "video/mp4"); });
  std::thread th = tarv::foundation::start_listening("test-server", server);
  // Declared after the server and thread, so it is destroyed before them, also when a failed
  // ASSERT returns early. Destroying a thread that is still joinable would end the whole test
  // process.
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      if (t.joinable()) t.join();
    }
  } stop{server, th};

  tarv::testing::TempDir data, out;
  {
    // The inner block destroys the app before the last page count and the folder check.
    App app(data.path());
    ASSERT_TRUE(app.ready()) << app.output();
    app.output_folder(out.path());
    app.tab("linkcard");
    app.set("#link-card-input", base + "/page.html");
    app.click("#link-card-form button[type=submit]");
    ASSERT_TRUE(poll_until([&] { return app.texts("#link-card-specs .spec") == Json::array({"360p"}); }, 120000ms))
        << app.eval("document.querySelector('.link-card-view').textContent").dump();
    EXPECT_EQ(app.texts("#link-card-title"), Json::array({"Card clip"}));
    EXPECT_EQ(pages.load(), 1);
    app.click("#link-card-download");
    app.tab("downloads");
    // The comparison is with the whole array, so a second card, or one in another status, keeps
    // the poll waiting until its 180 s run out.
    ASSERT_TRUE(poll_until(
        [&] {
          return app.eval(
                     "Array.from(document.querySelectorAll('#queue .job-card')).map(function(c){ return "
                     "c.dataset.status; })") == Json::array({"done"});
        },
        180000ms))
        << app.eval("document.getElementById('log').textContent").dump();
  }
  // Still 1 after the download: a second fetch of the page would make it 2.
  EXPECT_EQ(pages.load(), 1);
  bool found = false;
  for (auto& e : fs::directory_iterator(out.path())) found = found || e.path().extension() == ".mp4";
  EXPECT_TRUE(found);
}
