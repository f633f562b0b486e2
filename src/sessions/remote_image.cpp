/*
 * Fetches a picture over HTTP and returns it as a base64 data: address, or a sentence saying why
 * not. The URL's scheme is checked first, then the request is built with limits, browser-like
 * headers and, over https, the page's cookies. The answer's type and size decide whether the body
 * is encoded. The one piece of shared state is an atomic test switch, read once per fetch.
 */
#include "sessions/remote_image.h"

#include <atomic>

#include "linkrules/links.h"
#include "cookies/cookie_source.h"
#include "cookies/jars.h"
#include "tools/http_fetch.h"
#include "foundation/text.h"

namespace tarv::sessions {

namespace {

std::atomic<bool> allow_loopback{false};

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Three bytes become four characters per round; the one or two bytes left over are padded below.
  // A lone "M" (0x4D) gives indexes 19 and 16, so "TQ==".
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

using foundation::ascii_lower;

}  // namespace

void _remote_image_allow_loopback(bool allow) { allow_loopback = allow; }

RemoteImageAnswer remote_image_data_uri(const std::optional<std::string>& image_url,
                                        const std::optional<std::string>& page_url, size_t max_bytes) {
  const std::string url = image_url.value_or("");
  const std::string lower = ascii_lower(url.substr(0, 8));
  const bool https = lower.rfind("https://", 0) == 0;
  if (!https && lower.rfind("http://", 0) != 0) return std::string("not an http(s) URL");
  tools::HttpOptions o;
  o.timeout_s = REMOTE_IMAGE_TIMEOUT_S;
  o.total_timeout_s = REMOTE_IMAGE_TIMEOUT_S;
  o.max_bytes = max_bytes;
  o.allow_plain_http = true;
  o.public_addresses_only = true;
  o.allow_loopback = allow_loopback.load();
  o.headers = {
      "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/147.0.0.0 Safari/537.36",
      "Referer: " + page_url.value_or("")};
  auto source = cookies::select_cookie_source(page_url.value_or(""));
  if (source.cookies_txt && https) {
    auto parts = linkrules::split_url(url);
    std::string header = cookies::cookie_header_for(*source.cookies_txt, parts ? parts->host : "");
    if (!header.empty()) o.first_hop_headers.push_back("Cookie: " + header);
  }
  auto r = tools::http_get(url, o);
  if (!r.ok) {
    if (r.too_large) return std::string("not a usable image");
    return r.error;
  }
  // Parameters are cut off before the test: "image/PNG; charset=x" becomes "image/png". Without a
  // semicolon the whole value is kept.
  std::string type = ascii_lower(foundation::trim(r.content_type.substr(0, r.content_type.find(';')), " \t\r\n"));
  if (type.rfind("image/", 0) != 0 || r.body.empty() || r.body.size() > max_bytes)
    return std::string("not a usable image");
  return RemoteImage{"data:" + type + ";base64," + base64(r.body)};
}

}  // namespace tarv::sessions
