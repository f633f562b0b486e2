/*
 * Builds short strings naming the processor architecture and, on Windows, the system and web-view
 * versions; elsewhere only the architecture is set.
 */
#include "support/system_tokens.h"

#include <cctype>
#include <cstdlib>

#include "foundation/os_info.h"
#include "foundation/utf8.h"
#include "support/webview2.h"
#include "foundation/text.h"

namespace tarv::support {
namespace {

using foundation::ascii_lower;

}  // namespace

std::string windows_version_token(const plateforme::OsVersion& version) {
  std::string release, build;
  for (const auto& [key, value] : version) {
    if (key == "release") release = value.value_or("");
    else if (key == "build") build = value.value_or("");
  }
  // Stripping removes the space left by an absent build: "10" and "19045" give "Windows 10 19045",
  // "10" alone gives "Windows 10", and neither gives "Windows".
  return foundation::strip_ascii("Windows " + release + " " + build);
}

SystemTokens system_tokens() {
  SystemTokens t;
  std::string arch;
#ifndef _WIN32
  arch = foundation::system_name().machine;
#else
  // The variable may be unset, and a std::string must not be built from null; arch then stays
  // empty.
  if (const char* a = std::getenv("PROCESSOR_ARCHITECTURE")) arch = a;
#endif
  t.arch = std::string(foundation::utf8_prefix(ascii_lower(arch), 20));
#ifdef _WIN32
  // Each lookup has its own try, so a failure here still lets the web-view version be read.
  try {
    t.os_version = windows_version_token(plateforme::os_version());
  } catch (...) {
    // The report leaves the system version out.
  }
  try {
    t.webview = std::string(foundation::utf8_prefix(webview2_version().value_or(""), 40));
  } catch (...) {
    // The report leaves the web-view version out.
  }
#endif
  return t;
}

}  // namespace tarv::support
