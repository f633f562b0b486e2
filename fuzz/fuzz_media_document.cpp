// libFuzzer target for the report builder: any JSON document ffprobe could print (or a hostile file could
// make it print) must give a report or a clean failure, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/pyjson.h"
#include "mediainfo/media_report.h"

using namespace tarv::mediainfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = tarv::foundation::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  try {
    tarv::Json md =
        media_details_from_document("/nonexistent/fuzz.mkv", *doc, [](int64_t) { return tarv::Json::array(); });
    (void)_history_detail_from_media(md, "mkv", 0, nullptr, nullptr, "/x", tarv::Json::object(), nullptr);
    (void)media_details_from_document("/nonexistent/fuzz.png", *doc, nullptr);
  } catch (const std::exception&) {
    // The page method turns these into "Unable to read media information".
  }
  return 0;
}
