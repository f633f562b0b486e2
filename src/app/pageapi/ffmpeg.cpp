// Rows of the encoder and ffmpeg argument policy.
#include "app/pageapi/rows.h"
#include "ffmpeg/encoders.h"
#include "foundation/pystr.h"

namespace tarv::app::pageapi {

void add_ffmpeg_rows(Rows& t) {
  t.push_back(plain_row("list_gpu_adapters", {}, owner::ffmpeg, [](Args) { return ffmpeg::list_gpu_adapters(); }));
  // `job_log` false: the verdicts go to the application log only (the page's question of which encoders the
  // build holds, asked at start-up, is nothing for the job log to show).
  t.push_back({"probe_video_encoders",
               {{"names", std::nullopt}, {"job_log", Json(true)}},
               owner::ffmpeg,
               false,
               [](Backend& b, Args a) {
                 ffmpeg::ProbeCallOptions options;
                 // The job log of the page; the job runner's tail of recent lines is not involved for these lines.
                 if (foundation::py_truth(a[1]))
                   options.job_log = [&b](const std::string& line) {
                     b._call_react_callback("onLog", Json::array({line}));
                   };
                 return ffmpeg::probe_video_encoders(a[0], options);
               }});
}

}  // namespace tarv::app::pageapi
