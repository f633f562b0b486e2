// Windows half of the socket helpers: Winsock 2, started once for the process; sockets are made without
// inheritance.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

#include "foundation/os_net.h"
#include "foundation/wide_text.h"

namespace tarv::foundation {

namespace {

// Carries the socket helpers over to Winsock, which has to be started before its other calls work.
// The static here starts it on first use, once even with several threads, and keeps the result, a
// failure included. listen_loopback, make_wake_pair and parse_ip_address ask for that start
// themselves; the helpers that take a socket rely on it having been done when the socket was made.
// Winsock keeps its last error per thread, so the code is read right after the failing call. For
// the owner of a connection, loopback_peer searches the system's TCP table and compares process
// users.
bool started() {
  static bool ok = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

std::string last_error_text(const char* what) {
  // Read first, since the calls below may replace the thread's last error.
  int code = WSAGetLastError();
  wchar_t* msg = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in `msg`, hence the cast,
  // and LocalFree must release it. IGNORE_INSERTS leaves placeholders in the message as they are,
  // because no arguments are passed.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
  // Stays as the answer when the system has no message for the code, or only an empty one.
  std::string text = std::string(what) + " failed with error " + std::to_string(code);
  if (msg) {
    std::string m = wide_to_utf8(msg);
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.pop_back();
    if (!m.empty()) text = m;
    LocalFree(msg);
  }
  return text;
}

// The cast keeps the bits, so NO_SOCKET (-1) becomes INVALID_SOCKET and the other way round.
SOCKET raw(Socket s) { return static_cast<SOCKET>(s); }

}  // namespace

Socket listen_loopback(int backlog, int* port, std::string* error) {
  if (!started()) {
    if (error) *error = "the network could not be started";
    return NO_SOCKET;
  }
  SOCKET s =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    if (error) *error = "socket: " + last_error_text("socket");
    return NO_SOCKET;
  }
  // No other program may bind the same port beside us.
  BOOL exclusive = TRUE;
  // Has to be set before bind to have an effect on it.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<unsigned short>(port && *port > 0 ? *port : 0));
  int len = sizeof addr;
  // getsockname needs the finished bind and replaces the requested port in `addr` with the real
  // one, so a request for port 0 reports the system's choice.
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The text is made before closesocket, which may replace the error code.
    if (error) *error = last_error_text("listen");
    closesocket(s);
    return NO_SOCKET;
  }
  if (port) *port = ntohs(addr.sin_port);
  return static_cast<Socket>(s);
}

