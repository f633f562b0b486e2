// Rows of the contact sheets: the preview data for the page, its cancel, the save of the page's rendered
// sheet, and the sheet composed with ffmpeg. Each runs on the calling thread (thumbnails in a pool of its own).
#include "app/pageapi/rows.h"
#include "contactsheet/contact_sheet.h"

namespace tarv::app::pageapi {

namespace {
Json failure(const char* error) { return Json{{"ok", false}, {"error", error}}; }
}  // namespace

void add_contactsheet_rows(Rows& t) {
  const int S = 15;
  t.push_back(plain_row("generate_contact_sheet", {{"params", std::nullopt}}, S, [](Args a) {
    return or_failure([&] { return contactsheet::generate_contact_sheet(a[0]); },
                      failure("Unable to generate contact sheet"));
  }));
  t.push_back(plain_row("save_contact_sheet_image", {{"params", std::nullopt}}, S, [](Args a) {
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
