#include "download/page_door.h"

#include "download/dispatch.h"

#include "ffmpeg/tokenize.h"
#include "foundation/log.h"
#include "foundation/masking.h"
#include "jobs/backend.h"
#include "jobs/job_support.h"
#include "linkrules/jobcommand.h"
#include "linkrules/page_commands.h"

namespace tarv::download {

namespace {

// A refused command ends like a job the runner refused: its start and end lines, the page's log line and
// one onComplete(false) when the caller waits for one.
Json refuse(jobs::Backend& b, const std::string& tool, const std::string& command, const linkrules::PageRefusal& r,
            bool signal_completion) {
  b._log_job_start(command);
  foundation::log_error(
      foundation::mask_secrets("Blocked injected " + tool + " option: " + r.option + " (" + r.reason + ")"));
  b._js_append_log("ERROR: " + r.message());
  if (signal_completion) b._js_download_finished(-1);
  else b._release_job_slot();
  return Json{{"ok", false},
              {"error", foundation::mask_secrets("unsafe option blocked: '" + r.option + "' (" + r.reason + ")")}};
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

Json start_page_download(jobs::Backend& b, const Json& command, const Json& cookies_txt, const Json& gallery_dl_range,
                         const Json& confirmed_image_gallery, const Json& gallery_expected_count,
                         const Json& gallery_images_only) {
  const auto rules = linkrules::page_command_rules();
  // Text of another type is start_download's own refusal ("the job command must be text").
  if (command.is_string()) {
    const std::string text = command.get<std::string>();
    std::optional<linkrules::PageRefusal> bad = linkrules::page_job_refusal(text, rules);
    if (!bad && gallery_dl_range.is_string())
      bad = linkrules::gallery_range_refusal(gallery_dl_range.get<std::string>());
    if (bad)
      return refuse(b, linkrules::job_form(text) == linkrules::JobForm::PlainFfmpeg ? "ffmpeg" : "yt-dlp", text, *bad,
                    true);
  }
  return start_download(b, command, cookies_txt, gallery_dl_range, confirmed_image_gallery, gallery_expected_count,
                        gallery_images_only);
}

Json run_page_ytdlp(jobs::Backend& b, const Json& args, bool signal_completion, const Json& progress_range,
                    const std::optional<std::string>& cookies_txt, const std::optional<std::string>& gallery_dl_range,
                    bool confirmed_image_gallery, std::optional<long long> gallery_expected_count,
                    bool gallery_images_only, bool gallery_convert_to_temp,
                    const std::optional<std::string>& gallery_title) {
  const auto rules = linkrules::page_command_rules();
  std::optional<std::vector<std::string>> words;
  if (args.is_array()) {
    words.emplace();
    for (const auto& a : args) words->push_back(text_of(a));
  } else {
    words = linkrules::page_words(text_of(args), rules);
  }
  std::optional<linkrules::PageRefusal> bad =
      words ? linkrules::page_ytdlp_refusal(*words, rules)
            : linkrules::PageRefusal{"(download)", "the download command cannot be read"};
  if (!bad && gallery_dl_range) bad = linkrules::gallery_range_refusal(*gallery_dl_range);
  if (bad)
    return refuse(b, "yt-dlp", "yt-dlp " + (args.is_array() ? ffmpeg::quote_args_posix(*words) : text_of(args)), *bad,
                  signal_completion);
  return b.run_ytdlp(args, signal_completion, progress_range, cookies_txt, gallery_dl_range, confirmed_image_gallery,
                     gallery_expected_count, gallery_images_only, gallery_convert_to_temp, gallery_title);
}

Json run_page_ffmpeg(jobs::Backend& b, const std::string& args, bool signal_completion, const Json& progress_range,
                     const std::optional<std::string>& cleanup_input_path) {
  const auto rules = linkrules::page_command_rules();
  auto words = linkrules::page_words(args, rules);
  std::optional<linkrules::PageRefusal> bad =
      words ? linkrules::page_ffmpeg_refusal(*words, rules)
            : linkrules::PageRefusal{"(conversion)", "the conversion command cannot be read"};
  if (bad) return refuse(b, "ffmpeg", "ffmpeg " + args, *bad, signal_completion);
  return b.run_ffmpeg(args, signal_completion, progress_range, cleanup_input_path);
}

}  // namespace tarv::download
