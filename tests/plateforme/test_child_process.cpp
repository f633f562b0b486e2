// The child-process layer on real processes: line splitting and decoding, streaming, process groups,
// pause/resume/kill of whole trees (shell trees and a real ffmpeg encode), time-outs, dying with the
// application.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "plateforme/child_process.h"
#include "plateforme/plateforme_process.h"
#include "test_support/test_support.h"

using namespace tarv::plateforme;
namespace fs = std::filesystem;

namespace {

// Helper mode of this very binary: started by the test below with TARV_CHILD_HELPER=orphan, it starts
// `sleep` through the layer from a thread that ends at once, prints the child's pid and waits to be
// killed. The child must die with it.
struct HelperMode {
  HelperMode() {
    const char* mode = std::getenv("TARV_CHILD_HELPER");
    if (!mode || std::string(mode) != "orphan") return;
    std::unique_ptr<ChildProcess> child;
    std::thread([&] { child = ChildProcess::start({.argv = {"sleep", "300"}}); }).join();
    std::cout << (child ? child->pid() : -1) << std::endl;
    for (;;) pause();
  }
} helper_mode;

std::vector<std::string> split_all(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  LineSplitter s;
  auto sink = [&](std::string&& l) { lines.push_back(l); };
  for (auto& c : chunks) s.feed(c, sink);
  s.finish(sink);
  return lines;
}

template <class Pred>
bool eventually(Pred pred, double seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

bool dead(Pid p) {
  auto st = process_state(p);
  return !st || *st == 'Z' || *st == 'X';
}

struct Collector {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

}  // namespace

TEST(ChildLines, SplitsOnCrLfAndCrLfWhateverTheReads) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb", {"a", "b"}},     {"a\rb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}}, {"a\r\rb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}}, {"", {}},
      {"tail\r", {"tail"}},       {"\r\r", {"", ""}},
      {"x\r\n", {"x"}},           {"p 1%\rp 2%\rp 3%\n", {"p 1%", "p 2%", "p 3%"}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(split_all({c.bytes}), c.lines) << c.bytes;
    // Byte by byte: every possible split of a CR LF pair across reads.
    std::vector<std::string> bytes;
    for (char ch : c.bytes) bytes.emplace_back(1, ch);
    EXPECT_EQ(split_all(bytes), c.lines) << "byte by byte: " << c.bytes;
  }
}

TEST(ChildLines, DecodesUtf8ThenSystemEncodingThenReplacement) {
  EXPECT_EQ(decode_subprocess_line("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(decode_subprocess_line("caf\xE9", "latin-1"), "caf\xC3\xA9");
  EXPECT_EQ(decode_subprocess_line("caf\xE9", "no-such-encoding"), "caf\xEF\xBF\xBD");
  // Python is the oracle for the replacement of invalid sequences.
  const std::string bad = "a\xF0\x9F\x98z\xED\xA0\x80q\xC0\xAF\xFF";
  std::string expected = tarv::testing::python(
      "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8','replace').encode())", bad);
  EXPECT_EQ(decode_subprocess_line(bad, "utf-8"), expected);
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xC1\x81"));      // an overlong form
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
}

TEST(ChildProcess, LinesArriveAsWrittenWithBreaksSplitAcrossReads) {
  tarv::testing::TempDir tmp;
  const std::string go = (tmp / "go").string();
  // Each chunk is flushed on its own, with a pause, so the reads see the breaks split.
  const std::string script = R"(
import os, sys, time
for chunk in [b"a\r", b"\nb", b"\r", b"c\n\n", b"d\r\r", b"e\n\r", b"ready\n"]:
    os.write(1, chunk); time.sleep(0.03)
for _ in range(1000):
    if os.path.exists(sys.argv[1]): break
    time.sleep(0.02)
os.write(1, b"done\xe9" if os.path.exists(sys.argv[1]) else b"never saw go")
)";
  Collector got;
  ChildSpec spec{.argv = {"python3", "-c", script, go}};
  spec.env = {{"LC_ALL", std::nullopt}};
  std::atomic<bool> seen_ready{false};
  auto collect = got.fn();
  // The test only lets the script finish once "ready" reached us, so lines must stream.
  spec.on_line = [&](const std::string& l) {
    collect(l);
    if (l == "ready") {
      seen_ready = true;
      tarv::testing::write_file(go, "");
    }
  };
  // The fallback encoding is the one of the test process's locale, not the child's: decode under a
  // Latin-1 locale to check the second step on live output.
  const char* old_lc = std::getenv("LC_ALL");
  std::string saved = old_lc ? old_lc : "";
  setenv("LC_ALL", "en_US.ISO-8859-1", 1);
  auto child = ChildProcess::start(spec);
  ASSERT_TRUE(child);
  auto ex = child->wait(30);
  if (old_lc) setenv("LC_ALL", saved.c_str(), 1);
  else unsetenv("LC_ALL");
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->exit_code, 0);
  EXPECT_TRUE(seen_ready);
  EXPECT_EQ(got.get(), (std::vector<std::string>{"a", "b", "c", "", "d", "", "e", "", "ready", "done\xC3\xA9"}));
}

