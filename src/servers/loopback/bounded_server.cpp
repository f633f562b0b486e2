#include "servers/loopback/bounded_server.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/os_net.h"
#include "foundation/text.h"
#include "foundation/threads.h"

namespace tarv::servers {

namespace {

using Clock = std::chrono::steady_clock;

using foundation::NO_SOCKET;
using foundation::Socket;
using foundation::SocketFailure;

bool would_block() { return foundation::last_socket_failure() == SocketFailure::would_block; }
bool interrupted() { return foundation::last_socket_failure() == SocketFailure::interrupted; }

int ms_until(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
}

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Waits until `fd` can be read (or written); false at the deadline or on an error.
bool wait_for(Socket fd, bool write, Clock::time_point deadline) {
  for (;;) {
    foundation::SocketWait w{fd, write};
    int r = foundation::wait_sockets(&w, 1, ms_until(deadline));
    if (r > 0) return true;
    if (r < 0 && !interrupted()) return false;
    if (Clock::now() >= deadline) return false;
  }
}

bool send_some(Socket fd, const char* data, size_t size, size_t* sent) {
  const long long r = foundation::send_some(fd, data, std::min<size_t>(size, 1 << 20));
  if (r > 0) {
    *sent = static_cast<size_t>(r);
    return true;
  }
  *sent = 0;
  return r < 0 && (would_block() || interrupted());
}

// HTTP's optional white space around a header's name and value (and a stray CR).
constexpr std::string_view HTTP_BLANKS = " \t\r";

const char* reason_of(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
  }
  return "Error";
}

// A peer the system could not name: every such connection counts as one peer, never the owner.
constexpr std::uint64_t UNKNOWN_PEER = ~std::uint64_t{0};

struct Conn {
  Socket fd;
  std::string buf;
  Clock::time_point deadline;  // of the head, then of the body, being waited for
  Clock::time_point since;     // when it began to wait: the longest waiting goes first
  size_t head_bytes = 0;       // the head's length once it is complete
  size_t want = 0;             // the whole request (head and body) once the head is complete
  std::uint64_t peer = UNKNOWN_PEER;
  bool owner = false;
};

}  // namespace

