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

struct Patterns {
  Regex flags;
  Regex header;
  Patterns() {
    // One alternation, longest names first, so "--cookies-from-browser" is never read as "--cookies".
    std::vector<std::string> names = secret_flags();
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    });
    std::string alt;
    for (const auto& n : names) {
      if (!alt.empty()) alt += '|';
      alt += escape_for_pattern(n);
    }
    // An option starts the text or follows a blank or a quotation mark; the separator is blanks or one "=".
    flags = Regex("(?<![^\\s\"'])(" + alt + ")(\\s+|=)(\"[^\"]*\"|'[^']*'|\\S+)");
    header = Regex("((?:Cookie|Authorization)\\s*:\\s*)[^\"']*", Regex::IGNORECASE);
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool is_secret_flag(std::string_view token) {
  for (const auto& f : secret_flags())
    if (token == f) return true;
  return false;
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
  static const std::vector<std::string> flags = {
      "--password",   "--username",   "--video-password",        "--ap-password",
      "--ap-username", "--twofactor", "--cookies-from-browser",  "--cookies",
      "--client-certificate-password", "-p", "-u", "-2"};
  return flags;
}

std::string mask_secrets(std::string_view text) {
  const auto& p = patterns();
  std::string out = p.flags.sub(text, [](const RegexMatch& m) { return m.group(1) + m.group(2) + "***"; });
  return p.header.sub(out, [](const RegexMatch& m) { return m.group(1) + "***"; });
}

std::vector<std::string> mask_secret_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool next_is_secret = false;
  for (const auto& a : args) {
    if (next_is_secret) {
      out.emplace_back("***");
      next_is_secret = false;
      continue;
    }
    if (is_secret_flag(a)) {
      out.push_back(a);
      next_is_secret = true;
      continue;
    }
    auto eq = a.find('=');
    if (eq != std::string::npos && a.rfind("--", 0) == 0 && is_secret_flag(std::string_view(a).substr(0, eq))) {
      out.push_back(a.substr(0, eq + 1) + "***");
      continue;
    }
    out.push_back(patterns().header.sub(a, [](const RegexMatch& m) { return m.group(1) + "***"; }));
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
