/*
 * Checks the page's job calls against linkrules and passes them to the job runner only when no
 * refusal comes back. Each from_page turns the page's positional values into a typed request or
 * into one refusal sentence. The run functions split the command into words, ask linkrules about
 * them, and then either end the job through refuse or hand the request on. An ffmpeg command takes
 * one more step: options are inserted before its inputs, and that rewritten text is what runs.
 */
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
  // Exactly one of the two calls runs: a caller that asked for no completion signal gets none, so
  // the job slot is given back directly instead.
  if (signal_completion) b._js_download_finished(-1);
  else b._release_job_slot();
  return Json{{"ok", false},
              {"error", foundation::mask_secrets("unsafe option blocked: '" + r.option + "' (" + r.reason + ")")}};
}

// The page's ffmpeg text with ffmpeg::page_input_options before each of its inputs ("-i" as a word of its own,
// outside quotes), so that ffmpeg reads each input as the one local media file it names. Checked by reading
// the result again: its words must be the page's words with the options before each "-i", else none.
std::optional<std::string> with_page_input_options(const std::string& text, const std::vector<std::string>& words,
                                                   const linkrules::PageCommandRules& rules) {
  // The options are joined without quoting, so one holding a blank would be read back as two
  // words; the comparison at the end would then reject the text.
  const auto options = ffmpeg::page_input_options();
  std::string inserted;
  for (const auto& o : options) inserted += o + " ";
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string out;
  char quote = 0;
  // Length of the backslash run directly before the current character; any other character ends
  // the run.
  size_t backslashes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool word_start = !quote && (i == 0 || blank(text[i - 1])) && backslashes == 0;
    // Both sides of "-i" are tested, so "-ignore" or "x-i" gets nothing inserted. The options go
    // in front of the "-i" itself because ffmpeg applies input options to the next input that
    // follows them.
    if (word_start && text.compare(i, 2, "-i") == 0 && (i + 2 == text.size() || blank(text[i + 2]))) out += inserted;
    out += c;
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // On Windows an odd run of backslashes escapes the next character: after one backslash a quote
    // is plain text, after two it opens or closes. Elsewhere a backslash inside single quotes has
    // no effect, so the closing single quote still counts.
    const bool escaped = rules.windows ? backslashes % 2 == 1 : backslashes > 0 && quote != '\'';
    backslashes = 0;
    if (escaped) continue;
    if (quote) {
      // Only the kind of quote that opened the stretch closes it, so the apostrophe in "it's"
      // stays text.
      if (c == quote) quote = 0;
    } else if (c == '"' || (!rules.windows && c == '\'')) {
      quote = c;
    }
  }
  // Built from the page's words, independently of the character scan above, so that a disagreement
  // between the two shows. A quoted "-i", for example, is skipped by the scan but gets the options
  // here, and the command is then refused.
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

// The gallery range is looked at only once the command has passed, so the first refusal found is
// the one reported. A refusal here always signals completion, and the job form only picks the tool
// name for the log.
Json start_page_download(jobs::Backend& b, const DownloadRequest& asked) {
  const auto rules = linkrules::page_command_rules();
  const std::string& text = asked.command;
  std::optional<linkrules::PageRefusal> bad = linkrules::page_job_refusal(text, rules);
  if (!bad && asked.gallery_dl_range) bad = linkrules::gallery_range_refusal(*asked.gallery_dl_range);
  if (bad)
    return refuse(b, linkrules::job_form(text) == linkrules::JobForm::PlainFfmpeg ? "ffmpeg" : "yt-dlp", text, *bad,
                  true);
  return start_download(b, asked);
}

namespace {

// The readers of run_ytdlp's and run_ffmpeg's values: each refusal names the call and its parameter.
struct CallReader {
  // The reader borrows the argument list, so it must not outlive the call that made it.
  const char* method;
  const foundation::PageArgs& args;
  // Empty as long as every value read so far was acceptable; from_page looks at it once, after the
  // last value.
  std::string refusal;

  // The first wrong value is the one named.
  void refuse(const char* param, const char* what) {
    if (refusal.empty())
      refusal = std::string("Invalid argument for ") + method + ": " + param + " must be " + what + ".";
  }
  // Null means the default. A wrong kind also returns the default, but records a refusal, so
  // reading can go on and the caller discards the result at the end.
  bool flag(size_t i, const char* param, bool fallback) {
    const Json& v = foundation::page_arg(args, i);
    if (v.is_null()) return fallback;
    if (auto b = foundation::page_bool(v)) return *b;
    refuse(param, "true or false");
    return fallback;
  }
  std::optional<std::string> text(size_t i, const char* param) {
    const Json& v = foundation::page_arg(args, i);
    if (v.is_null()) return std::nullopt;
    if (auto t = foundation::page_text(v)) return t;
    refuse(param, "text");
    return std::nullopt;
  }
  // None comes back both for null and for a wrong kind; only the refusal text tells the two apart.
  std::optional<long long> count(size_t i, const char* param) {
    const Json& v = foundation::page_arg(args, i);
    if (v.is_null()) return std::nullopt;
    if (auto n = foundation::page_count(v)) return n;
    refuse(param, "a number");
    return std::nullopt;
  }
  // page_range words its own refusal, which is kept only when no earlier value has already failed.
  jobs::ProgressRange range(size_t i) {
    auto read = foundation::page_range(foundation::page_arg(args, i));
    if (const auto* r = foundation::request_of(read)) return *r;
    if (refusal.empty()) refusal = foundation::sentence_of(read);
    return {};
  }
};

}  // namespace

