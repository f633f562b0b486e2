// The real program in its windowless hand-off mode: a run killed before its page was ready is reported
// at the next start, a clean end is not, a stop flag suppresses the report, SIGTERM ends the session
// quietly, and a native fault leaves a fault file that the next start turns into a "native" block. With a
// display, the window's run killed once its page is ready is an unexpected exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "test_support/child.h"
#include "foundation/json.h"
#include "foundation/pyjson.h"
#include "test_support/test_support.h"

namespace {
namespace fs = std::filesystem;
using tarv::Json;
using tarv::testing::Child;
using tarv::testing::read_file;
const std::string TARV = std::string(TARV_STAGE_DIR) + "/tarv";

struct Box {
  tarv::testing::TempDir dir;
  fs::path data() const { return dir / "data"; }
  std::map<std::string, std::string> env(const std::string& hold) const {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    // The service address is a closed loopback port: nothing is sent, everything stays queued.
    return {{"HOME", (dir / "home").string()},           {"TARV_DATA_DIR", data().string()},
            {"XDG_RUNTIME_DIR", (dir / "run").string()}, {"XDG_DATA_HOME", (dir / "home/.local/share").string()},
            {"TARV_ACCOUNT_URL", "http://127.0.0.1:9"},  {"TARV_HEADLESS_HANDOFF_S", hold}};
  }
  std::vector<Json> queued() const {
    std::vector<fs::path> files;
    if (fs::exists(data() / "telemetry/pending"))
      for (const auto& e : fs::directory_iterator(data() / "telemetry/pending"))
        if (e.path().extension() == ".json") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<Json> out;
    for (const auto& f : files) out.push_back(Json::parse(read_file(f)));
    return out;
  }
  std::vector<std::string> report_messages() const {
    std::vector<std::string> out;
    for (const auto& q : queued())
      if (q["endpoint"] == "report") out.push_back(q["body"]["message"]);
    return out;
  }
  int clean_run() const {
    Child c({TARV}, env("0"), "");
    return c.wait_exit();
  }
};

TEST(telemetry_program, KilledStartupIsReportedAndACleanEndIsNot) {
  Box box;
  {
    Child first({TARV}, box.env("30"), "");
    ASSERT_TRUE(first.wait_for("ready\n", 30)) << first.output();
    Json marker = Json::parse(read_file(box.data() / "telemetry/session.json"));
    EXPECT_EQ(marker["phase"], "starting") << "the hand-off mode is never ready";
    ::kill(first.pid(), SIGKILL);
    EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
  }
  ASSERT_EQ(box.clean_run(), 0);
  EXPECT_EQ(box.report_messages(), std::vector<std::string>{"Crash during startup (native crash or app killed)"});
  int clean = 0, dirty = 0;
  for (const auto& q : box.queued())
    if (q["endpoint"] == "telemetry") (q["body"]["clean_exit"] == true ? clean : dirty)++;
  EXPECT_EQ(dirty, 1);
  EXPECT_EQ(clean, 1);
  EXPECT_FALSE(fs::exists(box.data() / "telemetry/session.json"));
  // A normal end gives no report.
  ASSERT_EQ(box.clean_run(), 0);
  EXPECT_EQ(box.report_messages().size(), 1u);
  // A stop flag written before the kill suppresses the report, not the packet.
  {
    Child first({TARV}, box.env("30"), "");
    ASSERT_TRUE(first.wait_for("ready\n", 30)) << first.output();
    tarv::testing::write_file(box.data() / "telemetry/stopped", "1");
    ::kill(first.pid(), SIGKILL);
    first.wait_exit();
  }
  size_t before = box.queued().size();
  ASSERT_EQ(box.clean_run(), 0);
  EXPECT_EQ(box.report_messages().size(), 1u);
  EXPECT_EQ(box.queued().size(), before + 2) << "the dead packet and this run's";
  // SIGTERM ends the session without sending: no report at the next start.
  {
    Child first({TARV}, box.env("30"), "");
    ASSERT_TRUE(first.wait_for("ready\n", 30)) << first.output();
    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(box.data() / "telemetry/session.json"));
  }
  ASSERT_EQ(box.clean_run(), 0);
  EXPECT_EQ(box.report_messages().size(), 1u);
}

TEST(telemetry_program, NativeFaultBecomesANativeBlockAndAReport) {
  Box box;
  pid_t pid;
  {
    Child first({TARV}, box.env("30"), "");
    ASSERT_TRUE(first.wait_for("ready\n", 30)) << first.output();
    pid = first.pid();
    ::kill(pid, SIGSEGV);
    EXPECT_EQ(first.wait_exit(), 128 + SIGSEGV);
  }
  fs::path fault = box.data() / ("telemetry/fault-" + std::to_string(pid) + ".txt");
  ASSERT_TRUE(fs::exists(fault));
  std::string dump = read_file(fault);
  std::string head = dump.substr(0, dump.find('\n'));
  EXPECT_NE(head.find("Fatal"), std::string::npos) << dump;
  ASSERT_EQ(box.clean_run(), 0);
  EXPECT_FALSE(fs::exists(fault));
  std::string log = read_file(box.data() / "crash_log.txt");
  EXPECT_NE(log.find(" [native] Tarv "), std::string::npos) << log;
  EXPECT_EQ(box.report_messages(), std::vector<std::string>{head});
}

TEST(telemetry_program, WindowKilledOnceThePageIsReadyIsAnUnexpectedExit) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  Box box;
  auto env = box.env("");  // no hand-off hold: the real window and its page
  env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
  env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--disable-gpu --no-sandbox";
  env["LIBGL_ALWAYS_SOFTWARE"] = "1";
  env["QT_QPA_PLATFORM"] = "xcb";
  {
    Child first({TARV}, env, "");
    // The page reports itself interactive: the session's marker moves to "running".
    bool running = false;
    for (int i = 0; i < 600 && !running; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto marker = tarv::foundation::parse_json(
          fs::exists(box.data() / "telemetry/session.json") ? read_file(box.data() / "telemetry/session.json") : "");
      running = marker && marker->is_object() && (*marker).value("phase", "") == "running";
    }
    ASSERT_TRUE(running) << first.output();
    ::kill(first.pid(), SIGKILL);
    EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
  }
  ASSERT_EQ(box.clean_run(), 0);
  EXPECT_EQ(box.report_messages(), std::vector<std::string>{"Unexpected exit (native crash or app killed)"});
  int dirty = 0;
  for (const auto& q : box.queued())
    if (q["endpoint"] == "telemetry" && q["body"]["clean_exit"] == false) ++dirty;
  EXPECT_EQ(dirty, 1);
}

}  // namespace
