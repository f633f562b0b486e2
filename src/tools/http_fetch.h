// HTTPS requests of the tools manager and the updates: the system trust store plus the shipped CA list,
// time-outs that bound the connection and every wait for data, redirects followed and re-checked, and a size
// bound on every body. Stateless apart from two process-wide settings; any thread, any number at once.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarv::tools {

// The shipped CA list (PEM). Default: <install folder>/assets/cacert.pem. Missing or unreadable: ignored.
void set_shipped_ca_file(const std::filesystem::path& path);
std::filesystem::path shipped_ca_file();

// Plain http is refused except, when this is on, to a loopback host (127.0.0.1, ::1, localhost). Tests turn it
// on to point the configurable addresses at their own loopback servers. Off by default.
void set_allow_loopback_http(bool allow);
bool allow_loopback_http();

// Whether a URL may be fetched at all under the rule above (https, or loopback http when allowed).
bool url_allowed(const std::string& url);

struct HttpOptions {
  double timeout_s = 60;             // connection and each wait for data, not the whole transfer
  uint64_t max_bytes = 64ull << 20;  // larger bodies fail
  bool use_shipped_ca = true;        // false: the TLS library's default trust only
  std::vector<std::string> headers = {"User-Agent: Tarv-updater", "Accept: application/vnd.github+json"};
  int max_redirects = 10;
  // Plain http to any host as well as https (the image previews; url_allowed's rule is then not applied).
  bool allow_plain_http = false;
  // Only public addresses: loopback, private, link-local, CGNAT, unspecified, multicast and reserved targets
  // (IPv4-mapped forms included) are refused, checked on the address each hop actually connects to, and no
  // proxy is used. The refusal is cause "address".
  bool public_addresses_only = false;
  // With public_addresses_only: loopback is allowed all the same (tests only, never from the page).
  bool allow_loopback = false;
  // Headers sent on the first request only, never to where a redirect leads (a site's cookies).
  std::vector<std::string> first_hop_headers;
  // Limit of the whole request chain (every redirect hop, connections and bodies), 0: none.
  double total_timeout_s = 0;
};

// Whether an address (IPv4 or IPv6 text, brackets allowed) is one public_addresses_only refuses; with
// `allow_loopback` the loopback ranges are not refused.
bool address_refused(const std::string& ip_text, bool allow_loopback = false);

struct HttpResult {
  bool ok = false;
  long status = 0;
  std::string body;
  std::string error;  // "HTTP Error 404: Not Found", "timed out", the network fault
  std::string cause;  // on failure: "offline" (host name not resolved), "server" or "address" (refused target)
  bool too_large = false;
  std::string content_type;         // the final response's Content-Type header, as sent
  std::string content_disposition;  // the final response's Content-Disposition header, as sent
};

// One GET; the whole body in memory (bounded by max_bytes).
HttpResult http_get(const std::string& url, const HttpOptions& options = {});

// One request with `method` ("POST", "PUT") and, when given, `body` (sent as is; the caller puts its
// Content-Type among options.headers). No redirect is followed. Any answer is ok with its status and body
// (error statuses included, their body kept); a transport failure is not ok, status 0, with the error text.
HttpResult http_send(const std::string& method, const std::string& url, const std::optional<std::string>& body,
                     const HttpOptions& options);

// One HEAD request, redirects followed as for a GET: the final response's status and headers, no body. A
// status outside 2xx is a failure, as for http_get.
HttpResult http_head(const std::string& url, const HttpOptions& options);

struct DownloadResult {
  bool ok = false;
  long status = 0;
  uint64_t bytes = 0;
  std::string sha256;  // lowercase hex of what was written
  std::string error;
  std::string cause;  // "offline", "server", "disk" or "size" (more bytes than allowed)
};

// Streams a GET into `dest` (created 0600, truncated), hashing as it goes; `on_chunk(bytes)` after each block.
// More than options.max_bytes received: fails with cause "size". The file is left for the caller to remove.
DownloadResult http_download(const std::string& url, const std::filesystem::path& dest, const HttpOptions& options,
                             const std::function<void(uint64_t)>& on_chunk = {});

}  // namespace tarv::tools
