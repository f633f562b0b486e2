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

// The refusal of a sheet's output path, or none (a missing path is the subsystem's to answer).
std::optional<Json> refused_output(const char* method, const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto bad = linkrules::output_file_refusal("outputPath", path, "", linkrules::page_command_rules());
  if (!bad) return std::nullopt;
  const std::string text = "Output refused (" + bad->option + "): " + bad->reason + ".";
  foundation::log_error(std::string("Blocked ") + method + " output: " + text);
  return page_failure(text);
}
}  // namespace

void add_contactsheet_rows(Rows& t) {
  namespace cs = contactsheet;
  t.push_back(plain_row("generate_contact_sheet", {{"params", std::nullopt}}, owner::contact_sheets, [](Args a) {
    return with_request<cs::SheetRequest>(a, [](const cs::SheetRequest& request) {
      if (auto refused = refused_output("generate_contact_sheet", request.output_path)) return *refused;
      if (auto refused = refused_input("generate_contact_sheet", request.file_path)) return *refused;
      return or_failure([&] { return cs::generate_contact_sheet(request); },
                        page_failure("Unable to generate contact sheet"));
    });
  }));
  t.push_back(plain_row("save_contact_sheet_image", {{"params", std::nullopt}}, owner::contact_sheets, [](Args a) {
    return with_request<cs::SaveSheetRequest>(a, [](const cs::SaveSheetRequest& request) {
      if (auto refused = refused_output("save_contact_sheet_image", request.output_path)) return *refused;
      return or_failure([&] { return cs::save_contact_sheet_image(request); },
                        page_failure("Unable to save contact sheet"));
    });
  }));
  t.push_back(plain_row("cancel_contact_sheet_frames", {}, owner::contact_sheets,
                        [](Args) { return cs::cancel_contact_sheet_frames(); }));
  t.push_back(plain_row("contact_sheet_frames", {{"params", std::nullopt}}, owner::contact_sheets, [](Args a) {
    return with_request<cs::PreviewRequest>(a, [](const cs::PreviewRequest& request) {
      if (auto refused = refused_input("contact_sheet_frames", request.file_path)) return *refused;
      return or_failure([&] { return cs::contact_sheet_frames(request); },
                        page_failure("Unable to build contact sheet preview"));
    });
  }));
}

}  // namespace tarv::app::pageapi
