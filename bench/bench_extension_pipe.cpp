// The extension channel's cost per request: 1000 pings on the socket (connect, one frame, the reply, the
// server's close), and 1000 through the bridge program (a native-messaging frame in, the reply frame out),
// beside a bare Unix-socket echo of the same bytes, one connection per request. Medians and 95th
// percentiles, and our figures as ratios of the echo. Goals: socket median <= echo + 3 ms; bridge <= 15 ms.
// Run: build/bench/bench_extension_pipe [count]
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/extension_dispatch.h"
#include "ipc/extension_server.h"
#include "plateforme/plateforme_ipc.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarv::Json;

namespace {
std::string le32(uint32_t n) {
  std::string p(4, '\0');
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return p;
}

bool write_all(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = ::write(fd, s.data() + at, s.size() - at);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

bool read_exact(int fd, char* buf, size_t n) {
  size_t at = 0;
  while (at < n) {
    ssize_t r = ::read(fd, buf + at, n - at);
    if (r <= 0) return false;
    at += static_cast<size_t>(r);
  }
  return true;
}

// One request on a fresh connection, read until the server closes: milliseconds, or -1.
double one_request_ms(const fs::path& socket, const std::string& bytes) {
  auto t0 = Clock::now();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char buf[4096];
  size_t got = 0;
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return got ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1;
}

// A bare echo server: per connection, read the frame and write the same bytes back, then close.
struct Echo {
  fs::path path;
  int fd = -1;
  std::thread thread;
  explicit Echo(const fs::path& p) : path(p) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    ::unlink(p.c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    thread = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          char prefix[4];
          if (read_exact(c, prefix, 4)) {
            uint32_t n = 0;
            std::memcpy(&n, prefix, 4);
            std::string body(n, '\0');
            if (n <= 1048576 && read_exact(c, body.data(), n)) write_all(c, std::string(prefix, 4) + body);
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Echo() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
};

struct Stats {
  double median = 0, p95 = 0;
  size_t failed = 0;
};
Stats stats_of(std::vector<double> v) {
  Stats s;
  s.failed = static_cast<size_t>(std::count(v.begin(), v.end(), -1.0));
  v.erase(std::remove(v.begin(), v.end(), -1.0), v.end());
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
  return s;
}
}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  char tmpl[] = "/tmp/tarv-bench-ext-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ::signal(SIGPIPE, SIG_IGN);

  // The real server and dispatcher; the page answers at once.
  auto services = std::make_shared<tarv::ipc::ExtensionServices>();
  services->evaluate = [](const std::string&, std::string*) -> std::optional<Json> { return Json(true); };
  services->data_dir = dir;
  tarv::ipc::ExtensionServerOptions o;
  o.pipe_name = "Tarv.BenchExtension";
  o.handle = [services](const Json& m) { return tarv::ipc::handle_extension_message(*services, m); };
  o.allowed_peers = {fs::read_symlink("/proc/self/exe"), fs::path(BENCH_BRIDGE_PATH)};
  if (!tarv::ipc::start_extension_job_server(o)) return 1;
  const fs::path socket = *tarv::plateforme::socket_path(o.pipe_name);
  const std::string body = R"({"type": "ping"})";
  const std::string frame = le32(static_cast<uint32_t>(body.size())) + body;
  for (int i = 0; i < 100 && one_request_ms(socket, frame) < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  Echo echo(dir / "echo.sock");
  std::vector<double> echo_ms, socket_ms, bridge_ms;
  for (int i = 0; i < count; ++i) {
    echo_ms.push_back(one_request_ms(echo.path, frame));
    socket_ms.push_back(one_request_ms(socket, frame));
  }

  // The bridge: one process for all requests, as a browser keeps it; each frame timed to its reply.
  int in_pipe[2], out_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) return 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::execl(BENCH_BRIDGE_PATH, BENCH_BRIDGE_PATH, "--pipe", "Tarv.BenchExtension", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string native(4, '\0');
  std::memcpy(native.data(), &n, 4);
  native += body;
  std::string reply_text;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    char prefix[4];
    uint32_t len = 0;
    if (!write_all(in_pipe[1], native) || !read_exact(out_pipe[0], prefix, 4)) break;
    std::memcpy(&len, prefix, 4);
    std::string reply(len, '\0');
    if (!read_exact(out_pipe[0], reply.data(), len)) break;
    bridge_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    reply_text = reply;
  }
  ::close(in_pipe[1]);
  ::waitpid(pid, nullptr, 0);

  const Stats e = stats_of(echo_ms), s = stats_of(socket_ms), b = stats_of(bridge_ms);
  std::printf("extension channel, %d pings each (ms)      median     p95   failed\n", count);
  std::printf("  bare Unix-socket echo                 %8.3f %8.3f %6zu\n", e.median, e.p95, e.failed);
  std::printf("  Tarv socket (server + dispatcher)     %8.3f %8.3f %6zu\n", s.median, s.p95, s.failed);
  std::printf("  Tarv bridge (frame in, frame out)     %8.3f %8.3f %6zu\n", b.median, b.p95,
              static_cast<size_t>(count) - bridge_ms.size());
  std::printf("  socket / echo median ratio            %8.2f   (socket - echo = %.3f ms, goal <= 3 ms)\n",
              e.median > 0 ? s.median / e.median : 0.0, s.median - e.median);
  std::printf("  bridge / echo median ratio            %8.2f   (bridge median %.3f ms, goal <= 15 ms)\n",
              e.median > 0 ? b.median / e.median : 0.0, b.median);
  std::printf("  last bridge reply: %s\n", reply_text.c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
