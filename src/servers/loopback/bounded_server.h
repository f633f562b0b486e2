// The one way a local server of the program meets its clients: bound to 127.0.0.1, with what any other
// local program (another user's included) can hold kept within bounds. One listener thread waits for the
// requests of every open connection at once, head and body, so idle and slow clients hold a descriptor each
// and no thread: a worker gets a request only once the whole of it has arrived. A request whose method the
// server does not answer, or whose body it does not take, is refused from its head before anything else is
// read; a head must arrive within the head deadline and a body within a deadline proportional to its
// declared size (a minimum rate). Connections are counted per peer (the local user at the other end; the
// process on Windows): one other peer holds at most its share, and when the cap is reached the peer holding
// the most connections loses its longest-waiting one first, so the owner's own request always gets in. A
// connection whose client is already gone is closed as it is accepted, without asking who it was, and the
// listening queue is long (foundation::LOOPBACK_BACKLOG), so a flood of dropped connections neither fills the
// queue ahead of the owner's handshake nor slows its draining. A fixed set of workers answers the requests.
//
// Two forms: `BoundedListener` hands each complete request to the server's own answer (the video server),
// and `BoundedHttpServer` is cpp-httplib's server (routes, handlers) behind the same listener.
// Threads: start and stop from any thread (not from a worker); `stop` is safe before `start` and at any time
// after `bind`, and waits for the workers.
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::servers {

struct ServerBounds {
  size_t payload_max_bytes = 0;       // largest request body; 0: the server takes no body
  size_t head_max_bytes = 16 * 1024;  // request line and headers
  double head_deadline_s = 5;         // the whole head of a request must arrive within this
  double body_deadline_s = 2;         // a body within this, plus its declared size at the rate below
  double body_min_rate_bytes_s = 256 * 1024;
  double idle_keep_s = 5;       // a kept-alive connection with no new request is closed after this
  double write_timeout_s = 10;  // a client that takes nothing for this long is dropped
  size_t max_connections = 64;  // open at once, waiting or answered
  size_t max_per_peer = 0;      // held by one peer other than the owner; 0: a quarter of the cap
  size_t workers = 8;           // requests answered at once
  std::vector<std::string> methods = {"GET", "HEAD"};  // answered; any other is refused (501) from its head
  std::string name = "loopback";                       // thread names, log lines
};

// One client connection while a worker answers its request: the bytes received so far (a complete request
// head first), reads that wait no longer than the request's deadline, and bounded writes.
class BoundedConnection {
 public:
  virtual ~BoundedConnection() = default;
  // Received bytes not yet taken; starts with the complete head of the request being answered.
  virtual std::string& buffer() = 0;
  // Reads more bytes into `out` (appended): false at the end of the stream, an error or the deadline.
  virtual bool read_more(std::string& out, size_t max) = 0;
  virtual bool write_all(const char* data, size_t size) = 0;
  virtual socket_t socket() const = 0;
};

class BoundedListener {
 public:
  // Answers the request whose head starts the connection's buffer and removes what it consumed; true keeps
  // the connection for another request.
  using Answer = std::function<bool(BoundedConnection&)>;

  explicit BoundedListener(ServerBounds bounds);
  ~BoundedListener();  // stops
  BoundedListener(const BoundedListener&) = delete;
  BoundedListener& operator=(const BoundedListener&) = delete;

  // Binds and listens on 127.0.0.1:`port` (0: a port of the system's choice, kept bound). The port, or -1.
  int bind(int port = 0);
  // Starts the listener thread and the workers. False when not bound or already started.
  bool start(Answer answer);
  void stop();
  int port() const;
  const ServerBounds& bounds() const;
  // Before start: a server that begins to take bodies (a test door) raises its limit and answers a method more.
  void set_payload_max_bytes(size_t n);
  void allow_method(const std::string& method);
  socket_t listening_socket() const;  // INVALID_SOCKET before bind and after stop

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// cpp-httplib's server behind a bounded listener: register routes and handlers as usual, then `bind` and
// `start` here (never httplib's own listen). The payload limit is also set as httplib's.
class BoundedHttpServer : public httplib::Server {
 public:
  explicit BoundedHttpServer(ServerBounds bounds);
  ~BoundedHttpServer() override;
  int bind(int port = 0);
  bool start();
  void stop();
  int port() const;
  void set_payload_max_bytes(size_t n);          // before start
  void allow_method(const std::string& method);  // before start

 private:
  bool answer(BoundedConnection& c);
  BoundedListener listener_;
};

// Whether a complete request head may go on: a method the server answers (else 501), a well-formed Content-Length
// given once (else 400), a body only where the server takes one and no larger than its limit (else 413), and
// never a body of unknown length (a transfer coding: 411 where bodies are taken, 413 where none is).
// `body_bytes` receives the declared body length. Exposed for tests.
bool request_head_acceptable(std::string_view head, const ServerBounds& bounds, int* refusal_status,
                             size_t* body_bytes = nullptr);

}  // namespace tarv::servers