bool request_head_acceptable(std::string_view head, const ServerBounds& bounds, int* refusal_status,
                             size_t* body_bytes) {
  auto refuse = [&](int status) {
    if (refusal_status) *refusal_status = status;
    return false;
  };
  size_t end = head.find("\r\n\r\n");
  if (end == std::string_view::npos) return refuse(431);
  std::string_view lines = head.substr(0, end);
  size_t first = lines.find("\r\n");
  std::string_view request_line = lines.substr(0, first);
  const std::string method(request_line.substr(0, request_line.find(' ')));
  if (!bounds.methods.empty() &&
      std::find(bounds.methods.begin(), bounds.methods.end(), method) == bounds.methods.end())
    return refuse(501);  // what the servers' HTTP layer answers for a method it does not implement
  bool coded = false, has_length = false;
  unsigned long long length = 0;
  size_t pos = first == std::string_view::npos ? lines.size() : first + 2;
  while (pos < lines.size()) {
    size_t e = lines.find("\r\n", pos);
    if (e == std::string_view::npos) e = lines.size();
    std::string_view line = lines.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = foundation::ascii_lower(foundation::trim_view(line.substr(0, colon), HTTP_BLANKS));
    std::string_view value = foundation::trim_view(line.substr(colon + 1), HTTP_BLANKS);
    if (name == "transfer-encoding") {
      coded = true;  // any coding: the body's size is not known in advance
    } else if (name == "content-length") {
      if (value.empty() || value.size() > 19 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return refuse(400);
      const unsigned long long n = std::stoull(std::string(value));
      if (has_length && n != length) return refuse(400);
      has_length = true;
      length = n;
    }
  }
  // A body is read whole by the listener before a worker sees the request: its size must be known and within
  // what the server takes. Nothing of a refused one is read.
  if (coded) return refuse(bounds.payload_max_bytes == 0 ? 413 : 411);
  if (length > bounds.payload_max_bytes) return refuse(413);
  if (body_bytes) *body_bytes = static_cast<size_t>(length);
  return true;
}

struct BoundedListener::Impl {
  ServerBounds b;
  Socket listen_fd = NO_SOCKET;
  Socket wake_rx = NO_SOCKET, wake_tx = NO_SOCKET;
  int port = -1;
  Answer answer;
  std::thread poller;
  std::vector<std::thread> workers;
  std::atomic<bool> stopping{false};
  bool started = false;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Conn>> ready;       // complete requests waiting for a worker
  std::vector<std::unique_ptr<Conn>> returning;  // kept-alive connections given back by workers
  std::set<Socket> answering;                    // connections a worker holds
  size_t busy = 0;                               // ready + answering
  std::map<std::uint64_t, size_t> held;          // open connections by peer (waiting, ready or answering)

  // The listener thread's own list of connections waiting for a head or a body.
  std::vector<std::unique_ptr<Conn>> waiting;

  size_t per_peer() const { return b.max_per_peer ? b.max_per_peer : std::max<size_t>(1, b.max_connections / 4); }

  void wake() {
    const char c = 1;
    foundation::send_some(wake_tx, &c, 1);
  }

  // Every connection ends here: its peer holds one fewer.
  void close_conn(Conn& c) {
    foundation::close_connection(c.fd);
    std::lock_guard l(mu);
    auto it = held.find(c.peer);
    if (it != held.end() && --it->second == 0) held.erase(it);
  }

  void refuse_and_close(Conn& c, int status) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
    r += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    send_some(c.fd, r.data(), r.size(), &sent);  // best effort: a tiny answer fits the socket buffer
    close_conn(c);
  }

  bool head_complete(const Conn& c) const { return c.buf.find("\r\n\r\n") != std::string::npos; }

  // Moves a waiting connection on with what it has received: its head read and judged once complete, then
  // its body waited for. Answers the connection back while it must still wait; null once it went to a worker
  // or was refused.
  std::unique_ptr<Conn> advance(std::unique_ptr<Conn> c) {
    if (c->head_bytes == 0) {
      const size_t end = c->buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (c->buf.size() > b.head_max_bytes) {
          refuse_and_close(*c, 431);
          return nullptr;
        }
        return c;
      }
      if (end + 4 > b.head_max_bytes) {
        refuse_and_close(*c, 431);
        return nullptr;
      }
      int status = 0;
      size_t body = 0;
      if (!request_head_acceptable(std::string_view(c->buf).substr(0, end + 4), b, &status, &body)) {
        refuse_and_close(*c, status);
        return nullptr;
      }
      c->head_bytes = end + 4;
      c->want = c->head_bytes + body;
      // The body comes within a time its size earns at the minimum rate, counted from its head.
      if (body > 0) c->deadline = after(b.body_deadline_s + static_cast<double>(body) / b.body_min_rate_bytes_s);
    }
    if (c->buf.size() < c->want) return c;
    {
      std::lock_guard l(mu);
      ready.push_back(std::move(c));
      ++busy;
    }
    cv.notify_one();
    return nullptr;
  }

  // Reads what arrived, never more than the request being waited for and a head beyond it; false when the
  // connection is done for.
  bool receive(Conn& c) {
    char chunk[8192];
    for (;;) {
      const size_t room = (c.head_bytes ? c.want : 0) + b.head_max_bytes + 1;
      if (c.buf.size() >= room) return true;
      const long long r = foundation::recv_some(c.fd, chunk, std::min(sizeof chunk, room - c.buf.size()));
      if (r > 0) {
        c.buf.append(chunk, static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && (would_block() || interrupted())) return true;
      return false;
    }
  }

  // Makes room for a newcomer: among the waiting connections of peers other than the owner, the longest
  // waiting one of the peer holding the most; the owner's own only for the owner's newcomer. `only` limits
  // the choice to one peer.
  bool evict(bool newcomer_is_owner, std::optional<std::uint64_t> only = std::nullopt) {
    std::map<std::uint64_t, size_t> counts;
    {
      std::lock_guard l(mu);
      counts = held;
    }
    auto better = [&](const Conn& x, const Conn& y) {
      if (x.owner != y.owner) return !x.owner;
      const size_t cx = counts[x.peer], cy = counts[y.peer];
      if (cx != cy) return cx > cy;
      return x.since < y.since;
    };
    auto victim = waiting.end();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      const Conn& c = **it;
      if (only && c.peer != *only) continue;
      if (c.owner && !newcomer_is_owner) continue;
      if (victim == waiting.end() || better(c, **victim)) victim = it;
    }
    if (victim == waiting.end()) return false;
    close_conn(**victim);
    waiting.erase(victim);
    return true;
  }

  size_t open_count() {
    std::lock_guard l(mu);
    return waiting.size() + busy;
  }

  void accept_all(Clock::time_point* paused_until) {
    for (;;) {
      bool retry = false;
      Socket fd = foundation::accept_connection(listen_fd, &retry);
      if (fd == NO_SOCKET) {
        const SocketFailure why = foundation::last_socket_failure();
        if (why == SocketFailure::interrupted) continue;
        if (why == SocketFailure::no_descriptors) {
          // No descriptor left: give one back if another peer only waits, else stop accepting for a moment
          // (the listening socket would wake the loop at once, again and again).
          if (!evict(false)) *paused_until = Clock::now() + std::chrono::milliseconds(50);
        }
        return;
      }
      foundation::set_non_blocking(fd);
      // A client already gone (a flood opens and drops connections before they are read) is let go at once,
      // without asking the system who it was: the queue behind it, the owner's connection in it, drains fast.
      if (foundation::peer_gone(fd)) {
        foundation::close_connection(fd);
        continue;
      }
      foundation::set_no_delay(fd);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      if (auto p = foundation::loopback_peer(fd)) {
        c->peer = p->id;
        c->owner = p->own_user;
      }
      size_t of_peer;
      {
        std::lock_guard l(mu);
        of_peer = held[c->peer];
      }
      // Another peer never holds more than its share: its own longest waiting goes, or the newcomer does.
      if (!c->owner && of_peer >= per_peer() && !evict(false, c->peer)) {
        foundation::close_connection(fd);
        continue;
      }
      if (open_count() >= b.max_connections && !evict(c->owner)) {
        foundation::close_connection(fd);  // every slot is the owner's or answering: this client comes back later
        continue;
      }
      {
        std::lock_guard l(mu);
        ++held[c->peer];
      }
      c->since = Clock::now();
      c->deadline = after(b.head_deadline_s);
      waiting.push_back(std::move(c));
    }
  }

  void poll_loop() {
    Clock::time_point accept_paused_until{};
    std::vector<foundation::SocketWait> fds;
    while (!stopping) {
      {
        std::lock_guard l(mu);
        for (auto& c : returning) waiting.push_back(std::move(c));
        returning.clear();
      }
      // A kept connection may already hold its next request.
      for (auto it = waiting.begin(); it != waiting.end();) {
        if ((*it)->head_bytes == 0 && head_complete(**it)) {
          auto c = advance(std::move(*it));
          if (c) {
            *it = std::move(c);
            ++it;
          } else {
            it = waiting.erase(it);
          }
        } else {
          ++it;
        }
      }
      fds.clear();
      const bool accepting = Clock::now() >= accept_paused_until;
      fds.push_back({wake_rx});
      fds.push_back({accepting ? listen_fd : NO_SOCKET});
      Clock::time_point next = Clock::now() + std::chrono::seconds(1);
      if (!accepting) next = std::min(next, accept_paused_until);
      for (const auto& c : waiting) {
        fds.push_back({c->fd});
        next = std::min(next, c->deadline);
      }
      int r = foundation::wait_sockets(fds.data(), fds.size(), ms_until(next));
      if (stopping) break;
      if (r < 0 && !interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (r > 0 && fds[0].ready) {
        char drain[64];
        while (foundation::recv_some(wake_rx, drain, sizeof drain) > 0) {
        }
      }
      const auto now = Clock::now();
      // Connections first, then new ones: a client whose request came is served before anyone is let in.
      std::vector<std::unique_ptr<Conn>> still;
      for (size_t i = 0; i < waiting.size(); ++i) {
        auto c = std::move(waiting[i]);
        if (r > 0 && fds[i + 2].ready) {
          if (!receive(*c)) {
            close_conn(*c);
            continue;
          }
          c = advance(std::move(c));
          if (!c) continue;
        }
        if (c->deadline <= now) {
          close_conn(*c);  // no whole request in time
          continue;
        }
        still.push_back(std::move(c));
      }
      waiting = std::move(still);
      if (accepting && r > 0 && fds[1].ready) accept_all(&accept_paused_until);
    }
    for (auto& c : waiting) close_conn(*c);
    waiting.clear();
  }

  // A worker's view of the connection it answers.
  class View : public BoundedConnection {
   public:
    View(Impl& impl, Conn& c) : impl_(impl), c_(c), deadline_(after(impl.b.body_deadline_s)) {}
    std::string& buffer() override { return c_.buf; }
    bool read_more(std::string& out, size_t max) override {
      std::vector<char> chunk(std::max<size_t>(1, std::min<size_t>(max, 65536)));
      for (;;) {
        if (impl_.stopping || !wait_for(c_.fd, false, deadline_)) return false;
        const long long r = foundation::recv_some(c_.fd, chunk.data(), chunk.size());
        if (r > 0) {
          out.append(chunk.data(), static_cast<size_t>(r));
          return true;
        }
        if (r < 0 && (interrupted() || would_block())) continue;
        return false;  // the end of the stream, or an error
      }
    }
    bool write_all(const char* data, size_t size) override {
      while (size > 0) {
        if (impl_.stopping) return false;
        size_t sent = 0;
        if (!send_some(c_.fd, data, size, &sent)) return false;
        if (sent == 0) {
          if (!wait_for(c_.fd, true, after(impl_.b.write_timeout_s))) return false;
          continue;
        }
        data += sent;
        size -= sent;
      }
      return true;
    }
    socket_t socket() const override { return static_cast<socket_t>(c_.fd); }

   private:
    Impl& impl_;
    Conn& c_;
    Clock::time_point deadline_;
  };

  void work() {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return stopping || !ready.empty(); });
        if (stopping) return;
        c = std::move(ready.front());
        ready.pop_front();
        answering.insert(c->fd);
      }
      bool keep = false;
      try {
        View v(*this, *c);
        keep = answer(v);
      } catch (const std::exception& e) {
        foundation::log_warning(b.name + " server: " + e.what());
      } catch (...) {
        // Not a std::exception: nothing to log; the connection is closed below like any unanswered one.
      }
      {
        std::lock_guard l(mu);
        answering.erase(c->fd);
        --busy;
        if (keep && !stopping) {
          c->since = Clock::now();
          c->deadline = after(b.idle_keep_s);
          c->head_bytes = 0;
          c->want = 0;
          returning.push_back(std::move(c));
        }
      }
      if (c) close_conn(*c);
      else wake();
    }
  }
};