TEST(ChildProcess, ArgvEnvWorkingFolderNullStdinAndExitCodes) {
  tarv::testing::TempDir tmp;
  // Arguments reach the program untouched: nothing is interpreted by a shell.
  auto r = run_capture({"printf", "%s|", "a b", "$HOME", "`id`", "*", ""}, 10);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.output, "a b|$HOME|`id`|*||\n");

  setenv("TARV_TEST_DROP", "x", 1);
  r = run_capture({"sh", "-c", "echo \"$TARV_TEST_SET|${TARV_TEST_DROP-unset}\"; pwd; readlink /proc/self/fd/0; cat"},
                  10, {{"TARV_TEST_SET", "v=1"}, {"TARV_TEST_DROP", std::nullopt}}, tmp.path());
  unsetenv("TARV_TEST_DROP");
  EXPECT_EQ(r.output, "v=1|unset\n" + fs::canonical(tmp.path()).string() + "\n/dev/null\n");
  EXPECT_EQ(r.exit_code, 0);

  struct {
    std::vector<std::string> argv;
    int code;
  } exits[] = {{{"sh", "-c", "exit 3"}, 3}, {{"sh", "-c", "kill -TERM $$"}, -SIGTERM}, {{"true"}, 0}};
  for (auto& e : exits) EXPECT_EQ(run_capture(e.argv, 10).exit_code, e.code) << e.argv.back();

  // stderr is merged into the same stream, or dropped on request; stdin can carry a secret.
  r = run_capture({"sh", "-c", "echo out; echo err >&2"}, 10);
  EXPECT_EQ(r.output, "out\nerr\n");
  r = run_capture({.argv = {"sh", "-c", "echo out; echo err >&2; cat"},
                   .timeout_s = 10,
                   .discard_stderr = true,
                   .stdin_data = std::string("secret\n")});
  EXPECT_EQ(r.output, "out\nsecret\n");
  auto sh = find_executable("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->filename(), "sh");
  EXPECT_TRUE(fs::exists(*sh));
  EXPECT_FALSE(find_executable("tarv-no-such-program"));

  std::string err;
  EXPECT_FALSE(ChildProcess::start({.argv = {"tarv-no-such-program"}}, &err));
  EXPECT_NE(err.find("not found"), std::string::npos);
  EXPECT_FALSE(ChildProcess::start({.argv = {"true"}, .working_dir = tmp / "missing"}, &err));
  EXPECT_NE(err.find("working folder"), std::string::npos);
  EXPECT_FALSE(run_capture({}, 1).started);
}

TEST(ChildProcess, ThreeLevelTreePausedResumedAndKilledToTheLastDescendant) {
  // sh -> (sh -> sleep, sleep), sleep, and a grandchild that left the group with setsid.
  auto child = ChildProcess::start(
      {.argv = {"sh", "-c", "sh -c 'sleep 300 & sleep 301 & wait' & setsid sleep 302 & sleep 303 & wait"}});
  ASSERT_TRUE(child);
  const Pid root = child->pid();
  EXPECT_EQ(list_group_members(root).front(), root);  // its own process group
  ASSERT_TRUE(eventually([&] { return list_descendants(root).size() >= 5; })) << list_descendants(root).size();
  auto tree = list_descendants(root);
  tree.push_back(root);

  ASSERT_TRUE(child->pause());
  EXPECT_TRUE(child->paused());
  EXPECT_TRUE(eventually([&] {
    for (Pid p : tree)
      if (process_state(p) != 'T') return false;
    return true;
  })) << "every process of the tree is stopped";

  ASSERT_TRUE(child->resume());
  EXPECT_TRUE(eventually([&] {
    for (Pid p : tree)
      if (process_state(p) == 'T') return false;
    return true;
  }));

  // Paused again, then killed: a stopped tree must die too.
  ASSERT_TRUE(child->pause());
  child->kill();
  auto ex = child->wait(20);
  ASSERT_TRUE(ex);
  EXPECT_TRUE(ex->killed);
  EXPECT_EQ(ex->exit_code, -SIGKILL);
  EXPECT_TRUE(eventually([&] {
    for (Pid p : tree)
      if (!dead(p)) return false;
    return true;
  })) << "no descendant survives";
  EXPECT_FALSE(child->pause());
  EXPECT_FALSE(child->running());
}

