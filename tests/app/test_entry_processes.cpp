// The real tarv program, started as child processes: the exit code of each command-line road, and two
// instances where the second hands its file to the first over the hand-off socket and ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "test_support/child.h"
#include "test_support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tarv::testing::Child;
const std::string TARV = std::string(TARV_STAGE_DIR) + "/tarv";

struct Sandbox {
  tarv::testing::TempDir dir;
  std::map<std::string, std::string> env() const {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    return {{"HOME", (dir / "home").string()},
            {"TARV_DATA_DIR", (dir / "data").string()},
            {"XDG_RUNTIME_DIR", (dir / "run").string()},
            {"XDG_DATA_HOME", (dir / "home/.local/share").string()},
            {"XDG_CONFIG_HOME", (dir / "home/.config").string()}};
  }
};

TEST(EntryProcesses, ExitCodesOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    const char* says;  // expected in stdout, or ""
  };
  const Case cases[] = {
      {{}, "", 0, ""},
      {{"--tray"}, "", 0, ""},
      {{"--history"}, "", 0, ""},
      {{"--uninstall", "--keep-data"}, "", 0, "Tarv has been removed."},
      {{"x", "--setup-bin"}, "", 0, ""},
      {{"--bogus"}, "", 2, "Tarv: unknown option --bogus"},
      {{"clip.mp4", "--", "-not-an-option.mp4"}, "", 0, ""},
  };
  for (const auto& c : cases) {
    Sandbox box;
    std::vector<std::string> argv{TARV};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The window's own roads are driven by the window tests; here the application road ends where the
    // window would open (a windowless instance that serves hand-offs for no time at all).
    auto env = box.env();
    env["TARV_HEADLESS_HANDOFF_S"] = "0";
    Child child(argv, env, c.input);
    SCOPED_TRACE(c.args.empty() ? "<none>" : c.args[0]);
    EXPECT_EQ(child.wait_exit(), c.code) << child.output();
    if (*c.says) EXPECT_NE(child.output().find(c.says), std::string::npos) << child.output();
    if (c.code == 0 && c.args.empty())
      EXPECT_NE(tarv::testing::read_file(box.dir / "data/startup_debug.txt").find("[MAIN] Starting main()..."),
                std::string::npos);
  }
}

TEST(EntryProcesses, SecondLaunchHandsItsFileToTheFirst) {
  Sandbox box;
  auto env = box.env();
  // Media by its first bytes (an MP4's first box): the hand-off takes only media files.
  tarv::testing::write_file(box.dir / "clip.mp4", std::string("\0\0\0\x18"
                                                              "ftypisom",
                                                              12) +
                                                      "not really a video");
  auto first_env = env;
  first_env["TARV_HEADLESS_HANDOFF_S"] = "30";
  Child first({TARV}, first_env, "");
  ASSERT_TRUE(first.wait_for("ready\n", 20)) << first.output();

  // The uninstaller sees the running instance and refuses when the user says no.
  Child refuse({TARV, "--uninstall"}, env, " No \n");
  EXPECT_EQ(refuse.wait_exit(), 1);
  EXPECT_NE(refuse.output().find("Tarv is open. Close it to continue? [Y/n] "), std::string::npos);
  EXPECT_NE(refuse.output().find("Close Tarv first, then run the uninstall again."), std::string::npos);
  Child eof({TARV, "--uninstall"}, env, "");
  EXPECT_EQ(eof.wait_exit(), 1) << "an ended input refuses too";

  // A relative name, made absolute against the second launch's working folder.
  Child second({TARV, "clip.mp4"}, env, "", box.dir.path().string());
  EXPECT_EQ(second.wait_exit(), 0) << second.output();
  const std::string expected = "handoff: " + (box.dir / "clip.mp4").string() + "\n";
  EXPECT_TRUE(first.wait_for(expected, 20)) << first.output();
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST(EntryProcesses, UninstallClosesTheRunningInstanceWhenAgreed) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  const Case cases[] = {{{"--uninstall", "--purge"}, ""}, {{"--uninstall"}, "y\n"}, {{"--uninstall"}, "\n"}};
  for (const auto& c : cases) {
    Sandbox box;
    auto env = box.env();
    auto first_env = env;
    first_env["TARV_HEADLESS_HANDOFF_S"] = "30";
    Child first({TARV}, first_env, "");
    ASSERT_TRUE(first.wait_for("ready\n", 20)) << first.output();
    std::vector<std::string> argv{TARV};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child uninstall(argv, env, c.input);
    // The running instance is gone and the lock taken over, then the uninstall runs in the sandbox's home.
    EXPECT_EQ(uninstall.wait_exit(), 0) << uninstall.output();
    EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
  }
}

TEST(EntryProcesses, FatalErrorWaitsForEnterOrEndsWithOneAtEndOfInput) {
  // A runtime folder open to others is refused, so the headless window's hand-off pipe cannot open:
  // an error inside the application road.
  struct Case {
    std::string input;
    int code;
  };
  for (const auto& c : {Case{"\n", 0}, Case{"", 1}}) {
    Sandbox box;
    auto env = box.env();
    fs::create_directories(box.dir / "run/tarv");
    ::chmod((box.dir / "run/tarv").c_str(), 0755);
    env["TARV_HEADLESS_HANDOFF_S"] = "5";
    Child child({TARV}, env, c.input);
    EXPECT_EQ(child.wait_exit(), c.code) << child.output();
    const auto& out = child.output();
    EXPECT_NE(out.find("CRITICAL ERROR: the hand-off pipe could not be opened\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Details logged to: " + (box.dir / "data/app.log").string()), std::string::npos) << out;
    EXPECT_NE(out.find("Press Enter to exit..."), std::string::npos);
    auto log = tarv::testing::read_file(box.dir / "data/app.log");
    EXPECT_NE(log.find("[CRITICAL] Fatal error, application exiting: the hand-off pipe could not be opened"),
              std::string::npos)
        << log;
    EXPECT_NE(tarv::testing::read_file(box.dir / "data/startup_debug.txt")
                  .find("[MAIN] CRITICAL ERROR IN MAIN: the hand-off pipe could not be opened"),
              std::string::npos);
    auto crash = tarv::testing::read_file(box.dir / "data/crash_log.txt");
    EXPECT_NE(crash.find(" [main] Tarv "), std::string::npos) << crash;
  }
}

}  // namespace
