// The entry of every job of the page's queue: one JobCommand on the given Backend's job slot. Plain runs
// answer at once, local conversions and link pipelines (download, then convert what was downloaded) as
// their phases say, on the caller's thread. Every job ends with exactly one onComplete.
#pragma once
#include <optional>
#include <string>
#include <utility>

#include "foundation/json.h"
#include "foundation/page_request.h"
#include "jobs/backend.h"

namespace tarv::download {

// One job of the page's queue.
struct DownloadRequest {
  std::string command;  // the job command
  std::optional<std::string> cookies_txt, gallery_dl_range;
  bool confirmed_image_gallery = false;
  std::optional<long long> gallery_expected_count;
  bool gallery_images_only = false;

  DownloadRequest() = default;
  // A job command the program builds itself, with none of the page's extras.
  DownloadRequest(std::string text) : command(std::move(text)) {}
  // The page's call: [command, cookies_txt, gallery_dl_range, confirmed_image_gallery, gallery_expected_count,
  // gallery_images_only]. A command that is no text is refused ("the job command must be text"); the other
  // values are read leniently (no text: none; the flags by their truth; a count with its fraction dropped).
  static foundation::PageRequest<DownloadRequest> from_page(const foundation::PageArgs& args);
};

Json start_download(jobs::Backend& b, const DownloadRequest& asked);

}  // namespace tarv::download
