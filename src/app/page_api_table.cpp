// The rows of the page-API table, grouped by owning subsystem, in the class's declaration order.
#include "app/page_api.h"

namespace tarv::app {

using jobs::Backend;
using Args = const std::vector<Json>&;

std::vector<PageMethod> build_page_api_table() {
  std::vector<PageMethod> t;

  // ---- Subsystem 1: Application foundation ----

  // ---- Subsystem 4: External tools manager ----
  t.push_back({"update_binaries", {}, 4, false, [](Backend& b, Args) { return b.update_binaries(); }});
  t.push_back({"get_ytdlp_version", {}, 4, false, [](Backend& b, Args) { return b.get_ytdlp_version(); }});
  t.push_back({"update_gallery_dl", {}, 4, false, [](Backend& b, Args) { return b.update_gallery_dl(); }});
  t.push_back({"get_update_status", {}, 4, false, [](Backend& b, Args) { return b.get_update_status(); }});
  t.push_back({"check_for_updates", {{"components", Json(nullptr)}}, 4, false,
               [](Backend& b, Args a) { return b.check_for_updates(a[0]); }});

  // ---- Subsystem 5: Back-end core and job runner ----

  // ---- Subsystem 6: Encoder and ffmpeg argument policy ----

  // ---- Subsystem 7: Download dispatch and output rules ----

  // ---- Subsystem 13: Media information report ----

  // ---- Subsystem 16: Main window and shell ----

  return t;
}

}  // namespace tarv::app
