/*
 * Decodes Latin-1 and UTF-16BE bytes to UTF-8, trims Unicode white space and reads numbers
 * strictly. Both number parsers trim through strip_unicode first, then accept the text only if all
 * of it fits the grammar, so trailing characters give no value instead of a partial one.
 */
#include "mediainfo/text_util.h"

#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "foundation/os_info.h"
#include "foundation/utf8.h"

namespace tarv::mediainfo {

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  // A Latin-1 byte equals its code point; the unsigned cast keeps bytes from 0x80 up from turning
  // negative.
  for (char ch : bytes) foundation::append_utf8(out, static_cast<unsigned char>(ch));
  return out;
}

std::string utf16be_to_utf8(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  auto unit = [&](size_t k) {
    return static_cast<uint32_t>((static_cast<unsigned char>(bytes[k]) << 8) |
                                 static_cast<unsigned char>(bytes[k + 1]));
  };
  while (i + 1 < bytes.size()) {
    uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        uint32_t lo = unit(i);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          i += 2;
          // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
          // U+1F600.
          foundation::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          continue;
        }
      }
      // Only the high surrogate is consumed here; the unit after it is decoded on its own in the
      // next round.
      foundation::append_utf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      foundation::append_utf8(out, 0xFFFD);
    } else {
      foundation::append_utf8(out, u);
    }
  }
  if (i < bytes.size()) foundation::append_utf8(out, 0xFFFD);
  return out;
}

std::string strip_unicode(std::string_view text) {
  // Repairing first gives both scans well-formed sequences to step over.
  std::string s = utf8_replace(text);
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t next = begin;
    if (!foundation::is_python_space(foundation::utf8_next(s, next))) break;
    begin = next;
  }
  while (end > begin) {
    // Walks back over continuation bytes (10xxxxxx) to the lead byte, so a multi-byte space is
    // removed whole.
    size_t k = end - 1;
    while (k > begin && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t next = k;
    if (!foundation::is_python_space(foundation::utf8_next(s, next)) || next != end) break;
    end = k;
  }
  return s.substr(begin, end - begin);
}

std::string upper_ascii(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::optional<int64_t> parse_int_text(std::string_view text) {
  std::string t = strip_unicode(text);
  if (t.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i >= t.size()) return std::nullopt;
  unsigned __int128 v = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '_') return std::nullopt;
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the accumulator from wrapping on long input. The magnitude
    // stops at INT64_MAX, so the negation below cannot overflow, and "-9223372036854775808" gives
    // no value.
    if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  }
  int64_t r = static_cast<int64_t>(v);
  return neg ? -r : r;
}

std::optional<double> parse_float_text(std::string_view text) {
  std::string t = strip_unicode(text);
  if (t.empty()) return std::nullopt;
  std::string l = ascii_lower(t);
  std::string body = l;
  double sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1 : 1;
    body = body.substr(1);
  }
  if (body == "inf" || body == "infinity") return sign * std::numeric_limits<double>::infinity();
  if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], with at least one digit in the mantissa
  size_t i = 0;
  // Set by digits on either side of the point, so "5." and ".5" pass while "." does not.
  bool digits = false;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, digits = true;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, digits = true;
  }
  if (!digits) return std::nullopt;
  if (i < body.size() && body[i] == 'e') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    bool ed = false;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ed = true;
    // An exponent needs a digit: "1e5" passes, "1e" and "1e+" do not.
    if (!ed) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod reads the C locale's point only when LC_NUMERIC is "C"; use the classic locale explicitly.
  errno = 0;
  double v = foundation::strtod_c(body.c_str());
  // The sign was cut off before the scan, so it is applied here; "-0" still yields negative zero.
  return sign * v;
}

}  // namespace tarv::mediainfo
