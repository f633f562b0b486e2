// User reports.
#include <algorithm>

#include "config/config.h"
#include "foundation/history.h"
#include "foundation/log.h"
#include "foundation/pyjson.h"
#include "foundation/safe_json.h"
#include "foundation/utf8.h"
#include "foundation/version.h"
#include "plateforme/plateforme_identite.h"
#include "support/reports.h"
#include "support/telemetry_internal.h"

namespace tarv::support {
namespace {

// Builds a person's problem report and delivers it. The entry point takes loosely typed JSON
// arguments and reduces them to plain text or null. When asked, it attaches a log preview, and for
// an error report it adds the matching failure from the history file. The body is then posted
// once: a success is confirmed, an unreachable or failing server puts it in the telemetry queue,
// and other answers come back as an error to show.
std::string text_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string pretty(const Json& v) {
  foundation::PyDumpOptions o;
  o.indent = 2;
  o.ensure_ascii = false;
  return foundation::py_dumps(v, o);
}

}  // namespace

// The limit applies to header and tail together and last_chars keeps the end, so when the text is
// too long the header is the first part to go.
std::string report_log_preview(const fs::path& data_dir, const std::string& home) {
  Json machine = telemetry_machine();
  auto version = foundation::app_version();
  std::string header = "Tarv " + version.value_or("?") + " - " +
                       (machine.contains("os_version") ? machine["os_version"].get<std::string>() : telemetry_os()) +
                       " - " + (machine.contains("arch") ? machine["arch"].get<std::string>() : std::string());
  std::string tail = telemetry_log_tail(data_dir, home, telemetry_snapshot().log_offset);
  return last_chars(header + "\n" + tail, config::TELEMETRY_LOG_MAX);
}

std::optional<Json> report_failure(const fs::path& data_dir, const std::string& home, const Json& error_code,
                                   const Json& context) {
  Json history = foundation::read_history_file(data_dir / "history.json");
  Json failures = diag_failures(history, home, 50);
  std::vector<Json> records(failures.begin(), failures.end());
  // Null and the empty string both mean "no code given" and leave the list unfiltered; a number, 0
  // included, still filters.
  const bool has_code = !(error_code.is_null() || (error_code.is_string() && error_code.get<std::string>().empty()));
  if (has_code) {
    // The comparison is between JSON values, so the text "12" does not match the number 12.
    // Records without a code are dropped too.
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const Json& r) { return !r.contains("code") || r["code"] != error_code; }),
                  records.end());
  }
  const std::string ctx = text_or_empty(context);
  // Record order outranks field order: an earlier record matching by input wins over a later one
  // matching by title.
  for (const auto& r : records) {
    for (const char* k : {"title", "input"}) {
      if (!r.contains(k) || !r[k].is_string()) continue;
      const std::string v = r[k].get<std::string>();
      // An empty title would be found in every context, hence the check before the search.
      if (!v.empty() && ctx.find(v) != std::string::npos) return r;
    }
  }
  if (records.empty()) return std::nullopt;
  // With no match in the context, the first remaining record in diag_failures' order stands in.
  return records.front();
}

Json send_user_report(const fs::path& data_dir, const std::string& home, const Json& kind_in, const Json& message,
                      bool attach_log, const Json& error_code_in, const Json& context_in,
                      const TelemetryRequest& request_in) {
  std::string kind = text_or_empty(kind_in);
  if (kind != "error" && kind != "general") kind = "general";
  // Codes and contexts that are not text count as empty.
  const Json error_code = error_code_in.is_string() || error_code_in.is_number() ? error_code_in : Json();
  const Json context = context_in.is_string() ? context_in : Json();
  std::string text = foundation::strip_ascii(text_or_empty(message));
  const std::string ctx = text_or_empty(context);
  // The context is cut before the brackets go on, so the closing bracket survives. With context
  // "Export" and a blank message, the second strip removes the newline and leaves "[Export]".
  if (!ctx.empty()) text = foundation::strip_ascii("[" + first_chars(ctx, 300) + "]\n" + text);
  Json log = nullptr;
  if (attach_log) {
    std::string l = report_log_preview(data_dir, home);
    if (kind == "error") {
      if (auto f = report_failure(data_dir, home, error_code, context)) l += "\n--- Failure ---\n" + pretty(*f);
    }
    log = l;
  }
  // A context alone already makes the text non-empty, so this refuses a report that has no
  // message, no context and no log.
  if (text.empty() && log.is_null()) return Json{{"ok", false}, {"error", "Tell us what happened."}};
  Json body = telemetry_report("user", kind, text, log, home, std::nullopt, error_code);
  if (body["message"] == "") body.erase("message");
  TelemetryRequest request = request_in ? request_in : detail::default_request();
  auto answer = request("POST", "/functions/v1/report", body, telemetry_token().value_or(""));
  if (answer.status >= 200 && answer.status <= 299) return Json{{"ok", true}};
  // Status 0 is handled like a server error: the body is queued and the caller still sees ok.
  // Other statuses, such as 400, are not queued.
  if (answer.status == 0 || answer.status >= 500) {
    telemetry_queue(data_dir, "report", body);
    return Json{{"ok", true}, {"queued", true}};
  }
  return Json{{"ok", false}, {"error", "Couldn't send the report. Try again."}};
}

}  // namespace tarv::support
