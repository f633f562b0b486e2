// Netscape cookie jars (cookies.txt text): the one tolerant reader, the Cookie header of a host, the cookie
// options of a tool command, and the fingerprints that recognise a credential or an account without keeping
// a cookie value. Pure functions of their inputs; any thread. Nothing here logs.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::cookies {

// One cookie line: domain (lower-cased), path, name, value, as written.
struct CookieRecord {
  std::string domain, path, name, value;
  bool operator==(const CookieRecord&) const = default;
};

// Every cookie line of the jar, in order; blank, comment and short lines are skipped. Never fails.
std::vector<CookieRecord> _parse_netscape_cookies(std::string_view cookies_txt);
// "name=value; ..." of the cookies whose domain (leading dots removed) is the host or a parent of it;
// "" when none applies.
std::string cookie_header_for(std::string_view cookies_txt, std::string_view host);

using Argv = std::vector<std::string>;
// The "--cookies X" and "--cookies-from-browser X" pairs of a command, in order.
Argv cookie_args_of(const Argv& cmd);
// The command for the gallery-dl fallback: itself when it still carries a cookie option or the first
// attempt had none; else with the first attempt's pairs (in front of a "--" end-of-options marker).
Argv with_original_cookies(const Argv& cmd, const Argv& original_cookie_args);
// The UTF-8 text of the jar file named after the first "--cookies"; none when it cannot be read, is not
// UTF-8 or is larger than a jar can be.
std::optional<std::string> _cookies_file_text(const Argv& cmd);

// Fingerprints (64 lower-case hex digits): of the whole credential, of one service's login cookies, and of
// the account a jar carries (every service's login cookies, else the whole jar). None when nothing counts.
std::optional<std::string> _session_fingerprint(std::string_view cookies_txt);
std::optional<std::string> _login_fingerprint(std::string_view service, std::string_view cookies_txt);
std::optional<std::string> _jar_account_fingerprint(std::string_view cookies_txt);
// The digest of records (sorted, fields joined by U+001F, records by U+001E, SHA-256).
std::string _records_digest(std::vector<CookieRecord> records);

}  // namespace tarv::cookies
