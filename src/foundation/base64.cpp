/*
 * Turns bytes into Base64 text and back, three bytes to four characters through one 24-bit number.
 * The strict decoder does all the decoding; the lenient one filters its input, checks the length
 * and hands the rest over to it. Both answer nullopt for malformed text, while empty text decodes
 * to an empty string.
 */
#include "foundation/base64.h"

#include <cstdint>

namespace tarv::foundation {

namespace {
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group, only at its end.
        if (!last || k < 2) return std::nullopt;
        // A pad counts as zero bits: "TQ==" gives 19 << 18 | 16 << 12 = 0x4D0000, and with two
        // pads only the top byte, "M", is kept.
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;
        v[k] = b64_value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the uint8_t casts a signed char of 0x80 or more would spread its sign bits over the
    // number.
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += tbl[n >> 18];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += tbl[n & 63];
  }
  // One or two bytes remain: one gives two characters and "==", two give three and "=".
  if (i < bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= uint8_t(bytes[i + 1]) << 8;
    out += tbl[n >> 18];
    out += tbl[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? tbl[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode_lenient(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  size_t pad = 0;
  for (char c : text) {
    if (c == '=') {
      ++pad;
      continue;
    }
    if (b64_value(c) < 0) continue;
    if (pad) return std::nullopt;  // data after the padding
    kept += c;
  }
  if (pad > 2) return std::nullopt;
  if (pad && (kept.size() + pad) % 4 != 0) return std::nullopt;
  if (!pad && kept.size() % 4 != 0) return std::nullopt;
  // Only the count of "=" was kept, so "T Q=" followed by a line break and "=" becomes "TQ=="
  // here.
  kept.append(pad, '=');
  return base64_decode_strict(kept);
}

}  // namespace tarv::foundation
