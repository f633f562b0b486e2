// Rows of the GIF conversion and of the image conversion and frames.
#include "app/pageapi/rows.h"
#include "convert/backend_convert.h"
#include "convert/frames.h"

namespace tarv::app::pageapi {

void add_convert_rows(Rows& t) {
  t.push_back({"run_gif_conversion",
               {{"gif_params", {}}, {"progress_range", Json::array({0, 100})}},
               10,
               true,
               [](Backend& b, Args a) {
                 // The page's fields read once: a request that does not read runs nothing and holds no job.
                 auto request = convert::GifRequest::from_page(a[0]);
                 auto range = convert::gif_progress_range(a[1]);
                 if (auto* sentence = std::get_if<std::string>(&request)) return page_failure(*sentence);
                 if (auto* sentence = std::get_if<std::string>(&range)) return page_failure(*sentence);
                 return convert::start_gif_conversion(b, std::get<convert::GifRequest>(request),
                                                      std::get<convert::ProgressRange>(range));
               }});
  t.push_back({"run_image_conversion",
               {{"image_params", {}}, {"progress_range", Json::array({0, 100})}},
               owner::image,
               true,
               [](Backend& b, Args a) {
                 return convert::start_image_conversion(b, convert::ImageConversionRequest::from_page(a[0]),
                                                        convert::progress_range_from_page(a[1]));
               }});
  t.push_back(plain_row("release_frame_video", {{"cle", std::nullopt}}, owner::image,
                        [](Args a) { return convert::release_frame_video(a[0]); }));
  t.push_back(plain_row("frame_thumbnail", {{"params", std::nullopt}}, owner::image, [](Args a) {
    return with_request<convert::ThumbnailRequest>(a, [](const auto& asked) -> Json {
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
