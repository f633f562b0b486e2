// Linux branch of user folders and system identity, and the protection of small secrets: a master
// key in the desktop keyring (secret-tool) or in a private key file, HMAC-SHA256 keystream and tag.
#ifndef _WIN32
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "foundation/folders.h"
#include "foundation/os_files.h"
#include "foundation/utf8.h"
#include "plateforme/child_process.h"
#include "plateforme/plateforme_identite.h"

namespace tarv::plateforme {

namespace fs = std::filesystem;

fs::path data_root(const fs::path& home) {
  const char* x = std::getenv("XDG_DATA_HOME");
  if (x && *x) return foundation::path_from_utf8(x) / "Tarv";
  return home / ".local" / "share" / "Tarv";
}

std::optional<std::string> desktop_dir() { return foundation::user_desktop_folder(); }
OsVersion os_version() { return {}; }

// ---------------------------------------------------------------------------------------------
// Secret protection.

namespace {

constexpr const char* _ENTETE = "TK1";
constexpr const char* MAC_LABEL = "TKm";     // fixed, three bytes
constexpr const char* STREAM_LABEL = "TKs";  // fixed, three bytes, not the MAC label
constexpr std::size_t NONCE_BYTES = 16;
constexpr std::size_t TAG_BYTES = 32;
constexpr std::size_t KEY_BYTES = 32;
const std::vector<std::string> _ATTRS = {"application", "tarv", "usage", "session-key"};

std::mutex key_mu;                     // guards the cache and the one-time acquisition
std::optional<std::string> cle_cache;  // the key in use, once acquired
std::atomic<double> keyring_timeout_s{15.0};

std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::optional<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string to_hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::optional<std::string> from_hex(const std::string& text) {
  if (text.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

enum class Lookup { Found, Absent, Failed };

// One `secret-tool lookup`. "Absent" only when the program says nothing at all and exits 1, which is
// how it reports an item that does not exist; a locked keyring, a missing D-Bus session or any other
// trouble writes a message or ends otherwise, and must never be mistaken for absence.
std::pair<Lookup, std::string> keyring_lookup() {
  auto tool = find_executable("secret-tool");
  if (!tool) return {Lookup::Failed, {}};
  std::vector<std::string> argv{foundation::path_to_utf8(*tool), "lookup"};
  argv.insert(argv.end(), _ATTRS.begin(), _ATTRS.end());
  ChildSpec spec{.argv = argv, .timeout_s = keyring_timeout_s.load()};
  spec.discard_stderr = true;
  auto out = run_capture(spec);
  if (!out.started || out.timed_out) return {Lookup::Failed, {}};
  if (out.exit_code == 0) {
    std::string text = foundation::strip_ascii(out.output);
    if (text.size() == 2 * KEY_BYTES)
      if (auto key = from_hex(text)) return {Lookup::Found, *key};
    return {Lookup::Failed, {}};
  }
  if (out.exit_code == 1 && out.output.empty()) {
    // Same run again with stderr kept, to tell "nothing found" (silent) from an error message.
    ChildSpec again{.argv = argv, .timeout_s = keyring_timeout_s.load()};
    auto check = run_capture(again);
    if (check.started && !check.timed_out && check.exit_code == 1 && check.output.empty()) return {Lookup::Absent, {}};
  }
  return {Lookup::Failed, {}};
}

std::optional<std::string> read_key_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && data.size() <= KEY_BYTES)
    data.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0 || data.size() != KEY_BYTES) return std::nullopt;
  return data;
}

}  // namespace

fs::path _dossier_cle() { return data_root(home_dir()) / "keys"; }

std::string _flux(const std::string& cle, const std::string& nonce, std::size_t n) {
  std::string out;
  out.reserve(n + 32);
  for (std::uint64_t i = 0; out.size() < n; ++i) {
    std::string msg = STREAM_LABEL + nonce;
    for (int b = 7; b >= 0; --b) msg += static_cast<char>((i >> (8 * b)) & 0xFF);
    out += hmac(cle, msg);
  }
  out.resize(n);
  return out;
}

std::string _proteger_avec(const std::string& cle, const std::string& nonce, const std::string& data) {
  std::string flux = _flux(cle, nonce, data.size());
  std::string body = std::string(_ENTETE) + nonce;
  for (std::size_t i = 0; i < data.size(); ++i) body += static_cast<char>(data[i] ^ flux[i]);
  return body + hmac(hmac(cle, MAC_LABEL), body);
}

