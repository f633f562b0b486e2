#include "ipc/handoff.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "config/config.h"
#include "ipc/single_instance.h"

namespace tarv::ipc {
namespace {

constexpr size_t MAX_HANDOFF_BYTES = 64 * 1024;  // a path, never more
constexpr int RECV_TIMEOUT_S = 5;                 // a stalled peer does not hold the server

std::optional<sockaddr_un> socket_address() {
  auto dir = runtime_dir();
  if (!dir) return std::nullopt;
  std::string path = (*dir / "Tarv.FileHandoff.sock").string();
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool send_all(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

bool send_to_handoff(const std::string& text, int wait_ms) {
  auto addr = socket_address();
  if (!addr) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      bool ok = send_all(fd, text);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      return ok;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

HandoffKind classify_handoff(const std::string& text) {
  std::string t = trim(text);
  if (t == config::HANDOFF_SHOW_MARKER) return HandoffKind::Show;
  if (t.empty() || t.find('\0') != std::string::npos) return HandoffKind::Refused;
  return config::media_info_kind_of(t).empty() ? HandoffKind::Refused : HandoffKind::File;
}

struct HandoffServer::Impl {
  int fd = -1;
  int wake[2] = {-1, -1};
  std::string path;
  Handler handler;
  std::thread thread;

  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{RECV_TIMEOUT_S, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      std::string text;
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > MAX_HANDOFF_BYTES) {
          text.clear();
          break;
        }
      }
      ::close(c);
      if (!text.empty()) {
        try {
          handler(text);
        } catch (...) {
        }
      }
    }
  }
};

HandoffServer::HandoffServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<HandoffServer> HandoffServer::start(Handler handler) {
  auto addr = socket_address();
  if (!addr) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->path = addr->sun_path;
  impl->handler = std::move(handler);
  impl->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) return nullptr;
  // Only the lock holder serves, so a socket file already there belongs to a dead instance.
  ::unlink(impl->path.c_str());
  if (::bind(impl->fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(impl->fd, 8) != 0 || ::pipe2(impl->wake, O_CLOEXEC) != 0) {
    ::close(impl->fd);
    return nullptr;
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->serve(); });
  return std::unique_ptr<HandoffServer>(new HandoffServer(std::move(impl)));
}

HandoffServer::~HandoffServer() {
  if (!impl_) return;
  char b = 1;
  ssize_t n = ::write(impl_->wake[1], &b, 1);
  (void)n;
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->fd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
  ::unlink(impl_->path.c_str());
}

}  // namespace tarv::ipc
