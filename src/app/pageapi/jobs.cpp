// Rows of the job runner: the tool runs the page starts itself, and the running job's controls.
#include "app/pageapi/rows.h"
#include "download/page_door.h"

namespace tarv::app::pageapi {

namespace {
std::optional<std::string> opt_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}
}  // namespace

void add_jobs_rows(Rows& t) {
  const int S = 5;
  t.push_back({"run_ffmpeg",
               {{"args", std::nullopt},
                {"signal_completion", Json(true)},
                {"progress_range", Json::array({0, 100})},
                {"cleanup_input_path", Json(nullptr)}},
               S,
               true,
               [](Backend& b, Args a) {
                 return download::run_page_ffmpeg(b, a[0].get<std::string>(), a[1].get<bool>(), a[2], opt_text(a[3]));
               }});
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
               S,
               true,
               [](Backend& b, Args a) {
                 // A call whose positional arguments are all texts, with a text where the completion flag
                 // goes, carries the yt-dlp argument list itself (a shell-friendly form of the argv call).
                 if (a[0].is_string() && a[1].is_string()) {
                   Json argv = Json::array();
                   for (const auto& v : a) {
                     if (!v.is_string()) break;
                     argv.push_back(v);
                   }
                   return download::run_page_ytdlp(b, argv, true, Json::array({0, 100}), std::nullopt, std::nullopt,
                                                   false, std::nullopt, false, false, std::nullopt);
                 }
                 std::optional<long long> count;
                 if (!a[6].is_null()) count = a[6].get<long long>();
                 return download::run_page_ytdlp(b, a[0], a[1].get<bool>(), a[2], opt_text(a[3]), opt_text(a[4]),
                                                 a[5].get<bool>(), count, a[7].get<bool>(), a[8].get<bool>(),
                                                 opt_text(a[9]));
               }});
  t.push_back({"cancel_download", {}, S, false, [](Backend& b, Args) { return b.cancel_download(); }});
  t.push_back({"pause_download", {}, S, false, [](Backend& b, Args) { return b.pause_download(); }});
  t.push_back({"resume_download", {}, S, false, [](Backend& b, Args) { return b.resume_download(); }});
  t.push_back({"get_last_run_commands", {}, S, false, [](Backend& b, Args) { return b.get_last_run_commands(); }});
  t.push_back({"report_frontend_ready", {}, S, false, [](Backend& b, Args) { return b.report_frontend_ready(); }});
}

}  // namespace tarv::app::pageapi
