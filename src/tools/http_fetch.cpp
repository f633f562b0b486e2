#include "tools/http_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/paths.h"
#include "tools/tools_support.h"
#include "foundation/text.h"

namespace tarv::tools {
namespace fs = std::filesystem;

namespace {
std::mutex g_ca_mutex;
fs::path g_ca_file;
bool g_ca_set = false;
std::atomic<bool> g_allow_loopback_http{false};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using foundation::ascii_lower;

struct UrlParts {
  std::string scheme, host;
};

bool split_url(const std::string& url, UrlParts& out) {
  CURLU* h = curl_url();
  if (!h) return false;
  bool ok = curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  if (ok) ok = curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  if (ok) ok = curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (ok) {
    out.scheme = ascii_lower(scheme);
    out.host = ascii_lower(host);
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(h);
  return ok;
}

// Adds the shipped list to the connection's trust store; any failure leaves the system store alone.
CURLcode add_shipped_ca(CURL*, void* sslctx, void*) {
  fs::path ca = shipped_ca_file();
  if (ca.empty()) return CURLE_OK;
  BIO* bio = BIO_new_file(ca.c_str(), "r");
  if (!bio) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate of a system root is fine
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return CURLE_OK;
}

struct Transfer {
  // memory sink
  std::string* body = nullptr;
  // file sink
  int fd = -1;
  EVP_MD_CTX* md = nullptr;
  const std::function<void(uint64_t)>* on_chunk = nullptr;
  uint64_t received = 0;
  uint64_t max_bytes = 0;
  bool too_large = false;
  bool disk_error = false;
  std::string disk_message;
  std::string status_line;
  bool error_status = false;  // body of a failed response is not kept
  // Address policy, applied when the socket is opened (the address really connected to).
  bool public_only = false;
  bool allow_loopback = false;
  bool address_refused = false;
  bool keep_error_body = false;
};

// A request with a method and an optional body whose answer, whatever its status, is the result.
struct SendSpec {
  std::string method;
  const std::string* body = nullptr;
};

// Refuses, before any connection, a socket to an address the policy excludes.
curl_socket_t open_checked_socket(void* user, curlsocktype purpose, struct curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(user);
  if (t->public_only && purpose == CURLSOCKTYPE_IPCXN) {
    char text[INET6_ADDRSTRLEN] = {0};
    bool known = false;
    if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
      known = ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a->addr)->sin_addr, text, sizeof text) != nullptr;
    } else if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
      known = ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a->addr)->sin6_addr, text, sizeof text) != nullptr;
    }
    if (!known || address_refused(text, t->allow_loopback)) {
      t->address_refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    t->status_line = line;
    // Redirect and error bodies never reach the sink, the size count or the progress.
    size_t a = line.find(' ');
    long code = a == std::string::npos ? 0 : std::strtol(line.c_str() + a + 1, nullptr, 10);
    t->error_status = code < 200 || code > 299;
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->error_status && !t->keep_error_body) return len;
  if (t->received + len > t->max_bytes) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->received += len;
  if (t->body) {
    t->body->append(data, len);
  } else if (t->fd >= 0) {
    size_t off = 0;
    while (off < len) {
      ssize_t w = ::write(t->fd, data + off, len - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        t->disk_error = true;
        t->disk_message = std::strerror(errno);
        return 0;
      }
      off += static_cast<size_t>(w);
    }
    if (t->md) EVP_DigestUpdate(t->md, data, len);
    if (t->on_chunk && *t->on_chunk) (*t->on_chunk)(len);
  }
  return len;
}

std::string reason_of(const std::string& status_line) {
  // "HTTP/1.1 404 Not Found" -> "Not Found"
  size_t a = status_line.find(' ');
  if (a == std::string::npos) return {};
  size_t b = status_line.find(' ', a + 1);
  if (b == std::string::npos) return {};
  return status_line.substr(b + 1);
}

struct Outcome {
  bool ok = false;
  long status = 0;
  std::string content_type;
  std::string error;
  std::string cause;
};

