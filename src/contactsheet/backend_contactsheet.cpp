// Page methods of the contact sheets: thin wrappers that never throw.
#include "contactsheet/contact_sheet.h"
#include "jobs/backend.h"

namespace tarv::jobs {

Json Backend::generate_contact_sheet(const Json& params) {
  try {
    return contactsheet::generate_contact_sheet(params);
  } catch (...) {
    // Refusals such as a missing file return normally with ok false; this takes only what escapes
    // the callee.
    return Json{{"ok", false}, {"error", "Unable to generate contact sheet"}};
  }
}

Json Backend::save_contact_sheet_image(const Json& params) {
  try {
    return contactsheet::save_contact_sheet_image(params);
  } catch (...) {
    // The callee catches only std::exception, so anything else it throws ends here.
    return Json{{"ok", false}, {"error", "Unable to save contact sheet"}};
  }
}

// Only raises a flag and returns; the preview being built notices it and answers cancelled, while
// generate_contact_sheet never reads it.
Json Backend::cancel_contact_sheet_frames() { return contactsheet::cancel_contact_sheet_frames(); }

Json Backend::contact_sheet_frames(const Json& params) {
  try {
    return contactsheet::contact_sheet_frames(params);
  } catch (...) {
    return Json{{"ok", false}, {"error", "Unable to build contact sheet preview"}};
  }
}

}  // namespace tarv::jobs