BoundedListener::BoundedListener(ServerBounds bounds) : impl_(std::make_unique<Impl>()) {
  impl_->b = std::move(bounds);
  if (impl_->b.workers == 0) impl_->b.workers = 1;
  if (impl_->b.max_connections < impl_->b.workers) impl_->b.max_connections = impl_->b.workers;
}

BoundedListener::~BoundedListener() { stop(); }

int BoundedListener::bind(int port) {
  Impl& m = *impl_;
  if (m.listen_fd != NO_SOCKET) return m.port;
  std::string error;  // the caller tells its own failure (a page server tries several ports)
  Socket fd = foundation::listen_loopback(foundation::LOOPBACK_BACKLOG, &port, &error);
  if (fd == NO_SOCKET) return -1;
  foundation::set_non_blocking(fd);
  // The listener thread is woken through a socket of its own (one that every wait understands).
  Socket rx = NO_SOCKET, tx = NO_SOCKET;
  if (!foundation::make_wake_pair(&rx, &tx)) {
    foundation::interrupt_listener(fd);
    foundation::release_listener(fd);
    return -1;
  }
  m.listen_fd = fd;
  m.wake_rx = rx;
  m.wake_tx = tx;
  m.port = port;
  return m.port;
}

bool BoundedListener::start(Answer answer) {
  Impl& m = *impl_;
  if (m.listen_fd == NO_SOCKET || m.started || m.stopping) return false;
  m.answer = std::move(answer);
  m.started = true;
  for (size_t i = 0; i < m.b.workers; ++i)
    m.workers.push_back(foundation::start_thread(m.b.name + "-worker", [&m] { m.work(); }));
  m.poller = foundation::start_thread(m.b.name + "-listener", [&m] { m.poll_loop(); });
  return true;
}

