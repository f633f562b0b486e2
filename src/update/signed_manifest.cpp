/*
 * Verifies signed release manifests and holds the process-wide public key and download origin they
 * are checked against. A manifest is parsed, its signature and key are decoded from base64, and
 * the payload is returned only if Ed25519 accepts its canonical JSON text. The key and origin
 * share one mutex and are read as copies, so a change affects later calls only.
 */
#include "update/signed_manifest.h"

#include <cstdlib>
#include <mutex>

#include "foundation/pyjson.h"
#include "update/ed25519.h"

namespace tarv::update {

namespace {
std::mutex g_mutex;
std::string g_public_key = DEFAULT_UPDATE_PUBLIC_KEY;
std::string g_origin = DEFAULT_APP_UPDATE_ORIGIN;

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

void set_update_public_key(const std::string& base64_key) {
  std::lock_guard lock(g_mutex);
  g_public_key = base64_key;
}

std::string update_public_key() {
  std::lock_guard lock(g_mutex);
  return g_public_key;
}

void set_app_update_origin(const std::string& origin) {
  std::lock_guard lock(g_mutex);
  g_origin = origin;
  // The final slash lets file names be appended directly and makes prefix tests stop at a path
  // boundary: "a/b" becomes "a/b/", which "a/bc" doesn't begin with.
  if (g_origin.empty() || g_origin.back() != '/') g_origin += '/';
}

std::string app_update_origin() {
  std::lock_guard lock(g_mutex);
  return g_origin;
}

std::string app_update_url() {
  // Only the exact value "test" selects the test manifest; an unset or different value gives the
  // normal one. The lock is taken inside app_update_origin, so it must not be held here.
  const char* ch = std::getenv(std::string(config::UPDATE_CHANNEL_ENV).c_str());
  if (ch && std::string_view(ch) == "test") return app_update_origin() + "test/latest.json";
  return app_update_origin() + "latest.json";
}

std::string canonical_json(const Json& payload) { return foundation::py_dumps_canonical(payload); }

// Refuses whitespace, missing padding and foreign characters. Empty text decodes to an empty
// string and not to none, so callers must check the length they need.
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
        v[k] = 0;
        ++pad;
      } else {
        // Data after padding is refused, as in "TQ=A".
        if (pad) return std::nullopt;
        v[k] = b64_value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Four 6-bit values form 24 bits, and each padding sign drops one output byte. "TWE=" gives
    // 19, 22, 4 and 0, so n is 0x4D6100 and the two bytes "Ma" come out.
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
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += tbl[n >> 18];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += tbl[n & 63];
  }
  if (i < bytes.size()) {
    // One or two bytes remain, so the last sign is always "=". The single byte "M" gives 19 and
    // 16, hence "TQ==".
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= uint8_t(bytes[i + 1]) << 8;
    out += tbl[n >> 18];
    out += tbl[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? tbl[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<Json> parse_signed_latest(std::string_view raw, const std::string& public_key) {
  try {
    // A leading UTF-8 byte order mark is skipped before parsing.
    if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
    auto doc = foundation::parse_json(raw);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto p = doc->find("payload");
    auto s = doc->find("signature");
    if (p == doc->end() || s == doc->end()) return std::nullopt;
    if (!s->is_string()) return std::nullopt;
    auto sig = base64_decode_strict(s->get<std::string>());
    if (!sig || !p->is_object() || sig->size() != 64) return std::nullopt;
    // An empty argument means the process-wide key.
    std::string key_text = public_key.empty() ? update_public_key() : public_key;
    auto key = base64_decode_strict(key_text);
    if (!key) return std::nullopt;
    Json payload = *p;
    // The signature covers the re-serialised payload and not the received bytes, so the signer
    // must produce the same canonical text. Fields beside the payload are unsigned and are not
    // returned.
    if (!ed25519_verify(*key, canonical_json(payload), *sig)) return std::nullopt;
    return payload;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tarv::update
