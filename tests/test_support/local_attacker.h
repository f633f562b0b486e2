// Another local user knocking on a loopback server of ours: a python3 process run as uid 65534 (setpriv,
// when the tests run as root; as ourselves otherwise) that holds many idle connections, drips request heads,
// sends huge bodies or storms the server with connections opened and dropped; and the measures the door tests take of
// this process while it happens (open descriptors, threads, resident memory) and of the owner's own request.
#pragma once
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "plateforme/child_process.h"

namespace tarv::testing {

inline const char* LOCAL_ATTACKER_PY = R"PY(
import socket, sys, threading, time
host, port, mode, count, hold = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
target = sys.argv[6] if len(sys.argv) > 6 else "/"
socks = []
def connect():
    s = socket.create_connection((host, port), timeout=10)
    return s
if mode in ("idle", "drip", "slowbody", "slowget"):
    # Idle connections; heads dripped a byte at a time; or requests that declare a body small enough to be
    # taken (60,000 bytes) and send it a byte at a time (a POST, or a GET with a body), whose answers are read.
    heads = {"drip": "GET %s HTTP/1.1\r\n" % target,
             "slowbody": "POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Length: 60000\r\n\r\n" % (target, host, port),
             "slowget": "GET %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Length: 60000\r\n\r\n" % (target, host, port)}
    for i in range(count):
        try:
            s = connect()
            if mode in heads:
                s.send(heads[mode].encode())
            socks.append(s)
        except OSError:
            pass
    print("ready %d" % len(socks), flush=True)
    end = time.time() + hold
    while time.time() < end:
        if mode != "idle":
            for s in socks:
                try:
                    s.send(b"X")
                except OSError:
                    pass
        time.sleep(0.5)
    if mode in ("slowbody", "slowget"):
        for s in socks:
            try:
                s.settimeout(1)
                print("status " + (s.recv(64).split(b"\r\n")[0].decode() or "closed"), flush=True)
            except OSError:
                print("status closed", flush=True)
    print("done", flush=True)
elif mode in ("body", "chunked"):
    # `count` POSTs of 1 GiB at once; each reports the bytes the server took and its status line.
    GIB = 1 << 30
    results = []
    def post():
        sent, status = 0, "none"
        try:
            s = connect()
            head = "POST %s HTTP/1.1\r\nHost: %s:%d\r\n" % (target, host, port)
            head += "Transfer-Encoding: chunked\r\n\r\n" if mode == "chunked" else "Content-Length: %d\r\n\r\n" % GIB
            s.sendall(head.encode())
            block = b"\0" * (1 << 20)
            chunk = (b"%x\r\n" % len(block)) + block + b"\r\n" if mode == "chunked" else block
            s.settimeout(hold)
            while sent < GIB:
                s.sendall(chunk)
                sent += len(block)
        except OSError:
            pass
        try:
            s.settimeout(5)
            status = s.recv(64).split(b"\r\n")[0].decode() or "closed"
        except OSError as e:
            status = "closed"
        results.append("%d %s" % (sent, status))
    threads = [threading.Thread(target=post) for _ in range(count)]
    print("ready %d" % count, flush=True)
    for t in threads: t.start()
    for t in threads: t.join()
    for r in results: print("post " + r, flush=True)
    print("done", flush=True)
elif mode == "flood":
    # `count` threads open connections and drop them as fast as they can for `hold` seconds, every other one
    # after the start of a request line; an abortive close leaves no port of this host waiting (TIME_WAIT), so
    # the storm never runs the owner's own connections out of ports. Reports how many it opened.
    import struct
    opened, lock = [0], threading.Lock()
    stop = time.time() + hold
    def storm():
        n = 0
        while time.time() < stop:
            try:
                s = socket.create_connection((host, port), timeout=5)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                if n % 2:
                    s.send(b"GET / HTTP/1.1\r\n")
                s.close()
                n += 1
            except OSError:
                time.sleep(0.01)
        with lock:
            opened[0] += n
    threads = [threading.Thread(target=storm) for _ in range(count)]
    for t in threads: t.start()
    print("ready %d" % count, flush=True)
    for t in threads: t.join()
    print("opened %d" % opened[0], flush=True)
    print("done", flush=True)
elif mode == "batches":
    # For `hold` seconds: `count` connections started at once (their handshakes all in flight together), then
    # all closed before anything is read (a plain close), again and again. Reports how many were opened.
    import select
    opened = 0
    stop = time.time() + hold
    print("ready %d" % count, flush=True)
    while time.time() < stop:
        batch = []
        for i in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex((host, port))
            batch.append(s)
        pending, deadline = list(batch), time.time() + 1
        while pending and time.time() < deadline:
            _, writable, _ = select.select([], pending, [], max(0, deadline - time.time()))
            for s in writable:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    opened += 1
                pending.remove(s)
        for s in batch:
            s.close()
    print("opened %d" % opened, flush=True)
    print("done", flush=True)
)PY";

