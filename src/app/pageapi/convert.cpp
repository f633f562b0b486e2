// Rows of the GIF conversion and of the image conversion and frames.
#include "app/pageapi/rows.h"
#include "convert/backend_convert.h"
#include "convert/frames.h"

namespace tarv::app::pageapi {

// Registers the rows that start GIF and image conversions and those that serve single frames. The
// two conversions need the Backend to start their work, so their rows are written out in full with
// a handler that takes it; the frame rows use plain_row, whose handlers see the arguments alone.
// Structured arguments pass through with_request, which hands the handler a typed request, while
// the simpler ones go on as raw JSON.
void add_convert_rows(Rows& t) {
  t.push_back({"run_gif_conversion",
               {{"gif_params", {}}, {"progress_range", Json::array({0, 100})}},
               10,
               true,
               [](Backend& b, Args a) {
                 // A request that does not read runs nothing and holds no job.
                 return with_request<convert::GifRequest>(
                     a, [&b](const auto& q) { return convert::start_gif_conversion(b, q, q.progress_range); });
               }});
  t.push_back({"run_image_conversion",
               {{"image_params", {}}, {"progress_range", Json::array({0, 100})}},
               owner::image,
               true,
               [](Backend& b, Args a) {
                 // The whole argument list is read into one request, so progress_range arrives as
                 // a member of q; when the page leaves it out, the default declared above is [0,
                 // 100].
                 return with_request<convert::ImageConversionRequest>(
                     a, [&b](const auto& q) { return convert::start_image_conversion(b, q, q.progress_range); });
               }});
  t.push_back(plain_row("release_frame_video", {{"cle", std::nullopt}}, owner::image,
                        [](Args a) { return convert::release_frame_video(a[0]); }));
  t.push_back(plain_row("frame_thumbnail", {{"params", std::nullopt}}, owner::image, [](Args a) {
    return with_request<convert::ThumbnailRequest>(a, [](const auto& asked) -> Json {
      // The path is checked before the thumbnail is asked for, and a refusal is itself the answer.
      // The lambda names Json as its return type so that both returns agree.
      if (auto refused = refused_input("frame_thumbnail", asked.path)) return *refused;
      return convert::frame_thumbnail(asked);
    });
  }));
  t.push_back(
      plain_row("player_capture_frame", {}, owner::image, [](Args) { return convert::player_capture_frame(); }));
  t.push_back(plain_row("player_pick_color", {{"fx", std::nullopt}, {"fy", std::nullopt}}, owner::image,
                        [](Args a) { return convert::player_pick_color(a[0], a[1]); }));
}

}  // namespace tarv::app::pageapi