TEST(ChildProcess, PauseKillFromOtherThreadsWhileReading) {
  auto child = ChildProcess::start(
      {.argv = {"sh", "-c", "while :; do echo tick; sleep 0.01; done"}, .on_line = [](const std::string&) {}});
  ASSERT_TRUE(child);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        child->pause();
        child->resume();
        (void)child->running();
      }
    });
  for (auto& t : threads) t.join();
  std::thread killer([&] { child->kill(); });
  killer.join();
  ASSERT_TRUE(child->wait(20));
}

TEST(ChildProcess, TimeOutKillsAHangingTreeAndSaysSo) {
  Collector got;
  auto child = ChildProcess::start(
      {.argv = {"sh", "-c", "echo started; sleep 300 & sleep 301"}, .timeout_s = 0.5, .on_line = got.fn()});
  ASSERT_TRUE(child);
  const Pid root = child->pid();
  ASSERT_TRUE(eventually([&] { return list_descendants(root).size() >= 2; }));
  auto tree = list_descendants(root);
  auto ex = child->wait(30);
  ASSERT_TRUE(ex);
  EXPECT_TRUE(ex->timed_out);
  EXPECT_EQ(ex->exit_code, -SIGKILL);
  EXPECT_EQ(got.get(), std::vector<std::string>{"started"});
  EXPECT_TRUE(eventually([&] {
    for (Pid p : tree)
      if (!dead(p)) return false;
    return true;
  }));

  auto r = run_capture({"sleep", "300"}, 0.3);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -SIGKILL);

  // wait() with its own limit returns none while the run goes on.
  auto slow = ChildProcess::start({.argv = {"sleep", "300"}});
  EXPECT_FALSE(slow->wait(0.05));
  EXPECT_TRUE(slow->running());
}

TEST(SplitCapture, OutAndErrApartAsRawBytesWithEnvFolderAndStartErrors) {
  tarv::testing::TempDir tmp;
  // Interleaved writes on both streams; CRs, a lone invalid byte and no final break stay as written.
  auto r = run_capture_split(
      {"sh", "-c", "printf 'a\\r\\nb'; echo e1 >&2; printf '\\377'; pwd >&2; printf %s \"$TARV_X\"; exit 3"}, 30,
      {.env = {{"TARV_X", "-x-"}}, .working_dir = tmp.path()});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "a\r\nb\xff-x-");
  EXPECT_EQ(r.err, "e1\n" + fs::canonical(tmp.path()).string() + "\n");
  EXPECT_FALSE(r.out_truncated || r.err_truncated);

  auto killed = run_capture_split({"sh", "-c", "kill -TERM $$"}, 30);
  EXPECT_EQ(killed.exit_code, -SIGTERM);
  EXPECT_EQ(killed.signal, SIGTERM);

  // A start that fails says why, with the system's error number.
  struct Row {
    std::vector<std::string> argv;
    int error_code;
  };
  const Row rows[] = {{{"tarv-no-such-program"}, ENOENT}, {{(tmp / "missing").string()}, ENOENT}, {{"/"}, EACCES}};
  for (const auto& row : rows) {
    auto bad = run_capture_split(row.argv, 30);
    EXPECT_FALSE(bad.started) << row.argv[0];
    EXPECT_FALSE(bad.error.empty()) << row.argv[0];
    EXPECT_EQ(bad.error_code, row.error_code) << row.argv[0];
  }
}

TEST(SplitCapture, TimeOutKillsTheChildAndItsGrandchild) {
  // The shell names itself on stderr and its background child on stdout, then both hang.
  auto r = run_capture_split({"sh", "-c", "sleep 300 & echo $!; echo $$ >&2; wait"}, 0.5);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -SIGKILL);
  const Pid grandchild = std::stoi(r.out), child = std::stoi(r.err);
  ASSERT_GT(grandchild, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(eventually([&] { return dead(child) && dead(grandchild); }));
}

TEST(SplitCapture, EachStreamKeepsAtMostTheCapAndTheChildIsNeverBlocked) {
  // 1 MiB on stdout (far past a pipe's buffer), a few bytes on stderr; the run still ends normally.
  auto r = run_capture_split({"sh", "-c", "head -c 1048576 /dev/zero; printf 'err' >&2; echo done >&2"}, 30,
                             {.max_bytes = 1000});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(1000, '\0'));
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err, "errdone\n");
  EXPECT_FALSE(r.err_truncated);
  // Exactly the cap is not truncation.
  auto exact = run_capture_split({"printf", "12345"}, 30, {.max_bytes = 5});
  EXPECT_EQ(exact.out, "12345");
  EXPECT_FALSE(exact.out_truncated);
}

