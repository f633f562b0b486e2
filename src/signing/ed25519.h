// Ed25519 signature verification (RFC 8032, plain Ed25519, cofactorless check), with its own field and group
// arithmetic; only SHA-512 comes from the hashing library. Pure: no state, any thread.
#pragma once
#include <string_view>

namespace tarv::signing {

// True exactly when `signature` (64 bytes: R then S) is a valid signature of `message` under `public_key`
// (32 bytes). Non-canonical point encodings, S >= L and wrong lengths give false; never throws.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace tarv::signing
