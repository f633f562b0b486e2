/*
 * Holds the transport-independent half of the HTTP client: the address rules, the handling of each
 * answer, and the public request functions. Each request fills a Transfer with its sink and limits
 * and passes it to perform, which calls hop_refused before a hop, note_status_line and
 * deliver_body while data arrives, and next_hop afterwards to stop or follow a redirect. The sink
 * is either a string in memory or a file descriptor with a running hash. The Transfer lives across
 * all hops, so counts and sinks must be reset at each redirect.
 */
#include "tools/http_fetch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/os_files.h"
#include "foundation/os_net.h"
#include "foundation/paths.h"
#include "tools/http_transfer.h"
#include "tools/tools_support.h"

namespace tarv::tools {
namespace fs = std::filesystem;

namespace {
std::mutex g_ca_mutex;
fs::path g_ca_file;
// Tells a path set on purpose, even an empty one, from no setting; an empty path that was set
// suppresses the default.
bool g_ca_set = false;
std::atomic<bool> g_allow_loopback_http{false};
}  // namespace

namespace detail {

void note_status_line(Transfer& t, std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  t.status_line = line;
  // Redirect and error bodies never reach the sink, the size count or the progress.
  size_t a = line.find(' ');
  // "HTTP/1.1 404 Not Found" gives 404 from the text after the first space. A line without a space
  // gives 0, which counts as an error status.
  long code = a == std::string::npos ? 0 : std::strtol(line.c_str() + a + 1, nullptr, 10);
  t.error_status = code < 200 || code > 299;
}

bool deliver_body(Transfer& t, const char* data, size_t len) {
  // Returning true discards the block while the transfer goes on, so a redirect or error body
  // cannot trip the size limit.
  if (t.error_status && !t.keep_error_body) return true;
  // Tested before the block is stored: with a limit of 10, 8 bytes received and a block of 3, the
  // sum 11 stops the transfer and the sink keeps 8.
  if (t.received + len > t.max_bytes) {
    t.too_large = true;
    return false;  // aborts the transfer
  }
  t.received += len;
  if (t.body) {
    t.body->append(data, len);
  } else if (t.fd >= 0) {
    if (!foundation::write_all(t.fd, std::string_view(data, len))) {
      t.disk_error = true;
      t.disk_message = std::strerror(errno);
      return false;
    }
    // The hash is updated only after the write succeeded, so it describes what is in the file.
    if (t.md) t.md->update(data, len);
    if (t.on_chunk && *t.on_chunk) (*t.on_chunk)(len);
  }
  return true;
}

std::string reason_of(const std::string& status_line) {
  // "HTTP/1.1 404 Not Found" -> "Not Found"
  size_t a = status_line.find(' ');
  if (a == std::string::npos) return {};
  size_t b = status_line.find(' ', a + 1);
  if (b == std::string::npos) return {};
  return status_line.substr(b + 1);
}

// Returns true when the request must stop, with the error already filled in. Plain http to any
// host needs allow_plain_http; otherwise url_allowed decides.
bool hop_refused(const std::string& url, const HttpOptions& o, Outcome& out) {
  UrlParts parts;
  const bool plain_ok = o.allow_plain_http && split_url(url, parts) && !parts.host.empty() &&
                        (parts.scheme == "http" || parts.scheme == "https");
  if (plain_ok || url_allowed(url)) return false;
  out.error = "refused address: " + url;
  out.cause = "server";
  return true;
}

// Returns true when another request must be made, with url already changed to the new target. On
// false the outcome is final, as a success or with error and cause set.
bool next_hop(const HopAnswer& a, const HttpOptions& o, const SendSpec* send, int hop, Transfer& t, std::string& url,
              Outcome& out, const std::function<void()>& reset_sink) {
  out.status = a.status;
  if (send && !send->follow && a.transport_ok) {
    // Every answer is the caller's to read, a redirect or an error status included.
    out.ok = true;
    return false;
  }
  if (!a.transport_ok) {
    // The flags set by the callbacks are tested before the transport's own text, because a
    // callback that stops a transfer shows up there only as a generic failure.
    if (t.address_refused) {
      out.error = "refused address: " + url;
      out.cause = "address";
    } else if (t.too_large || a.size_exceeded) {
      // The transport can refuse an announced length before any body arrives, so deliver_body
      // never set this flag; setting it here makes both cases look alike to the caller.
      t.too_large = true;
      out.error = "response larger than " + std::to_string(o.max_bytes) + " bytes";
      out.cause = "size";
    } else if (t.disk_error) {
      out.error = "cannot write the download: " + t.disk_message;
      out.cause = "disk";
    } else {
      out.error = a.timed_out ? "timed out (" + a.transport_error + ")" : a.transport_error;
      out.cause = a.not_resolved ? "offline" : "server";
    }
    return false;
  }
  if (a.status >= 300 && a.status < 400 && !a.next.empty()) {
    // hop counts from 0: with a limit of 10, redirects at hops 0 to 9 are followed and one at hop
    // 10 fails, after eleven requests.
    if (hop >= o.max_redirects) {
      out.error = "too many redirects";
      out.cause = "server";
      return false;
    }
    url = a.next;
    // Each hop gets the full size allowance, and whatever the sink holds is dropped before the
    // next answer.
    t.received = 0;
    if (reset_sink) reset_sink();
    return true;
  }
  if (a.status < 200 || a.status > 299) {
    out.error = "HTTP Error " + std::to_string(a.status) + ": " + reason_of(t.status_line);
    out.cause = "server";
    return false;
  }
  out.ok = true;
  return false;
}

}  // namespace detail

using namespace detail;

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
  // The lock is already released here; it guards just the two settings.
  const auto& base = foundation::app_paths().base_dir;
  if (base.empty()) return {};
  return base / "assets" / "cacert.pem";
}

