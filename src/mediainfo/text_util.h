// Small text helpers shared by the media report units: UTF-8 repair, Latin-1 and UTF-16 decoding,
// Unicode-aware trimming, lenient number reading in the way the report's rules describe.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/utf8.h"
#include "foundation/text.h"

namespace tarv::mediainfo {

// ASCII lower case and prefix/suffix tests are foundation's (foundation/text.h).
using foundation::ascii_lower;
using foundation::ends_with;
using foundation::starts_with;

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
inline std::string utf8_replace(std::string_view bytes) { return foundation::utf8_replace_invalid(bytes); }
std::string latin1_to_utf8(std::string_view bytes);
// UTF-16 big-endian; unpaired surrogates and a lone last byte become U+FFFD.
std::string utf16be_to_utf8(std::string_view bytes);
// Removes Unicode white space from both ends of UTF-8 text (as Python's str.strip()).
std::string strip_unicode(std::string_view text);
std::string upper_ascii(std::string_view text);
bool contains(std::string_view s, std::string_view part);

// Optional sign and decimal digits, white space around allowed (Python int(text)).
std::optional<int64_t> parse_int_text(std::string_view text);
// Python float(text): sign, digits, point, exponent, inf/nan, white space around allowed.
std::optional<double> parse_float_text(std::string_view text);

}  // namespace tarv::mediainfo
