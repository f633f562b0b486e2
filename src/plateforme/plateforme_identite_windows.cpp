// Windows branch of user folders and system identity.
#ifdef _WIN32
#include "plateforme/plateforme_windows_util.h"
#include <shlobj.h>

#include "plateforme/plateforme_identite.h"

namespace tarv::plateforme {

std::filesystem::path data_root(const std::filesystem::path& home) { return home / "Documents" / "Tarv"; }

std::optional<std::string> desktop_dir() {
  wchar_t buf[1024] = {0};
  if (SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, buf) != S_OK || !buf[0])
    return std::nullopt;
  std::wstring w(buf);
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::nullopt;
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  return s;
}

OsVersion os_version() { return os_version_reg(system_registry()); }

// Secrets on Windows go through the system's data protection, not through this unit.
std::optional<std::string> proteger(const std::string&, bool) { return std::nullopt; }
std::optional<std::string> _cle() { return std::nullopt; }
std::optional<std::string> _cle_trousseau() { return std::nullopt; }
std::optional<std::string> _cle_fichier() { return std::nullopt; }
std::filesystem::path _dossier_cle() { return data_root(home_dir()) / "keys"; }
std::string _flux(const std::string&, const std::string&, std::size_t) { return {}; }
std::string _proteger_avec(const std::string&, const std::string&, const std::string&) { return {}; }
std::optional<std::string> _deproteger_avec(const std::string&, const std::string&) { return std::nullopt; }
void _proteger_reset_for_tests() {}
void _proteger_set_keyring_timeout(double) {}

}  // namespace tarv::plateforme
#endif
