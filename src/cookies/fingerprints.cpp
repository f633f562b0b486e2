// Jar fingerprints: only the domain, path, name and value of each cookie make a credential, in no order.
#include <algorithm>

#include "config/config.h"
#include "cookies/jars.h"
#include "tools/tools_support.h"
#include "foundation/text.h"

namespace tarv::cookies {
namespace {

using foundation::ascii_lower;

// Empty slots of the list are skipped, so a cookie with an empty name never matches one.
bool is_login_name_of(const config::SessionService& s, const std::string& name) {
  for (auto n : s.login_cookies)
    if (!n.empty() && n == name) return true;
  return false;
}

}  // namespace

// Sorting on all four fields makes the digest independent of the order of the lines; a line
// present twice still counts twice. The separators keep field limits in the text, so name "ab"
// with value "c" differs from name "a" with value "bc".
std::string _records_digest(std::vector<CookieRecord> records) {
  std::sort(records.begin(), records.end(), [](const CookieRecord& a, const CookieRecord& b) {
    if (a.domain != b.domain) return a.domain < b.domain;
    if (a.path != b.path) return a.path < b.path;
    if (a.name != b.name) return a.name < b.name;
    return a.value < b.value;
  });
  std::string text;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) text += '\x1e';
    const auto& r = records[i];
    text += r.domain + '\x1f' + r.path + '\x1f' + r.name + '\x1f' + r.value;
  }
  return tools::sha256_hex(text);
}

std::optional<std::string> _session_fingerprint(std::string_view cookies_txt) {
  auto records = _parse_netscape_cookies(cookies_txt);
  if (records.empty()) return std::nullopt;
  return _records_digest(std::move(records));
}

std::optional<std::string> _login_fingerprint(std::string_view service, std::string_view cookies_txt) {
  // An unknown service, or one whose first login cookie slot is empty, has no login fingerprint.
  const auto* s = config::session_service(ascii_lower(service));
  if (!s || s->login_cookies[0].empty()) return std::nullopt;
  std::vector<CookieRecord> kept;
  for (auto& r : _parse_netscape_cookies(cookies_txt))
    if (is_login_name_of(*s, r.name)) kept.push_back(std::move(r));
  if (kept.empty()) return std::nullopt;
  return _records_digest(std::move(kept));
}

// A cookie is kept when its name is a login cookie of at least one service, whatever its domain.
// With two login cookies among ten, the digest covers those two, so changes in the other eight
// leave it as it was; with no login cookie it covers all ten.
std::optional<std::string> _jar_account_fingerprint(std::string_view cookies_txt) {
  auto records = _parse_netscape_cookies(cookies_txt);
  if (records.empty()) return std::nullopt;
  std::vector<CookieRecord> kept;
  for (const auto& r : records) {
    bool login = false;
    for (const auto& s : config::SESSION_SERVICES) login = login || is_login_name_of(s, r.name);
    if (login) kept.push_back(r);
  }
  return _records_digest(kept.empty() ? std::move(records) : std::move(kept));
}

}  // namespace tarv::cookies
