// Windows transport of the HTTP client: WinHTTP with the system's trust store (the shipped CA list is for
// Linux systems without one), redirects followed by hand, time-outs on resolution, connection and every
// wait for data, a watchdog for the whole-request limit, the address policy checked on the names'
// addresses before connecting and on the address WinHTTP reports connecting to, and a refused certificate
// said as such in the error.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/threads.h"
#include "foundation/text.h"
#include "foundation/wide_text.h"
#include "tools/http_transfer.h"

namespace tarv::tools::detail {

namespace {

using foundation::utf8_to_wide;
using foundation::wide_to_utf8;

using foundation::ascii_lower;

struct Cracked {
  std::string scheme, host, path;  // path with its query, "/" at least
  INTERNET_PORT port = 0;
  bool secure = false;
};

bool crack(const std::string& url, Cracked& c) {
  std::wstring w = utf8_to_wide(url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (w.empty() || !WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &uc)) return false;
  c.scheme = ascii_lower(wide_to_utf8(std::wstring(uc.lpszScheme, uc.dwSchemeLength)));
  c.host = ascii_lower(wide_to_utf8(std::wstring(uc.lpszHostName, uc.dwHostNameLength)));
  c.path = wide_to_utf8(std::wstring(uc.lpszUrlPath, uc.dwUrlPathLength)) +
           wide_to_utf8(std::wstring(uc.lpszExtraInfo, uc.dwExtraInfoLength));
  if (c.path.empty() || c.path[0] != '/') c.path = "/" + c.path;
  c.port = uc.nPort;
  c.secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
  return !c.host.empty();
}

// A Location header made absolute against the URL it answered.
std::string resolve_location(const std::string& base, const std::string& loc) {
  size_t colon = loc.find(':');
  if (colon != std::string::npos && loc.compare(colon, 3, "://") == 0 &&
      std::all_of(loc.begin(), loc.begin() + static_cast<long>(colon), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
      }))
    return loc;
  Cracked b;
  if (!crack(base, b)) return loc;
  if (loc.rfind("//", 0) == 0) return b.scheme + ":" + loc;
  std::string host = b.host.find(':') != std::string::npos && b.host.front() != '[' ? "[" + b.host + "]" : b.host;
  const bool default_port = (b.secure && b.port == 443) || (!b.secure && b.port == 80);
  std::string origin = b.scheme + "://" + host + (default_port ? "" : ":" + std::to_string(b.port));
  if (!loc.empty() && loc[0] == '/') return origin + loc;
  std::string path = b.path.substr(0, b.path.find('?'));
  if (!loc.empty() && loc[0] == '?') return origin + path + loc;
  return origin + path.substr(0, path.rfind('/') + 1) + loc;
}

std::string error_text(DWORD err) {
  wchar_t* msg = nullptr;
  HMODULE mod = GetModuleHandleW(L"winhttp.dll");
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           mod, err, 0, reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
  std::string text;
  if (n && msg) text = wide_to_utf8(std::wstring(msg, n));
  if (msg) LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (!text.empty()) return text;
  // A system without WinHTTP's message texts (wine has none): the common failures in Windows' own words.
  static constexpr std::pair<DWORD, const char*> known[] = {
      {ERROR_WINHTTP_TIMEOUT, "The operation timed out"},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, "The server name or address could not be resolved"},
      {ERROR_WINHTTP_CANNOT_CONNECT, "A connection with the server could not be established"},
      {ERROR_WINHTTP_CONNECTION_ERROR, "The connection with the server was terminated abnormally"},
      {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "The server response could not be parsed"},
      {ERROR_WINHTTP_OPERATION_CANCELLED, "The operation was canceled"},
  };
  for (const auto& [code, words] : known)
    if (code == err) return std::string(words) + " (WinHTTP error " + std::to_string(err) + ")";
  return "network error " + std::to_string(err);
}

std::optional<std::wstring> query_text(HINTERNET req, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  buf.resize(size / sizeof(wchar_t));
  return buf;
}

// Checks every address the host name resolves to before a connection is made (a name that cannot be
// resolved is left for WinHTTP to report).
bool host_refused(const std::string& host, bool allow_loopback) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  static bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return true;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0) return false;
  bool refused = false;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    else if (a->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    if (!text[0] || address_refused(text, allow_loopback)) refused = true;
  }
  freeaddrinfo(res);
  return refused;
}

