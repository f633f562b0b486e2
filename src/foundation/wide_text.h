// UTF-8 <-> UTF-16 text for the Windows halves: the system's wide calls take and give UTF-16, the rest of
// the program carries UTF-8. One place for the conversion, so every caller treats bad input alike. Windows
// only (absent elsewhere); header-only, so the small Windows programs and stand-ins that link no library of
// ours use it too. Any thread.
#pragma once
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarv::foundation {

namespace detail {
inline std::optional<std::wstring> utf8_to_wide_with(std::string_view text, DWORD flags) {
  if (text.empty()) return std::wstring();
  const int len = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, flags, text.data(), len, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring w(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, flags, text.data(), len, w.data(), n) != n) return std::nullopt;
  return w;
}
}  // namespace detail

// Bad UTF-8 bytes become U+FFFD; an empty text gives an empty text.
inline std::wstring utf8_to_wide(std::string_view text) {
  return detail::utf8_to_wide_with(text, 0).value_or(std::wstring());
}

// None when the text is not valid UTF-8 (for names the system must receive exactly, such as a library path).
inline std::optional<std::wstring> utf8_to_wide_exact(std::string_view text) {
  return detail::utf8_to_wide_with(text, MB_ERR_INVALID_CHARS);
}

// An unpaired surrogate becomes U+FFFD.
inline std::string wide_to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int len = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text.data(), len, s.data(), n, nullptr, nullptr) != n) return {};
  return s;
}

}  // namespace tarv::foundation
#endif
