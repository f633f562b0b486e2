// Single instance between real processes, the runtime folder's privacy, and local pipes: four
// acceptors, concurrent clients, 1 MiB round trips, stale and live sockets, a client of another user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "plateforme/child_process.h"
#include "plateforme/plateforme_ipc.h"
#include "test_support/test_support.h"

using namespace tarv::plateforme;
namespace fs = std::filesystem;

namespace {

const std::string MUTEX = "Local\\Tarv.SingleInstance";

// Every test gets its own runtime folder through XDG_RUNTIME_DIR (children inherit it).
class Ipc : public ::testing::Test {
 protected:
  void SetUp() override {
    xdg_ = tmp_.path() / "xdg";
    fs::create_directories(xdg_);
    setenv("XDG_RUNTIME_DIR", xdg_.c_str(), 1);
  }
  void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }
  fs::path runtime() const { return xdg_ / "tarv"; }
  tarv::testing::TempDir tmp_;
  fs::path xdg_;
};

struct Helper {
  std::unique_ptr<ChildProcess> proc;
  std::mutex mu;
  std::vector<std::string> lines;
  explicit Helper(std::vector<std::string> args,
                  std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                  const std::string& program = TARV_PLATEFORME_HELPER) {
    args.insert(args.begin(), program);
    proc = ChildProcess::start({.argv = args, .env = env, .on_line = [this](const std::string& l) {
                                  std::lock_guard lock(mu);
                                  lines.push_back(l);
                                }});
  }
  bool saw(const std::string& text, double seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu);
        for (auto& l : lines)
          if (l == text) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

std::string run_helper(std::vector<std::string> args) {
  args.insert(args.begin(), TARV_PLATEFORME_HELPER);
  auto r = run_capture(args, 20);
  return r.output;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A raw duplex client speaking the extension framing: 4-byte length then the body.
std::optional<std::string> round_trip(const std::string& name, const std::string& body) {
  auto path = socket_path(name);
  if (!path) return std::nullopt;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path->c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  uint32_t len = static_cast<uint32_t>(body.size());
  std::string msg(reinterpret_cast<char*>(&len), 4);
  msg += body;
  size_t sent = 0;
  while (sent < msg.size()) {
    ssize_t n = ::send(fd, msg.data() + sent, msg.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

}  // namespace

TEST_F(Ipc, RuntimeFolderIsPrivateOrRefused) {
  auto dir = runtime_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, runtime());
  EXPECT_EQ(mode_of(*dir), 0700u);

  std::string err;
  fs::permissions(*dir, fs::perms(0755));
  EXPECT_FALSE(runtime_dir(&err)) << "a looser folder found in place is refused";
  EXPECT_NE(err.find("private"), std::string::npos);
  fs::permissions(*dir, fs::perms(0700));

  if (::getuid() == 0) {
    ASSERT_EQ(::chown(dir->c_str(), 65534, 65534), 0);
    EXPECT_FALSE(runtime_dir(&err));
    EXPECT_NE(err.find("another user"), std::string::npos);
    ASSERT_EQ(::chown(dir->c_str(), 0, 0), 0);
  }
  fs::remove(*dir);
  fs::create_directory_symlink(tmp_.path(), *dir);
  EXPECT_FALSE(runtime_dir(&err)) << "a symbolic link is refused";
  fs::remove(*dir);

  // XDG_RUNTIME_DIR empty, or naming a file or nothing: /tmp/tarv-<uid>.
  const fs::path fallback = "/tmp/tarv-" + std::to_string(::getuid());
  tarv::testing::write_file(tmp_ / "afile", "");
  for (std::string v : {std::string(""), (tmp_ / "afile").string(), (tmp_ / "missing").string()}) {
    setenv("XDG_RUNTIME_DIR", v.c_str(), 1);
    auto d = runtime_dir(&err);
    ASSERT_TRUE(d) << err;
    EXPECT_EQ(*d, fallback) << v;
  }
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(runtime_dir(), fallback);
}

// Without XDG_RUNTIME_DIR, another user can make /tmp/tarv-<uid> before the program: it then keeps its
// sockets and locks in a private folder under its home folder, which no one else can make, and starts.
TEST_F(Ipc, RuntimeFolderTakenInTmpByAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "switching to other users needs root";
  const int victim = 23000 + static_cast<int>(::getpid() % 5000);
  const std::string id = std::to_string(victim);
  tarv::testing::TempDir home;
  ASSERT_EQ(::chown(home.path().c_str(), victim, victim), 0);
  fs::permissions(home.path(), fs::perms(0700));
  const fs::path squat = "/tmp/tarv-" + id;
  fs::remove_all(squat);
  auto made = run_capture(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "mkdir", "-m", "0777", squat.string()}, 20);
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {{"XDG_RUNTIME_DIR", std::nullopt},
                                                                               {"HOME", home.path().string()}};
  auto as_victim = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                     TARV_PLATEFORME_HELPER};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv, 20, env);
  };
  auto where = as_victim({"rundir", "-"});
  EXPECT_EQ(where.output, (home / ".cache" / ("tarv-runtime-" + id)).string() + "\n") << where.output;
  EXPECT_EQ(mode_of(home / ".cache" / ("tarv-runtime-" + id)), 0700u);
  auto lock = as_victim({"try", "Tarv.SquatTest"});
  EXPECT_EQ(lock.output.substr(0, 8), "taken=0\n") << lock.output;
  EXPECT_TRUE(fs::exists(home / ".cache" / ("tarv-runtime-" + id) / "Tarv.SquatTest.lock"));
  EXPECT_TRUE(fs::is_empty(squat)) << "nothing of ours in the other user's folder";
  fs::remove_all(squat);
}

