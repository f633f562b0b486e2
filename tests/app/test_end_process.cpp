// The program's end (end_process): its exit code, the standard streams flushed, the statics left to the
// workers that may still run, and the tool runs' whole process trees killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/shell_common/shutdown_cleanup.h"
#include "plateforme/child_process.h"
#include "test_support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Says so on standard error when the process's exit destroys it.
struct SaysWhenDestroyed {
  ~SaysWhenDestroyed() { std::fputs("|static destroyed", stderr); }
};

// A process that still runs (a zombie has ended).
bool alive(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool poll_until(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

TEST(EndProcessDeathTest, ends_with_its_code_streams_flushed_statics_kept_and_tool_trees_killed) {
  // A child of its own runs this test again from the start (no threads of the parent's in it); the file
  // the tool's child writes its id to reaches it through the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* PID_FILE_VAR = "TARV_TEST_END_PROCESS_PID_FILE";
  std::optional<tarv::testing::TempDir> tmp;
  fs::path pid_file;
  if (const char* given = std::getenv(PID_FILE_VAR)) {
    pid_file = given;
  } else {
    tmp.emplace();
    pid_file = tmp->path() / "grandchild.pid";
    ::setenv(PID_FILE_VAR, pid_file.c_str(), 1);
  }
  // The death test's child: a static in use, a tool run with a child of its own, output still buffered.
  auto end_while_busy = [&] {
    static SaysWhenDestroyed in_use_by_a_worker;
    // A tool run whose own child is not a direct child of the program: only the tree's kill reaches it.
    tarv::plateforme::ChildSpec spec;
    spec.argv = {"sh", "-c", "sleep 120 & echo $! > '" + pid_file.string() + "'; wait"};
    auto run = tarv::plateforme::ChildProcess::start(std::move(spec));
    std::error_code ec;
    if (!run || !poll_until([&] { return fs::file_size(pid_file, ec) > 0 && !ec; }, 60000ms)) std::_Exit(90);
    // Buffered output must still come out.
    std::setvbuf(stderr, nullptr, _IOFBF, 4096);
    std::fputs("said before the end", stderr);
    tarv::app::end_process(7);
  };
  EXPECT_EXIT(end_while_busy(), ::testing::ExitedWithCode(7), "^said before the end$");
  ::unsetenv(PID_FILE_VAR);
  std::ifstream in(pid_file);
  long pid = 0;
  ASSERT_TRUE(in >> pid) << "the tool run never started";
  EXPECT_TRUE(poll_until([&] { return !alive(pid); }, 30000ms))
      << "the tool's child " << pid << " outlived the program";
  if (alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace
