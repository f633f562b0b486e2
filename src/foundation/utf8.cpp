/*
 * Converts between UTF-8 bytes and code points, and offers the text tests built on that. utf8_next
 * is the one decoder: replacement, validation and the UTF-32 conversion step through the text with
 * it and so agree on what a bad sequence is. It signals a bad byte by returning U+FFFD with a step
 * of one, and callers must look at the step to tell that from a real U+FFFD.
 */
#include "foundation/utf8.h"

namespace tarv::foundation {

char32_t utf8_next(std::string_view s, size_t& i, Utf8Check check) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return kReplacementChar;
  }
  // The text ends inside the sequence. Only the lead byte is skipped, so the bytes after it are
  // examined on their own.
  if (i + len > s.size()) {
    ++i;
    return kReplacementChar;
  }
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    // For "\xE2\x82a" the third byte fails here and i moves to 0x82, a lone continuation byte that
    // gives a second U+FFFD; then 'a' is read normally.
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacementChar;
    }
    // Each continuation byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (check == Utf8Check::Strict) {
    // Indexed by sequence length: the smallest value that needs that many bytes. C0 80 spells 0 in
    // two bytes, below 0x80, and is refused as overlong.
    static const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      ++i;
      return kReplacementChar;
    }
  }
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC: the top four bits, then two groups of six.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t start = i;
    if (utf8_next(bytes, i) == kReplacementChar && i == start + 1) {
      // A one-byte step that gives U+FFFD is a bad byte: U+FFFD itself takes three bytes.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

std::u32string utf8_to_u32(std::string_view s, Utf8Check check) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out += utf8_next(s, i, check);
  return out;
}

std::string u32_to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

std::string_view utf8_prefix(std::string_view text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    // The first byte is taken whatever it is, then its continuation bytes. For "aéb" and n = 2 the
    // result is the first three bytes.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return text.substr(0, i);
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t start = i;
    // A bad sequence decodes to U+FFFD and moves on one byte; a real U+FFFD takes three.
    if (utf8_next(bytes, i) == kReplacementChar && i - start != 3) return false;
  }
  return true;
}

bool is_python_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string strip_ascii(std::string_view text) {
  size_t b = 0, e = text.size();
  // A fixed list instead of std::isspace, so the locale plays no part and bytes above 0x7F never
  // match.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (b < e && ws(text[b])) ++b;
  while (e > b && ws(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace tarv::foundation
