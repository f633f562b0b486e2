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

#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
const std::string TARV = std::string(TARV_STAGE_DIR) + "/tarv";

// One child with its own environment, stdin text and captured stdout; killed if still running at the end.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_over,
        const std::string& input, const std::string& cwd = "") {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : env_over) env[k] = v;
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp, av;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (::posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    out_ = out[0];
    if (!input.empty()) {
      ssize_t n = ::write(in[1], input.data(), input.size());
      (void)n;
    }
    ::close(in[1]);  // the input ends after `input`
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  // Reads stdout until `needle` appears or `seconds` pass; true when it appeared.
  bool wait_for(const std::string& needle, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (output_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return output_.find(needle) != std::string::npos;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  int wait_exit() {
    wait_for("\x01never", 30);  // drain until EOF
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

struct Sandbox {
  tarv::testing::TempDir dir;
  std::map<std::string, std::string> env() const {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    return {{"HOME", (dir / "home").string()},
            {"TARV_DATA_DIR", (dir / "data").string()},
            {"XDG_RUNTIME_DIR", (dir / "run").string()},
            {"XDG_DATA_HOME", (dir / "home/.local/share").string()}};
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
      {{"--auth", "youtube", "https://example.invalid/login"}, "", 69, ""},
      {{"--setup-bin"}, "", 69, ""},
      {{"--uninstall", "--keep-data"}, "", 69, ""},
      {{"x", "--setup-bin"}, "", 0, ""},
  };
  for (const auto& c : cases) {
    Sandbox box;
    std::vector<std::string> argv{TARV};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child(argv, box.env(), c.input);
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
  tarv::testing::write_file(box.dir / "clip.mp4", "not really a video");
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
  EXPECT_NE(first.output().find("handoff-show"), std::string::npos) << "the window is asked to come forward first";
}

}  // namespace