Socket accept_connection(Socket listener, bool* retry) {
  SOCKET s = accept(raw(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    int e = WSAGetLastError();
    if (retry) *retry = e == WSAEINTR || e == WSAECONNRESET || e == WSAEMFILE || e == WSAENOBUFS;
    return NO_SOCKET;
  }
  if (retry) *retry = false;
  // accept has no flag against inheritance, so it is taken off the new handle here.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Socket>(s);
}

long long send_some(Socket s, const void* data, std::size_t n) {
  // Winsock takes the length as an int. A larger request is cut to INT_MAX: of 3000000000 bytes at
  // most 2147483647 go out in one call, and the caller continues from the returned count.
  int w = send(raw(s), static_cast<const char*>(data), static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
  return w == SOCKET_ERROR ? -1 : w;
}

long long send_file_some(Socket, int, std::uint64_t, std::size_t) { return -2; }

long long recv_some(Socket s, void* buf, std::size_t n) {
  int r = recv(raw(s), static_cast<char*>(buf), static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
  return r == SOCKET_ERROR ? -1 : r;
}

void set_receive_timeout(Socket s, int seconds) {
  // Winsock expects this time in milliseconds as a DWORD, not as a timeval: 5 seconds become 5000.
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  setsockopt(raw(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void set_no_delay(Socket s) {
  BOOL one = TRUE;
  setsockopt(raw(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void close_connection(Socket s) {
  shutdown(raw(s), SD_BOTH);
  closesocket(raw(s));
}

void shutdown_connection(Socket s) { shutdown(raw(s), SD_BOTH); }

void set_non_blocking(Socket s) {
  u_long on = 1;
  ioctlsocket(raw(s), FIONBIO, &on);
}

SocketFailure last_socket_failure() {
  const int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return SocketFailure::would_block;
  if (e == WSAEINTR) return SocketFailure::interrupted;
  if (e == WSAEMFILE || e == WSAENOBUFS) return SocketFailure::no_descriptors;
  // A receive that ran out of its idle time comes here, since Winsock reports WSAETIMEDOUT for it,
  // not WSAEWOULDBLOCK.
  return SocketFailure::other;
}

int wait_sockets(SocketWait* waits, std::size_t n, int timeout_ms) {
  std::vector<WSAPOLLFD> fds;
  // Maps each polled entry back to its index in `waits`, because left out sockets take no place in
  // `fds`.
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < n; ++i) {
    waits[i].ready = false;
    if (waits[i].s == NO_SOCKET) continue;  // WSAPoll refuses an invalid socket
    WSAPOLLFD p{};
    p.fd = raw(waits[i].s);
    p.events = waits[i].write ? POLLOUT : POLLIN;
    fds.push_back(p);
    at.push_back(i);
  }
  // WSAPoll fails on an empty set, so the time is slept through instead; a negative time counts as
  // 0 here.
  if (fds.empty()) {
    Sleep(static_cast<DWORD>(std::max(timeout_ms, 0)));
    return 0;
  }
  const int r = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  if (r <= 0) return r == SOCKET_ERROR ? -1 : r;
  for (std::size_t k = 0; k < fds.size(); ++k)
    waits[at[k]].ready = (fds[k].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR | POLLNVAL)) != 0;
  return r;
}

bool make_wake_pair(Socket* rx, Socket* tx) {
  if (!started()) return false;
  // Two loopback datagram sockets: every wait understands them (Windows has no local socket pair).
  SOCKET a = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  SOCKET b = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in w{};
  w.sin_family = AF_INET;
  w.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int wl = sizeof w;
  // Port 0 in `w` lets the system choose a port for `a`; getsockname reads it back into `w`, and
  // connecting `b` to it lets a plain send on `b` reach `a` with no address given.
  if (a == INVALID_SOCKET || b == INVALID_SOCKET || bind(a, reinterpret_cast<sockaddr*>(&w), sizeof w) != 0 ||
      getsockname(a, reinterpret_cast<sockaddr*>(&w), &wl) != 0 ||
      connect(b, reinterpret_cast<sockaddr*>(&w), sizeof w) != 0) {
    // One of the two may exist although the other failed, so each is checked before closing.
    if (a != INVALID_SOCKET) closesocket(a);
    if (b != INVALID_SOCKET) closesocket(b);
    return false;
  }
  *rx = static_cast<Socket>(a);
  *tx = static_cast<Socket>(b);
  // A wake into a full buffer, or a read from an empty one, then returns at once.
  set_non_blocking(*rx);
  set_non_blocking(*tx);
  return true;
}

bool socket_address(Socket s, bool remote, std::string* ip, int* port) {
  sockaddr_in a{};
  int len = sizeof a;
  const int r = remote ? getpeername(raw(s), reinterpret_cast<sockaddr*>(&a), &len)
                       : getsockname(raw(s), reinterpret_cast<sockaddr*>(&a), &len);
  char text[INET_ADDRSTRLEN] = {0};
  if (r != 0 || a.sin_family != AF_INET || !inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return false;
  *ip = text;
  *port = ntohs(a.sin_port);
  return true;
}

namespace {
// Whether process `pid` runs as this process's user; false when it cannot be opened (another user's).
bool runs_as_our_user(DWORD pid) {
  // The returned SID points into `buf`, so the caller's buffer must outlive its use; that is why
  // each process gets its own buffer below.
  auto user_of = [](HANDLE process, std::vector<unsigned char>& buf) -> PSID {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    // The first call passes no buffer and is only meant to fill in `size`; the second one fetches
    // the data.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buf.resize(size ? size : 1);
    const bool ok = size && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    CloseHandle(token);
    return ok ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid : nullptr;
  };
  // A connection from this same process needs no token lookup.
  if (pid == GetCurrentProcessId()) return true;
  HANDLE other = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!other) return false;
  std::vector<unsigned char> ours_buf, theirs_buf;
  PSID ours = user_of(GetCurrentProcess(), ours_buf), theirs = user_of(other, theirs_buf);
  CloseHandle(other);
  // If either user could not be read the answer is false, so an unknown process never counts as
  // our own user.
  return ours && theirs && EqualSid(ours, theirs);
}
}  // namespace

std::optional<LoopbackPeer> loopback_peer(Socket s) {
  sockaddr_in local{}, remote{};
  int ll = sizeof local, rl = sizeof remote;
  if (getsockname(raw(s), reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      getpeername(raw(s), reinterpret_cast<sockaddr*>(&remote), &rl) != 0 || remote.sin_family != AF_INET)
    return std::nullopt;
  // The client's own row: its local end is our peer, its remote end is us.
  std::vector<unsigned char> table(64 * 1024);
  // The table can grow between learning its size and reading it, so the read is tried up to four
  // times.
  for (int tries = 0; tries < 4; ++tries) {
    DWORD size = static_cast<DWORD>(table.size());
    const DWORD r = GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (r == ERROR_INSUFFICIENT_BUFFER) {
      // `size` now holds the needed bytes; the extra 4096 leave room for connections opened
      // meanwhile, so a need of 70000 gives a buffer of 74096.
      table.resize(size + 4096);
      continue;
    }
    if (r != NO_ERROR) return std::nullopt;
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = t->table[i];
      // The table keeps a port in the low 16 bits of a DWORD, in network byte order. The cast
      // drops the upper half, and the rest compares directly with `sin_port`: port 8080 (0x1F90)
      // reads as 0x901F on both sides.
      if (row.dwLocalAddr == remote.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == remote.sin_port &&
          row.dwRemoteAddr == local.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == local.sin_port)
        return LoopbackPeer{row.dwOwningPid, runs_as_our_user(row.dwOwningPid)};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool peer_gone(Socket s) {
  char c = 0;
  // Winsock has no flag for a single call that does not wait, so this depends on the socket being
  // non-blocking already. The peeked byte stays for the real read.
  const int r = recv(raw(s), &c, 1, MSG_PEEK);
  if (r == 0) return true;
  if (r > 0) return false;
  const int e = WSAGetLastError();
  // WSAEWOULDBLOCK gives false: the client is connected and merely quiet.
  return e == WSAECONNRESET || e == WSAECONNABORTED || e == WSAENOTCONN;
}

// A shutdown does not wake a waiting accept on Windows; closing the socket does.
void interrupt_listener(Socket s) { closesocket(raw(s)); }
// interrupt_listener has already closed the socket; a second close could hit a new socket that was
// given the same handle value.
void release_listener(Socket) {}

std::optional<IpAddress> parse_ip_address(const std::string& text) {
  // inet_pton is a Winsock call too, and an address may be parsed before any socket has been made.
  if (!started()) return std::nullopt;
  IpAddress a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

}  // namespace tarv::foundation
#endif