// A failed secure connection in words: the certificate's fault when WinHTTP names it (the secure-failure
// flags, or the error's own code), else the channel as a whole. FormatMessage's text for these ("A security
// error occurred") does not say which, and some systems have no text for them at all.
std::optional<std::string> secure_failure_text(DWORD err, DWORD flags) {
  struct Fault {
    DWORD flag, code;
    const char* text;
  };
  static constexpr Fault faults[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, ERROR_WINHTTP_SECURE_INVALID_CA,
       "the server's certificate is not signed by an authority this computer trusts"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, ERROR_WINHTTP_SECURE_CERT_CN_INVALID,
       "the server's certificate is not for this host name"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
       "the server's certificate has expired or is not valid yet"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, ERROR_WINHTTP_SECURE_CERT_REVOKED,
       "the server's certificate has been revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, ERROR_WINHTTP_SECURE_CERT_REV_FAILED,
       "the revocation of the server's certificate could not be checked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, ERROR_WINHTTP_SECURE_INVALID_CERT,
       "the server's certificate is not valid"},
  };
  const std::string code = " (WinHTTP error " + std::to_string(err) + ")";
  for (const Fault& f : faults)
    if ((flags & f.flag) || err == f.code) return std::string("certificate verify failed: ") + f.text + code;
  if (err == ERROR_WINHTTP_SECURE_FAILURE)
    return "certificate verify failed: the server's certificate was refused" + code;
  if (err == ERROR_WINHTTP_SECURE_CHANNEL_ERROR || (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR))
    return "secure connection failed: the server's certificate was refused or the TLS handshake did not complete" +
           code;
  return std::nullopt;
}

// The address WinHTTP is about to connect to, checked again under the address policy (a name may resolve
// differently the second time); a refused one ends the request before anything is read from it. A secure
// connection's certificate faults are kept for the error text.
void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
  auto* t = reinterpret_cast<Transfer*>(context);
  if (!t || !info) return;
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE) {
    t->secure_failure |= *static_cast<const DWORD*>(info);
  } else if (status == WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER && t->public_only) {
    std::string ip = wide_to_utf8(static_cast<const wchar_t*>(info));
    if (address_refused(ip, t->allow_loopback)) t->address_refused = true;
  }
  (void)handle;
}

// Handles of one hop, closed once, by whichever of the request and the watchdog comes first.
struct Hop {
  std::mutex mu;
  HINTERNET session = nullptr, connect = nullptr, request = nullptr;
  bool closed = false;
  bool expired = false;
  void close() {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    if (request) WinHttpCloseHandle(request);
    if (connect) WinHttpCloseHandle(connect);
    if (session) WinHttpCloseHandle(session);
  }
};