std::optional<std::string> _deproteger_avec(const std::string& cle, const std::string& blob) {
  if (blob.size() < 3 + NONCE_BYTES + TAG_BYTES || blob.compare(0, 3, _ENTETE) != 0) return std::nullopt;
  std::string body = blob.substr(0, blob.size() - TAG_BYTES);
  std::string tag = blob.substr(blob.size() - TAG_BYTES);
  std::string expect = hmac(hmac(cle, MAC_LABEL), body);
  if (CRYPTO_memcmp(expect.data(), tag.data(), TAG_BYTES) != 0) return std::nullopt;
  std::string nonce = body.substr(3, NONCE_BYTES);
  std::string ct = body.substr(3 + NONCE_BYTES);
  std::string flux = _flux(cle, nonce, ct.size());
  for (std::size_t i = 0; i < ct.size(); ++i) ct[i] = static_cast<char>(ct[i] ^ flux[i]);
  return ct;
}

std::optional<std::string> _cle_trousseau() {
  auto [state, key] = keyring_lookup();
  if (state == Lookup::Found) return key;
  if (state == Lookup::Failed) return std::nullopt;  // never replace an item we could not read
  auto fresh = random_bytes(KEY_BYTES);
  auto tool = find_executable("secret-tool");
  if (!fresh || !tool) return std::nullopt;
  std::vector<std::string> argv{foundation::path_to_utf8(*tool), "store", "--label=Tarv"};
  argv.insert(argv.end(), _ATTRS.begin(), _ATTRS.end());
  // The key goes on standard input, never on the command line.
  ChildSpec spec{.argv = argv, .timeout_s = keyring_timeout_s.load()};
  spec.stdin_data = to_hex(*fresh);
  auto r = run_capture(spec);
  if (!r.started || r.timed_out || r.exit_code != 0) return std::nullopt;
  return fresh;
}

std::optional<std::string> _cle_fichier() {
  fs::path dir = _dossier_cle();
  fs::path file = dir / "session.key";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
  if (auto key = read_key_file(file)) return key;
  auto fresh = random_bytes(KEY_BYTES);
  if (!fresh) return std::nullopt;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  bool ok = ::write(fd, fresh->data(), KEY_BYTES) == static_cast<ssize_t>(KEY_BYTES) && ::fsync(fd) == 0;
  ok = ::fchmod(fd, 0600) == 0 && ok;
  ::close(fd);
  if (!ok) return std::nullopt;
  return fresh;
}

std::optional<std::string> _cle() {
  std::lock_guard lock(key_mu);
  if (cle_cache) return cle_cache;
  auto key = _cle_trousseau();
  if (!key) key = _cle_fichier();
  cle_cache = key;
  return key;
}

std::optional<std::string> proteger(const std::string& data, bool protect) {
  auto key = _cle();
  if (!key) return std::nullopt;
  if (protect) {
    auto nonce = random_bytes(NONCE_BYTES);
    if (!nonce) return std::nullopt;
    return _proteger_avec(*key, *nonce, data);
  }
  if (data.size() < 3 + NONCE_BYTES + TAG_BYTES || data.compare(0, 3, _ENTETE) != 0) return std::nullopt;
  if (auto plain = _deproteger_avec(*key, data)) return plain;
  // A blob made under the other source's key (the keyring was unreachable on some run, or came back):
  // try every key we know of, without making or storing any.
  auto [state, ring] = keyring_lookup();
  if (state == Lookup::Found && ring != *key)
    if (auto plain = _deproteger_avec(ring, data)) return plain;
  if (auto file_key = read_key_file(_dossier_cle() / "session.key"); file_key && *file_key != *key)
    if (auto plain = _deproteger_avec(*file_key, data)) return plain;
  return std::nullopt;
}

std::optional<std::string> protect_for_user(const std::string& data, bool protect) { return proteger(data, protect); }

void _proteger_reset_for_tests() {
  std::lock_guard lock(key_mu);
  cle_cache.reset();
}

void _proteger_set_keyring_timeout(double seconds) { keyring_timeout_s = seconds; }

}  // namespace tarv::plateforme
#endif
