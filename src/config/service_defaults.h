// The hosted service's address and publishable key, and the system tag of reports: read by the
// application's configuration and by the early crash guard, which may use nothing else of the program.
// Header only, no dependencies.
#pragma once
#include <string_view>

namespace tarv::config::service {

// This deployment's service address and publishable key (the TARV_ACCOUNT_URL / TARV_ACCOUNT_KEY
// settings replace them, in the application and in the guard alike).
inline constexpr std::string_view SUPABASE_URL = "https://auth.tarv.app";
inline constexpr std::string_view SUPABASE_KEY = "sb_publishable_TarvDesktopPublishableKey000000";

// The operating-system tag of every report, session packet and report preview.
#ifdef _WIN32
inline constexpr std::string_view TELEMETRY_OS_TAG = "windows";
#else
inline constexpr std::string_view TELEMETRY_OS_TAG = "linux";
#endif

}  // namespace tarv::config::service
