// Stands in for the Windows installer in the wine tests: writes the arguments it was started with, one a line
// (UTF-8), and whether the handle value named by "--handle=N" is open in it, to the file named by the
// environment variable TARV_STANDIN_RECORD. Writes through a ".part" name and renames, so a reader never sees
// half a record.
#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <shellapi.h>

#include <cstdlib>
#include <string>

int main() {
  using tarv::plateforme::detail::narrow;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  wchar_t out[MAX_PATH * 4];
  DWORD n = GetEnvironmentVariableW(L"TARV_STANDIN_RECORD", out, MAX_PATH * 4);
  if (!argv || n == 0 || n >= MAX_PATH * 4) return 2;
  std::string text;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    text += narrow(a) + "\n";
    if (a.rfind(L"--handle=", 0) == 0) {
      auto value = static_cast<uintptr_t>(std::wcstoull(a.c_str() + 9, nullptr, 10));
      DWORD flags = 0;
      bool open = GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
      text += std::string("handle open: ") + (open ? "yes" : "no") + "\n";
    }
  }
  std::wstring part = std::wstring(out) + L".part";
  HANDLE f = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
  return MoveFileExW(part.c_str(), out, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
