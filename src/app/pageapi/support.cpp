// Rows of the diagnostics, crash reports and telemetry. export_diagnostic_report runs the tools' version
// queries (up to 15 s each); the others answer at once or after one bounded post.
#include "app/pageapi/rows.h"
#include "config/config.h"
#include "desktop/open_files.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/pystr.h"
#include "plateforme/plateforme_bureau.h"
#include "support/reports.h"
#include "support/telemetry.h"

namespace tarv::app::pageapi {

namespace {
// Wraps the support calls for the page and registers them as rows. Each wrapper catches standard
// exceptions and turns them into an answer the page can show, usually through page_failure. The
// data folder is looked up anew on each call, so the folders must be settled before a row that
// uses it is called.
std::filesystem::path data_dir() { return foundation::app_paths().documents_dir; }

// Any exception, even one not derived from std::exception, becomes a plain false instead of a
// failure object, so a lost count raises no error on the page.
Json telemetry_count(const Json& key) {
  try {
    return support::telemetry_count(data_dir(), key);
  } catch (...) {
    return false;
  }
}

Json report_preview() {
  try {
    return Json{{"ok", true},
                {"text", support::report_log_preview(data_dir(), foundation::path_to_utf8(plateforme::home_dir()))}};
  } catch (const std::exception& e) {
    return page_failure(e.what());
  }
}

Json send_report(const Json& kind, const Json& message, const Json& attach_log, const Json& error_code,
                 const Json& context) {
  try {
    // attach_log follows Python truth rules rather than needing a real boolean: null, 0, "" and an
    // empty list all mean no log.
    return support::send_user_report(data_dir(), foundation::path_to_utf8(plateforme::home_dir()), kind, message,
                                     foundation::py_truth(attach_log), error_code, context);
  } catch (const std::exception& e) {
    foundation::log_error(std::string("send_report: ") + e.what());
  } catch (...) {
    foundation::log_error("send_report: unknown error");
  }
  // Both catch branches end here: the cause goes to the log, and the page gets this fixed sentence
  // without the exception's text.
  return page_failure("Couldn't send the report. Try again.");
}

Json open_support_link() {
  try {
    // The address is the program's own; the page never supplies one.
    // A browser that fails after the call answered is said too.
    const std::string url(config::SUPPORT_DISCORD_URL);
    // Failure can show up twice: a false return is answered below, while a browser that fails
    // later reaches the callback. The callback holds its own copy of url because it may run after
    // this function has returned.
    if (!plateforme::open_url_reporting(
            url, [url] { desktop::report_open_failure("No web browser could be opened. The help is at " + url); })) {
      foundation::log_error("open support link failed: no browser could be started");
      return page_failure("No web browser could be opened. The help is at " + std::string(config::SUPPORT_DISCORD_URL));
    }
    return Json{{"ok", true}};
  } catch (const std::exception& e) {
    foundation::log_error(std::string("open support link failed: ") + e.what());
    return page_failure(e.what());
  }
}

Json export_diagnostic_report() {
  try {
    return support::export_diagnostic_report(true);
  } catch (const std::exception& e) {
    return page_failure(e.what());
  }
}
}  // namespace

void add_support_rows(Rows& t) {
  t.push_back(
      plain_row("export_diagnostic_report", {}, owner::support, [](Args) { return export_diagnostic_report(); }));
  t.push_back(
      plain_row("telemetry_count", {{"key", {}}}, owner::support, [](Args a) { return telemetry_count(a[0]); }));
  t.push_back(plain_row("report_preview", {}, owner::support, [](Args) { return report_preview(); }));
  // A page that gives just kind and message sends the log too, with error_code and context as
  // null. The order here must match the a[0] to a[4] indexes.
  t.push_back(plain_row(
      "send_report",
      {{"kind", {}}, {"message", {}}, {"attach_log", Json(true)}, {"error_code", Json()}, {"context", Json()}},
      owner::support, [](Args a) { return send_report(a[0], a[1], a[2], a[3], a[4]); }));
  t.push_back(plain_row("open_support_link", {}, owner::support, [](Args) { return open_support_link(); }));
}

}  // namespace tarv::app::pageapi
