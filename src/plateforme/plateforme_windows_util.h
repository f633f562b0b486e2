// Private to the platform layer's Windows units: <windows.h> without its min/max macros, and the
// UTF-8 <-> UTF-16 conversions every Win32 call of the layer needs.
#pragma once
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

#include "foundation/wide_text.h"

namespace tarv::plateforme::detail {

inline std::wstring widen(const std::string& s) { return foundation::utf8_to_wide(s); }
inline std::string narrow(const std::wstring& w) { return foundation::wide_to_utf8(w); }

// One argument quoted the way the C runtime's command-line parser reads it back.
inline void append_quoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
      cmd += L'"';
    } else {
      cmd.append(backslashes, L'\\');
      cmd += arg[i];
    }
  }
  cmd += L'"';
}

// The command line CreateProcessW takes for `argv`: each argument quoted as above, joined by single spaces,
// so the started program's parser (or CommandLineToArgvW) reads back exactly `argv`.
inline std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring cmd;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) cmd += L' ';
    append_quoted(cmd, widen(argv[i]));
  }
  return cmd;
}

// A process started by create_process: both handles are the caller's to close; `error` is the system's
// code when nothing started (0 when it did).
struct CreatedProcess {
  PROCESS_INFORMATION pi{};
  DWORD error = 0;
  bool started() const { return error == 0; }
  std::string error_text() const { return "CreateProcessW failed with error " + std::to_string(error); }
};

// CreateProcessW over argv's command line with `flags`, no handle inherited, this process's environment and
// folder, a default start-up block. `program` (UTF-8) names the image to run when argv[0] must not be
// searched for; empty lets the system find argv[0]. `argv` must not be empty.
inline CreatedProcess create_process(const std::vector<std::string>& argv, DWORD flags,
                                     const std::string& program = "") {
  std::wstring cmd = command_line(argv);
  const std::wstring image = widen(program);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  CreatedProcess out;
  if (!CreateProcessW(program.empty() ? nullptr : image.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr,
                      nullptr, &si, &out.pi))
    out.error = GetLastError();
  return out;
}

}  // namespace tarv::plateforme::detail
#endif
