// A small client of Chromium's DevTools protocol over its loopback WebSocket (the browser started with
// --remote-debugging-port=0 writes the port and path to DevToolsActivePort in its profile folder): one
// connection, requests answered in order, events skipped. Header-only, POSIX sockets, for the tests that
// drive a real browser.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/json.h"
#include "foundation/pyjson.h"

namespace tarv::testing {

// Finds a running browser through its port file, opens a WebSocket by hand and turns each protocol
// command into a blocking call. connect() is the way in, since the default constructor is private;
// call() then sends one masked frame and reads messages until the one with its id arrives, and the
// other public commands are built on it. Received bytes gather in buffer_, which the handshake and
// the frame reader both consume from the front. Page scripts need find_target(), attach() and
// eval() in that order, because eval() takes the session id that attach() returns.
class CdpClient {
 public:
  // Connects to the browser whose profile folder is `profile`, waiting up to `wait` for its port file.
  static std::optional<CdpClient> connect(const std::filesystem::path& profile, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The file may be missing or half written while the browser starts, so a failed read or
    // handshake is tried again every 200 ms. The deadline is checked after the attempt, so even a
    // zero wait gets one try.
    for (;;) {
      std::ifstream in(profile / "DevToolsActivePort");
      int port = 0;
      std::string path;
      if (in >> port >> path && port > 0) {
        CdpClient c;
        if (c.open(port, path)) return c;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  // The source gives up its descriptor; otherwise its destructor would close the socket that the
  // new object now uses.
  CdpClient(CdpClient&& o) noexcept : fd_(o.fd_), next_id_(o.next_id_), buffer_(std::move(o.buffer_)) { o.fd_ = -1; }
  CdpClient& operator=(CdpClient&&) = delete;
  CdpClient(const CdpClient&) = delete;
  ~CdpClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // One request; its "result", or an object {"error": ...} when the browser refused it or did not answer.
  Json call(const std::string& method, const Json& params = Json::object(), const std::string& session = "",
            std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    // Ids are not reused on a connection, so a late answer to a call that timed out cannot be
    // taken for the answer to this one.
    const int id = next_id_++;
    Json msg{{"id", id}, {"method", method}, {"params", params}};
    // The session id sits beside the method, not in params: this is the flat form that attach()
    // asks for.
    if (!session.empty()) msg["sessionId"] = session;
    if (!send_text(msg.dump())) return Json{{"error", "the connection is closed"}};
    // One deadline covers the whole call; events that arrive meanwhile do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto text = read_message(deadline);
      if (!text) return Json{{"error", "no answer to " + method}};
      auto j = foundation::parse_json(*text);
      if (!j || !j->is_object() || !j->contains("id") || (*j)["id"] != id) continue;  // an event, or another answer
      if (j->contains("error")) return Json{{"error", (*j)["error"]}};
      return j->value("result", Json::object());
    }
  }

  // The value of a script in a page or worker attached as `session` (promises awaited, a user gesture).
  Json eval(const std::string& session, const std::string& expression) {
    Json r = call("Runtime.evaluate",
                  {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}, {"userGesture", true}},
                  session);
    // A script that threw still gets a normal protocol answer, marked by exceptionDetails, so both
    // kinds of failure are folded into "__error".
    if (r.contains("exceptionDetails") || r.contains("error")) return Json{{"__error", r}};
    // A script that yields undefined has no "value" in its result and comes back as a null Json.
    return r.contains("result") ? r["result"].value("value", Json()) : Json();
  }

  // The first target whose type is `type` and whose URL contains `part`: its id, or "".
  std::string find_target(const std::string& type, const std::string& part) {
    // A refused call has no targetInfos, so it gives "" just as a search without a match does.
    Json r = call("Target.getTargets");
    for (const auto& t : r.value("targetInfos", Json::array()))
      if (t.value("type", "") == type && t.value("url", "").find(part) != std::string::npos)
        return t.value("targetId", "");
    return "";
  }
  std::string attach(const std::string& target_id) {
    // With flatten, the session shares this connection and is addressed by sessionId in each
    // message. A refusal gives "".
    Json r = call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}});
    return r.value("sessionId", "");
  }

 private:
  CdpClient() = default;

  // Connects and performs the HTTP upgrade; each failure after the socket exists goes through
  // close_fail(), which leaves fd_ at -1.
  bool open(int port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close_fail();
    std::mt19937 rng(std::random_device{}());
    std::string key(16, '\0');
    // The handshake key is 16 random bytes, which base64() turns into 24 characters: five triples
    // give 20, the last byte gives two and "==".
    for (auto& c : key) c = static_cast<char>(rng());
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + base64(key) +
                                "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!write_all(request)) return close_fail();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (buffer_.find("\r\n\r\n") == std::string::npos)
      if (!fill(deadline)) return close_fail();
    const auto end = buffer_.find("\r\n\r\n");
    const std::string head = buffer_.substr(0, end);
    // Only the head and its blank line go; bytes received after them already belong to the first
    // frame.
    buffer_.erase(0, end + 4);
    if (head.find(" 101 ") == std::string::npos) return close_fail();
    return true;
  }
  bool close_fail() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }

  static std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
      // The casts to uint8_t keep bytes above 0x7f from being sign-extended over their neighbours.
      // "Man" becomes 0x4d616e, cut into 19, 22, 5 and 46: "TWFu".
      uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
      for (int k = 18; k >= 0; k -= 6) out += t[(n >> k) & 63];
    }
    // One byte left over fills two characters, so "M" gives "TQ=="; two bytes fill three, so "Ma"
    // gives "TWE=".
    if (i + 1 == in.size()) {
      uint32_t n = uint8_t(in[i]) << 16;
      out += t[(n >> 18) & 63];
      out += t[(n >> 12) & 63];
      out += "==";
    } else if (i + 2 == in.size()) {
      uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
      out += t[(n >> 18) & 63];
      out += t[(n >> 12) & 63];
      out += t[(n >> 6) & 63];
      out += '=';
    }
    return out;
  }

  bool write_all(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
      // error here instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // One masked text frame (a client must mask what it sends).
  bool send_text(const std::string& payload) {
    if (fd_ < 0) return false;
    // 0x81 is the final-fragment bit plus the text opcode, so a message always goes out as a
    // single frame.
    std::string frame(1, static_cast<char>(0x81));
    const uint64_t n = payload.size();
    // Lengths below 126 fit the second byte, whose top bit says the frame is masked. 126 announces
    // two length bytes, high byte first (300 is 0x01 0x2c), and 127 announces eight.
    if (n < 126) {
      frame += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(n >> 8);
      frame += static_cast<char>(n & 0xff);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int k = 7; k >= 0; --k) frame += static_cast<char>((n >> (8 * k)) & 0xff);
    }
    const char mask[4] = {0x15, 0x2a, 0x3f, 0x54};
    frame.append(mask, 4);
    // XOR with the repeating four bytes is undone by the receiver, which finds them just before
    // the payload.
    for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return write_all(frame);
  }

  // Waits for input once and appends what one recv() returns; false on timeout, error or a closed
  // connection.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll() wait without end, so a passed deadline must stop here.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Makes at least n bytes available without consuming them, so the frame reader can keep indexing
  // from the frame's first byte.
  bool need(size_t n, std::chrono::steady_clock::time_point deadline) {
    while (buffer_.size() < n)
      if (!fill(deadline)) return false;
    return true;
  }

  // The next whole text message (fragments joined; pings answered; other control frames skipped).
  std::optional<std::string> read_message(std::chrono::steady_clock::time_point deadline) {
    std::string message;
    for (;;) {
      if (!need(2, deadline)) return std::nullopt;
      const bool fin = (uint8_t(buffer_[0]) & 0x80) != 0;
      const int op = uint8_t(buffer_[0]) & 0x0f;
      // The low seven bits are the length itself or the marker 126 or 127, for which more header
      // bytes must arrive before they are read.
      uint64_t len = uint8_t(buffer_[1]) & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (!need(4, deadline)) return std::nullopt;
        len = (uint64_t(uint8_t(buffer_[2])) << 8) | uint8_t(buffer_[3]);
        head = 4;
      } else if (len == 127) {
        if (!need(10, deadline)) return std::nullopt;
        len = 0;
        // Builds the length from its high byte down: 70000 arrives as five zero bytes, then 0x01,
        // 0x11, 0x70.
        for (int k = 0; k < 8; ++k) len = (len << 8) | uint8_t(buffer_[2 + k]);
        head = 10;
      }
      // Nothing is erased until the whole frame is here, so a timeout in mid-frame leaves it
      // intact for the next read.
      if (!need(head + len, deadline)) return std::nullopt;
      std::string payload = buffer_.substr(head, len);
      buffer_.erase(0, head + len);
      if (op == 0x8) return std::nullopt;  // closed
      if (op == 0x9) continue;             // the browser does not ping its clients; nothing to answer
      if (op == 0x1 || op == 0x0) {
        // Continuation frames (opcode 0) add to the same message, and a control frame between two
        // fragments leaves it untouched.
        message += payload;
        if (fin) return message;
      }
    }
  }

  int fd_ = -1;
  int next_id_ = 1;
  // Bytes received but not yet consumed; between reads it may hold later frames, whole or in part.
  std::string buffer_;
};

}  // namespace tarv::testing
