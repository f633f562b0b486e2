// The page's door to the job runner: start_download, run_ytdlp and run_ffmpeg as the page (and tarv-call, and
// the browser extension through the page) calls them. The command text is checked against what the page's
// builders make (linkrules/page_commands.h) before anything runs; a refused one ends as a job ends (its job
// lines, one onComplete(false)), starts no process and writes nothing. Called on the page call's thread.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "download/dispatch.h"
#include "foundation/json.h"
#include "foundation/page_request.h"
#include "jobs/progress_rules.h"
#include "jobs/fwd.h"

namespace tarv::download {

Json start_page_download(jobs::Backend& b, const DownloadRequest& asked);

// The page's run_ytdlp.
struct YtdlpRunRequest {
  std::string text;                              // yt-dlp's command text without the program, or
  std::optional<std::vector<std::string>> argv;  // its argument list itself, taken as it is
  bool signal_completion = true;
  jobs::ProgressRange progress_range;
  std::optional<std::string> cookies_txt, gallery_dl_range;
  bool confirmed_image_gallery = false;
  std::optional<long long> gallery_expected_count;
  bool gallery_images_only = false, gallery_convert_to_temp = false;
  std::optional<std::string> gallery_title;
  // The page's call: [args, signal_completion, progress_range, cookies_txt, gallery_dl_range,
  // confirmed_image_gallery, gallery_expected_count, gallery_images_only, gallery_convert_to_temp,
  // gallery_title]. A call whose first two values are texts is the yt-dlp argument list itself (its leading
  // texts), with the other values' defaults. A value of the wrong kind is refused, naming the parameter.
  static foundation::PageRequest<YtdlpRunRequest> from_page(const foundation::PageArgs& args);
};
Json run_page_ytdlp(jobs::Backend& b, const YtdlpRunRequest& asked);

// The page's run_ffmpeg.
struct FfmpegRunRequest {
  std::string args;  // ffmpeg's command text without the program
  bool signal_completion = true;
  jobs::ProgressRange progress_range;
  std::optional<std::string> cleanup_input_path;
  // As YtdlpRunRequest::from_page: [args, signal_completion, progress_range, cleanup_input_path].
  static foundation::PageRequest<FfmpegRunRequest> from_page(const foundation::PageArgs& args);
};
Json run_page_ffmpeg(jobs::Backend& b, const FfmpegRunRequest& asked);

}  // namespace tarv::download
