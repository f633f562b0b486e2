#include "download/page_door.h"

#include "download/dispatch.h"

#include "ffmpeg/media_sniff.h"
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

// A text the page may leave out (null).
std::optional<std::string> optional_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

// The page's ffmpeg text with ffmpeg::page_input_options before each of its inputs ("-i" as a word of its own,
// outside quotes), so that ffmpeg reads each input as the one local media file it names. Checked by reading
// the result again: its words must be the page's words with the options before each "-i", else none.
std::optional<std::string> with_page_input_options(const std::string& text, const std::vector<std::string>& words,
                                                   const linkrules::PageCommandRules& rules) {
  const auto options = ffmpeg::page_input_options();
  std::string inserted;
  for (const auto& o : options) inserted += o + " ";
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string out;
  char quote = 0;
  size_t backslashes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool word_start = !quote && (i == 0 || blank(text[i - 1])) && backslashes == 0;
    if (word_start && text.compare(i, 2, "-i") == 0 && (i + 2 == text.size() || blank(text[i + 2]))) out += inserted;
    out += c;
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    const bool escaped = rules.windows ? backslashes % 2 == 1 : backslashes > 0 && quote != '\'';
    backslashes = 0;
    if (escaped) continue;
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || (!rules.windows && c == '\'')) {
      quote = c;
    }
  }
  std::vector<std::string> expected;
  for (const auto& w : words) {
    if (w == "-i") expected.insert(expected.end(), options.begin(), options.end());
    expected.push_back(w);
  }
  const auto again = linkrules::page_words(out, rules);
  if (!again || *again != expected) return std::nullopt;
  return out;
}

}  // namespace

Json start_page_download(jobs::Backend& b, const DownloadRequest& asked) {
  const auto rules = linkrules::page_command_rules();
  // Text of another type is start_download's own refusal ("the job command must be text").
  if (asked.command_is_text) {
    const std::string& text = asked.command;
    std::optional<linkrules::PageRefusal> bad = linkrules::page_job_refusal(text, rules);
    if (!bad && asked.gallery_dl_range) bad = linkrules::gallery_range_refusal(*asked.gallery_dl_range);
    if (bad)
      return refuse(b, linkrules::job_form(text) == linkrules::JobForm::PlainFfmpeg ? "ffmpeg" : "yt-dlp", text, *bad,
                    true);
  }
  return start_download(b, asked);
}

YtdlpRunRequest YtdlpRunRequest::from_page(const Json& call) {
  YtdlpRunRequest r;
  if (call.at(0).is_string() && call.at(1).is_string()) {
    // A shell-friendly form of the argv call: every leading text is one argument.
    r.args = Json::array();
    for (const auto& v : call) {
      if (!v.is_string()) break;
      r.args.push_back(v);
    }
    return r;
  }
  r.args = call.at(0);
  r.signal_completion = call.at(1).get<bool>();
  r.progress_range = call.at(2);
  r.cookies_txt = optional_text(call.at(3));
  r.gallery_dl_range = optional_text(call.at(4));
  r.confirmed_image_gallery = call.at(5).get<bool>();
  if (!call.at(6).is_null()) r.gallery_expected_count = call.at(6).get<long long>();
  r.gallery_images_only = call.at(7).get<bool>();
  r.gallery_convert_to_temp = call.at(8).get<bool>();
  r.gallery_title = optional_text(call.at(9));
  return r;
}

FfmpegRunRequest FfmpegRunRequest::from_page(const Json& call) {
  return FfmpegRunRequest{call.at(0).get<std::string>(), call.at(1).get<bool>(), call.at(2), optional_text(call.at(3))};
}

Json run_page_ytdlp(jobs::Backend& b, const YtdlpRunRequest& asked) {
  const Json& args = asked.args;
  const auto& gallery_dl_range = asked.gallery_dl_range;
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
                  asked.signal_completion);
  return b.run_ytdlp(args, asked.signal_completion, asked.progress_range, asked.cookies_txt, gallery_dl_range,
                     asked.confirmed_image_gallery, asked.gallery_expected_count, asked.gallery_images_only,
                     asked.gallery_convert_to_temp, asked.gallery_title);
}

Json run_page_ffmpeg(jobs::Backend& b, const FfmpegRunRequest& asked) {
  const std::string& args = asked.args;
  const auto rules = linkrules::page_command_rules();
  auto words = linkrules::page_words(args, rules);
  std::optional<linkrules::PageRefusal> bad =
      words ? linkrules::page_ffmpeg_refusal(*words, rules)
            : linkrules::PageRefusal{"(conversion)", "the conversion command cannot be read"};
  if (bad) return refuse(b, "ffmpeg", "ffmpeg " + args, *bad, asked.signal_completion);
  const auto guarded = with_page_input_options(args, *words, rules);
  if (!guarded)
    return refuse(b, "ffmpeg", "ffmpeg " + args,
                  linkrules::PageRefusal{"-i", "the inputs of the command cannot be read"}, asked.signal_completion);
  return b.run_ffmpeg(*guarded, asked.signal_completion, asked.progress_range, asked.cleanup_input_path);
}

}  // namespace tarv::download
