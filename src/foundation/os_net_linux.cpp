// Linux half of the socket helpers: BSD sockets with SOCK_CLOEXEC.
#ifndef _WIN32
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/os_net.h"

namespace tarv::foundation {

// Wraps BSD socket calls so that a descriptor travels as a Socket and is narrowed back to int at
// each call. A loopback listener hands out connections through accept_connection, and the send,
// receive and wait helpers then work on those descriptors. Failed sends and receives leave their
// reason in errno, which last_socket_failure reads, so ask it before another call on the same
// thread changes it. For the owner of a connection's other end, loopback_peer puts a question to
// the kernel over a netlink socket of its own.
Socket listen_loopback(int backlog, int* port, std::string* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return NO_SOCKET;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<unsigned short>(port && *port > 0 ? *port : 0));
  socklen_t len = sizeof addr;
  // The chain stops at the first failure. getsockname comes last because it overwrites `addr` with
  // the bound port: asked for 0, the system may pick 40123, and that is what `*port` receives.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before close, which may change errno.
    if (error) *error = std::strerror(errno);
    ::close(fd);
    return NO_SOCKET;
  }
  if (port) *port = ntohs(addr.sin_port);
  return fd;
}

Socket accept_connection(Socket listener, bool* retry) {
  int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  // errno counts only after a failed accept4, so a success sets `*retry` to false.
  if (retry) *retry = fd < 0 && (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE);
  return fd < 0 ? NO_SOCKET : fd;
}

