// The few socket calls the program makes itself (the bounded loopback listener) and IP address text, in place
// of BSD socket headers: POSIX sockets on Linux (os_net_linux.cpp), Winsock on Windows (os_net_windows.cpp).
// Sockets are never inherited by child processes. Any thread; errors as text for the caller's message.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarv::foundation {

using Socket = std::intptr_t;  // a descriptor on Linux, a SOCKET on Windows
inline constexpr Socket NO_SOCKET = -1;

// A TCP listener bound to 127.0.0.1, never shared with another program: on the port `*port` asks for, or
// one the system picks when it asks for none (0); `*port` receives it. NO_SOCKET with `*error` set on
// failure.
Socket listen_loopback(int backlog, int* port, std::string* error);

// The next connection; NO_SOCKET when the listener failed or was stopped (`*retry` true for a passing
// failure: an interrupted call, an aborted connection, no descriptor free for the moment).
Socket accept_connection(Socket listener, bool* retry);

// One send / receive (interrupted calls retried; a closed peer never raises a signal): the count, 0 at the
// end of the stream (receive), -1 on failure.
long long send_some(Socket s, const void* data, std::size_t n);
long long recv_some(Socket s, void* buf, std::size_t n);

// Sends up to `n` bytes of the open file `fd` from `offset` straight from the system's file cache (Linux's
// sendfile: no copy through the program; a closed peer never raises a signal): the count, -1 on failure
// (last_socket_failure tells a full socket buffer), or -2 where the system has no such call (Windows), and
// the caller then copies the bytes itself.
long long send_file_some(Socket s, int fd, std::uint64_t offset, std::size_t n);

// Idle time after which a receive fails, and no delay for small writes.
void set_receive_timeout(Socket s, int seconds);
void set_no_delay(Socket s);

// Ends a connection in both directions and releases it.
void close_connection(Socket s);
// Ends a connection in both directions without releasing it: a thread waiting on it returns.
void shutdown_connection(Socket s);

// Accept, send and receive return at once instead of waiting.
void set_non_blocking(Socket s);

// What the last failed socket call of this thread met.
enum class SocketFailure { would_block, interrupted, no_descriptors, other };
SocketFailure last_socket_failure();

// Waits until one of the sockets can be read (or written, with `write`), is closed or failed, or the time
// is up; `ready` tells which. Entries holding NO_SOCKET are left out. The number ready, 0 at the time,
// -1 on failure.
struct SocketWait {
  Socket s = NO_SOCKET;
  bool write = false;
  bool ready = false;
};
int wait_sockets(SocketWait* waits, std::size_t n, int timeout_ms);

// Two connected local datagram sockets, non-blocking: a byte sent on `*tx` wakes a wait on `*rx`.
bool make_wake_pair(Socket* rx, Socket* tx);

// The IPv4 address and port of the connection's peer (`remote`) or of its own end; false when unknown.
bool socket_address(Socket s, bool remote, std::string* ip, int* port);

// Who holds the other end of a loopback connection: on Linux the user owning the client's socket (the system's
// socket table, asked for that one socket); on Windows the process owning it, and whether that process runs as
// this program's own user. None when the system does not say, and on Linux for a client socket already
// closed (its entry has no owner): a caller counts a peer it cannot name as a stranger, never as its owner.
struct LoopbackPeer {
  std::uint64_t id = 0;   // Linux: the user ID; Windows: the process ID
  bool own_user = false;  // the program's own user (the page, the browser of the one signing in)
};
std::optional<LoopbackPeer> loopback_peer(Socket s);

// Whether the client of a just accepted, non-blocking connection has already closed or reset it with nothing
// sent: the end of the stream or a reset is next. A connection nobody holds any more needs no owner lookup and
// gets no answer: it is closed at once. (A client that sent its request and then shut its end still waits for
// its answer: not gone.)
bool peer_gone(Socket s);

// The backlog a loopback server listens with: large enough that a flood of connections opened and dropped
// by another local user does not fill the queue ahead of the owner's own connection (the system may lower it
// to its own limit).
inline constexpr int LOOPBACK_BACKLOG = 4096;

// Stopping a listener: `interrupt_listener` makes a waiting accept_connection return (Linux: shutdown;
// Windows: the socket is closed); `release_listener` frees what is left afterwards (Linux: close; Windows:
// nothing). Call them in this order, joining the accepting thread in between.
void interrupt_listener(Socket s);
void release_listener(Socket s);

// An IPv4 or IPv6 address in text (no brackets), as inet_pton reads it: 4 or 16 bytes.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
};
std::optional<IpAddress> parse_ip_address(const std::string& text);

}  // namespace tarv::foundation
