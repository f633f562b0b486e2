// The extension channel's cost per request, in interleaved pairs beside a bare Unix-socket echo of the same
// bytes (one connection per request, as ours): pings on the socket (connect, one frame, the reply, the
// server's close), and pings through the bridge program (a native-messaging frame in, the reply frame out; the
// bridge makes one such connection per frame). Medians with min-max and 95th percentiles, the ratios, the load.
// Goals: socket median <= echo + 3 ms; bridge median <= 15 ms. Run: build/bench/bench_extension_pipe [count]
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
#include "bench_timing.h"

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

// The requests that answered (failures are -1), and how many failed.
std::vector<double> answered(const std::vector<double>& v, size_t* failed) {
  std::vector<double> out;
  for (double x : v)
    if (x >= 0) out.push_back(x / 1000.0);  // seconds, as the rows print them
  *failed = v.size() - out.size();
  return out;
}
double p95_ms(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 95 / 100)] * 1000;
}
}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  tarv::bench::print_start("bench_extension_pipe", count);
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
  std::vector<double> echo_ms, socket_ms, bridge_ms, bridge_echo_ms;
  // Odd pairs run the echo first, so neither side always meets a warmer cache.
  for (int i = 0; i < count; ++i) {
    if (i % 2) echo_ms.push_back(one_request_ms(echo.path, frame));
    socket_ms.push_back(one_request_ms(socket, frame));
    if (i % 2 == 0) echo_ms.push_back(one_request_ms(echo.path, frame));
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
    if (i % 2) bridge_echo_ms.push_back(one_request_ms(echo.path, frame));
    auto t0 = Clock::now();
    char prefix[4];
    uint32_t len = 0;
    if (!write_all(in_pipe[1], native) || !read_exact(out_pipe[0], prefix, 4)) break;
    std::memcpy(&len, prefix, 4);
    std::string reply(len, '\0');
    if (!read_exact(out_pipe[0], reply.data(), len)) break;
    bridge_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    reply_text = reply;
    if (i % 2 == 0) bridge_echo_ms.push_back(one_request_ms(echo.path, frame));
  }
  ::close(in_pipe[1]);
  ::waitpid(pid, nullptr, 0);

  size_t echo_failed = 0, socket_failed = 0, bridge_echo_failed = 0, ignored = 0;
  const auto e = answered(echo_ms, &echo_failed), so = answered(socket_ms, &socket_failed);
  const auto be = answered(bridge_echo_ms, &bridge_echo_failed), b = answered(bridge_ms, &ignored);
  using tarv::bench::print_row;
  using tarv::bench::spread_of;
  print_row("a ping on the extension socket (server + dispatcher)", "Tarv socket", so, "bare Unix-socket echo", e, {},
            1000, "ms");
  const double socket_over = (spread_of(so).median - spread_of(e).median) * 1000;
  std::printf("  socket - echo = %.3f ms (goal <= 3 ms) %s; p95 %.3f / %.3f ms; failed %zu / %zu\n", socket_over,
              socket_over <= 3 ? "ok" : "OVER", p95_ms(so), p95_ms(e), socket_failed, echo_failed);
  print_row("a ping through the bridge (frame in, frame out)", "Tarv bridge", b, "bare Unix-socket echo", be, {}, 1000,
            "ms");
  const double bridge_median = spread_of(b).median * 1000;
  std::printf("  bridge median %.3f ms (goal <= 15 ms) %s; p95 %.3f / %.3f ms; failed %zu / %zu\n", bridge_median,
              bridge_median <= 15 ? "ok" : "OVER", p95_ms(b), p95_ms(be), static_cast<size_t>(count) - bridge_ms.size(),
              bridge_echo_failed);
  std::printf("  last bridge reply: %s\n", reply_text.c_str());
  tarv::bench::print_end();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
