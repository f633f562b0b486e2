/*
 * Removes secrets and personal paths from text and from JSON trees. The tree walk drops members by
 * key and hands each remaining string value to the text scrubber, which runs a fixed sequence of
 * replacements, each on the result of the one before. That order matters: the home path must go
 * before the bare user name, or the path would no longer match. The compiled patterns are shared
 * and read-only after their first use.
 */
#include "support/scrub.h"

#include <algorithm>
#include <set>
#include <vector>

#include "config/config.h"
#include "foundation/masking.h"
#include "foundation/regex.h"

namespace tarv::support {
namespace {
using foundation::Regex;

struct Rules {
  // Pattern and replacement pairs, applied in table order, so a later pattern sees what an earlier
  // one left.
  std::vector<std::pair<Regex, std::string>> secrets;
  Regex users_dir{config::DIAG_USERS_DIR_RE, Regex::IGNORECASE};
  Regex secret_key{config::DIAG_SECRET_KEY_RE, Regex::IGNORECASE};
  Rules() {
    for (const auto& [p, r] : config::DIAG_SECRET_RES)
      secrets.emplace_back(Regex(p, Regex::IGNORECASE), std::string(r));
  }
};

const Rules& rules() {
  static const Rules* r = new Rules;  // built once, shared by every thread, never destroyed
  return *r;
}

// A literal inside a pattern: \Q...\E, with any "\E" of the text itself kept literal.
std::string quote(std::string_view s) {
  std::string out = "\\Q";
  size_t i = 0;
  while (true) {
    size_t e = s.find("\\E", i);
    if (e == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, e - i));
    // Closes the quoting, matches a backslash and an E, then reopens it: a\Eb becomes
    // \Qa\E\\E\Qb\E.
    out += "\\E\\\\E\\Q";
    i = e + 2;
  }
  out += "\\E";
  return out;
}

std::string replace_literal_ci(const std::string& text, std::string_view needle, std::string_view mark) {
  // An empty needle would match at every position and scatter the mark through the text.
  if (needle.empty() || text.empty()) return text;
  Regex re(quote(needle), Regex::IGNORECASE);
  if (!re.valid()) return text;
  std::string m(mark);
  return re.sub(text, [&m](const foundation::RegexMatch&) { return m; });
}

std::string user_name_of(std::string home) {
#ifdef _WIN32
  const bool windows = true;
#else
  const bool windows = home.size() >= 2 && home[1] == ':';
#endif
  if (windows) {
    if (home.size() >= 2 && home[1] == ':') home = home.substr(2);
    for (auto& c : home)
      if (c == '\\') c = '/';
  }
  auto slash = home.rfind('/');
  return slash == std::string::npos ? home : home.substr(slash + 1);
}

}  // namespace

bool diag_secret_key(std::string_view key) { return rules().secret_key.search(key).has_value(); }

std::string diag_scrub(std::string_view text_in, std::string_view home_in) {
  if (text_in.empty()) return "";
  const auto& r = rules();
  // 2. Secret options, short and long forms, through the one masking function.
  std::string text = foundation::mask_secrets(text_in);
  // 3. Headers, bearer tokens, URL parameters, session cookies.
  for (const auto& [re, repl] : r.secrets) text = re.sub(text, repl);
  // 4. The home folder, in its plain, slashed and JSON-escaped spellings, longest first.
  std::string home(home_in);
  while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.pop_back();
  // A home made only of separators, such as "/", is empty by now and skips both the path and the
  // user name steps.
  if (!home.empty()) {
    std::set<std::string> variants{home};
    std::string slashed = home, doubled;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    variants.insert(slashed);
    for (char c : home) {
      doubled += c;
      if (c == '\\') doubled += '\\';
    }
    variants.insert(doubled);
    std::vector<std::string> order(variants.begin(), variants.end());
    // Longest first, since one spelling can sit inside another: for the home \ab, replacing it
    // before its doubled form \\ab would leave a stray backslash.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    const std::string mark = home[0] == '/' ? "~" : "%USERPROFILE%";
    for (const auto& v : order) text = replace_literal_ci(text, v, mark);
  }
  // 5. Any Windows profile folder.
  text = r.users_dir.sub(text, [](const foundation::RegexMatch&) { return std::string("%USERPROFILE%"); });
  // 6. The user name as a whole word.
  if (!home.empty()) {
    std::string user = user_name_of(home);
    size_t chars = 0;
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes: "zoé" is 4 bytes but 3
    // characters. Shorter names are left alone, as they would hit too much ordinary text.
    for (unsigned char c : user)
      if ((c & 0xC0) != 0x80) ++chars;
    if (chars >= 3) {
      // The % in both guards keeps a user called "userprofile" from matching inside the marks
      // already inserted; \w keeps "user1" from matching in "user10".
      Regex re("(?<![\\w%])" + quote(user) + "(?![\\w%])", Regex::IGNORECASE);
      if (re.valid()) text = re.sub(text, [](const foundation::RegexMatch&) { return std::string("%USERNAME%"); });
    }
  }
  return text;
}

Json diag_scrub_obj(const Json& value, std::string_view home) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Tested before recursing, so a secret key takes its whole subtree with it, whatever the
      // value's type.
      if (diag_secret_key(it.key())) continue;
      out[it.key()] = diag_scrub_obj(it.value(), home);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(diag_scrub_obj(v, home));
    return out;
  }
  if (value.is_string()) return diag_scrub(value.get<std::string>(), home);
  return value;
}

}  // namespace tarv::support
