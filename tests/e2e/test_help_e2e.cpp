// The Help view in the real window under Xvfb, used as a person would through the test hook: an error report
// with the app log attached, whose attachment is looked at first ("See what is sent"), goes to a loopback
// stand-in of the report service; "Export diagnostic report" leaves a sound archive on the Desktop of the
// test's home folder, and neither the report nor the archive shows that home folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/json.h"
#include "foundation/listening.h"
#include "foundation/pyjson.h"
#include "test_support/shell_app.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::Json;
using tarv::testing::poll_until;
using tarv::testing::run_command;

namespace {

const char* HOOK_TOKEN = "e2e-help-token-0123456789abcdef0";

using tarv::testing::js;

struct App : tarv::testing::ShellApp {
  App(const fs::path& data, const std::vector<std::string>& env)
      : ShellApp(data, TARV_SHELL_PATH, HOOK_TOKEN, {"--allow-loopback-http"}, env) {}
  bool ready() { return page_ready("document.querySelector('[data-tab=help]')"); }
};

}  // namespace

TEST(HelpE2E, SendAReportWithItsLogThenExportTheArchiveToTheDesktop) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  // The report service: records each report and accepts it.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> reports;  // apikey, body
  httplib::Server svc;
  svc.Post("/functions/v1/report", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(mu);
    reports.emplace_back(req.get_header_value("apikey"), req.body);
    res.status = 200;
    res.set_content("{}", "application/json");
  });
  const int port = svc.bind_to_any_port("127.0.0.1");
  std::thread th = tarv::foundation::start_listening("test-server", svc);
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      if (t.joinable()) t.join();
    }
  } stop{svc, th};

  tarv::testing::TempDir root;
  const fs::path home = root / "home";
  const fs::path data = home / "tarv-data";
  fs::create_directories(data);
  fs::create_directories(home / "Desktop");
  fs::create_directories(root / "none");
  // The reveal after the export may start xdg-open: no desktop's handlers, and a browser that only records.
  tarv::testing::write_file(root / "browser.sh", "#!/bin/sh\necho \"$1\" >> '" + (root / "opened").string() + "'\n");
  fs::permissions(root / "browser.sh", fs::perms(0755));
  const std::string key = "e2e-report-key";
  fs::path archive;
  {
    App app(data, {"HOME=" + home.string(), "XDG_DATA_DIRS=" + (root / "none").string(),
                   "XDG_CONFIG_DIRS=" + (root / "none").string(), "BROWSER=" + (root / "browser.sh").string(),
                   "TARV_ACCOUNT_URL=http://127.0.0.1:" + std::to_string(port), "TARV_ACCOUNT_KEY=" + key});
    ASSERT_TRUE(app.ready()) << app.output();
    app.tab("help");
    ASSERT_TRUE(poll_until([&] { return app.eval("!!document.getElementById('report-form')") == true; }, 20000ms));

    // The log attachment, seen before sending: the header line, then this session's log, home folder hidden.
    app.set("#report-kind", "error", "change");
    app.set("#report-message", "The export failed in the e2e run");
    app.click("#report-preview");
    ASSERT_TRUE(poll_until([&] { return app.text("#report-preview-text").is_string(); }, 20000ms))
        << app.text("#report-status").dump();
    const std::string preview = app.text("#report-preview-text").get<std::string>();
    EXPECT_EQ(preview.rfind("Tarv ", 0), 0u) << preview;
    EXPECT_NE(preview.find(" - linux - "), std::string::npos) << preview.substr(0, 200);
    EXPECT_EQ(preview.find(home.string()), std::string::npos);

    app.click("#report-send");
    ASSERT_TRUE(poll_until([&] { return app.text("#report-status") == "Thank you, the report was sent."; }, 30000ms))
        << app.text("#report-status").dump();
    EXPECT_EQ(app.eval("document.getElementById('report-message').value"), "");
    {
      std::lock_guard l(mu);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].first, key);
      auto body = tarv::foundation::parse_json(reports[0].second);
      ASSERT_TRUE(body && body->is_object()) << reports[0].second;
      EXPECT_EQ((*body)["source"], "user");
      EXPECT_EQ((*body)["kind"], "error");
      EXPECT_EQ((*body)["message"], "The export failed in the e2e run");
      ASSERT_TRUE((*body)["log"].is_string());
      const std::string log = (*body)["log"].get<std::string>();
      // The attachment sent is the one shown: same header line.
      EXPECT_EQ(log.substr(0, log.find('\n')), preview.substr(0, preview.find('\n')));
      EXPECT_EQ(reports[0].second.find(home.string()), std::string::npos);
    }

    // Export: a .zip on the test's Desktop, named in the notice, no part file left.
    app.click("#help-export");
    ASSERT_TRUE(poll_until(
        [&] {
          for (const auto& e : fs::directory_iterator(home / "Desktop"))
            if (e.path().extension() == ".zip") archive = e.path();
          return !archive.empty();
        },
        60000ms));
    ASSERT_TRUE(poll_until(
        [&] {
          Json t = app.eval("document.body.textContent");
          return t.is_string() &&
                 t.get<std::string>().find("Diagnostic report saved as " + archive.string()) != std::string::npos;
        },
        30000ms));
    for (const auto& e : fs::directory_iterator(home / "Desktop"))
      EXPECT_EQ(e.path().filename(), archive.filename()) << "only the archive on the Desktop";
  }
  auto test = run_command({"unzip", "-t", archive.string()});
  EXPECT_EQ(test.exit_code, 0) << test.output;
  // The entries in their order, each one Deflate-compressed, and the home folder nowhere inside.
  auto listing =
      run_command({"python3", "-c",
                   "import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "names = [i.filename for i in z.infolist()]\n"
                   "assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist()), names\n"
                   "assert not any(sys.argv[2].encode() in z.read(n) for n in names), 'home folder in the archive'\n"
                   "print(' '.join(names))\n",
                   archive.string(), home.string()});
  ASSERT_EQ(listing.exit_code, 0) << listing.output;
  EXPECT_EQ(listing.output.rfind("logs/app.log ", 0), 0u) << listing.output;
  EXPECT_NE(listing.output.find("system.json gpu.json README.txt"), std::string::npos) << listing.output;
}