// A package upgrade unpacks the new program beside the old and renames it over it while the old one runs: the
// running holder's /proc link then reads "PATH (deleted)", and it is still the same program.
TEST_F(Ipc, AHolderWhoseProgramFileWasReplacedIsStillTheSameProgram) {
  const fs::path dir = tmp_.path() / "lib";
  fs::create_directories(dir);
  const fs::path program = dir / "tarv";
  fs::copy_file(TARV_PLATEFORME_HELPER, program);
  Helper running({"hold", MUTEX, "1.0.0"}, {}, program.string());
  ASSERT_TRUE(running.saw("held"));
  ASSERT_TRUE(verified_mutex_owner(MUTEX, program));

  fs::copy_file(TARV_PLATEFORME_HELPER, dir / "tarv.dpkg-new");
  fs::rename(dir / "tarv.dpkg-new", program);
  const fs::path link = fs::read_symlink("/proc/" + std::to_string(running.proc->pid()) + "/exe");
  ASSERT_EQ(link.string(), program.string() + " (deleted)");
  auto owner = verified_mutex_owner(MUTEX, program);
  ASSERT_TRUE(owner) << "the replaced program's holder was not recognised";
  EXPECT_EQ(owner->pid, running.proc->pid());
  EXPECT_FALSE(verified_mutex_owner(MUTEX, "/usr/bin/some-other-program"));
  running.proc->kill();
  ASSERT_TRUE(running.proc->wait(10));
}

