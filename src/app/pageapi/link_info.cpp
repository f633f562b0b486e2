// Rows of the remote media information: link cards, playlists, gallery posts and their cancel, on the
// program's link probes; the Backend given is the page they call back.
#include "app/pageapi/rows.h"
#include "download/link_probes.h"

namespace tarv::app {

download::LinkProbes& link_probes() {
  // Never destroyed: the shutdown stops its probes, and a page call may still be answering as the process
  // ends.
  static auto* one = new download::LinkProbes;
  return *one;
}

namespace pageapi {

void add_link_info_rows(Rows& t) {
  t.push_back(plain_row("probe_gallery_post", {{"url", {}}, {"cookies_txt", Json(nullptr)}}, owner::link_info,
                        [](Args a) { return link_probes().probe_gallery_post(a[0], a[1]); }));
  t.push_back({"get_gallery_post_preview",
               {{"url", {}}, {"cookies_txt", Json(nullptr)}, {"quoted", Json(false)}},
               owner::link_info,
               false,
               [](Backend& b, Args a) { return link_probes().get_gallery_post_preview(b, a[0], a[1], a[2]); }});
  t.push_back(
      plain_row("cancel_video_info", {}, owner::link_info, [](Args) { return link_probes().cancel_video_info(); }));
  PageMethod batch{"start_video_info_batch",
                   {{"batch_id", {}}, {"targets", {}}, {"skip_cookies", Json(false)}},
                   owner::link_info,
                   false,
                   [](Backend& b, Args a) { return link_probes().start_video_info_batch(b, a[0], a[1], a[2]); }};
  batch.ends_with = "onVideoInfoBatchDone";
  t.push_back(std::move(batch));
  t.push_back(plain_row("get_playlist_urls", {{"playlist_url", {}}}, owner::link_info,
                        [](Args a) { return link_probes().get_playlist_urls(a[0]); }));
  t.push_back({"get_video_info",
               {{"url", {}},
                {"skip_cookies", Json(false)},
                {"playlist_item_index", Json(nullptr)},
                {"cookies_txt", Json(nullptr)}},
               owner::link_info,
               false,
               [](Backend& b, Args a) { return link_probes().get_video_info(b, a[0], a[1], a[2], a[3]); }});
}

}  // namespace pageapi

}  // namespace tarv::app
