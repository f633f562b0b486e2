// User folders and system identity, and secret protection: known answers from Python's hmac, every
// single-byte alteration refused, the key file, and a fake secret-tool reproducing the keyring's
// failures (a locked keyring must never cost the stored key).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "plateforme/child_process.h"
#include "plateforme/plateforme_identite.h"
#include "test_support/test_support.h"
#include "test_support/env_guard.h"

using namespace tarv::plateforme;
namespace fs = std::filesystem;
using tarv::testing::read_file;
using tarv::testing::write_file;

namespace {

using tarv::plateforme::test_env::EnvGuard;

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

const char* FAKE_SECRET_TOOL = R"(#!/bin/sh
d="$FAKE_SECRET_DIR"
mode=$(cat "$d/mode" 2>/dev/null)
echo "$1" >> "$d/calls"
case "$1" in
lookup)
  case "$mode" in
    locked) echo "secret-tool: Cannot get secret of a locked object" >&2; exit 1;;
    nodbus) echo "secret-tool: Cannot autolaunch D-Bus without X11 \$DISPLAY" >&2; exit 1;;
    hang) exec sleep 30;;
    short) printf '%063d' 0; exit 0;;
    nothex) printf '%064d' 0 | tr 0 z; exit 0;;
  esac
  if [ -f "$d/item" ]; then cat "$d/item"; exit 0; fi
  exit 1;;
store)
  if [ "$mode" = storefail ]; then echo "secret-tool: cannot store" >&2; exit 1; fi
  cat > "$d/item"; exit 0;;
esac
exit 2
)";

// A private HOME/XDG world, with or without the fake keyring program on PATH.
class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "bin");
    fs::create_directories(tmp_ / "ring");
    fs::create_directories(tmp_ / "home");
    env_.set("HOME", (tmp_ / "home").string());
    env_.set("XDG_DATA_HOME", (tmp_ / "data").string());
    env_.set("FAKE_SECRET_DIR", (tmp_ / "ring").string());
    env_.set("PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin");
    _proteger_reset_for_tests();
    _proteger_set_keyring_timeout(0.5);
  }
  void TearDown() override {
    _proteger_reset_for_tests();
    _proteger_set_keyring_timeout(15);
  }
  void install_keyring() {
    write_file(tmp_ / "bin/secret-tool", FAKE_SECRET_TOOL);
    fs::permissions(tmp_ / "bin/secret-tool", fs::perms(0755));
  }
  // Hides the system's real secret-tool: only our bin folder and a folder without it.
  void no_keyring() {
    fs::create_directories(tmp_ / "sysbin");
    for (auto tool : {"sh", "cat", "sleep", "tr", "printf"}) {
      if (fs::exists(std::string("/usr/bin/") + tool))
        fs::create_symlink(std::string("/usr/bin/") + tool, tmp_ / "sysbin" / tool);
    }
    env_.set("PATH", (tmp_ / "bin").string() + ":" + (tmp_ / "sysbin").string());
  }
  void ring_mode(const std::string& m) { write_file(tmp_ / "ring/mode", m); }
  std::string ring_item() { return fs::exists(tmp_ / "ring/item") ? read_file(tmp_ / "ring/item") : ""; }
  fs::path key_file() { return tmp_ / "data/Tarv/keys/session.key"; }
  tarv::testing::TempDir tmp_;
  EnvGuard env_;
};

}  // namespace

