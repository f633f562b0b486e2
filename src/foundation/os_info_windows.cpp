// Windows half of the process and machine facts: the C runtime's time conversions, Win32 names and the wide
// environment, all given back as UTF-8.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/os_info.h"
#include "foundation/wide_text.h"

namespace tarv::foundation {

namespace {

// The system's own release numbers: RtlGetVersion is not bent by the compatibility layer as
// GetVersionEx is. Declared here from its documented signature.
struct OsVersionInfoW {
  ULONG size;
  ULONG major;
  ULONG minor;
  ULONG build;
  ULONG platform;
  WCHAR service_pack[128];
};
using RtlGetVersionFn = LONG(WINAPI*)(OsVersionInfoW*);

}  // namespace

std::optional<std::tm> local_time(std::time_t t) {
  std::tm tm{};
  // The Microsoft version takes the result first and the time second, and returns an error number
  // instead of a pointer.
  if (localtime_s(&tm, &t) != 0) return std::nullopt;
  return tm;
}

std::optional<std::tm> utc_time(std::time_t t) {
  std::tm tm{};
  if (gmtime_s(&tm, &t) != 0) return std::nullopt;
  return tm;
}

long long process_id() { return static_cast<long long>(GetCurrentProcessId()); }

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  // The wide list is used only when its count agrees with argc, so the result has argc entries
  // either way.
  if (!wide || n != argc) {
    // Not the command line main was given (it never differs in a program's own main): keep argv.
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  } else {
    for (int i = 0; i < n; ++i) out.push_back(wide_to_utf8(wide[i]));
  }
  // The list and its strings are one block, freed with a single call once the strings have been
  // converted.
  if (wide) LocalFree(wide);
  return out;
}

std::filesystem::path executable_file() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the path was cut, so the buffer doubles and the call
    // is repeated: 260, 520 and so on up to 33280, where the next line gives up.
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path account_home() {
  PWSTR folder = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder)) && folder) out = folder;
  // Freed on failure as well, as the shell function requires; a null pointer is allowed.
  CoTaskMemFree(folder);
  return out;
}

std::string user_name() {
  wchar_t buf[257];
  DWORD n = 257;
  if (!GetUserNameW(buf, &n) || n == 0) return {};
  return wide_to_utf8({buf, static_cast<size_t>(n - 1)});  // the count includes the terminator
}

std::string machine_name() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &n)) return {};
  // Here the count excludes the terminator, unlike the one in user_name, so nothing is subtracted.
  return wide_to_utf8({buf, static_cast<size_t>(n)});
}

SystemName system_name() {
  SystemName out;
  out.system = "Windows";
  // ntdll is loaded in every Windows process, so this only looks up its handle, which takes no
  // reference and must not be freed.
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    OsVersionInfoW v{};
    // The function uses the size to recognise the struct's layout, so it must be set before the
    // call.
    v.size = sizeof v;
    // 0 is the success status. Numbers 10, 0 and 19045 give release "10" and version "10.0.19045";
    // on failure both stay empty.
    if (fn && fn(&v) == 0) {
      out.release = std::to_string(v.major);
      out.version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
    }
  }
  SYSTEM_INFO si{};
  // Reports the real processor even to a 32-bit program running under WOW64, where GetSystemInfo
  // would describe the emulated one.
  GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: out.machine = "AMD64"; break;
    case PROCESSOR_ARCHITECTURE_ARM64: out.machine = "ARM64"; break;
    case PROCESSOR_ARCHITECTURE_INTEL: out.machine = "x86"; break;
    default: out.machine = "unknown"; break;
  }
  return out;
}

std::size_t page_size() {
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  return si.dwPageSize ? si.dwPageSize : 4096;
}

// The system call works on UTF-16, so a character above 0xFFFF is split into a surrogate pair and
// the result joined again. U+10400 minus 0x10000 is 0x400, which gives 0xD801 and 0xDC00.
char32_t unicode_lower(char32_t c) {
  wchar_t in[2];
  int n = 1;
  if (c >= 0x10000) {
    in[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(c);
  }
  wchar_t out[4] = {};
  int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 4, nullptr, nullptr, 0);
  // A single unit counts only if it is not half of a surrogate pair.
  if (m == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  // Reverses the split: 0xD801 and 0xDC28 give 0x10000 + 0x400 + 0x28 = 0x10428. A failed call or
  // a longer result falls through to the original character.
  if (m == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF) return 0x10000 + ((out[0] - 0xD800) << 10) + (out[1] - 0xDC00);
  return c;
}

double strtod_c(const char* text) {
  // Built once and kept for the life of the process, so the process locale need not be switched
  // for each number.
  static const _locale_t c_loc = _create_locale(LC_NUMERIC, "C");
  return c_loc ? _strtod_l(text, nullptr, c_loc) : std::strtod(text, nullptr);
}

std::optional<std::string> get_env(const std::string& name) {
  const wchar_t* v = _wgetenv(utf8_to_wide(name).c_str());
  if (!v) return std::nullopt;
  return wide_to_utf8(v);
}

bool set_env(const std::string& name, const std::optional<std::string>& value) {
  // The C runtime's copy (what getenv reads) and the process block (what children inherit) together.
  std::wstring w = utf8_to_wide(name);
  // For a removal the text is empty, which is how _wputenv_s is told to delete a variable.
  std::wstring v = value ? utf8_to_wide(*value) : std::wstring();
  bool ok = _wputenv_s(w.c_str(), v.c_str()) == 0;
  // The Win32 call stands before "&& ok", so it runs even when the runtime's copy could not be
  // changed; success needs both.
  return SetEnvironmentVariableW(w.c_str(), value ? v.c_str() : nullptr) && ok;
}

}  // namespace tarv::foundation
#endif