foundation::PageRequest<YtdlpRunRequest> YtdlpRunRequest::from_page(const foundation::PageArgs& args) {
  YtdlpRunRequest r;
  const Json& first = foundation::page_arg(args, 0);
  // The second value decides how a leading text is read: "-f" followed by "best" gives the
  // argument list {"-f", "best"}, while a single text followed by true is a whole command text
  // with signal_completion set.
  if (first.is_string() && foundation::page_arg(args, 1).is_string()) {
    // A shell-friendly form of the argv call: every leading text is one argument.
    r.argv.emplace();
    for (const auto& v : args) {
      // The first value that is not a text ends the list; it and whatever follows are ignored, and
      // the request keeps its defaults.
      if (!v.is_string()) break;
      r.argv->push_back(v.get<std::string>());
    }
    return r;
  }
  CallReader read{"run_ytdlp", args, {}};
  if (first.is_string()) {
    r.text = first.get<std::string>();
  } else if (first.is_array()) {
    // Set before the loop so that an empty list still counts as the list form; run_page_ytdlp
    // chooses by whether argv is present, not by its size.
    r.argv.emplace();
    for (const auto& v : first) {
      if (!v.is_string()) return std::string("Invalid argument for run_ytdlp: args must be a text or a list of texts.");
      r.argv->push_back(v.get<std::string>());
    }
  } else {
    return std::string("Invalid argument for run_ytdlp: args must be a text or a list of texts.");
  }
  // The numbers are positions in the page's call, so a new parameter must go at the end or every
  // later index shifts.
  r.signal_completion = read.flag(1, "signal_completion", true);
  r.progress_range = read.range(2);
  r.cookies_txt = read.text(3, "cookies_txt");
  r.gallery_dl_range = read.text(4, "gallery_dl_range");
  r.confirmed_image_gallery = read.flag(5, "confirmed_image_gallery", false);
  r.gallery_expected_count = read.count(6, "gallery_expected_count");
  r.gallery_images_only = read.flag(7, "gallery_images_only", false);
  r.gallery_convert_to_temp = read.flag(8, "gallery_convert_to_temp", false);
  r.gallery_title = read.text(9, "gallery_title");
  if (!read.refusal.empty()) return read.refusal;
  return r;
}

foundation::PageRequest<FfmpegRunRequest> FfmpegRunRequest::from_page(const foundation::PageArgs& args) {
  CallReader read{"run_ffmpeg", args, {}};
  auto text = foundation::page_text(foundation::page_arg(args, 0));
  // The command text has no default: without it the call is refused before the other values are
  // read.
  if (!text) return std::string("Invalid argument for run_ffmpeg: args must be text.");
  FfmpegRunRequest r{std::move(*text)};
  r.signal_completion = read.flag(1, "signal_completion", true);
  r.progress_range = read.range(2);
  r.cleanup_input_path = read.text(3, "cleanup_input_path");
  if (!read.refusal.empty()) return read.refusal;
  return r;
}

Json run_page_ytdlp(jobs::Backend& b, const YtdlpRunRequest& asked) {
  const auto& gallery_dl_range = asked.gallery_dl_range;
  const auto rules = linkrules::page_command_rules();
  // A list from the page is already split and is used word for word; only the text form goes
  // through page_words, which can fail and then counts as a refusal of its own.
  const std::optional<std::vector<std::string>> words =
      asked.argv ? asked.argv : linkrules::page_words(asked.text, rules);
  std::optional<linkrules::PageRefusal> bad =
      words ? linkrules::page_ytdlp_refusal(*words, rules)
            : linkrules::PageRefusal{"(download)", "the download command cannot be read"};
  if (!bad && gallery_dl_range) bad = linkrules::gallery_range_refusal(*gallery_dl_range);
  // With the list form the words are present, so reading them here is valid. A text that could not
  // be split is logged as it was written; the quoting of the list serves the log line only.
  if (bad)
    return refuse(b, "yt-dlp", "yt-dlp " + (asked.argv ? ffmpeg::quote_args_posix(*words) : asked.text), *bad,
                  asked.signal_completion);
  // The runner gets the same form the page used, list or text, so checked arguments are not joined
  // and split again here.
  const Json args = asked.argv ? Json(*asked.argv) : Json(asked.text);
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
  // Unreadable words always produce a refusal, so past this line the words exist and can be
  // dereferenced.
  if (bad) return refuse(b, "ffmpeg", "ffmpeg " + args, *bad, asked.signal_completion);
  const auto guarded = with_page_input_options(args, *words, rules);
  if (!guarded)
    return refuse(b, "ffmpeg", "ffmpeg " + args,
                  linkrules::PageRefusal{"-i", "the inputs of the command cannot be read"}, asked.signal_completion);
  // The guarded text runs, not the page's own; the refusals above log the page's text, without the
  // inserted options.
  return b.run_ffmpeg(*guarded, asked.signal_completion, asked.progress_range, asked.cleanup_input_path);
}

}  // namespace tarv::download