bool address_refused(const std::string& ip_in, bool allow_loopback) {
  std::string ip = ip_in;
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  auto v4_refused = [&](const unsigned char* b) {
    if (b[0] == 127) return !allow_loopback;
    // The masks test whole ranges: 100.64 to 100.127 (0xC0 keeps the top two bits), 172.16 to
    // 172.31, and 198.18 to 198.19. From 224 upwards lie multicast and reserved addresses.
    return b[0] == 0 || b[0] == 10 || (b[0] == 100 && (b[1] & 0xC0) == 64) || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 192 && b[1] == 0 && b[2] == 0) || (b[0] == 198 && (b[1] & 0xFE) == 18) || b[0] >= 224;
  };
  auto parsed = foundation::parse_ip_address(ip);
  if (!parsed) return true;  // not an address: refused
  const unsigned char* b = parsed->bytes.data();
  if (!parsed->v6) return v4_refused(b);
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const unsigned char nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, nat64, 12) == 0) return v4_refused(b + 12);
  bool zero_prefix = true;
  for (int i = 0; i < 15; ++i) zero_prefix = zero_prefix && b[i] == 0;
  if (zero_prefix && b[15] == 1) return !allow_loopback;   // ::1
  if (zero_prefix) return true;                            // :: and the old IPv4-compatible forms
  if (b[0] == 0xFF) return true;                           // multicast
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;  // site-local (deprecated)
  if ((b[0] & 0xFE) == 0xFC) return true;                  // unique local
  return false;
}

void set_allow_loopback_http(bool allow) { g_allow_loopback_http = allow; }
bool allow_loopback_http() { return g_allow_loopback_http; }

bool url_allowed(const std::string& url) {
  UrlParts p;
  // Text that cannot be split into a scheme and a host is refused.
  if (!split_url(url, p)) return false;
  if (p.scheme == "https") return !p.host.empty();
  if (p.scheme == "http" && g_allow_loopback_http) {
    return p.host == "127.0.0.1" || p.host == "localhost" || p.host == "[::1]" || p.host == "::1";
  }
  return false;
}

namespace {
// A request chain that follows redirects (a GET, or a HEAD with `head`), its final answer as the result.
HttpResult fetch(const std::string& url, const HttpOptions& options, const SendSpec* head) {
  HttpResult r;
  Transfer t;
  t.body = &r.body;
  t.max_bytes = options.max_bytes;
  auto o = perform(
      url, options, t, [&] { r.body.clear(); }, head);
  r.ok = o.ok;
  r.status = o.status;
  r.error = o.error;
  // HttpResult has no "size" cause: callers see "server" and tell the case apart by too_large.
  r.cause = o.cause == "size" ? "server" : o.cause;
  r.too_large = t.too_large;
  r.content_type = o.content_type;
  r.content_disposition = o.content_disposition;
  // A transfer that broke off may have left part of a body, which must not pass for a whole one.
  if (!r.ok) r.body.clear();
  return r;
}
}  // namespace

HttpResult http_get(const std::string& url, const HttpOptions& options) { return fetch(url, options, nullptr); }

HttpResult http_head(const std::string& url, const HttpOptions& options) {
  const SendSpec head{"HEAD", nullptr, true};
  return fetch(url, options, &head);
}

HttpResult http_send(const std::string& method, const std::string& url, const std::optional<std::string>& body,
                     const HttpOptions& options) {
  HttpResult r;
  Transfer t;
  t.body = &r.body;
  t.max_bytes = options.max_bytes;
  // Without this, deliver_body would drop the body of an error answer that the caller is meant to
  // read.
  t.keep_error_body = true;
  SendSpec spec{method, body ? &*body : nullptr};
  auto o = perform(
      url, options, t, [&] { r.body.clear(); }, &spec);
  r.ok = o.ok;
  // A transport can fail after the status arrived; 0 keeps that from looking like a complete
  // answer.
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
  using namespace foundation;
  // The file is created before the request, so a failed download can leave an empty or partial
  // file at dest.
  t.fd = open_file(dest, OPEN_WRITE | OPEN_CREATE | OPEN_TRUNCATE, 0600);
  if (t.fd < 0) {
    r.error = "cannot create " + foundation::path_to_utf8(dest) + ": " + std::strerror(errno);
    r.cause = "disk";
    return r;
  }
  Hasher md(DigestAlgo::sha256);
  t.md = &md;
  auto reset = [&] {
    // A redirect's own body never reaches the file, but start clean all the same.
    if (truncate_file(t.fd, 0)) seek_file(t.fd, 0);
    // The hash must restart together with the file, or the digest would cover bytes that are no
    // longer there.
    md.reset();
  };
  auto o = perform(url, options, t, reset);
  const std::string digest = md.finish();
  // Data is forced to disk before success is reported, as a write error may surface only at this
  // point.
  if (o.ok && !sync_file(t.fd)) {
    o.ok = false;
    o.error = std::string("cannot write the download: ") + std::strerror(errno);
    o.cause = "disk";
  }
  // The file is closed on every outcome, but a close error is recorded only if nothing failed
  // earlier, so the first cause survives.
  if (close_file(t.fd) != 0 && o.ok) {
    o.ok = false;
    o.error = std::string("cannot write the download: ") + std::strerror(errno);
    o.cause = "disk";
  }
  // Also filled in after a failure, when it covers only the bytes written so far; ok has to be
  // checked first.
  r.sha256 = to_hex(digest);
  r.ok = o.ok;
  r.status = o.status;
  r.error = o.error;
  r.cause = o.cause;
  r.bytes = t.received;
  return r;
}

}  // namespace tarv::tools
