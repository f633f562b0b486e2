// SHA-256 and SHA-512 (at once or piece by piece), HMAC-SHA256 and secure random bytes: OpenSSL's
// libcrypto on Linux (digest_linux.cpp), the system's BCrypt on Windows (digest_windows.cpp). Digests are
// raw bytes (to_hex gives the lowercase text). Any thread; one Hasher per thread at a time.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarv::foundation {

enum class DigestAlgo { sha256, sha512 };

class Hasher {
 public:
  explicit Hasher(DigestAlgo algo);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(const void* data, std::size_t n);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest of everything given since the start or the last reset; the hasher starts over afterwards.
  std::string finish();
  // Forgets what was given so far.
  void reset();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

std::string sha256(std::string_view data);
std::string sha512(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

// Fills `out` with `n` bytes from the system's secure generator; false when it failed.
bool random_bytes(void* out, std::size_t n);

// Lowercase hexadecimal of raw bytes.
inline std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace tarv::foundation
