// The system's share of a report's machine data: the processor architecture and, on Windows, the system
// release and the web-view runtime's version. Plain C++ over the platform layer, kept apart from the rest
// of telemetry so the mingw-w64 cross build compiles its Windows branch and the wine tests run it.
// Any thread.
#pragma once
#include <string>

#include "plateforme/plateforme_identite.h"

namespace tarv::support {

struct SystemTokens {
  std::string arch;        // lower case, first 20 characters; empty when unknown
  std::string os_version;  // Windows only: "Windows <release> <build>" (see windows_version_token)
  std::string webview;     // Windows only: the web-view runtime's version, first 40 characters
};

// This machine's tokens (empty texts for what is unknown or not gathered on this system). Never throws.
SystemTokens system_tokens();

// "Windows " + release + " " + build of a platform version record, trimmed at both ends; a missing
// value counts as empty (both missing: the single word "Windows").
std::string windows_version_token(const plateforme::OsVersion& version);

}  // namespace tarv::support
