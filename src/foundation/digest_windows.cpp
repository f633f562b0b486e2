// Windows half of the digests and random bytes: the system's BCrypt (CNG) providers.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <mutex>

#include "foundation/digest.h"

namespace tarv::foundation {

namespace {

// One provider per algorithm for the whole process (opening one is the costly step; they are thread-safe).
BCRYPT_ALG_HANDLE provider(DigestAlgo algo, bool hmac) {
  // Indexed by algorithm, then by plain hash or HMAC: the HMAC flag is given when a provider is
  // opened, so the two uses need separate handles. Each slot has its own once_flag and is opened
  // on first use.
  static BCRYPT_ALG_HANDLE handles[2][2] = {};
  static std::once_flag once[2][2];
  int a = algo == DigestAlgo::sha256 ? 0 : 1;
  int h = hmac ? 1 : 0;
  std::call_once(once[a][h], [&] {
    BCryptOpenAlgorithmProvider(&handles[a][h], a == 0 ? BCRYPT_SHA256_ALGORITHM : BCRYPT_SHA512_ALGORITHM, nullptr,
                                hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
  });
  return handles[a][h];
}

// Output buffers are sized with this, and BCryptFinishHash wants exactly the digest's length.
std::size_t digest_size(DigestAlgo algo) { return algo == DigestAlgo::sha256 ? 32 : 64; }

// The key counts only with hmac set. An empty string comes back when the hash object cannot be
// created.
std::string one_shot(DigestAlgo algo, std::string_view key, bool hmac, std::string_view data) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::string out(digest_size(algo), '\0');
  auto* k = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  if (BCryptCreateHash(provider(algo, hmac), &hash, nullptr, 0, hmac ? k : nullptr,
                       hmac ? static_cast<ULONG>(key.size()) : 0, 0) != 0)
    return {};
  BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()), 0);
  BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()), 0);
  BCryptDestroyHash(hash);
  return out;
}

}  // namespace

struct Hasher::State {
  DigestAlgo algo;
  BCRYPT_HASH_HANDLE hash = nullptr;
  void open() {
    // BCRYPT_HASH_REUSABLE_FLAG needs Windows 8; a fresh object after each finish works everywhere.
    BCryptCreateHash(provider(algo, false), &hash, nullptr, 0, nullptr, 0, 0);
  }
  // Clearing the handle makes a second close do nothing.
  void close() {
    if (hash) BCryptDestroyHash(hash);
    hash = nullptr;
  }
};

Hasher::Hasher(DigestAlgo algo) : state_(std::make_unique<State>()) {
  state_->algo = algo;
  state_->open();
}

Hasher::~Hasher() {
  if (state_) state_->close();
}

Hasher::Hasher(Hasher&&) noexcept = default;
// close() runs first because State has no destructor and dropping it would leak the BCrypt handle.
// The moved-from Hasher has no state and can then only be destroyed or assigned to.
Hasher& Hasher::operator=(Hasher&& other) noexcept {
  if (this != &other) {
    if (state_) state_->close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Hasher::update(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    // BCrypt takes a 32-bit length, so larger data goes in pieces of at most 1 GiB: 2.5 GiB
    // becomes 1, 1 and 0.5. The digest is the same as for one call.
    ULONG part = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
    BCryptHashData(state_->hash, const_cast<PUCHAR>(p), part, 0);
    p += part;
    n -= part;
  }
}

std::string Hasher::finish() {
  std::string out(digest_size(state_->algo), '\0');
  BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()), 0);
  // A finished hash object takes no more data, so a new one replaces it for the next digest.
  state_->close();
  state_->open();
  return out;
}

void Hasher::reset() {
  state_->close();
  state_->open();
}

std::string sha256(std::string_view data) { return one_shot(DigestAlgo::sha256, {}, false, data); }
std::string sha512(std::string_view data) { return one_shot(DigestAlgo::sha512, {}, false, data); }
std::string hmac_sha256(std::string_view key, std::string_view data) {
  return one_shot(DigestAlgo::sha256, key, true, data);
}

// Works in pieces as update does. A failure part way returns false with earlier pieces already
// written, so the buffer must not be used then; n of 0 gives true.
bool random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ULONG part = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
    if (BCryptGenRandom(nullptr, p, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    p += part;
    n -= part;
  }
  return true;
}

}  // namespace tarv::foundation
#endif
