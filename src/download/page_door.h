// The page's door to the job runner: start_download, run_ytdlp and run_ffmpeg as the page (and tarv-call, and
// the browser extension through the page) calls them. The command text is checked against what the page's
// builders make (linkrules/page_commands.h) before anything runs; a refused one ends as a job ends (its job
// lines, one onComplete(false)), starts no process and writes nothing. Called on the page call's thread.
#pragma once
#include <optional>
#include <string>

#include "download/dispatch.h"
#include "foundation/json.h"
#include "jobs/fwd.h"

namespace tarv::download {

Json start_page_download(jobs::Backend& b, const DownloadRequest& asked);

// The page's run_ytdlp.
struct YtdlpRunRequest {
  Json args;  // a command text, or the argument list itself
  bool signal_completion = true;
  Json progress_range = Json::array({0, 100});
  std::optional<std::string> cookies_txt, gallery_dl_range;
  bool confirmed_image_gallery = false;
  std::optional<long long> gallery_expected_count;
  bool gallery_images_only = false, gallery_convert_to_temp = false;
  std::optional<std::string> gallery_title;
  // The page's argument list, every parameter present (the table fills the defaults). A list whose first two
  // values are texts is the yt-dlp argument list itself (its leading texts), with the other values' defaults.
  // A value of the wrong kind throws the reader's type error, which the table answers as an invalid argument.
  static YtdlpRunRequest from_page(const Json& call);
};
Json run_page_ytdlp(jobs::Backend& b, const YtdlpRunRequest& asked);

// The page's run_ffmpeg.
struct FfmpegRunRequest {
  std::string args;  // ffmpeg's command text without the program
  bool signal_completion = true;
  Json progress_range = Json::array({0, 100});
  std::optional<std::string> cleanup_input_path;
  // As YtdlpRunRequest::from_page: [args, signal_completion, progress_range, cleanup_input_path].
  static FfmpegRunRequest from_page(const Json& call);
};
Json run_page_ffmpeg(jobs::Backend& b, const FfmpegRunRequest& asked);

}  // namespace tarv::download
