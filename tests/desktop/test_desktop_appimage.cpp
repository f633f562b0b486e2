// A newer AppImage started while another one runs: two real tarv processes, the second asks in a Qt
// question box (answered with xdotool under Xvfb); Yes closes the running one and takes its place, No hands
// over to it. The AppImages are fake (APPIMAGE names files made here).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "test_support/child.h"
#include "test_support/test_support.h"

namespace {

namespace fs = std::filesystem;
using tarv::testing::Child;
using tarv::testing::run_command;
const std::string TARV = std::string(TARV_STAGE_DIR) + "/tarv";

struct Box {
  tarv::testing::TempDir dir;
  std::map<std::string, std::string> env(const std::string& appimage) const {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    return {{"HOME", (dir / "home").string()},
            {"TARV_DATA_DIR", (dir / "data").string()},
            {"XDG_RUNTIME_DIR", (dir / "run").string()},
            {"XDG_DATA_HOME", (dir / "home/.local/share").string()},
            {"XDG_CONFIG_HOME", (dir / "home/.config").string()},
            {"TARV_HEADLESS_HANDOFF_S", "30"},
            {"APPIMAGE", appimage}};
  }
};

// Waits for the question box of process `pid` and answers it with one key.
bool answer_question(pid_t pid, const std::string& key) {
  for (int i = 0; i < 150; ++i) {
    auto r = run_command({"xdotool", "search", "--pid", std::to_string(pid), "--name", "^Tarv$"});
    if (r.exit_code == 0 && !r.output.empty()) {
      const std::string wid = r.output.substr(0, r.output.find('\n'));
      run_command({"xdotool", "windowfocus", "--sync", wid});
      ::usleep(300000);
      return run_command({"xdotool", "key", "--clearmodifiers", key}).exit_code == 0;
    }
    ::usleep(100000);
  }
  return false;
}

TEST(DesktopAppImage, TheNewerAskedAndAnswered) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
  struct Case {
    const char* key;
    bool takes_over;
  };
  for (const auto& c : {Case{"Escape", false}, Case{"Return", true}}) {
    SCOPED_TRACE(c.key);
    Box box;
    fs::create_directories(box.dir / "old");
    fs::create_directories(box.dir / "new");
    tarv::testing::write_file(box.dir / "old/Tarv.AppImage", "old");
    tarv::testing::write_file(box.dir / "new/Tarv.AppImage", "new");
    Child first({TARV}, box.env((box.dir / "old/Tarv.AppImage").string()), "");
    ASSERT_TRUE(first.wait_for("ready\n", 60)) << first.output();
    Child second({TARV}, box.env((box.dir / "new/Tarv.AppImage").string()), "");
    ASSERT_TRUE(answer_question(second.pid(), c.key));
    if (c.takes_over) {
      EXPECT_EQ(first.wait_exit(), 128 + SIGKILL) << "the running instance was closed";
      EXPECT_TRUE(second.wait_for("ready\n", 60)) << second.output();
    } else {
      EXPECT_EQ(second.wait_exit(), 0) << second.output();
      EXPECT_TRUE(first.wait_for("handoff-show\n", 20)) << first.output();
    }
  }
}

}  // namespace