TEST_F(Ipc, SecondProcessLearnsTheFirstsPidAndVersionAndStaleLockIsRecovered) {
  Helper first({"hold", MUTEX, "1.2.3"}, {{"APPIMAGE", "/opt/Tarv.AppImage"}});
  ASSERT_TRUE(first.saw("held"));
  EXPECT_EQ(mode_of(runtime() / "Tarv.SingleInstance.lock"), 0600u);

  // A second real process finds the mutex taken and reads the record.
  std::string out = run_helper({"try", MUTEX});
  ASSERT_EQ(out.substr(0, 8), "taken=1\n") << out;
  auto rec = parse_owner_record(out.substr(8));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->pid, first.proc->pid());
  EXPECT_EQ(rec->version, "1.2.3");
  EXPECT_EQ(rec->appimage, "/opt/Tarv.AppImage");

  // The record's pid is trusted only when it really holds the lock and runs the same program.
  auto owner = verified_mutex_owner(MUTEX, TARV_PLATEFORME_HELPER);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, first.proc->pid());
  EXPECT_FALSE(verified_mutex_owner(MUTEX, "/usr/bin/some-other-program"));

  // In this process too the mutex reads as taken, and nothing leaks.
  auto again = create_mutex(MUTEX);
  EXPECT_TRUE(again.already_taken);
  EXPECT_FALSE(again.handle);

  // The holder dies: the lock file stays, with its stale record, and the next taker gets the mutex.
  first.proc->kill();
  ASSERT_TRUE(first.proc->wait(10));
  ASSERT_TRUE(fs::exists(runtime() / "Tarv.SingleInstance.lock"));
  EXPECT_FALSE(verified_mutex_owner(MUTEX, TARV_PLATEFORME_HELPER)) << "a dead holder's record is not trusted";
  auto mine = create_mutex(MUTEX);
  ASSERT_TRUE(mine.handle) << mine.error;
  EXPECT_FALSE(mine.already_taken);
  // A record naming a live process that does not hold the lock (this one, before writing) is refused.
  ASSERT_TRUE(write_mutex_owner(mine.handle, owner_record_text(first.proc->pid(), std::nullopt, "")));
  EXPECT_FALSE(verified_mutex_owner(MUTEX, TARV_PLATEFORME_HELPER));
  // A shorter record replaces a longer one entirely.
  ASSERT_TRUE(write_mutex_owner(mine.handle, owner_record_text(getpid(), std::nullopt, "")));
  EXPECT_EQ(read_mutex_owner(MUTEX),
            "{\"pid\": " + std::to_string(getpid()) + ", \"version\": null, \"appimage\": \"\"}");
  EXPECT_EQ(verified_mutex_owner(MUTEX)->pid, getpid());
  // The lock descriptor is close-on-exec: a tool started now does not inherit it.
  EXPECT_NE(fcntl(static_cast<int>(*mine.handle), F_GETFD) & FD_CLOEXEC, 0);
  ::close(static_cast<int>(*mine.handle));
}

TEST(OwnerRecord, MalformedRecordsAreNoRecord) {
  struct {
    std::string text;
    std::optional<Pid> pid;
  } cases[] = {
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
      {"{\"pid\": 0}", std::nullopt},
      {"{\"pid\": -4}", std::nullopt},
      {"{\"pid\": null}", std::nullopt},
      {"{\"pid\": \"12\"}", 12},
      {"{\"pid\": 77, \"version\": 3}", 77},
      {"{\"pid\": 5", std::nullopt},
      {"{\"pid\": 1e400}", std::nullopt},
  };
  for (auto& c : cases) {
    auto r = parse_owner_record(c.text);
    EXPECT_EQ(r ? std::optional<Pid>(r->pid) : std::nullopt, c.pid) << c.text;
  }
  EXPECT_FALSE(parse_owner_record("{\"pid\": 77, \"version\": 3}")->version);
  EXPECT_EQ(owner_record_text(5, "1.0", "/a/\xC3\xA9"),
            "{\"pid\": 5, \"version\": \"1.0\", \"appimage\": \"/a/\\u00e9\"}");
}

