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

// ---- Web-view runtime ----

using RegReader = std::function<std::optional<std::string>(plateforme::RegRoot root, const std::string& key,
                                                           const std::string& name)>;
using MessageBoxFn = std::function<int(const std::string& text, const std::string& title, unsigned style)>;
using UrlOpenerFn = std::function<bool(const std::string& url)>;

inline constexpr unsigned WEBVIEW2_BOX_STYLE = 0x34;  // Yes/No with the warning icon
inline constexpr int IDYES_ANSWER = 6;

// The three registry places in their order, read with `read`: the first usable "pv", trimmed.
std::optional<std::string> webview2_version_from(const RegReader& read);
// The installed runtime's version: none where no such runtime exists (every system but Windows).
std::optional<std::string> webview2_version(const RegReader& read = nullptr);
// The check's decision with injected services (any system; the tests run it here).
bool webview2_missing_decision(const RegReader& read, const MessageBoxFn& box, const UrlOpenerFn& open_url);
// True when start-up must stop: Windows only, false at once elsewhere.
bool warn_if_webview2_missing(const RegReader& read = nullptr, const MessageBoxFn& box = nullptr,
                              const UrlOpenerFn& open_url = nullptr);

// ---- System information and the archive ----

// The first line of `exe flag`'s version output (standard output, else error output), or none; 15 s.
std::optional<std::string> diag_first_line(const std::string& exe, const std::string& flag = "--version",
                                           double timeout_s = 15.0);
Json collect_diagnostic_system_info();
// The folder that receives exports: the platform's Desktop, else home/Desktop when it exists, else home.
fs::path diag_desktop_dir();
// Writes the archive into dest_dir and returns its path; throws std::runtime_error with the message.
fs::path build_diagnostic_report(const fs::path& dest_dir, const fs::path& data_dir, const std::string& home,
                                 const Json& system_info, std::optional<std::time_t> now = std::nullopt);
// {"ok", "path", "name"} or {"ok": false, "error"}; `reveal` shows the archive in the file manager.
Json export_diagnostic_report(bool reveal = true);

}  // namespace tarv::support
