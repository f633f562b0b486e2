// Command-text splitting rules for the two platform families.
#include "ffmpeg/tokenize.h"

#include <cstdint>

#include "foundation/utf8.h"

namespace tarv::ffmpeg {
namespace {

// Decodes the code point starting at `i`; returns its length, or 0 for a malformed sequence
// (malformed bytes are never white space, so they simply stop the strip).
size_t decode_at(std::string_view s, size_t i, char32_t& out) {
  auto b0 = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xC3 starts two bytes, 0xE2 three. A
  // continuation byte (0x80 to 0xBF) cannot start a sequence and gives 0.
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For the no-break space, bytes C2 A0, that is (0x02 <<
    // 6) | 0x20 = 0xA0.
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return len;
}

}  // namespace

// Moves in from both ends by whole code points, so a multi-byte space is removed entirely or not
// at all. Text made only of white space gives "", because the second loop stops at begin.
std::string strip_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    size_t n = decode_at(text, begin, c);
    if (n == 0 || !foundation::is_python_space(c)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most 4 bytes back).
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    size_t n = decode_at(text, start, c);
    // The decoded code point must end exactly at end. In "a" + space + a stray 0x80 byte, the step
    // back lands on the space, whose length 1 does not reach end; without this test the stray byte
    // would be cut off with it.
    if (n == 0 || start + n != end || !foundation::is_python_space(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// The match is case-sensitive and needs the whole word: "ffmpeg -y" gives "-y" and "ffmpeg" alone
// gives "", but "ffmpegx -y" stays as it is.
std::string strip_leading_binary_token(std::string_view command, std::string_view token) {
  std::string stripped = strip_unicode_space(command);
  if (stripped == token) return "";
  std::string prefix = std::string(token) + " ";
  if (stripped.size() >= prefix.size() && stripped.compare(0, prefix.size(), prefix) == 0) {
    return strip_unicode_space(std::string_view(stripped).substr(prefix.size()));
  }
  return stripped;
}

// A closing quote ends the argument even without a space, while an opening one does not: "a b"c
// gives two arguments, and x"a b" gives the single argument xa b. Empty arguments are dropped, and
// only the space character separates.
ArgList parse_args_windows(std::string_view cmd_string) {
  ArgList args;
  std::string current;
  bool in_quotes = false;
  for (char ch : cmd_string) {
    if (ch == '"') {
      if (in_quotes) {
        if (!current.empty()) args.push_back(current);
        current.clear();
        in_quotes = false;
      } else {
        in_quotes = true;
      }
    } else if (ch == ' ' && !in_quotes) {
      if (!current.empty()) args.push_back(current);
      current.clear();
    } else {
      current.push_back(ch);
    }
  }
  // An unclosed quote is no error here; the rest of the text becomes the last argument.
  if (!current.empty()) args.push_back(current);
  return args;
}

SplitResult parse_args_posix(std::string_view s) {
  SplitResult result;
  std::string current;
  bool have_word = false;  // true once a word has started, even an empty quoted one
  size_t i = 0;
  const size_t n = s.size();
  auto is_sep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < n) {
    char c = s[i];
    if (is_sep(c)) {
      if (have_word) {
        result.args.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before the next word is
        // built in it.
        current.clear();
        have_word = false;
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) {
        result.error = NO_ESCAPED_CHARACTER;
        // Words already split are thrown away, so a refused text never yields a partial list.
        result.args.clear();
        return result;
      }
      current.push_back(s[i + 1]);
      have_word = true;
      i += 2;
    } else if (c == '"') {
      // Set before any character is read, so "" gives an empty argument. Quotes do not end a word
      // either: a"b c"d is the one word ab cd.
      have_word = true;
      ++i;
      bool closed = false;
      while (i < n) {
        char q = s[i];
        if (q == '"') {
          closed = true;
          ++i;
          break;
        }
        if (q == '\\') {
          if (i + 1 >= n) {
            result.error = NO_ESCAPED_CHARACTER;
            result.args.clear();
            return result;
          }
          char next = s[i + 1];
          // Inside quotes a backslash escapes only a quote or another backslash. Before anything
          // else it stays, so "C:\dir" keeps its backslash.
          if (next == '"' || next == '\\') {
            current.push_back(next);
          } else {
            current.push_back('\\');
            current.push_back(next);
          }
          i += 2;
          continue;
        }
        current.push_back(q);
        ++i;
      }
      if (!closed) {
        result.error = NO_CLOSING_QUOTATION;
        result.args.clear();
        return result;
      }
    } else {
      current.push_back(c);
      have_word = true;
      ++i;
    }
  }
  if (have_word) result.args.push_back(std::move(current));
  result.ok = true;
  return result;
}

SplitResult split_command_args(std::string_view cmd_string) {
#ifdef _WIN32
  SplitResult r;
  r.ok = true;
  r.args = parse_args_windows(cmd_string);
  return r;
#else
  return parse_args_posix(cmd_string);
#endif
}

// Only the characters parse_args_posix() treats specially force quotes. A change to the separators
// or escapes there must be repeated here, or the round trip breaks.
std::string quote_args_posix(const ArgList& args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k) out.push_back(' ');
    const std::string& a = args[k];
    // An empty argument must be written as "", or it would vanish when parsed back.
    bool plain = !a.empty();
    for (char c : a) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\\') plain = false;
    }
    if (plain) {
      out += a;
      continue;
    }
    out.push_back('"');
    for (char c : a) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

}  // namespace tarv::ffmpeg
