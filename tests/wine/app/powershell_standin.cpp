// Stands in for powershell.exe in the wine tests, at the place every Windows 10/11 PC has it
// (System32\WindowsPowerShell\v1.0): appends one JSON line to the file TARV_PS_RECORD names (its arguments
// and the toast's TARV_TOAST_* variables as it received them), then ends with the exit code written in the
// file beside it named "<record>.exit" (0 without it), writing "toast refused" on standard error when that
// code is not 0, as the real script's failure does.
#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <shellapi.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main() {
  using tarv::plateforme::detail::narrow;
  wchar_t record[MAX_PATH * 4];
  const DWORD n = GetEnvironmentVariableW(L"TARV_PS_RECORD", record, MAX_PATH * 4);
  if (n == 0 || n >= MAX_PATH * 4) return 2;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  nlohmann::ordered_json line;
  line["args"] = nlohmann::ordered_json::array();
  for (int i = 1; argv && i < argc; ++i) line["args"].push_back(narrow(argv[i]));
  for (const wchar_t* name : {L"TARV_TOAST_TITLE", L"TARV_TOAST_BODY", L"TARV_TOAST_AUMID", L"TARV_TOAST_LOGO",
                              L"TARV_TOAST_FILE", L"TARV_TOAST_DIR"}) {
    wchar_t value[4096];
    const DWORD got = GetEnvironmentVariableW(name, value, 4096);
    line["env"][narrow(name)] = got > 0 && got < 4096 ? nlohmann::ordered_json(narrow(value)) : nullptr;
  }
  const std::string text = line.dump() + "\n";
  HANDLE f = CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
  int code = 0;
  std::ifstream exit_file(std::filesystem::path(std::wstring(record) + L".exit"));
  if (exit_file) exit_file >> code;
  if (code != 0) std::fputs("toast refused\n", stderr);
  return code;
}
