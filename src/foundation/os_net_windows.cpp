// Windows half of the socket helpers: Winsock 2, started once for the process; sockets are made without
// inheritance.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "foundation/os_net.h"
#include "foundation/wide_text.h"

namespace tarv::foundation {

namespace {

bool started() {
  static bool ok = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

std::string last_error_text(const char* what) {
  int code = WSAGetLastError();
  wchar_t* msg = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
  std::string text = std::string(what) + " failed with error " + std::to_string(code);
  if (msg) {
    std::string m = wide_to_utf8(msg);
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.pop_back();
    if (!m.empty()) text = m;
    LocalFree(msg);
  }
  return text;
}

SOCKET raw(Socket s) { return static_cast<SOCKET>(s); }

}  // namespace

Socket listen_loopback(int backlog, int* port, std::string* error) {
  if (!started()) {
    if (error) *error = "the network could not be started";
    return NO_SOCKET;
  }
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    if (error) *error = "socket: " + last_error_text("socket");
    return NO_SOCKET;
  }
  // No other program may bind the same port beside us.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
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
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Socket>(s);
}

long long send_some(Socket s, const void* data, std::size_t n) {
  int w = send(raw(s), static_cast<const char*>(data), static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
  return w == SOCKET_ERROR ? -1 : w;
}

long long recv_some(Socket s, void* buf, std::size_t n) {
  int r = recv(raw(s), static_cast<char*>(buf), static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
  return r == SOCKET_ERROR ? -1 : r;
}

void set_receive_timeout(Socket s, int seconds) {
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

// A shutdown does not wake a waiting accept on Windows; closing the socket does.
void interrupt_listener(Socket s) { closesocket(raw(s)); }
void release_listener(Socket) {}

std::optional<IpAddress> parse_ip_address(const std::string& text) {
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