// Ends the hop's request when the whole-request limit passes (closing a handle cancels its call).
class Watchdog {
 public:
  Watchdog(Hop& hop, std::chrono::steady_clock::time_point deadline, bool armed) {
    if (!armed) return;
    thread_ = foundation::start_thread("http-watchdog", [this, &hop, deadline] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, deadline, [this] { return done_; })) {
        {
          std::lock_guard h(hop.mu);
          hop.expired = true;
        }
        hop.close();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

bool split_url(const std::string& url, UrlParts& out) {
  Cracked c;
  if (!crack(url, c)) return false;
  out.scheme = c.scheme;
  out.host = c.host;
  return true;
}

Outcome perform(const std::string& start_url, const HttpOptions& o, Transfer& t,
                const std::function<void()>& reset_sink, const SendSpec* send) {
  Outcome out;
  std::string url = start_url;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(static_cast<long long>(o.total_timeout_s * 1000));
  const int timeout_ms = std::max(1, static_cast<int>(o.timeout_s * 1000));
  for (int hop_no = 0;; ++hop_no) {
    if (hop_refused(url, o, out)) return out;
    Cracked c;
    if (!crack(url, c)) {
      out.error = "malformed address: " + url;
      out.cause = "server";
      return out;
    }
    t.public_only = o.public_addresses_only;
    t.allow_loopback = o.allow_loopback;
    t.address_refused = false;
    if (o.public_addresses_only && host_refused(c.host, o.allow_loopback)) {
      out.error = "refused address: " + url;
      out.cause = "address";
      t.address_refused = true;
      return out;
    }
    Hop hop;
    // No proxy under the address policy: the address checked must be the one connected to.
    hop.session =
        WinHttpOpen(L"Tarv", o.public_addresses_only ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (hop.session) {
      WinHttpSetTimeouts(hop.session, timeout_ms, timeout_ms, timeout_ms, timeout_ms);
      hop.connect = WinHttpConnect(hop.session, utf8_to_wide(c.host).c_str(), c.port, 0);
    }
    const std::wstring method = utf8_to_wide(send ? send->method : std::string("GET"));
    if (hop.connect)
      hop.request =
          WinHttpOpenRequest(hop.connect, method.c_str(), utf8_to_wide(c.path).c_str(), nullptr, WINHTTP_NO_REFERER,
                             WINHTTP_DEFAULT_ACCEPT_TYPES, c.secure ? WINHTTP_FLAG_SECURE : 0);
    if (!hop.request) {
      out.error = "cannot start a request: " + error_text(GetLastError());
      out.cause = "server";
      hop.close();
      return out;
    }
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(hop.request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    t.secure_failure = 0;
    {
      DWORD_PTR ctx = reinterpret_cast<DWORD_PTR>(&t);
      WinHttpSetOption(hop.request, WINHTTP_OPTION_CONTEXT_VALUE, &ctx, sizeof ctx);
      WinHttpSetStatusCallback(hop.request, on_status,
                               WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    }
    std::vector<std::string> headers = o.headers;
    if (hop_no == 0) headers.insert(headers.end(), o.first_hop_headers.begin(), o.first_hop_headers.end());
    for (const auto& h : headers)
      WinHttpAddRequestHeaders(hop.request, utf8_to_wide(h).c_str(), static_cast<DWORD>(-1),
                               WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    t.status_line.clear();
    t.error_status = false;

    bool transport_ok = true;
    DWORD err = 0;
    long status = 0;
    std::string next;
    {
      Watchdog dog(hop, deadline, o.total_timeout_s > 0);
      // No body is an empty one (Content-Length: 0): a server must not wait for bytes that never come.
      const std::string* body = send ? send->body : nullptr;
      DWORD body_len = body ? static_cast<DWORD>(body->size()) : 0;
      if (!WinHttpSendRequest(hop.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              body_len ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA, body_len, body_len,
                              0) ||
          !WinHttpReceiveResponse(hop.request, nullptr)) {
        transport_ok = false;
        err = GetLastError();
      }
      if (transport_ok && t.address_refused) transport_ok = false;
      if (transport_ok) {
        DWORD code = 0, size = sizeof code;
        WinHttpQueryHeaders(hop.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX);
        status = static_cast<long>(code);
        std::string version = wide_to_utf8(query_text(hop.request, WINHTTP_QUERY_VERSION).value_or(L"HTTP/1.1"));
        std::string reason = wide_to_utf8(query_text(hop.request, WINHTTP_QUERY_STATUS_TEXT).value_or(L""));
        note_status_line(t, version + " " + std::to_string(status) + " " + reason);
        out.content_type = wide_to_utf8(query_text(hop.request, WINHTTP_QUERY_CONTENT_TYPE).value_or(L""));
        out.content_disposition =
            wide_to_utf8(query_text(hop.request, WINHTTP_QUERY_CONTENT_DISPOSITION).value_or(L""));
        if (auto loc = query_text(hop.request, WINHTTP_QUERY_LOCATION); loc && status >= 300 && status < 400)
          next = resolve_location(url, wide_to_utf8(*loc));
        const bool kept = !t.error_status || t.keep_error_body;
        if (auto len = query_text(hop.request, WINHTTP_QUERY_CONTENT_LENGTH); kept && len) {
          // A body announced larger than allowed is refused before it is read.
          if (std::wcstoull(len->c_str(), nullptr, 10) > t.max_bytes) {
            t.too_large = true;
            transport_ok = false;
          }
        }
        // A redirect's body is never read; every other body goes to the sink.
        const bool read_body = transport_ok && kept && !(status >= 300 && status < 400 && !next.empty() && !send) &&
                               !(send && send->method == "HEAD");
        std::vector<char> buf(64 * 1024);
        while (read_body) {
          DWORD got = 0;
          if (!WinHttpReadData(hop.request, buf.data(), static_cast<DWORD>(buf.size()), &got)) {
            transport_ok = false;
            err = GetLastError();
            break;
          }
          if (got == 0) break;
          if (!deliver_body(t, buf.data(), got)) {
            transport_ok = false;
            break;
          }
        }
      }
      hop.close();
    }
    if (hop.expired) {
      transport_ok = false;
      err = ERROR_WINHTTP_TIMEOUT;
    }
    HopAnswer answer;
    answer.transport_ok = transport_ok;
    answer.status = status;
    answer.next = next;
    if (!transport_ok) {
      answer.transport_error = secure_failure_text(err, t.secure_failure).value_or(error_text(err));
      answer.timed_out = err == ERROR_WINHTTP_TIMEOUT;
      answer.not_resolved = err == ERROR_WINHTTP_NAME_NOT_RESOLVED;
    }
    if (!next_hop(answer, o, send, hop_no, t, url, out, reset_sink)) return out;
  }
}

}  // namespace tarv::tools::detail
#endif
