// What the user hands to the maker: a report from the page (an error or a remark, optionally with the
// scrubbed app log and the matching failed job), the support chat link, the web-view runtime check, and a
// scrubbed diagnostic archive on the Desktop. Page-call threads; no shared state of their own.
#pragma once
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "foundation/json.h"
#include "plateforme/plateforme_bureau.h"
#include "support/telemetry.h"
#include "support/webview2.h"

namespace tarv::support {

// ---- User reports ----

// The log attachment: a header line, then this session's scrubbed log tail, cut to its last 30000 characters.
std::string report_log_preview(const fs::path& data_dir, const std::string& home);
// The failed job an error report is about, or none.
std::optional<Json> report_failure(const fs::path& data_dir, const std::string& home, const Json& error_code,
                                   const Json& context);
// Sends one report (or queues it when the service does not answer); the page's result object.
Json send_user_report(const fs::path& data_dir, const std::string& home, const Json& kind, const Json& message,
                      bool attach_log, const Json& error_code = nullptr, const Json& context = nullptr,
                      const TelemetryRequest& request = nullptr);

// ---- System information and the archive ----

// The first line of `exe flag`'s version output (standard output, else error output), or none; 15 s.
std::optional<std::string> diag_first_line(const std::string& exe, const std::string& flag = "--version",
                                           double timeout_s = 15.0);
Json collect_diagnostic_system_info();
// The folder that receives exports is foundation::diag_desktop_dir (the settings' default output folder).
// Writes the archive into dest_dir and returns its path; throws std::runtime_error with the message.
fs::path build_diagnostic_report(const fs::path& dest_dir, const fs::path& data_dir, const std::string& home,
                                 const Json& system_info, std::optional<std::time_t> now = std::nullopt);
// The same, with the system information asked for once the logs are compressed, so that its collection (the
// version commands) can run meanwhile on another thread.
fs::path build_diagnostic_report(const fs::path& dest_dir, const fs::path& data_dir, const std::string& home,
                                 const std::function<Json()>& system_info,
                                 std::optional<std::time_t> now = std::nullopt);
// {"ok", "path", "name"} or {"ok": false, "error"}; `reveal` shows the archive in the file manager.
Json export_diagnostic_report(bool reveal = true);

}  // namespace tarv::support
