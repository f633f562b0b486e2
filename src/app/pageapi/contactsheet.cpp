// Rows of the contact sheets: the preview data for the page, its cancel, the save of the page's rendered
// sheet, and the sheet composed with ffmpeg. Each runs on the calling thread (thumbnails in a pool of its own).
// A sheet is written under the one output rule of the page's writes: a picture in a visible folder outside the
// program's data, and never over a file (the subsystem takes the first free "name (n)").
#include "app/pageapi/rows.h"
#include "contactsheet/contact_sheet.h"
#include "foundation/log.h"
#include "jobs/job_support.h"
#include "linkrules/page_commands.h"

namespace tarv::app::pageapi {

namespace {
Json failure(const char* error) { return Json{{"ok", false}, {"error", error}}; }

// The refusal of a sheet's output path, or none (a missing path is the subsystem's to answer).
std::optional<Json> refused_output(const char* method, const Json& params) {
  if (!params.is_object() || !params.contains("outputPath") || !params["outputPath"].is_string()) return std::nullopt;
  const std::string path = params["outputPath"].get<std::string>();
  if (path.empty()) return std::nullopt;
  auto bad = linkrules::output_file_refusal("outputPath", path, "", linkrules::page_command_rules());
  if (!bad) return std::nullopt;
  const std::string text = "Output refused (" + bad->option + "): " + bad->reason + ".";
  foundation::log_error(std::string("Blocked ") + method + " output: " + text);
  return Json{{"ok", false}, {"error", text}};
}
}  // namespace

void add_contactsheet_rows(Rows& t) {
  const int S = 15;
  t.push_back(plain_row("generate_contact_sheet", {{"params", std::nullopt}}, S, [](Args a) {
    if (auto refused = refused_output("generate_contact_sheet", a[0])) return *refused;
    return or_failure([&] { return contactsheet::generate_contact_sheet(a[0]); },
                      failure("Unable to generate contact sheet"));
  }));
  t.push_back(plain_row("save_contact_sheet_image", {{"params", std::nullopt}}, S, [](Args a) {
    if (auto refused = refused_output("save_contact_sheet_image", a[0])) return *refused;
    return or_failure([&] { return contactsheet::save_contact_sheet_image(a[0]); },
                      failure("Unable to save contact sheet"));
  }));
  t.push_back(plain_row("cancel_contact_sheet_frames", {}, S,
                        [](Args) { return contactsheet::cancel_contact_sheet_frames(); }));
  t.push_back(plain_row("contact_sheet_frames", {{"params", std::nullopt}}, S, [](Args a) {
    return or_failure([&] { return contactsheet::contact_sheet_frames(a[0]); },
                      failure("Unable to build contact sheet preview"));
  }));
}

}  // namespace tarv::app::pageapi
