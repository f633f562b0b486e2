// Linux transport of the HTTP client: libcurl over OpenSSL, the shipped CA list added to each connection's
// trust store, the address policy applied when a socket is opened.
#ifndef _WIN32
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "foundation/text.h"
#include "tools/http_transfer.h"

namespace tarv::tools::detail {
namespace fs = std::filesystem;

namespace {

// Requests may start on several threads at once, and call_once makes later ones wait until
// libcurl's global setup is complete.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using foundation::ascii_lower;

// Adds the shipped list to the connection's trust store; any failure leaves the system store alone.
CURLcode add_shipped_ca(CURL*, void* sslctx, void*) {
  // Returning CURLE_OK on each path matters: any other code would make libcurl abort the
  // connection, although the system roots may be enough.
  fs::path ca = shipped_ca_file();
  if (ca.empty()) return CURLE_OK;
  BIO* bio = BIO_new_file(ca.c_str(), "r");
  if (!bio) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  // Reads one certificate at a time until the end of the list or the first entry that cannot be
  // parsed. The store takes its own reference, so this one is freed each time.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate of a system root is fine
    X509_free(cert);
  }
  // Reading past the last certificate leaves an error in the thread's OpenSSL queue, which could
  // otherwise be taken for a fault of the handshake that follows.
  ERR_clear_error();
  BIO_free(bio);
  return CURLE_OK;
}

// Refuses, before any connection, a socket to an address the policy excludes.
curl_socket_t open_checked_socket(void* user, curlsocktype purpose, struct curl_sockaddr* a) {
  // libcurl calls this after name resolution, with the actual address, so a public host name that
  // resolves to a private address is refused as well.
  auto* t = static_cast<Transfer*>(user);
  if (t->public_only && purpose == CURLSOCKTYPE_IPCXN) {
    char text[INET6_ADDRSTRLEN] = {0};
    bool known = false;
    if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
      known = ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a->addr)->sin_addr, text, sizeof text) != nullptr;
    } else if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
      known =
          ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a->addr)->sin6_addr, text, sizeof text) != nullptr;
    }
    // An address of another family, or one that cannot be turned into text, counts as refused. The
    // flag lets next_hop report the "address" cause in place of libcurl's connection error.
    if (!known || address_refused(text, t->allow_loopback)) {
      t->address_refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Called once per header line. It must return the full length, since any other value makes libcurl
// abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    note_status_line(*t, std::move(line));
    // A status line starts a new response, so a value from an earlier hop or an interim answer
    // must not carry over.
    t->content_disposition.clear();
  } else if (ascii_lower(line.substr(0, 20)).rfind("content-disposition:", 0) == 0) {
    // 20 is the length of "content-disposition:"; the comparison above ignores case, while the
    // value keeps its own.
    std::string v = line.substr(20);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    size_t b = v.find_first_not_of(" \t");
    t->content_disposition = b == std::string::npos ? "" : v.substr(b);
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // A count of 0 for a block that has bytes tells libcurl to stop with a write error; next_hop
  // then finds the real reason in the flags of the Transfer.
  return deliver_body(*t, data, size * n) ? size * n : 0;
}

}  // namespace

// Uses libcurl's own parser, so the rules judge the same host that libcurl will contact. Text
// without a scheme fails, as no default scheme is asked for. The output is written only on
// success.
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
  // Both strings belong to the caller and are still null if an earlier step failed, which
  // curl_free accepts.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(h);
  return ok;
}

// One request chain, redirects followed by hand so every hop passes the URL rule.
Outcome perform(const std::string& start_url, const HttpOptions& o, Transfer& t,
                const std::function<void()>& reset_sink, const SendSpec* send) {
  global_init();
  Outcome out;
  std::string url = start_url;
  // Fixed once before the loop, so all hops share it: with a total of 30 s and 12 s spent on the
  // first hop, the second gets about 18000 ms. With a total of 0 it is never consulted.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(o.total_timeout_s));
  for (int hop = 0;; ++hop) {
    long left_ms = 0;
    if (o.total_timeout_s > 0) {
      left_ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left_ms <= 0) {
        out.error = "timed out";
        out.cause = "server";
        return out;
      }
    }
    // Runs for each hop before a handle exists, so a refused redirect target is never contacted
    // and there is nothing to free.
    if (hop_refused(url, o, out)) return out;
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
    if (o.total_timeout_s > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, left_ms));
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // With following off, libcurl only reports the target through CURLINFO_REDIRECT_URL, and
    // next_hop decides about it.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    long timeout_ms = std::max(1L, static_cast<long>(o.timeout_s * 1000));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // A stall of the whole timeout between reads ends the transfer.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // This option takes whole seconds, so fractions are rounded up: 2.5 becomes 3, while 60 stays
    // 60.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(o.timeout_s + 0.999)));
    // Stops a response whose announced length is too large before its body is read; deliver_body
    // counts the bytes when no length was announced.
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
    if (send && send->method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (send) {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, send->method.c_str());
      // No body is an empty one (Content-Length: 0): a server must not wait for bytes that never come.
      static const char empty[] = "";
      // libcurl keeps this pointer without copying, so the caller's body must live until the
      // request has finished.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, send->body ? send->body->data() : empty);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(send->body ? send->body->size() : 0));
    }
    // Cleared for each hop, or a hop that fails before its status line would be judged by the
    // previous answer.
    t.status_line.clear();
    t.error_status = false;
    // The body of a redirect or error response is not kept.
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, nullptr);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* redirect = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect);
    // The redirect and content type strings belong to the handle and are copied before the cleanup
    // frees them.
    std::string next = redirect ? redirect : "";
    char* ctype = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ctype);
    out.content_type = ctype ? ctype : "";
    out.content_disposition = t.content_disposition;
    curl_easy_cleanup(c);
    curl_slist_free_all(hdrs);
    HopAnswer answer;
    answer.transport_ok = rc == CURLE_OK;
    answer.status = status;
    answer.next = next;
    if (rc != CURLE_OK) {
      // The error buffer has the more specific text but can stay empty, and then the general text
      // for the code is used.
      answer.transport_error = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
      answer.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
      answer.not_resolved = rc == CURLE_COULDNT_RESOLVE_HOST;
      answer.size_exceeded = rc == CURLE_FILESIZE_EXCEEDED;
    }
    if (!next_hop(answer, o, send, hop, t, url, out, reset_sink)) return out;
  }
}

}  // namespace tarv::tools::detail
#endif
