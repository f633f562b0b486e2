// Rows of the remote media information: link cards, playlists, gallery posts and their cancel.
#include "app/pageapi/rows.h"

namespace tarv::app::pageapi {

void add_link_info_rows(Rows& t) {
  const int S = 8;
  t.push_back({"probe_gallery_post", {{"url", {}}, {"cookies_txt", Json(nullptr)}}, S, false, [](Backend& b, Args a) {
                 return b.probe_gallery_post(a[0], a[1]);
               }});
  t.push_back({"get_gallery_post_preview",
               {{"url", {}}, {"cookies_txt", Json(nullptr)}, {"quoted", Json(false)}},
               S,
               false,
               [](Backend& b, Args a) { return b.get_gallery_post_preview(a[0], a[1], a[2]); }});
  t.push_back({"cancel_video_info", {}, S, false, [](Backend& b, Args) { return b.cancel_video_info(); }});
  PageMethod batch{"start_video_info_batch",
                   {{"batch_id", {}}, {"targets", {}}, {"skip_cookies", Json(false)}},
                   S,
                   false,
                   [](Backend& b, Args a) { return b.start_video_info_batch(a[0], a[1], a[2]); }};
  batch.ends_with = "onVideoInfoBatchDone";
  t.push_back(std::move(batch));
  t.push_back({"get_playlist_urls", {{"playlist_url", {}}}, S, false, [](Backend& b, Args a) {
                 return b.get_playlist_urls(a[0]);
               }});
  t.push_back({"get_video_info",
               {{"url", {}},
                {"skip_cookies", Json(false)},
                {"playlist_item_index", Json(nullptr)},
                {"cookies_txt", Json(nullptr)}},
               S,
               false,
               [](Backend& b, Args a) { return b.get_video_info(a[0], a[1], a[2], a[3]); }});
}

}  // namespace tarv::app::pageapi
