// Page methods of the media information report: thin wrappers over the report functions.
#include "jobs/backend.h"
#include "mediainfo/media_report.h"

namespace tarv::jobs {

Json Backend::get_media_details(const std::string& file_path) {
  try {
    return mediainfo::get_media_details(file_path);
  } catch (...) {
    return Json{{"ok", false}, {"error", "Unable to read media information"}};
  }
}

}  // namespace tarv::jobs
