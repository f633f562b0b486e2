// Page methods of the encoder and ffmpeg argument policy: thin wrappers over tarv::ffmpeg.
#include "ffmpeg/encoders.h"
#include "jobs/backend.h"

namespace tarv::jobs {

Json Backend::list_gpu_adapters() { return ffmpeg::list_gpu_adapters(); }

Json Backend::probe_video_encoders(const Json& names) {
  ffmpeg::ProbeCallOptions options;
  // The job log of the page; the job runner's tail of recent lines is not involved for these lines.
  options.job_log = [this](const std::string& line) { _call_react_callback("onLog", Json::array({line})); };
  return ffmpeg::probe_video_encoders(names, options);
}

}  // namespace tarv::jobs