// One request chain, redirects followed by hand so every hop passes the URL rule.
Outcome perform(const std::string& start_url, const HttpOptions& o, Transfer& t,
                const std::function<void()>& reset_sink, const SendSpec* send = nullptr) {
  global_init();
  Outcome out;
  std::string url = start_url;
  for (int hop = 0;; ++hop) {
    UrlParts parts;
    const bool plain_ok = o.allow_plain_http && split_url(url, parts) && !parts.host.empty() &&
                          (parts.scheme == "http" || parts.scheme == "https");
    if (!plain_ok && !url_allowed(url)) {
      out.error = "refused address: " + url;
      out.cause = "server";
      return out;
    }
    CURL* c = curl_easy_init();
    if (!c) {
      out.error = "cannot start a request";
      out.cause = "server";
      return out;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* hdrs = nullptr;
    for (const auto& h : o.headers) hdrs = curl_slist_append(hdrs, h.c_str());
    if (hop == 0)
      for (const auto& h : o.first_hop_headers) hdrs = curl_slist_append(hdrs, h.c_str());
    if (o.total_timeout_s > 0)
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(o.total_timeout_s * 1000)));
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    long timeout_ms = std::max(1L, static_cast<long>(o.timeout_s * 1000));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // A stall of the whole timeout between reads ends the transfer.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(o.timeout_s + 0.999)));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.max_bytes));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (o.use_shipped_ca) curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_shipped_ca);
    t.public_only = o.public_addresses_only;
    t.allow_loopback = o.allow_loopback;
    if (o.public_addresses_only) {
      curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
      curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
      curl_easy_setopt(c, CURLOPT_PROXY, "");  // the address checked is the one connected to
    }
    if (send) {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, send->method.c_str());
      // No body is an empty one (Content-Length: 0): a server must not wait for bytes that never come.
      static const char empty[] = "";
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, send->body ? send->body->data() : empty);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(send->body ? send->body->size() : 0));
    }
    t.status_line.clear();
    t.error_status = false;
    // The body of a redirect or error response is not kept.
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, nullptr);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* redirect = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect);
    std::string next = redirect ? redirect : "";
    char* ctype = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ctype);
    out.content_type = ctype ? ctype : "";
    curl_easy_cleanup(c);
    curl_slist_free_all(hdrs);
    out.status = status;
    if (send && rc == CURLE_OK) {
      // Every answer is the caller's to read, a redirect or an error status included.
      out.ok = true;
      return out;
    }
    if (rc != CURLE_OK) {
      if (t.address_refused) {
        out.error = "refused address: " + url;
        out.cause = "address";
      } else if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        t.too_large = true;
        out.error = "response larger than " + std::to_string(o.max_bytes) + " bytes";
        out.cause = "size";
      } else if (t.disk_error) {
        out.error = "cannot write the download: " + t.disk_message;
        out.cause = "disk";
      } else {
        out.error = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
        if (rc == CURLE_OPERATION_TIMEDOUT) out.error = "timed out (" + out.error + ")";
        out.cause = (rc == CURLE_COULDNT_RESOLVE_HOST) ? "offline" : "server";
      }
      return out;
    }
    if (status >= 300 && status < 400 && !next.empty()) {
      if (hop >= o.max_redirects) {
        out.error = "too many redirects";
        out.cause = "server";
        return out;
      }
      url = next;
      t.received = 0;
      if (reset_sink) reset_sink();
      continue;
    }
    if (status < 200 || status > 299) {
      out.error = "HTTP Error " + std::to_string(status) + ": " + reason_of(t.status_line);
      out.cause = "server";
      return out;
    }
    out.ok = true;
    return out;
  }
}

}  // namespace

void set_shipped_ca_file(const fs::path& path) {
  std::lock_guard lock(g_ca_mutex);
  g_ca_file = path;
  g_ca_set = true;
}

fs::path shipped_ca_file() {
  {
    std::lock_guard lock(g_ca_mutex);
    if (g_ca_set) return g_ca_file;
  }
  const auto& base = foundation::app_paths().base_dir;
  if (base.empty()) return {};
  return base / "assets" / "cacert.pem";
}

