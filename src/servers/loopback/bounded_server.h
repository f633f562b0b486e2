// The one way a local server of the program meets its clients: bound to 127.0.0.1, with what any other
// local program (another user's included) can hold kept within bounds. One listener thread waits for the
// request heads of every open connection at once, so idle and slow clients hold a descriptor each and no
// thread; a connection whose head does not arrive within the head deadline is closed; beyond the connection
// cap the longest-waiting connection goes first, so a new client always gets in; a request whose body is
// larger than the payload limit is answered 413 before any of it is read; a fixed set of workers answers the
// requests whose head is complete.
//
// Two forms: `BoundedListener` hands each complete request head to the server's own answer (the video
// server), and `BoundedHttpServer` is cpp-httplib's server (routes, handlers) behind the same listener.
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

namespace tarv::servers {

struct ServerBounds {
  size_t payload_max_bytes = 0;       // largest request body; 0: the server takes no body
  size_t head_max_bytes = 16 * 1024;  // request line and headers
  double head_deadline_s = 5;         // the whole head of a request must arrive within this
  double body_deadline_s = 15;        // and its body within this
  double idle_keep_s = 5;             // a kept-alive connection with no new request is closed after this
  double write_timeout_s = 10;        // a client that takes nothing for this long is dropped
  size_t max_connections = 64;        // open at once, waiting or answered
  size_t workers = 8;                 // requests answered at once
  std::string name = "loopback";      // thread names, log lines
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
  // Before start: a server that begins to take bodies (a test door) raises its limit.
  void set_payload_max_bytes(size_t n);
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
  void set_payload_max_bytes(size_t n);  // before start

 private:
  bool answer(BoundedConnection& c);
  BoundedListener listener_;
};

// Whether a complete request head may go on to the server's answer: a malformed or doubled Content-Length is
// refused (400), and so is a declared body larger than `payload_max_bytes` and than 64 KiB (413). Exposed for
// tests.
bool request_head_acceptable(std::string_view head, size_t payload_max_bytes, int* refusal_status);

}  // namespace tarv::servers
