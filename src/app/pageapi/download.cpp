// Rows of the download dispatch: the page's queue enters here, and the produced files are opened.
#include "app/pageapi/rows.h"
#include "desktop/open_files.h"
#include "download/page_door.h"

namespace tarv::app::pageapi {

void add_download_rows(Rows& t) {
  t.push_back({"start_download",
               {{"command", {}},
                {"cookies_txt", Json(nullptr)},
                {"gallery_dl_range", Json(nullptr)},
                {"confirmed_image_gallery", Json(false)},
                {"gallery_expected_count", Json(nullptr)},
                {"gallery_images_only", Json(false)}},
               owner::download,
               true,
               [](Backend& b, Args a) {
                 // The page's text is checked against what the page builds before any job step.
                 return with_request<download::DownloadRequest>(
                     a, [&b](const auto& q) { return download::start_page_download(b, q); });
               }});
  t.push_back(plain_row("open_file", {{"path", {}}, {"alternates", Json(nullptr)}}, owner::download,
                        [](Args a) { return desktop::_open_with_default_app(a[0], a[1]); }));
  t.push_back(plain_row("open_file_location", {{"path", {}}}, owner::download,
                        [](Args a) { return desktop::open_file_location(a[0]); }));
}

}  // namespace tarv::app::pageapi
