// Test-side Ed25519 signing with OpenSSL: fresh key pairs, signatures, and OpenSSL's own verification as an
// oracle. Header-only; link OpenSSL::Crypto.
#pragma once
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

namespace tarv::testing {

// Wraps an OpenSSL Ed25519 private key, random or built from a given seed, so tests can produce
// public keys and signatures as raw byte strings. Those strings can go straight into
// openssl_verify(), which rebuilds a public key from them and shares no state with the signer;
// unhex() turns hex text into such strings.
class Ed25519Key {
 public:
  Ed25519Key() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_) != 1)
      throw std::runtime_error("ed25519 keygen");
    EVP_PKEY_CTX_free(ctx);
  }
  // The seed must be exactly 32 bytes, or OpenSSL returns no key and this throws. The same seed
  // always gives the same key pair.
  explicit Ed25519Key(const std::string& seed32) {
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(seed32.data()), seed32.size());
    if (!key_) throw std::runtime_error("ed25519 raw key");
  }
  ~Ed25519Key() { EVP_PKEY_free(key_); }
  // The object owns key_; a copy would free it a second time.
  Ed25519Key(const Ed25519Key&) = delete;
  Ed25519Key& operator=(const Ed25519Key&) = delete;

  std::string public_key() const {
    std::string out(32, '\0');
    // Passed in as the room available and set by OpenSSL to the length written.
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(out.data()), &len);
    return out;
  }
  std::string sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t len = 64;
    // No digest is named because Ed25519 does its own hashing; the message must then be signed in
    // one call, not fed in pieces.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// OpenSSL's verdict on a (key, message, signature) triple; false for keys OpenSSL cannot load.
inline bool openssl_verify(const std::string& pk, const std::string& msg, const std::string& sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pk.data()), pk.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL can report failure as zero or a negative number, so only 1 counts as success.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

inline std::string unhex(const std::string& h) {
  std::string out;
  // Each pair of digits becomes one byte: "0aff" gives 0x0a and 0xff. An odd last digit is
  // dropped, and a pair such as "zz" makes std::stoi throw.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace tarv::testing
