// User folders and system identity (data folder, Desktop folder, registry values, Windows version),
// and the protection of small secrets on Linux (`proteger`).
//
// Threads: every function may be called from any thread; `proteger` serialises its one-time key
// acquisition internally.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plateforme/plateforme_bureau.h"

namespace tarv::plateforme {

inline constexpr const char* _CURRENT_VERSION_KEY_PATH = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Windows: home/Documents/Tarv. Linux: $XDG_DATA_HOME/Tarv (taken literally) or home/.local/share/Tarv.
// Computed only: nothing is created or tested.
std::filesystem::path data_root(const std::filesystem::path& home);
// The real Desktop folder: the shell's on Windows (redirections followed), XDG_DESKTOP_DIR on Linux
// (foundation::user_desktop_folder); none on failure.
std::optional<std::string> desktop_dir();
// A registry value as text (strings as stored, integers in decimal); none on any failure.
std::optional<std::string> reg_value(RegRoot root, const std::string& key, const std::string& name);
std::optional<std::string> reg_value_reg(Registry& reg, RegRoot root, const std::string& key, const std::string& name);
// Windows: {"release": DisplayVersion, "build": CurrentBuild} (each none when unreadable), in this
// order; elsewhere an empty list.
using OsVersion = std::vector<std::pair<std::string, std::optional<std::string>>>;
OsVersion os_version();
OsVersion os_version_reg(Registry& reg);

// ---------------------------------------------------------------------------------------------
// Secret protection (Linux): "TK1" + 16-byte nonce + data XOR HMAC-SHA256 keystream + HMAC tag.

// protect: the blob of `data`; unprotect: the secret inside blob `data`. None on every failure (no
// key; a blob too short, foreign or altered). Unprotect tries every key it knows of (the one in use,
// the keyring's, the key file's), so a blob made under either source stays readable.
std::optional<std::string> proteger(const std::string& data, bool protect);

// The master key: from the keyring, else the key file; cached after the first success.
std::optional<std::string> _cle();
// The keyring's key. A lookup that finds nothing (exit 1, no output at all) makes and stores a new
// key; any other failure (locked keyring, no D-Bus, time-out, bad output) gives none and the existing
// item is never replaced.
std::optional<std::string> _cle_trousseau();
// The key file's key (data_root/keys/session.key, 32 raw bytes, 0600 in a 0700 folder); a missing or
// wrong-length file is replaced by a new key.
std::optional<std::string> _cle_fichier();
std::filesystem::path _dossier_cle();
// The first n bytes of the keystream of (key, nonce).
std::string _flux(const std::string& cle, const std::string& nonce, std::size_t n);
// Protection with a given key and nonce (the building block of `proteger`; used for known answers).
std::string _proteger_avec(const std::string& cle, const std::string& nonce, const std::string& data);
std::optional<std::string> _deproteger_avec(const std::string& cle, const std::string& blob);

// The current user's protection of a stored secret: on Windows the system's user-scoped data protection
// (no user interface, no extra entropy), elsewhere `proteger`. None when the service fails; never the
// input in place of a failure.
std::optional<std::string> protect_for_user(const std::string& data, bool protect);

// Test hooks: forget the cached key; change the keyring program's time-out (15 s by default).
void _proteger_reset_for_tests();
void _proteger_set_keyring_timeout(double seconds);

}  // namespace tarv::plateforme