void BoundedListener::stop() {
  Impl& m = *impl_;
  if (m.stopping.exchange(true)) return;
  if (m.wake_tx != NO_SOCKET) m.wake();
  {
    std::lock_guard l(m.mu);
    for (Socket fd : m.answering)
      foundation::shutdown_connection(fd);  // a worker blocked on its client returns at once
  }
  m.cv.notify_all();
  if (m.poller.joinable()) m.poller.join();
  for (auto& t : m.workers)
    if (t.joinable()) t.join();
  std::deque<std::unique_ptr<Conn>> ready;
  std::vector<std::unique_ptr<Conn>> returning;
  {
    std::lock_guard l(m.mu);
    ready.swap(m.ready);
    returning.swap(m.returning);
  }
  for (auto& c : ready) m.close_conn(*c);
  for (auto& c : returning) m.close_conn(*c);
  for (auto& c : m.waiting) m.close_conn(*c);
  m.waiting.clear();
  if (m.listen_fd != NO_SOCKET) {
    foundation::interrupt_listener(m.listen_fd);
    foundation::release_listener(m.listen_fd);
    m.listen_fd = NO_SOCKET;
  }
  for (Socket* s : {&m.wake_rx, &m.wake_tx})
    if (*s != NO_SOCKET) {
      foundation::close_connection(*s);
      *s = NO_SOCKET;
    }
}

