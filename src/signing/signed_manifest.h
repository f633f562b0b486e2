// Signed manifests (the release manifest and the Linux tools manifest): the canonical bytes that are signed,
// strict base64, and the reader that returns the payload only when its Ed25519 signature verifies.
// Pure functions apart from two process-wide settings (the public key and the download origin); any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "foundation/base64.h"
#include "foundation/json.h"

namespace tarv::signing {

// The publisher's key, standard base64 of 32 bytes. A setting whose default is the built-in key of the global
// configuration; tests point it at a key they generate.
inline constexpr const char* DEFAULT_UPDATE_PUBLIC_KEY = config::UPDATE_PUBLIC_KEY.data();
void set_update_public_key(const std::string& base64_key);
std::string update_public_key();

// The download origin (ends with "/"): latest.json, test/latest.json and latest-linux.json live there.
inline constexpr const char* DEFAULT_APP_UPDATE_ORIGIN = config::APP_UPDATE_ORIGIN.data();
// Both views name whole string literals, so their data is NUL-terminated and usable as C strings.
static_assert(config::UPDATE_PUBLIC_KEY.data()[config::UPDATE_PUBLIC_KEY.size()] == '\0');
static_assert(config::APP_UPDATE_ORIGIN.data()[config::APP_UPDATE_ORIGIN.size()] == '\0');
void set_app_update_origin(const std::string& origin);
std::string app_update_origin();
std::string app_update_url();  // origin + "test/latest.json" when TARV_UPDATE_CHANNEL is exactly "test"

// json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=True), as bytes.
std::string canonical_json(const Json& payload);

// The foundation's Base64, under the names this folder's callers use.
using foundation::base64_decode_strict;
using foundation::base64_encode;

// The verified payload of a SignedManifest body ({"payload": {...}, "signature": base64}), else none.
// `public_key` empty means update_public_key(). Never throws.
std::optional<Json> parse_signed_latest(std::string_view raw, const std::string& public_key = "");

}  // namespace tarv::signing