TEST(Identity, FoldersRegistryAndVersion) {
  EnvGuard env;
  env.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(data_root("/home/u"), fs::path("/home/u/.local/share/Tarv"));
  env.set("XDG_DATA_HOME", "");
  EXPECT_EQ(data_root("/home/u"), fs::path("/home/u/.local/share/Tarv"));
  env.set("XDG_DATA_HOME", "rel/data");
  EXPECT_EQ(data_root("/nowhere"), fs::path("rel/data/Tarv"));
  EXPECT_FALSE(fs::exists("rel/data"));
  // No user-dirs.dirs: no Desktop named by the desktop.
  tarv::testing::TempDir config;
  env.set("XDG_CONFIG_HOME", config.path().string());
  EXPECT_FALSE(desktop_dir());
  EXPECT_TRUE(os_version().empty());
  EXPECT_FALSE(reg_value(RegRoot::LocalMachine, _CURRENT_VERSION_KEY_PATH, "CurrentBuild"));

  MemoryRegistry reg;
  reg.set_value(RegRoot::LocalMachine, _CURRENT_VERSION_KEY_PATH, "CurrentBuild",
                RegValue{RegValue::Type::String, "19045", 0, ""});
  reg.set_value(RegRoot::CurrentUser, "Software\\X", "Flag", RegValue{RegValue::Type::Dword, "", 1, ""});
  reg.set_value(RegRoot::CurrentUser, "Software\\X", "Path",
                RegValue{RegValue::Type::ExpandString, "%APPDATA%\\x", 0, ""});
  auto v = os_version_reg(reg);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], (std::pair<std::string, std::optional<std::string>>{"release", std::nullopt}));
  EXPECT_EQ(v[1], (std::pair<std::string, std::optional<std::string>>{"build", "19045"}));
  EXPECT_EQ(reg_value_reg(reg, RegRoot::CurrentUser, "Software\\X", "Flag"), "1");
  EXPECT_EQ(reg_value_reg(reg, RegRoot::CurrentUser, "Software\\X", "Path"), "%APPDATA%\\x");
  EXPECT_FALSE(reg_value_reg(reg, RegRoot::CurrentUser, "Software\\X", "Missing"));
  EXPECT_FALSE(reg_value_reg(reg, RegRoot::CurrentUser, "Software\\Missing", "Flag"));
}

TEST(Protection, KnownAnswersFromPythonHmac) {
  std::string key, nonce, data;
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
  for (int i = 0; i < 16; ++i) nonce += static_cast<char>(200 + i);
  for (int i = 0; i < 33; ++i) data += static_cast<char>('a' + i % 26);
  std::string expected = tarv::testing::python(R"(
import hmac, hashlib
key = bytes(range(32)); nonce = bytes(range(200, 216)); data = bytes(ord('a') + i % 26 for i in range(33))
def flux(n):
    out = b""; i = 0
    while len(out) < n:
        out += hmac.new(key, b"TKs" + nonce + i.to_bytes(8, "big"), hashlib.sha256).digest(); i += 1
    return out[:n]
body = b"TK1" + nonce + bytes(a ^ b for a, b in zip(data, flux(len(data))))
mac_key = hmac.new(key, b"TKm", hashlib.sha256).digest()
print(flux(32).hex(), flux(33).hex(), (body + hmac.new(mac_key, body, hashlib.sha256).digest()).hex())
)");
  std::string blob = _proteger_avec(key, nonce, data);
  EXPECT_EQ(hex(_flux(key, nonce, 32)) + " " + hex(_flux(key, nonce, 33)) + " " + hex(blob) + "\n", expected);
  EXPECT_EQ(_flux(key, nonce, 0), "");
  EXPECT_EQ(_deproteger_avec(key, blob), data);

  // Every single-byte alteration, every truncation and a foreign key are refused.
  for (size_t i = 0; i < blob.size(); ++i) {
    std::string bad = blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(_deproteger_avec(key, bad)) << "byte " << i;
  }
  for (size_t n = 0; n < blob.size(); ++n) EXPECT_FALSE(_deproteger_avec(key, blob.substr(0, n))) << n;
  std::string other = key;
  other[0] ^= 1;
  EXPECT_FALSE(_deproteger_avec(other, blob));
  std::string empty = _proteger_avec(key, nonce, "");
  EXPECT_EQ(empty.size(), 51u);
  EXPECT_EQ(_deproteger_avec(key, empty), "");
  EXPECT_FALSE(_deproteger_avec(key, std::string(50, 'T')));
}

TEST_F(Secrets, KeyFileRoundTripsAndIsPrivate) {
  no_keyring();
  auto blob = proteger("cookie=1; session=abc", true);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->substr(0, 3), "TK1");
  EXPECT_EQ(proteger(*blob, false), "cookie=1; session=abc");
  auto blob2 = proteger("cookie=1; session=abc", true);
  EXPECT_NE(*blob, *blob2) << "a new nonce each time";
  EXPECT_EQ(proteger(*blob2, false), "cookie=1; session=abc");
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
  EXPECT_FALSE(proteger("short", false));

  // A key file of the wrong length is replaced (and old blobs become unreadable, as documented).
  for (size_t len : {31u, 33u}) {
    _proteger_reset_for_tests();
    write_file(key_file(), std::string(len, 'k'));
    fs::permissions(key_file(), fs::perms(0644));
    fs::permissions(key_file().parent_path(), fs::perms(0755));
    auto b = proteger("x", true);
    ASSERT_TRUE(b);
    EXPECT_EQ(fs::file_size(key_file()), 32u);
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
  }
  // Unprotecting when no key exists anywhere makes one, then refuses the foreign blob.
  fs::remove(key_file());
  _proteger_reset_for_tests();
  EXPECT_FALSE(proteger(*blob, false));
  EXPECT_TRUE(fs::exists(key_file()));
}

