// Small ASCII text helpers shared by every layer instead of private copies: lower case, prefix and suffix
// tests, trimming. Header only, so the platform layer's Windows build uses it without linking anything.
// Pure; any thread. (Unicode-aware stripping is ffmpeg::strip_unicode_space; Python's str() is pystr.h.)
#pragma once
#include <string>
#include <string_view>

namespace tarv::foundation {

// Python's isspace() for one ASCII byte: space, tab, line feed, carriage return, form feed, vertical tab.
inline constexpr std::string_view ASCII_BLANKS = " \t\n\r\f\v";

// `s` with A-Z lowered; every other byte (UTF-8 included) as it is, whatever the C locale.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
inline bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// `s` without the `blanks` at either end (a view into `s`).
inline std::string_view trim_view(std::string_view s, std::string_view blanks = ASCII_BLANKS) {
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}
inline std::string trim(std::string_view s, std::string_view blanks = ASCII_BLANKS) {
  return std::string(trim_view(s, blanks));
}

}  // namespace tarv::foundation
