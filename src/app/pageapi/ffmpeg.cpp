// Rows of the encoder and ffmpeg argument policy.
#include "app/pageapi/rows.h"
#include "ffmpeg/encoders.h"

namespace tarv::app::pageapi {

void add_ffmpeg_rows(Rows& t) {
  const int S = 6;
  t.push_back(plain_row("list_gpu_adapters", {}, S, [](Args) { return ffmpeg::list_gpu_adapters(); }));
  t.push_back({"probe_video_encoders", {{"names", std::nullopt}}, S, false, [](Backend& b, Args a) {
                 ffmpeg::ProbeCallOptions options;
                 // The job log of the page; the job runner's tail of recent lines is not involved for these lines.
                 options.job_log = [&b](const std::string& line) {
                   b._call_react_callback("onLog", Json::array({line}));
                 };
                 return ffmpeg::probe_video_encoders(a[0], options);
               }});
}

}  // namespace tarv::app::pageapi
