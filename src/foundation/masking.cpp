#include "foundation/masking.h"

#include <algorithm>
#include <cctype>

#include "foundation/regex.h"

namespace tarv::foundation {
namespace {

std::string escape_for_pattern(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

// Long options that are real, non-secret options although they begin like a secret one.
const std::vector<std::string> NON_SECRET_EXACT = {"--client-certificate", "--client-certificate-key"};

// Every spelling of a secret option the tools accept: the names, and each unique-prefix abbreviation of
// a double-dash name ("--pass" for "--password"), as yt-dlp resolves them. Ambiguous prefixes are kept
// too: the tool refuses them, and masking their value loses nothing.
std::vector<std::string> secret_spellings() {
  std::vector<std::string> out;
  for (const auto& f : secret_flags()) {
    out.push_back(f);
    if (f.rfind("--", 0) != 0) continue;
    for (size_t k = 4; k < f.size(); ++k) {
      std::string p = f.substr(0, k);
      if (p.back() == '-') continue;
      if (std::find(NON_SECRET_EXACT.begin(), NON_SECRET_EXACT.end(), p) != NON_SECRET_EXACT.end()) continue;
      out.push_back(p);
    }
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ffmpeg's own options that begin with a secret short option's letter: never an attached value.
constexpr const char* FFMPEG_P_U_WORDS =
    "(?:reset|ix_fmt|rofile|ass|asslogfile|attern_type|rogram|robesize|re|snr|kt_size|red|s|rotocol_whitelist|"
    "rogress|rint_format|retty|ages|lanes|ermissions|rivate|pdate|se_wallclock_as_timestamps|ser_agent|"
    "ser-agent|nsafe|assword|asswd)";

struct Patterns {
  Regex flags;
  Regex attached;
  Regex combined;
  Regex url_credentials;
  Regex url_secret_params;
  Regex proxy_credentials;
  Regex header;
  Regex cookie_line;
  Regex jwt;
  Regex github_token;
  Patterns() {
    std::string alt;
    for (const auto& n : secret_spellings()) {
      if (!alt.empty()) alt += '|';
      alt += escape_for_pattern(n);
    }
    // An option starts the text or follows a blank or a quotation mark; the separator is blanks or one "=".
    flags = Regex("(?<![^\\s\"'])(" + alt + ")(\\s+|=)(\"[^\"]*\"|'[^']*'|\\S+)");
    // "-pVALUE", "-uNAME", "-2CODE": a short secret option with its value attached.
    attached = Regex(
        std::string("(?<![^\\s\"'])(-[pu])(?!") + FFMPEG_P_U_WORDS +
        "(?::\\S*)?(?=[\\s\"']|$))([^\\s=\"'][^\\s\"']*|\"[^\"]*\"|'[^']*')|(?<![^\\s\"'])(-2)(\\d{4,})(?=[\\s\"']|$)");
    // "-Upsecret", "-iusam": yt-dlp's value-less short flags run together, then -p or -u with its value
    // attached (the rest of the word).
    combined = Regex("(?<![^\\s\"'])(-[46CFJUcefghijknqsvwx]+[pu])([^\\s=\"'][^\\s\"']*|\"[^\"]*\"|'[^']*')");
    // scheme://user:password@host: the password goes, wherever the link stands.
    url_credentials = Regex("(\\b[A-Za-z][A-Za-z0-9+.-]*://[^\\s/@:\"'<>]*:)([^\\s/@\"'<>]*)@");
    // A link's query or fragment parameter that names a credential ("?token=", "&sig=", "#access_token=").
    url_secret_params =
        Regex("([?&#][\\w.-]*(?:token|key|sig|auth|session|passw|secret|credential)[\\w.-]*=)[^&\\s\"'#<>]+",
              Regex::IGNORECASE);
    // A proxy written without a scheme: user:password@host.
    proxy_credentials = Regex("((?<![^\\s\"'])--proxy(?:\\s+|=)[\"']?[^\\s/@:\"']+:)([^\\s/@\"']+)@");
    // A header whose name speaks of a credential; its value runs to the end of its line (or a quotation mark).
    header = Regex("(\\b[\\w-]*(?:auth|token|key|secret|session|cookie|password)[\\w-]*\\s*:[ \\t]*)[^\"'\\r\\n]+",
                   Regex::IGNORECASE);
    // A line of a Netscape cookie file: domain, subdomains flag, path, secure flag, expiry, name, value, split by
    // tabs (or their JSON escape); the value, to the end of its line, goes.
    const std::string tab = "(?:\\t|\\\\t)";
    cookie_line = Regex("((?<![^\\s\"'])(?:#HttpOnly_)?[^\\s\"'#][^\\s\"']*" + tab + "(?:TRUE|FALSE)" + tab +
                            "[^\\t\\r\\n]*?" + tab + "(?:TRUE|FALSE)" + tab + "-?\\d+" + tab + "[^\\t\\r\\n]*?" + tab +
                            ")(?:(?!\\\\[nrt\"])[^\\t\\r\\n\"'])*",
                        Regex::IGNORECASE);
    // A JSON web token on its own: base64url parts split by dots, the first a JSON header ("eyJ" is '{"').
    jwt =
        Regex("(?<![A-Za-z0-9_-])eyJ[A-Za-z0-9_-]{5,}\\.[A-Za-z0-9_-]{2,}\\.[A-Za-z0-9_-]*(?:\\.[A-Za-z0-9_-]+){0,2}");
    // GitHub's tokens: a personal, OAuth, app-server, user-to-server or refresh token, or a fine-grained one.
    github_token = Regex("(?<![A-Za-z0-9_-])(gh[pousr]_|github_pat_)[A-Za-z0-9_]{16,}");
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool is_secret_flag(std::string_view token) {
  static const std::vector<std::string> spellings = secret_spellings();
  for (const auto& f : spellings)
    if (token == f) return true;
  return false;
}

// The rules that work inside one piece of text whatever surrounds it: links, proxies, headers.
std::string mask_inline(std::string_view text) {
  const auto& p = patterns();
  std::string out = p.url_credentials.sub(text, [](const RegexMatch& m) { return m.group(1) + "***@"; });
  out = p.url_secret_params.sub(out, [](const RegexMatch& m) { return m.group(1) + "***"; });
  out = p.proxy_credentials.sub(out, [](const RegexMatch& m) { return m.group(1) + "***@"; });
  out = p.header.sub(out, [](const RegexMatch& m) { return m.group(1) + "***"; });
  out = p.cookie_line.sub(out, [](const RegexMatch& m) { return m.group(1) + "***"; });
  out = p.jwt.sub(out, [](const RegexMatch&) { return std::string("***"); });
  return p.github_token.sub(out, [](const RegexMatch& m) { return m.group(1) + "***"; });
}

// Counts UTF-8 characters so a cut never splits one.
size_t utf8_prefix_bytes(std::string_view s, size_t chars, bool& longer) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < chars) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++n;
  }
  longer = i < s.size();
  return i;
}

}  // namespace

const std::vector<std::string>& secret_flags() {
  static const std::vector<std::string> flags = {"--password", "--username", "--video-password", "--ap-password",
                                                 "--ap-username", "--twofactor", "--cookies-from-browser", "--cookies",
                                                 "--client-certificate-password", "-p", "-u", "-2",
                                                 // ffmpeg's spellings (single dash)
                                                 "-password", "-cookies", "-headers"};
  return flags;
}

std::string mask_secrets(std::string_view text) {
  const auto& p = patterns();
  std::string out = p.flags.sub(text, [](const RegexMatch& m) { return m.group(1) + m.group(2) + "***"; });
  out = p.attached.sub(out, [](const RegexMatch& m) { return (m.matched(1) ? m.group(1) : m.group(3)) + "***"; });
  out = p.combined.sub(out, [](const RegexMatch& m) { return m.group(1) + "***"; });
  return mask_inline(out);
}

std::vector<std::string> mask_secret_args(const std::vector<std::string>& args) {
  const auto& p = patterns();
  std::vector<std::string> out;
  out.reserve(args.size());
  bool next_is_secret = false, next_is_proxy = false;
  static const Regex userinfo("^([\"']?[^\\s/@:\"']+:)([^\\s/@\"']+)@");
  for (const auto& a : args) {
    if (next_is_secret) {
      out.emplace_back("***");
      next_is_secret = false;
      continue;
    }
    if (next_is_proxy) {
      next_is_proxy = false;
      out.push_back(mask_inline(userinfo.sub(
          a, [](const RegexMatch& m) { return m.group(1) + "***@"; }, 1)));
      continue;
    }
    if (a == "--proxy") {
      out.push_back(a);
      next_is_proxy = true;
      continue;
    }
    if (is_secret_flag(a)) {
      out.push_back(a);
      next_is_secret = true;
      continue;
    }
    auto eq = a.find('=');
    if (eq != std::string::npos && a.rfind("-", 0) == 0 && is_secret_flag(std::string_view(a).substr(0, eq))) {
      out.push_back(a.substr(0, eq + 1) + "***");
      continue;
    }
    if (auto m = p.attached.fullmatch(a)) {
      out.push_back((m->matched(1) ? m->group(1) : m->group(3)) + "***");
      continue;
    }
    if (auto m = p.combined.fullmatch(a)) {
      out.push_back(m->group(1) + "***");
      continue;
    }
    out.push_back(mask_inline(a));
  }
  return out;
}

std::string command_for_log(std::string_view command, size_t max_len) {
  std::string text = mask_secrets(command);
  bool longer = false;
  size_t cut = utf8_prefix_bytes(text, max_len, longer);
  if (!longer) return text;
  return text.substr(0, cut) + "...";
}

}  // namespace tarv::foundation
