// Rows of the job runner: the tool runs the page starts itself, and the running job's controls.
#include "app/pageapi/rows.h"
#include "download/page_door.h"

namespace tarv::app::pageapi {

// The rows are written out as PageMethod instead of through plain_row because each call needs the
// Backend. The two true flags mark the rows that start a job.
void add_jobs_rows(Rows& t) {
  // Only "args" is required. A call with one argument reaches the lambda as four: that argument,
  // true, [0, 100] and null.
  t.push_back({"run_ffmpeg",
               {{"args", std::nullopt},
                {"signal_completion", Json(true)},
                {"progress_range", Json::array({0, 100})},
                {"cleanup_input_path", Json(nullptr)}},
               owner::jobs,
               true,
               [](Backend& b, Args a) {
                 // from_page reads the list by position, so the parameter order above has to match
                 // it. The reference to b is safe to capture because with_request runs the inner
                 // lambda before it returns.
                 return with_request<download::FfmpegRunRequest>(
                     a, [&b](const auto& q) { return download::run_page_ffmpeg(b, q); });
               }});
  // Arguments are positional: to set gallery_title the page has to send the nine before it. A
  // parameter inserted in the middle would shift the meaning of existing calls.
  t.push_back({"run_ytdlp",
               {{"args", std::nullopt},
                {"signal_completion", Json(true)},
                {"progress_range", Json::array({0, 100})},
                {"cookies_txt", Json(nullptr)},
                {"gallery_dl_range", Json(nullptr)},
                {"confirmed_image_gallery", Json(false)},
                {"gallery_expected_count", Json(nullptr)},
                {"gallery_images_only", Json(false)},
                {"gallery_convert_to_temp", Json(false)},
                {"gallery_title", Json(nullptr)}},
               owner::jobs,
               true,
               [](Backend& b, Args a) {
                 return with_request<download::YtdlpRunRequest>(
                     a, [&b](const auto& q) { return download::run_page_ytdlp(b, q); });
               }});
  t.push_back({"cancel_download", {}, owner::jobs, false, [](Backend& b, Args) { return b.cancel_download(); }});
  t.push_back({"pause_download", {}, owner::jobs, false, [](Backend& b, Args) { return b.pause_download(); }});
  t.push_back({"resume_download", {}, owner::jobs, false, [](Backend& b, Args) { return b.resume_download(); }});
  t.push_back(
      {"get_last_run_commands", {}, owner::jobs, false, [](Backend& b, Args) { return b.get_last_run_commands(); }});
  t.push_back(
      {"report_frontend_ready", {}, owner::jobs, false, [](Backend& b, Args) { return b.report_frontend_ready(); }});
}

}  // namespace tarv::app::pageapi
