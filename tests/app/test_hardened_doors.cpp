// The doors other local programs can knock on, under load and with planted files: the hand-off server caps
// and times out its connections and never spins when out of descriptors; the logs never write through a
// link planted in their place and stay private.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/startup_debug.h"
#include "config/config.h"
#include "foundation/log.h"
#include "ipc/handoff.h"
#include "plateforme/plateforme_ipc.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using tarv::testing::TempDir;

namespace {

int thread_count() {
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

int connect_unix(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// A second launch asks the running instance to bring its window forward and is told whether it did: the
// window's own answer when the program has one (no while it is closing), the hand-off handler's show
// otherwise; nobody listening is a no as well.
TEST(HandoffServer, TheShowRequestIsAnsweredByTheWindow) {
  TempDir run;
  ::chmod(run.path().c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
  EXPECT_FALSE(tarv::ipc::ask_running_instance_to_show(3000)) << "no instance runs";
  std::mutex mu;
  std::vector<std::string> got;
  ASSERT_TRUE(tarv::ipc::start_handoff_server([&](const std::string& t) {
    std::lock_guard l(mu);
    got.push_back(t);
  }));
  EXPECT_TRUE(tarv::ipc::ask_running_instance_to_show(10000));
  {
    std::lock_guard l(mu);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(tarv::ipc::classify_handoff(got[0]), tarv::ipc::HandoffKind::Show);
  }
  std::atomic<int> asked{0};
  std::atomic<bool> window_up{false};
  tarv::ipc::set_show_answer([&] {
    ++asked;
    return window_up.load();
  });
  EXPECT_FALSE(tarv::ipc::ask_running_instance_to_show(10000)) << "a closing instance says no";
  window_up = true;
  EXPECT_TRUE(tarv::ipc::ask_running_instance_to_show(10000));
  EXPECT_EQ(asked.load(), 2);
  // The plain show marker (a sender that does not wait) still reaches the handler, answered or not.
  EXPECT_TRUE(tarv::ipc::send_to_handoff(std::string(tarv::config::HANDOFF_SHOW_MARKER), 8000));
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard l(mu);
      if (got.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard l(mu);
  EXPECT_EQ(got.size(), 2u);
  tarv::ipc::set_show_answer({});
}

// 40 silent senders hold at most 16 server threads and are cut off after the read time-out; a real sender
// still gets through; with no descriptor left the acceptor waits instead of spinning.
TEST(HandoffServer, CapsTimesOutAndNeverSpins) {
  TempDir run;
  ::chmod(run.path().c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
  std::mutex mu;
  std::vector<std::string> got;
  ASSERT_TRUE(tarv::ipc::start_handoff_server([&](const std::string& t) {
    std::lock_guard l(mu);
    got.push_back(t);
  }));
  auto sock = tarv::plateforme::socket_path(std::string(tarv::config::HANDOFF_PIPE_NAME));
  ASSERT_TRUE(sock);
  const int base = thread_count();
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) {
    int fd = connect_unix(*sock);
    if (fd >= 0) silent.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(thread_count(), base + 16 + 1) << "one thread per silent sender";
  // The first silent senders are dropped by the server after its read time-out.
  timeval tv{6, 0};
  ::setsockopt(silent[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(::recv(silent[0], &c, 1, 0), 0)
      << "still held after " << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s";
  for (int fd : silent) ::close(fd);
  // A real sender is served.
  EXPECT_TRUE(tarv::ipc::send_to_handoff("/tmp/a real clip.mp4", 8000));
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard l(mu);
      if (!got.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::lock_guard l(mu);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "/tmp/a real clip.mp4");
  }
  // Out of descriptors with a client waiting: the acceptor must not burn the processor.
  int waiting = connect_unix(*sock);
  ASSERT_GE(waiting, 0);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
  ::setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> hogs;
  for (;;) {
    int fd = ::dup(0);
    if (fd < 0) break;
    hogs.push_back(fd);
    if (hogs.size() > 200000) break;
  }
  int extra = connect_unix(*sock);  // fails too: no descriptor; the pending one stays in the backlog
  if (extra >= 0) ::close(extra);
  double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double used = cpu_seconds() - before;
  for (int fd : hogs) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ::close(waiting);
  EXPECT_LT(used, 0.5) << "the acceptor spun while out of descriptors";
}

// app.log and startup_debug.txt: a link planted in their place is never written through, and an older
// file left readable by others becomes private.
TEST(LogFiles, NoLinkFollowedAndPrivate) {
  TempDir dir;
  tarv::testing::write_file(dir / "target.txt", "untouched\n");
  for (const char* name : {"app.log", "startup_debug.txt"}) {
    SCOPED_TRACE(name);
    fs::remove(dir / name);
    fs::create_symlink(dir / "target.txt", dir / name);
    if (std::string(name) == "app.log") {
      tarv::foundation::reset_app_logger();
      tarv::foundation::setup_app_logger(dir / name);
      tarv::foundation::log_error("through the link");
      tarv::foundation::reset_app_logger();
    } else {
      tarv::app::set_startup_debug_path(dir / name);
      tarv::app::log_main("through the link");
    }
    EXPECT_EQ(tarv::testing::read_file(dir / "target.txt"), "untouched\n");

    fs::remove(dir / name);
    tarv::testing::write_file(dir / name, "old\n");
    ::chmod((dir / name).c_str(), 0644);
    if (std::string(name) == "app.log") {
      ASSERT_TRUE(tarv::foundation::setup_app_logger(dir / name));
      tarv::foundation::log_error("a line");
      tarv::foundation::reset_app_logger();
    } else {
      tarv::app::log_main("a line");
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(tarv::testing::read_file(dir / name).find("a line"), std::string::npos);
  }
}