bool address_refused(const std::string& ip_in, bool allow_loopback) {
  std::string ip = ip_in;
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  auto v4_refused = [&](const unsigned char* b) {
    if (b[0] == 127) return !allow_loopback;
    return b[0] == 0 || b[0] == 10 || (b[0] == 100 && (b[1] & 0xC0) == 64) || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) || (b[0] == 192 && b[1] == 0 && b[2] == 0) ||
           (b[0] == 198 && (b[1] & 0xFE) == 18) || b[0] >= 224;
  };
  unsigned char b[16];
  if (::inet_pton(AF_INET, ip.c_str(), b) == 1) return v4_refused(b);
  if (::inet_pton(AF_INET6, ip.c_str(), b) != 1) return true;  // not an address: refused
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const unsigned char nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, nat64, 12) == 0) return v4_refused(b + 12);
  bool zero_prefix = true;
  for (int i = 0; i < 15; ++i) zero_prefix = zero_prefix && b[i] == 0;
  if (zero_prefix && b[15] == 1) return !allow_loopback;  // ::1
  if (zero_prefix) return true;                           // :: and the old IPv4-compatible forms
  if (b[0] == 0xFF) return true;                          // multicast
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true; // link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true; // site-local (deprecated)
  if ((b[0] & 0xFE) == 0xFC) return true;                 // unique local
  return false;
}

void set_allow_loopback_http(bool allow) { g_allow_loopback_http = allow; }
bool allow_loopback_http() { return g_allow_loopback_http; }

bool url_allowed(const std::string& url) {
  UrlParts p;
  if (!split_url(url, p)) return false;
  if (p.scheme == "https") return !p.host.empty();
  if (p.scheme == "http" && g_allow_loopback_http) {
    return p.host == "127.0.0.1" || p.host == "localhost" || p.host == "[::1]" || p.host == "::1";
  }
  return false;
}

HttpResult http_get(const std::string& url, const HttpOptions& options) {
  HttpResult r;
  Transfer t;
  t.body = &r.body;
  t.max_bytes = options.max_bytes;
  auto o = perform(url, options, t, [&] { r.body.clear(); });
  r.ok = o.ok;
  r.status = o.status;
  r.error = o.error;
  r.cause = o.cause == "size" ? "server" : o.cause;
  r.too_large = t.too_large;
  r.content_type = o.content_type;
  if (!r.ok) r.body.clear();
  return r;
}

HttpResult http_send(const std::string& method, const std::string& url, const std::optional<std::string>& body,
                     const HttpOptions& options) {
  HttpResult r;
  Transfer t;
  t.body = &r.body;
  t.max_bytes = options.max_bytes;
  t.keep_error_body = true;
  SendSpec spec{method, body ? &*body : nullptr};
  auto o = perform(url, options, t, [&] { r.body.clear(); }, &spec);
  r.ok = o.ok;
  r.status = o.ok ? o.status : 0;
  r.error = o.error;
  r.cause = o.cause == "size" ? "server" : o.cause;
  r.too_large = t.too_large;
  if (!r.ok) r.body.clear();
  return r;
}

DownloadResult http_download(const std::string& url, const fs::path& dest, const HttpOptions& options,
                             const std::function<void(uint64_t)>& on_chunk) {
  DownloadResult r;
  Transfer t;
  t.max_bytes = options.max_bytes;
  t.on_chunk = &on_chunk;
  t.fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (t.fd < 0) {
    r.error = "cannot create " + dest.string() + ": " + std::strerror(errno);
    r.cause = "disk";
    return r;
  }
  t.md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(t.md, EVP_sha256(), nullptr);
  auto reset = [&] {
    // A redirect's own body never reaches the file, but start clean all the same.
    if (::ftruncate(t.fd, 0) == 0) ::lseek(t.fd, 0, SEEK_SET);
    EVP_DigestInit_ex(t.md, EVP_sha256(), nullptr);
  };
  auto o = perform(url, options, t, reset);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(t.md, md, &len);
  EVP_MD_CTX_free(t.md);
  if (o.ok && ::fsync(t.fd) != 0) {
    o.ok = false;
    o.error = std::string("cannot write the download: ") + std::strerror(errno);
    o.cause = "disk";
  }
  if (::close(t.fd) != 0 && o.ok) {
    o.ok = false;
    o.error = std::string("cannot write the download: ") + std::strerror(errno);
    o.cause = "disk";
  }
  r.sha256 = hex_lower(md, len);
  r.ok = o.ok;
  r.status = o.status;
  r.error = o.error;
  r.cause = o.cause;
  r.bytes = t.received;
  return r;
}

}  // namespace tarv::tools