TEST_F(Ipc, FourAcceptorsServeConcurrentClientsWithOneMegabyteMessages) {
  const std::string name = "\\\\.\\pipe\\Tarv.ExtensionJobs";
  EXPECT_EQ(socket_path(name), runtime() / "Tarv.ExtensionJobs");
  EXPECT_EQ(socket_path("a/b/Tarv.X"), runtime() / "Tarv.X");
  std::atomic<bool> stop{false};
  std::mutex seen_mu;
  std::set<PipeHandle> seen;
  std::vector<std::thread> acceptors;
  for (int i = 0; i < 4; ++i)
    acceptors.emplace_back([&] {
      while (!stop) {
        auto h = create_pipe_server(name, true, PIPE_UNLIMITED_INSTANCES, 1 << 20);
        if (!h) return;
        {
          std::lock_guard lock(seen_mu);
          seen.insert(*h);
        }
        if (!wait_for_client(*h)) {
          close_handle(*h);
          continue;
        }
        // Served on its own thread, as the extension server does.
        std::thread([h = *h] {
          if (auto head = read_exact(h, 4)) {
            uint32_t len;
            std::memcpy(&len, head->data(), 4);
            if (auto body = read_exact(h, len)) {
              std::string reply = *body;
              std::reverse(reply.begin(), reply.end());
              write_all(h, reply);
              flush(h);
            }
          }
          disconnect_and_close(h);
        }).detach();
      }
    });

  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      std::string body = c % 2 ? big : "message " + std::to_string(c);
      std::optional<std::string> reply;
      for (int attempt = 0; attempt < 100 && !reply; ++attempt) {
        reply = round_trip(name, body);
        if (!reply) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::reverse(body.begin(), body.end());
      if (reply == body) ++good;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(good, 8);
  EXPECT_EQ(mode_of(runtime() / "Tarv.ExtensionJobs"), 0600u);
  {
    std::lock_guard lock(seen_mu);
    EXPECT_GE(seen.size(), 4u) << "each acceptor has its own handle";
  }
  stop = true;
  // Wake the acceptors still blocked in accept.
  for (int i = 0; i < 4; ++i) round_trip(name, "");
  for (auto& t : acceptors) t.join();

  // A handle never connected: reads and writes fail quietly; releasing twice changes nothing.
  auto h = create_pipe_server(name, true, 1, 16);
  ASSERT_TRUE(h);
  EXPECT_FALSE(read_some(*h, 4));
  EXPECT_FALSE(write_all(*h, "x"));
  EXPECT_EQ(read_exact(*h, 0), std::string());
  close_handle(*h);
  close_handle(*h);
  disconnect_and_close(987654321);
  EXPECT_FALSE(wait_for_client(*h));
}

TEST_F(Ipc, StaleSocketReplacedLiveOneRespectedAndLateServerReached) {
  const std::string name = "\\\\.\\pipe\\Tarv.FileHandoff";
  auto path = *socket_path(name);
  // A socket file left by a server that died: bound, then closed without removal.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // A live server in another process owns the name: ours is refused and its file stays.
  Helper server({"serve", name});
  ASSERT_TRUE(server.saw("serving")) << "the stale file was replaced";
  EXPECT_FALSE(create_pipe_server(name, false, 1, 4096));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(send_to_pipe(name, "/home/user/clip one.mp4"));
  EXPECT_TRUE(server.saw("/home/user/clip one.mp4"));
  server.proc->kill();
  ASSERT_TRUE(server.proc->wait(10));

  // No server: false after the wait.
  EXPECT_FALSE(send_to_pipe(name, "x", 300));

  // A server that starts after the client is still reached.
  std::atomic<bool> sent{false};
  std::thread client([&] { sent = send_to_pipe(name, "late", 5000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto h = create_pipe_server(name, false, 1, 4096);
  ASSERT_TRUE(h) << "the dead helper's socket is stale now";
  ASSERT_TRUE(wait_for_client(*h));
  EXPECT_EQ(read_some(*h, 4096), "late");
  client.join();
  EXPECT_TRUE(sent);
  disconnect_and_close(*h);
}

TEST_F(Ipc, ClientOfAnotherUserIsRefusedAndAPeerLeavingEarlyHurtsNothing) {
  const std::string name = "\\\\.\\pipe\\Tarv.ExtensionJobs2";
  auto h = create_pipe_server(name, true, 1, 4096);
  ASSERT_TRUE(h);
  std::optional<std::string> got;
  std::thread server([&] {
    if (wait_for_client(*h)) got = read_some(*h, 4096);
  });
  if (::getuid() == 0) {
    // Open the folders to everyone so that only the uid check stands between them and us.
    for (auto p : {tmp_.path(), xdg_, runtime()}) fs::permissions(p, fs::perms(0711));
    fs::permissions(runtime() / "Tarv.ExtensionJobs2", fs::perms(0666));
    auto r = run_capture({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TARV_PLATEFORME_HELPER,
                          "rawsend", (runtime() / "Tarv.ExtensionJobs2").string(), "from nobody"},
                         20);
    EXPECT_EQ(r.exit_code, 0) << "nobody could connect: " << r.output;
    fs::permissions(runtime(), fs::perms(0700));
  } else {
    std::cout << "[  SKIPPED ] the other-user part needs root to switch to uid 65534\n";
  }
  EXPECT_TRUE(send_to_pipe(name, "from us"));
  server.join();
  EXPECT_EQ(got, "from us") << "the other user's message never reached the server";

  // The client leaves before the reply: the write fails, the process does not die of SIGPIPE.
  std::thread late([&] {
    auto path = *socket_path(name);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
  });
  disconnect_and_close(*h);
  auto h2 = create_pipe_server(name, true, 1, 4096);
  ASSERT_TRUE(h2);
  ASSERT_TRUE(wait_for_client(*h2));
  late.join();
  bool ok = true;
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 8 && ok; ++i) ok = write_all(*h2, chunk);
  EXPECT_FALSE(ok);
  disconnect_and_close(*h2);
}
