// UTF-8 reading and writing shared by the JSON writer, the title rules, percent decoding and the media
// report. Bad bytes never stop a reader: each becomes U+FFFD and the reader moves on by one byte, so the
// text after a broken sequence is kept. Pure functions; any thread.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tarv::foundation {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// How a multi-byte sequence is judged. `Strict` is RFC 3629 (what Python's decoder accepts): no overlong
// forms, no surrogates, nothing above U+10FFFF. `ShapeOnly` checks only the lead byte (up to four bytes)
// and the continuation bytes, and keeps whatever value they spell.
enum class Utf8Check { Strict, ShapeOnly };

// Decodes the sequence at s[i] (i < s.size()) and moves i past it; a bad sequence gives U+FFFD and moves
// i by one byte only.
char32_t utf8_next(std::string_view s, size_t& i, Utf8Check check = Utf8Check::Strict);

// Appends the UTF-8 bytes of cp (one to four bytes; values up to 0x1FFFFF keep their bit pattern).
void append_utf8(std::string& out, char32_t cp);

// The bytes as valid UTF-8: every bad sequence replaced by U+FFFD, one per byte skipped (strict check).
// Python's decoder agrees except on a cut-short sequence whose bytes so far are valid ("\xE2\x82a"): it
// gives one U+FFFD for the whole prefix, this gives one per byte.
std::string utf8_replace_invalid(std::string_view bytes);

std::u32string utf8_to_u32(std::string_view s, Utf8Check check = Utf8Check::Strict);
std::string u32_to_utf8(std::u32string_view s);

// The first n characters of UTF-8 text, where a character starts at every byte that is not a
// continuation byte (10xxxxxx); the whole text when it has n characters or fewer.
std::string_view utf8_prefix(std::string_view text, size_t n);

// Python's str.isspace() over one code point: the ASCII blanks, the four separators 0x1C-0x1F and the
// Unicode white space.
bool is_python_space(char32_t c);

// The text without the ASCII blanks (space, tab, CR, LF, FF, VT) at both ends; other bytes, UTF-8 included,
// are left alone.
std::string strip_ascii(std::string_view text);

// Whether the bytes are valid UTF-8 under the strict check.
bool is_valid_utf8(std::string_view bytes);

}  // namespace tarv::foundation