// Raises this process's descriptor limit (its children inherit it) so that a thousand sockets fit.
inline void raise_descriptor_limit(rlim_t want = 8192) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < want) {
    r.rlim_cur = std::min(want, r.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

inline size_t open_descriptors() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

inline size_t thread_count() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

inline long resident_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The attacker process; its output lines as it prints them.
class LocalAttacker {
 public:
  // `uid`, `gid`: the other user (when the tests run as root), nobody unless told.
  LocalAttacker(int port, const std::string& mode, int count, double hold_s, const std::string& target = "/",
                unsigned uid = 65534, unsigned gid = 65534) {
    std::vector<std::string> argv;
    if (::getuid() == 0)
      argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"};
    argv.insert(argv.end(), {"/usr/bin/python3", "-c", LOCAL_ATTACKER_PY, "127.0.0.1", std::to_string(port), mode,
                             std::to_string(count), std::to_string(hold_s), target});
    plateforme::ChildSpec spec;
    spec.argv = argv;
    spec.timeout_s = hold_s + 240;
    spec.on_line = [this](const std::string& line) {
      std::lock_guard l(mu_);
      lines_.push_back(line);
    };
    proc_ = plateforme::ChildProcess::start(std::move(spec));
  }
  ~LocalAttacker() {
    if (proc_) proc_->kill();
  }
  // Waits for a line beginning with `prefix` (within `seconds`); the line, or "".
  std::string wait_line(const std::string& prefix, double seconds = 120) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard l(mu_);
        for (const auto& x : lines_)
          if (x.rfind(prefix, 0) == 0) return x;
      }
      if (!proc_ || !proc_->running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard l(mu_);
    for (const auto& x : lines_)
      if (x.rfind(prefix, 0) == 0) return x;
    return "";
  }
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  void wait() {
    if (proc_) proc_->wait();
  }

 private:
  std::unique_ptr<plateforme::ChildProcess> proc_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The owner's own request while the attack goes on: status, and how long the answer took (the measures are
// compared with generous bounds that only a starved server misses).
struct OwnerAnswer {
  int status = 0;
  double seconds = 0;
  std::string body;
};
inline OwnerAnswer owner_get(int port, const std::string& target, const httplib::Headers& headers = {}) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(30);
  cli.set_read_timeout(30);
  auto t0 = std::chrono::steady_clock::now();
  auto r = cli.Get(target.c_str(), headers);
  OwnerAnswer a;
  a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (r) {
    a.status = r->status;
    a.body = r->body;
  }
  return a;
}

// The three attacks on one door, the owner asking for `target` during each.
inline void expect_door_holds(const std::string& name, int port, const std::string& target, size_t max_connections) {
  SCOPED_TRACE(name);
  raise_descriptor_limit();
  const size_t fds0 = open_descriptors(), threads0 = thread_count();
  const long rss0 = resident_kib();
  // The owner's request is answered at once whatever the attack; 10 s only a starved server misses.
  auto owner_ok = [&](const char* during) {
    auto a = owner_get(port, target);
    EXPECT_EQ(a.status, 200) << during;
    EXPECT_LT(a.seconds, 10.0) << during;
  };
  for (const char* mode : {"body", "chunked"}) {
    LocalAttacker bodies(port, mode, std::string(mode) == "body" ? 4 : 1, 60, target);
    ASSERT_FALSE(bodies.wait_line("ready").empty()) << mode;
    owner_ok(mode);
    ASSERT_FALSE(bodies.wait_line("done", 200).empty()) << mode;
    for (const auto& line : bodies.lines()) {
      if (line.rfind("post ", 0) != 0) continue;
      const long long sent = std::stoll(line.substr(5));
      EXPECT_LT(sent, 256ll << 20) << "the server read on: " << line;
      // A declared 1 GiB is refused from its head: a method the server does not answer, or a body too large.
      if (std::string(mode) == "body")
        EXPECT_TRUE(line.find("501") != std::string::npos || line.find("413") != std::string::npos) << line;
    }
    EXPECT_LT(resident_kib() - rss0, 128 * 1024) << "a body was kept in memory (" << mode << ")";
  }
  {
    LocalAttacker idle(port, "idle", 1100, 30);
    const std::string ready = idle.wait_line("ready", 200);
    ASSERT_FALSE(ready.empty());
    owner_ok("1,100 idle connections");
    EXPECT_LE(open_descriptors(), fds0 + max_connections + 8) << ready;
    EXPECT_LE(thread_count(), threads0 + 4) << "a thread per connection";
  }
  {
    LocalAttacker drip(port, "drip", 40, 30, target);
    ASSERT_FALSE(drip.wait_line("ready", 60).empty());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    owner_ok("forty dripped heads");
    owner_ok("forty dripped heads, again");
  }
}

// Sixteen of the owner's requests at once, each answered with `status` (the body of a refusal does not count),
// none waiting behind another local user: the bound (5 s) is one only a held server misses, whose slow
// bodies held a request for 15 s.
inline void expect_owner_requests_answered(int port, const std::string& target, int status, const char* during) {
  std::vector<OwnerAnswer> answers(16);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < answers.size(); ++i) ts.emplace_back([&, i] { answers[i] = owner_get(port, target); });
  for (auto& t : ts) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, status) << during;
    EXPECT_LT(a.seconds, 5.0) << during;
  }
}

