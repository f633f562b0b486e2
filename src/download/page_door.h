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

// `args`: a command text, or the argument list itself.
Json run_page_ytdlp(jobs::Backend& b, const Json& args, bool signal_completion, const Json& progress_range,
                    const std::optional<std::string>& cookies_txt, const std::optional<std::string>& gallery_dl_range,
                    bool confirmed_image_gallery, std::optional<long long> gallery_expected_count,
                    bool gallery_images_only, bool gallery_convert_to_temp,
                    const std::optional<std::string>& gallery_title);

Json run_page_ffmpeg(jobs::Backend& b, const std::string& args, bool signal_completion, const Json& progress_range,
                     const std::optional<std::string>& cleanup_input_path);

}  // namespace tarv::download