TEST_F(Secrets, KeyringFailuresNeverReplaceTheStoredKey) {
  install_keyring();
  // Absent item: a new key is stored (through stdin, 64 hex characters) and used.
  auto blob = proteger("secret one", true);
  ASSERT_TRUE(blob);
  const std::string item = ring_item();
  EXPECT_EQ(item.size(), 64u);
  EXPECT_EQ(item.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(fs::exists(key_file())) << "the keyring's key is used, no key file";
  _proteger_reset_for_tests();
  EXPECT_EQ(proteger(*blob, false), "secret one") << "the next run finds the same key";

  // Every failure of the lookup: no new item, the stored one untouched, the key file used instead.
  for (std::string mode : {"locked", "nodbus", "hang", "short", "nothex"}) {
    _proteger_reset_for_tests();
    ring_mode(mode);
    auto b = proteger("secret two", true);
    ASSERT_TRUE(b) << mode;
    EXPECT_EQ(ring_item(), item) << mode << ": the keyring item was replaced";
    EXPECT_TRUE(fs::exists(key_file())) << mode;
    EXPECT_EQ(proteger(*b, false), "secret two");
    // The keyring's blob stays readable only when the keyring answers again...
  }
  // ...and once it does, both blobs read back: unprotect tries every known key.
  auto file_blob = proteger("made under the file key", true);
  ring_mode("");
  _proteger_reset_for_tests();
  EXPECT_EQ(proteger(*blob, false), "secret one");
  EXPECT_EQ(proteger(*file_blob, false), "made under the file key");

  // A store that fails: no keyring key, the file key instead.
  fs::remove(tmp_ / "ring/item");
  ring_mode("storefail");
  _proteger_reset_for_tests();
  auto b = proteger("three", true);
  ASSERT_TRUE(b);
  EXPECT_EQ(ring_item(), "");
  EXPECT_EQ(proteger(*b, false), "three");
}

TEST_F(Secrets, RealGnomeKeyringAcrossTwoSessions) {
  for (auto tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool", "gdbus"})
    if (!find_executable(tool)) GTEST_SKIP() << tool << " is not installed";
  // Each run: a private session bus, the keyring daemon unlocked with a test password, then the helper once
  // the daemon owns the secrets name and its default collection is unlocked. Asked any earlier, the bus
  // starts a second daemon without the password, whose unlock prompt nobody answers.
  const std::string wait_for_keyring =
      "owned() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus"
      " --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; }; "
      "unlocked() { gdbus call --session --dest org.freedesktop.secrets"
      " --object-path /org/freedesktop/secrets/aliases/default --method org.freedesktop.DBus.Properties.Get"
      " org.freedesktop.Secret.Collection Locked 2>/dev/null | grep -q false; }; "
      "i=0; until owned && unlocked; do i=$((i+1)); [ $i -ge 1200 ] && echo keyring-not-ready && break; sleep 0.05; "
      "done; ";
  auto in_session = [&](const std::string& mode, const std::string& arg) {
    return run_capture({"dbus-run-session", "--", "sh", "-c",
                        "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; " +
                            wait_for_keyring + "exec \"$0\" \"$@\" 2>/dev/null",
                        TARV_PLATEFORME_HELPER, mode, arg},
                       120);
  };
  auto protect = in_session("protect", "real keyring secret");
  ASSERT_EQ(protect.exit_code, 0) << protect.output;
  // The bus daemon may print a warning first; the blob is the line in hex starting with "TK1".
  std::string blob_hex;
  auto at = protect.output.find("544b31");
  if (at != std::string::npos) blob_hex = protect.output.substr(at, protect.output.find('\n', at) - at);
  ASSERT_EQ(blob_hex.substr(0, 6), "544b31") << protect.output;
  EXPECT_FALSE(fs::exists(key_file())) << "the key lives in the keyring, not in a file";
  auto unprotect = in_session("unprotect", blob_hex);
  EXPECT_NE(unprotect.output.find("real keyring secret"), std::string::npos) << unprotect.output;
}