long long send_some(Socket s, const void* data, std::size_t n) {
  for (;;) {
    ssize_t w = ::send(static_cast<int>(s), data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    return w;
  }
}

long long send_file_some(Socket s, int fd, std::uint64_t offset, std::size_t n) {
  // sendfile takes no MSG_NOSIGNAL: SIGPIPE is held back on this thread for the call, and one it raised is
  // taken before the mask is restored.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  // sendfile reads from `at` and leaves the file's own position alone, so sends at different
  // offsets can share one `fd`.
  off_t at = static_cast<off_t>(offset);
  ssize_t w;
  do {
    w = ::sendfile(static_cast<int>(s), fd, &at, n);
  } while (w < 0 && errno == EINTR);
  // Kept because taking the signal may overwrite errno, which the caller still needs to tell a
  // full buffer from a lost peer.
  const int err = errno;
  if (w < 0 && err == EPIPE) {
    // A zero time makes sigtimedwait a poll: it takes a SIGPIPE that is pending and returns at
    // once when there is none.
    struct timespec zero {};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

long long recv_some(Socket s, void* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::recv(static_cast<int>(s), buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

void set_receive_timeout(Socket s, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void set_no_delay(Socket s) {
  int one = 1;
  ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void close_connection(Socket s) {
  ::shutdown(static_cast<int>(s), SHUT_RDWR);
  ::close(static_cast<int>(s));
}

void shutdown_connection(Socket s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

void set_non_blocking(Socket s) {
  const int fd = static_cast<int>(s);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

SocketFailure last_socket_failure() {
  const int e = errno;
  // A receive that runs out of the time given to set_receive_timeout also ends here, since Linux
  // reports EAGAIN for it.
  if (e == EAGAIN || e == EWOULDBLOCK) return SocketFailure::would_block;
  if (e == EINTR) return SocketFailure::interrupted;
  if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) return SocketFailure::no_descriptors;
  return SocketFailure::other;
}

int wait_sockets(SocketWait* waits, std::size_t n, int timeout_ms) {
  std::vector<pollfd> fds;
  // `at[k]` is the place in `waits` of `fds[k]`, as left out entries shift the positions: for the
  // sockets {5, NO_SOCKET, 7}, `at` is {0, 2}.
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < n; ++i) {
    waits[i].ready = false;
    if (waits[i].s == NO_SOCKET) continue;
    fds.push_back(pollfd{static_cast<int>(waits[i].s), static_cast<short>(waits[i].write ? POLLOUT : POLLIN), 0});
    at.push_back(i);
  }
  const int r = ::poll(fds.data(), fds.size(), timeout_ms);
  // At the time-out or on failure the `ready` flags are already false from the loop above. An
  // interrupted poll is not repeated: it returns -1.
  if (r <= 0) return r;
  for (std::size_t k = 0; k < fds.size(); ++k)
    waits[at[k]].ready = (fds[k].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR | POLLNVAL)) != 0;
  return r;
}

bool make_wake_pair(Socket* rx, Socket* tx) {
  int fds[2];
  // Non-blocking on both ends, so a wake sent into a full queue fails instead of holding up the
  // sender.
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return false;
  *rx = fds[0];
  *tx = fds[1];
  return true;
}

bool socket_address(Socket s, bool remote, std::string* ip, int* port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int fd = static_cast<int>(s);
  const int r = remote ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char text[INET_ADDRSTRLEN] = {0};
  // `*ip` and `*port` are written only after every check has passed; on false they keep their old
  // values.
  if (r != 0 || a.sin_family != AF_INET || !::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return false;
  *ip = text;
  *port = ntohs(a.sin_port);
  return true;
}

std::optional<LoopbackPeer> loopback_peer(Socket s) {
  sockaddr_in local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  const int fd = static_cast<int>(s);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0 || remote.sin_family != AF_INET)
    return std::nullopt;
  // The client's own socket is the one whose local end is our peer and whose remote end is us.
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up the one socket described below instead of listing its
  // table.
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  // Source and destination are seen from the client's side. For a client at port 50000 connected
  // to our port 8080, the request asks for source 50000 and destination 8080. Ports and addresses
  // are already in network byte order, as the kernel expects, so they are copied unconverted.
  req.r.id.idiag_sport = remote.sin_port;
  req.r.id.idiag_dport = local.sin_port;
  req.r.id.idiag_src[0] = remote.sin_addr.s_addr;
  req.r.id.idiag_dst[0] = local.sin_addr.s_addr;
  // The kernel's cookie for that socket is not known here, so the match rests on addresses and
  // ports alone.
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  std::optional<LoopbackPeer> out;
  // At most one second for the answer, so a silent kernel socket cannot hold the caller for good.
  timeval tv{1, 0};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof req) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    do {
      n = ::recv(nl, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);  // the time-out makes the read interruptible
    if (n > 0) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf);
      int left = static_cast<int>(n);
      for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        // An error reply has another type and ends the loop with no owner found.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
        auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        if (m->id.idiag_sport == remote.sin_port && m->id.idiag_dport == local.sin_port) {
          // A client socket already closed (orphaned, or kept only as a time-wait entry) has no owner left:
          // the table then says uid 0 with no inode, which is no user at all, least of all root.
          if (m->idiag_inode != 0 && m->idiag_state != TCP_TIME_WAIT)
            out = LoopbackPeer{m->idiag_uid, m->idiag_uid == ::geteuid()};
          break;
        }
      }
    }
  }
  ::close(nl);
  return out;
}

bool peer_gone(Socket s) {
  char c = 0;
  // Peeking leaves the byte in place for the real read, and MSG_DONTWAIT keeps a quiet client from
  // blocking the call.
  const ssize_t r = ::recv(static_cast<int>(s), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r == 0) return true;
  // EAGAIN is not listed: it means a client that is still connected and has sent nothing yet.
  return r < 0 && (errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE);
}

void interrupt_listener(Socket s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }
// Closed only after the accepting thread has ended: the freed descriptor number can be given to a
// new file or socket, which that thread would then accept on.
void release_listener(Socket s) { ::close(static_cast<int>(s)); }

std::optional<IpAddress> parse_ip_address(const std::string& text) {
  IpAddress a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) return a;
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

}  // namespace tarv::foundation
#endif
