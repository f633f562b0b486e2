// Services the link pipelines take from other subsystems: the video and audio codec of a local file (local
// input probing's card) and, each behind one replaceable function, GIF conversion, image conversion and frame
// extraction. Set once at start-up (or by tests) before any job; read on the
// page-call thread of a job.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "foundation/json.h"
#include "jobs/fwd.h"
#include "jobs/progress_rules.h"

namespace tarv::download {

// vcodec: first video stream that is not an attached picture; acodec: first audio stream; lower case,
// "" when the file has no such stream. `ok` false when the file cannot be read.
struct LocalCodecs {
  bool ok = false;
  std::string vcodec;
  std::string acodec;
};
// Read through the local file card's own probe.
LocalCodecs read_local_codecs(const std::string& path);

// Converters of the second phase. Each runs on the caller's thread, maps its progress into the range,
// writes its own job-log lines, ends the job towards the page unless the user cancelled it, and answers
// {ok:true} / {ok:false, error[, cancelled]}. None set: the phase is not available in this build.
// `record` is what the dispatch built from the job command's pairs (linkrules::gif_params_from,
// image_params_local_from, the pipelines' own keys), never the page's object.
using Converter = std::function<Json(jobs::Backend&, const Json& record, const jobs::ProgressRange& range)>;
// Frame pipeline: the whole JobCommand and the cookies; answers like the converters.
using FramesPipeline =
    std::function<Json(jobs::Backend&, const std::string& command, const std::optional<std::string>& cookies_txt)>;
void set_gif_converter(Converter c);
void set_image_converter(Converter c);
void set_frames_pipeline(FramesPipeline p);
Converter gif_converter();
Converter image_converter();
FramesPipeline frames_pipeline();

// A download phase of a two-phase job: one yt-dlp run through the job runner (no onComplete of its own),
// waited for. `started` false: the run was refused before any process (code -1, nothing to wait for).
struct DownloadPhaseEnd {
  bool started = false;
  int code = -1;
  bool cancelled = false;
};
DownloadPhaseEnd run_download_phase(jobs::Backend& backend, const std::string& ytdlp_args, double lo, double hi,
                                    const std::optional<std::string>& cookies_txt);
// Ends a pipeline job that failed before its conversion: one job-end record and onComplete(false, "", false),
// only when the job has not ended already.
void end_pipeline_job(jobs::Backend& backend, int code);

inline constexpr const char* GIF_UNAVAILABLE = "GIF conversion is not available yet";
inline constexpr const char* IMAGE_UNAVAILABLE = "Image conversion is not available yet";
inline constexpr const char* FRAMES_UNAVAILABLE = "Frame extraction is not available yet";

}  // namespace tarv::download
