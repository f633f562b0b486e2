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
  t.push_back({"list_gpu_adapters", {}, 6, false, [](Backend& b, Args) { return b.list_gpu_adapters(); }});
  t.push_back({"probe_video_encoders", {{"names", std::nullopt}}, 6, false,
               [](Backend& b, Args a) { return b.probe_video_encoders(a[0]); }});

  // ---- Subsystem 7: Download dispatch and output rules ----

  // ---- Subsystem 13: Media information report ----

  // ---- Subsystem 16: Main window and shell ----

  return t;
}

}  // namespace tarv::app
