// Linux half of the digests and random bytes: OpenSSL's libcrypto.
#ifndef _WIN32
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "foundation/digest.h"

namespace tarv::foundation {

// State has no destructor, so whoever drops one must free ctx by hand first.
struct Hasher::State {
  const EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
};

Hasher::Hasher(DigestAlgo algo) : state_(std::make_unique<State>()) {
  state_->md = algo == DigestAlgo::sha256 ? EVP_sha256() : EVP_sha512();
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, state_->md, nullptr);
}

// state_ is null once this object has been moved from.
Hasher::~Hasher() {
  if (state_) EVP_MD_CTX_free(state_->ctx);
}

Hasher::Hasher(Hasher&&) noexcept = default;
// The old context must be freed before state_ is replaced, since the unique_ptr would delete only
// the State. The moved-from Hasher is left without a state: it can be destroyed or assigned to,
// but not updated, reset or finished.
Hasher& Hasher::operator=(Hasher&& other) noexcept {
  if (this != &other) {
    if (state_) EVP_MD_CTX_free(state_->ctx);
    state_ = std::move(other.state_);
  }
  return *this;
}

void Hasher::update(const void* data, std::size_t n) { EVP_DigestUpdate(state_->ctx, data, n); }

// A finalised context takes no more data until it is initialised again, hence the last call, which
// readies it for the next digest. len comes back as 32 or 64, and only that much of the buffer is
// returned.
std::string Hasher::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, md, &len);
  EVP_DigestInit_ex(state_->ctx, state_->md, nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

void Hasher::reset() { EVP_DigestInit_ex(state_->ctx, state_->md, nullptr); }

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string sha512(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha512(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Zero bytes succeed without asking the generator; otherwise only a return of 1 from RAND_bytes
// means success.
bool random_bytes(void* out, std::size_t n) {
  return n == 0 || RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1;
}

}  // namespace tarv::foundation
#endif
