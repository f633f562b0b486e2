// Private to the HTTP client: what its shared part (http_fetch.cpp) and each system's transport
// (http_fetch_linux.cpp over libcurl, http_fetch_windows.cpp over WinHTTP) hand each other.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/digest.h"
#include "tools/http_fetch.h"

namespace tarv::tools::detail {

struct UrlParts {
  std::string scheme, host;  // lower-cased
};
// Scheme and host of an absolute URL; false when it is not one.
bool split_url(const std::string& url, UrlParts& out);

// Where the body goes and what was seen of the response.
struct Transfer {
  // memory sink
  std::string* body = nullptr;
  // file sink
  int fd = -1;
  foundation::Hasher* md = nullptr;
  const std::function<void(uint64_t)>* on_chunk = nullptr;
  uint64_t received = 0;
  uint64_t max_bytes = 0;
  bool too_large = false;
  bool disk_error = false;
  std::string disk_message;
  std::string status_line;
  bool error_status = false;  // body of a failed response is not kept
  // Address policy, applied to the address really connected to.
  bool public_only = false;
  bool allow_loopback = false;
  bool address_refused = false;
  bool keep_error_body = false;
  std::string content_disposition;  // of the response being read
  // Windows: the certificate faults WinHTTP reported for this hop's secure connection (its
  // WINHTTP_CALLBACK_STATUS_FLAG_* bits), 0 when none was reported.
  uint32_t secure_failure = 0;
};

// A request with a method and an optional body whose answer, whatever its status, is the result.
struct SendSpec {
  std::string method;
  const std::string* body = nullptr;
  // Redirects followed and a status outside 2xx an error, as for a GET (a HEAD asking where a link leads).
  bool follow = false;
};

struct Outcome {
  bool ok = false;
  long status = 0;
  std::string content_type;
  std::string content_disposition;  // the final response's Content-Disposition header, as sent
  std::string error;
  std::string cause;
};

// Notes a response's status line ("HTTP/1.1 404 Not Found"): redirect and error bodies are not kept.
void note_status_line(Transfer& t, std::string line);
// Gives received body bytes to the sink; false aborts the transfer (too large, a disk error).
bool deliver_body(Transfer& t, const char* data, size_t len);
// "HTTP/1.1 404 Not Found" -> "Not Found".
std::string reason_of(const std::string& status_line);

// The URL rule of a hop (https, loopback http when allowed, any http when the options allow plain http):
// true, with `out` the refusal, when `url` may not be fetched.
bool hop_refused(const std::string& url, const HttpOptions& o, Outcome& out);

// What one hop's transport brought back, whichever transport carried it.
struct HopAnswer {
  bool transport_ok = false;
  long status = 0;
  std::string next;  // the redirect's absolute target, when the answer names one
  // A transport failure: the transport's own text, and whether it was a time-out, a host name that did not
  // resolve, or a body over the transport's own size bound.
  std::string transport_error;
  bool timed_out = false;
  bool not_resolved = false;
  bool size_exceeded = false;
};

// The policy after a hop, the same for every transport: a send that does not follow answers whatever came;
// a transport failure is told by its cause (refused address, size, disk, then the network); a redirect is
// followed up to max_redirects (the sink emptied); a status outside 2xx is an error. True when the chain goes
// on at `url`; false with `out` its end.
bool next_hop(const HopAnswer& a, const HttpOptions& o, const SendSpec* send, int hop, Transfer& t, std::string& url,
              Outcome& out, const std::function<void()>& reset_sink);

// One request chain, redirects followed by hand so every hop passes the URL rule.
Outcome perform(const std::string& start_url, const HttpOptions& o, Transfer& t,
                const std::function<void()>& reset_sink, const SendSpec* send = nullptr);

}  // namespace tarv::tools::detail