int BoundedListener::port() const { return impl_->port; }
socket_t BoundedListener::listening_socket() const {
  return impl_->stopping || impl_->listen_fd == NO_SOCKET ? INVALID_SOCKET : static_cast<socket_t>(impl_->listen_fd);
}
void BoundedListener::set_payload_max_bytes(size_t n) {
  if (!impl_->started) impl_->b.payload_max_bytes = n;
}
void BoundedListener::allow_method(const std::string& method) {
  auto& m = impl_->b.methods;
  if (!impl_->started && !m.empty() && std::find(m.begin(), m.end(), method) == m.end()) m.push_back(method);
}
const ServerBounds& BoundedListener::bounds() const { return impl_->b; }

namespace {

// cpp-httplib's request reading over a bounded connection: the head already received, then the body as it
// comes, never more than the head and the payload limit allow.
class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(BoundedConnection& c, size_t budget) : c_(c), budget_(budget) {}
  ~BoundedStream() override { c_.buffer().erase(0, pos_); }
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    std::string& buf = c_.buffer();
    if (pos_ >= buf.size()) {
      if (taken_ >= budget_) return -1;
      buf.erase(0, pos_);
      pos_ = 0;
      if (!c_.read_more(buf, std::max<size_t>(size, 16384))) return -1;
    }
    size_t n = std::min({size, buf.size() - pos_, budget_ - std::min(budget_, taken_)});
    if (n == 0) return -1;
    std::memcpy(ptr, buf.data() + pos_, n);
    pos_ += n;
    taken_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    return c_.write_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return c_.socket(); }

 private:
  void address(bool remote, std::string& ip, int& port) const {
    if (!foundation::socket_address(static_cast<Socket>(c_.socket()), remote, &ip, &port)) {
      ip.clear();
      port = 0;
    }
  }
  BoundedConnection& c_;
  size_t budget_;
  size_t pos_ = 0;
  size_t taken_ = 0;
};

}  // namespace

BoundedHttpServer::BoundedHttpServer(ServerBounds bounds) : listener_(std::move(bounds)) {
  set_payload_max_length(listener_.bounds().payload_max_bytes);
}

BoundedHttpServer::~BoundedHttpServer() { stop(); }

int BoundedHttpServer::bind(int port) { return listener_.bind(port); }

bool BoundedHttpServer::start() {
  // httplib's content providers write while its own listening socket is set: ours stands for it.
  svr_sock_ = listener_.listening_socket();
  return listener_.start([this](BoundedConnection& c) { return answer(c); });
}

void BoundedHttpServer::stop() {
  svr_sock_ = INVALID_SOCKET;  // providers still writing stop
  listener_.stop();
}

int BoundedHttpServer::port() const { return listener_.port(); }

void BoundedHttpServer::set_payload_max_bytes(size_t n) {
  listener_.set_payload_max_bytes(n);
  set_payload_max_length(listener_.bounds().payload_max_bytes);
}

void BoundedHttpServer::allow_method(const std::string& method) { listener_.allow_method(method); }

bool BoundedHttpServer::answer(BoundedConnection& c) {
  const auto& b = listener_.bounds();
  // A chunked body carries a little more than its data.
  BoundedStream strm(c, b.head_max_bytes + b.payload_max_bytes + b.payload_max_bytes / 8 + 1024);
  bool closed = false;
  const bool ok = process_request(strm, false, closed, nullptr);
  return ok && !closed;
}

}  // namespace tarv::servers