TEST(ChildProcess, RealFfmpegEncodePausedAndResumed) {
  tarv::testing::TempDir tmp;
  const fs::path out = tmp / "enc.avi";
  Collector got;
  auto child = ChildProcess::start(
      {.argv = {"ffmpeg", "-hide_banner", "-nostdin", "-re", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t",
                "120", "-c:v", "mpeg4", "-flush_packets", "1", "-y", out.string()},
       .on_line = got.fn()});
  ASSERT_TRUE(child);
  auto size = [&] {
    std::error_code ec;
    auto s = fs::file_size(out, ec);
    return ec ? 0 : s;
  };
  ASSERT_TRUE(eventually([&] { return size() > 0; }, 20));
  ASSERT_TRUE(child->pause());
  ASSERT_TRUE(eventually([&] { return process_state(child->pid()) == 'T'; }));
  auto frozen = size();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(size(), frozen) << "a paused encode writes nothing";
  ASSERT_TRUE(child->resume());
  EXPECT_TRUE(eventually([&] { return size() > frozen; }, 20)) << "the encode goes on after resume";
  child->kill();
  auto ex = child->wait(20);
  ASSERT_TRUE(ex);
  EXPECT_TRUE(ex->killed);
  // ffmpeg's progress redraws (CR-terminated) arrived as separate lines.
  auto lines = got.get();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.rfind("frame=", 0) == 0; }));
}

TEST(ChildProcess, ChildrenDieWithTheApplication) {
  // This binary in its helper mode starts `sleep` from a short-lived thread, then is killed -9.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  Collector got;
  auto helper = ChildProcess::start(
      {.argv = {self, "--gtest_filter=None"}, .env = {{"TARV_CHILD_HELPER", "orphan"}}, .on_line = got.fn()});
  ASSERT_TRUE(helper);
  ASSERT_TRUE(eventually([&] { return !got.get().empty(); }, 20));
  Pid sleeper = std::stoll(got.get().front());
  ASSERT_GT(sleeper, 0);
  // The helper's thread that started the child has ended; the child must still be alive...
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(dead(sleeper));
  // ...and die when the helper dies (only the helper root is signalled here, not its tree).
  ::kill(static_cast<pid_t>(helper->pid()), SIGKILL);
  EXPECT_TRUE(eventually([&] { return dead(sleeper); }));
  ASSERT_TRUE(helper->wait(20));
}

// A child that ends while the thread that started it still holds its signals blocked must not wake
// other threads: a socket read with a time-out fails with EINTR when it is woken (the Linux rule), and
// the extension channel and the loopback servers read that way while jobs start tools.
TEST(ChildProcess, ShortChildrenDoNotInterruptTimedReadsOnOtherThreads) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The reading thread is the main one: the kernel offers a process-wide signal to it first.
  std::atomic<int> exits_seen{0};
  std::thread runner([&] {
    for (int i = 0; i < 300; ++i)
      if (run_capture({"sh", "-c", "exit 2"}, 10).exit_code == 2) ++exits_seen;
    ::send(pair[1], "x", 1, MSG_NOSIGNAL);
  });
  timeval tv{60, 0};
  ::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int interrupted = 0;
  char c;
  while (::recv(pair[0], &c, 1, 0) < 0 && errno == EINTR) ++interrupted;
  runner.join();
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(exits_seen.load(), 300);
  EXPECT_EQ(interrupted, 0);
}

TEST(ProcessControl, SignalsAndTreeKillOnMissingProcesses) {
  // A pid far above pid_max names nothing.
  const Pid missing = 99999999;
  EXPECT_FALSE(suspend_pid(missing));
  EXPECT_FALSE(resume_pid(missing));
  EXPECT_TRUE(kill_tree(missing).ok);
  EXPECT_FALSE(suspend_process(missing).ok);
  EXPECT_EQ(std::string(EXE_SUFFIX), "");
  EXPECT_EQ(CREATE_NO_WINDOW, 0u);

  auto child = ChildProcess::start({.argv = {"sh", "-c", "sleep 300 & sleep 301 & wait"}});
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually([&] { return list_descendants(child->pid()).size() >= 2; }));
  auto tree = list_descendants(child->pid());
  auto r = suspend_process(child->pid());
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(eventually([&] { return process_state(child->pid()) == 'T'; }));
  EXPECT_TRUE(resume_process(child->pid()).ok);
  EXPECT_TRUE(kill_tree(child->pid()).ok);
  ASSERT_TRUE(child->wait(20));
  EXPECT_TRUE(eventually([&] {
    for (Pid p : tree)
      if (!dead(p)) return false;
    return true;
  }));
}
