// The rows of the page-API table, grouped by owning subsystem, in the class's declaration order.
#include "app/page_api.h"

namespace tarv::app {

using jobs::Backend;
using Args = const std::vector<Json>&;

std::vector<PageMethod> build_page_api_table() {
  std::vector<PageMethod> t;

  // ---- Subsystem 1: Application foundation ----

  // ---- Subsystem 4: External tools manager ----

  // ---- Subsystem 5: Back-end core and job runner ----

  // ---- Subsystem 6: Encoder and ffmpeg argument policy ----

  // ---- Subsystem 7: Download dispatch and output rules ----

  // ---- Subsystem 13: Media information report ----
  t.push_back({"get_media_details", {{"file_path", std::nullopt}}, 13, false, [](Backend& b, Args a) -> Json {
                 if (!a[0].is_string()) return Json{{"ok", false}, {"error", "File not found"}};
                 return b.get_media_details(a[0].get<std::string>());
               }});

  // ---- Subsystem 16: Main window and shell ----

  return t;
}

}  // namespace tarv::app
