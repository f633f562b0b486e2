// Windows branch of user folders and system identity.
#ifdef _WIN32
#include "plateforme/plateforme_windows_util.h"
#include <shlobj.h>
#include <wincrypt.h>

#include "foundation/folders.h"
#include "plateforme/plateforme_identite.h"

namespace tarv::plateforme {

// Supplies the Windows side of folders, OS version and secret protection. Secrets go through the
// system's user-scoped data protection, which manages its own keys, so the key and keystream
// functions that the shared header declares are inert here. Both proteger and protect_for_user
// pass bytes in and out as DATA_BLOBs, copy the result into a string and release the system's
// buffer.
std::filesystem::path data_root(const std::filesystem::path& home) { return home / "Documents" / "Tarv"; }

std::optional<std::string> desktop_dir() { return foundation::user_desktop_folder(); }

OsVersion os_version() { return os_version_reg(system_registry()); }

// Secrets on Windows: the system's data protection for the current user, never a dialog.
std::optional<std::string> proteger(const std::string& data, bool protect) {
  // The const_cast only satisfies the non-const field of DATA_BLOB; both calls read the input and
  // write to a separate buffer.
  DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  DATA_BLOB out{0, nullptr};
  BOOL ok = protect ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                    : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) return std::nullopt;
  std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The system allocates the output with LocalAlloc and leaves it to the caller, so it is released
  // once the copy exists.
  LocalFree(out.pbData);
  return result;
}
// None here means that no master key exists on Windows, not that a lookup failed; proteger does
// not consult it.
std::optional<std::string> _cle() { return std::nullopt; }
std::optional<std::string> _cle_trousseau() { return std::nullopt; }
std::optional<std::string> _cle_fichier() { return std::nullopt; }
std::filesystem::path _dossier_cle() { return data_root(home_dir()) / "keys"; }
std::string _flux(const std::string&, const std::string&, std::size_t) { return {}; }
std::string _proteger_avec(const std::string&, const std::string&, const std::string&) { return {}; }
std::optional<std::string> _deproteger_avec(const std::string&, const std::string&) { return std::nullopt; }
// CryptProtectData / CryptUnprotectData of crypt32, bound at each call, with the no-UI flag; the output
// buffer is freed with LocalFree whatever happens to the copy.
std::optional<std::string> protect_for_user(const std::string& data, bool protect) {
  using Fn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
  using ProtectFn =
      BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
  HMODULE crypt = LoadLibraryW(L"crypt32.dll");
  if (!crypt) return std::nullopt;
  std::string buf = data;
  DATA_BLOB in{static_cast<DWORD>(buf.size()), reinterpret_cast<BYTE*>(buf.data())};
  DATA_BLOB out{0, nullptr};
  BOOL ok = FALSE;
  if (protect) {
    // Two pointer types are needed because the second parameter differs: a description to store
    // when protecting, the address of a pointer that receives it when unprotecting.
    auto fn = reinterpret_cast<ProtectFn>(reinterpret_cast<void*>(GetProcAddress(crypt, "CryptProtectData")));
    if (fn) ok = fn(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  } else {
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(crypt, "CryptUnprotectData")));
    if (fn) ok = fn(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  }
  std::optional<std::string> result;
  // A zero-length output counts as success even with a null pointer, so an empty secret stays
  // distinct from a failure; a null pointer with a non-zero length gives none.
  if (ok && (out.pbData || out.cbData == 0))
    result = std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
  if (out.pbData) LocalFree(out.pbData);
  // Comes last: the function pointers are valid only while the library is loaded, and the result
  // is already a copy.
  FreeLibrary(crypt);
  return result;
}

void _proteger_reset_for_tests() {}
void _proteger_set_keyring_timeout(double) {}

}  // namespace tarv::plateforme
#endif
