// Private to the platform layer's Windows units: <windows.h> without its min/max macros, and the
// UTF-8 <-> UTF-16 conversions every Win32 call of the layer needs.
#pragma once
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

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

}  // namespace tarv::plateforme::detail
#endif