// Another local user's slow bodies (16, then 64 held for a while; a POST and a GET with a body) and a flood
// of its connections: every one of the owner's requests is answered at once, the slow bodies are refused
// from their heads, and that user never holds more than its share of the connections.
inline void expect_slow_peers_held_off(const std::string& name, int port, const std::string& owner_target,
                                       int owner_status, const std::string& attack_target, size_t per_peer) {
  SCOPED_TRACE(name);
  raise_descriptor_limit();
  for (const char* mode : {"slowbody", "slowget"}) {
    for (int count : {16, 64}) {
      SCOPED_TRACE(std::string(mode) + " x" + std::to_string(count));
      LocalAttacker slow(port, mode, count, 12, attack_target);
      ASSERT_FALSE(slow.wait_line("ready", 60).empty());
      expect_owner_requests_answered(port, owner_target, owner_status, mode);
      ASSERT_FALSE(slow.wait_line("done", 120).empty());
      for (const auto& line : slow.lines()) {
        if (line.rfind("status ", 0) != 0) continue;
        // Refused from the head, or closed: never answered as a request.
        EXPECT_TRUE(line.find(" 501 ") != std::string::npos || line.find(" 413 ") != std::string::npos ||
                    line == "status closed")
            << line;
      }
    }
  }
  if (::getuid() != 0) return;  // the per-peer share needs a second user
  const size_t fds0 = open_descriptors();
  LocalAttacker many(port, "idle", 200, 20);
  ASSERT_FALSE(many.wait_line("ready", 120).empty());
  EXPECT_LE(open_descriptors(), fds0 + per_peer + 4) << "another user held more than its share";
  expect_owner_requests_answered(port, owner_target, owner_status, "200 idle connections of another user");
}

}  // namespace tarv::testing
