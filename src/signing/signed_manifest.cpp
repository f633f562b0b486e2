/*
 * Reads a signed JSON manifest and returns its payload only after the signature verifies, and
 * keeps two settings, the public key and the download origin. One mutex guards both settings;
 * getters return copies, so callers hold no lock while they work.
 */
#include "signing/signed_manifest.h"

#include <cstdlib>
#include <mutex>

#include "foundation/pyjson.h"
#include "signing/ed25519.h"

namespace tarv::signing {

namespace {
std::mutex g_mutex;
std::string g_public_key = DEFAULT_UPDATE_PUBLIC_KEY;
std::string g_origin = DEFAULT_APP_UPDATE_ORIGIN;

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
  // File names are appended directly to the origin, so "a" becomes "a/" and an empty origin
  // becomes "/".
  if (g_origin.empty() || g_origin.back() != '/') g_origin += '/';
}

std::string app_update_origin() {
  std::lock_guard lock(g_mutex);
  return g_origin;
}

std::string app_update_url() {
  const char* ch = std::getenv(std::string(config::UPDATE_CHANNEL_ENV).c_str());
  if (ch && std::string_view(ch) == "test") return app_update_origin() + "test/latest.json";
  return app_update_origin() + "latest.json";
}

std::string canonical_json(const Json& payload) { return foundation::py_dumps_canonical(payload); }

std::optional<Json> parse_signed_latest(std::string_view raw, const std::string& public_key) {
  try {
    // A UTF-8 byte order mark is not part of the JSON text, so it is dropped before parsing.
    if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
    auto doc = foundation::parse_json(raw);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto p = doc->find("payload");
    auto s = doc->find("signature");
    if (p == doc->end() || s == doc->end()) return std::nullopt;
    if (!s->is_string()) return std::nullopt;
    auto sig = base64_decode_strict(s->get<std::string>());
    if (!sig || !p->is_object() || sig->size() != 64) return std::nullopt;
    std::string key_text = public_key.empty() ? update_public_key() : public_key;
    auto key = base64_decode_strict(key_text);
    if (!key) return std::nullopt;
    Json payload = *p;
    // The signature covers the canonical form rebuilt from the parsed payload, not the received
    // text, so spacing and key order in the download do not matter.
    if (!ed25519_verify(*key, canonical_json(payload), *sig)) return std::nullopt;
    return payload;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tarv::signing
