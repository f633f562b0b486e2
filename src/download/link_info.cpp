// get_video_info: the card of one pasted link. Up to three yt-dlp tries that change credentials (without
// cookies when they are the problem, with the sign-in profile when access is denied), a stop on a block,
// shared identical runs, the info JSON kept for the download, and a gallery hint on failure.
#include <filesystem>

#include "foundation/log.h"
#include "foundation/os_files.h"
#include "infocache/infocache.h"
#include "download/link_probe.h"
#include "download/link_probes.h"
#include "linkrules/links.h"
#include "linkrules/output_rules.h"
#include "foundation/paths.h"
#include "foundation/pyfmt.h"
#include "foundation/pystr.h"
#include "jobs/job_support.h"
#include "jobs/temp_job_files.h"
#include "cookies/cookie_source.h"

namespace tarv::download {

namespace fs = std::filesystem;
using jobs::Backend;
using jobs::tool_path;
using jobs::tool_path_installed;
using jobs::write_temp_cookie_file;

namespace {

// Three tries cover the longest chain judge_try can ask for: given cookies, then no cookies after
// a cookie error, then the sign-in profile after an access error.
constexpr int MAX_TRIES = 3;

// An empty string counts as absent, so callers need only test whether the optional holds a value.
std::optional<std::string> opt_text(const Json& v) {
  if (!v.is_string() || v.get<std::string>().empty()) return std::nullopt;
  return v.get<std::string>();
}

// Fractions are cut toward zero (2.9 gives 2). Zero and negative numbers pass through here;
// run_answered refuses them before it indexes.
std::optional<long long> opt_index(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    const std::string s = linkrules::strip(v.get<std::string>());
    // At most nine digits reach stoll, so it can neither overflow nor throw: "12" gives 12, while
    // "-1", "1.5" and ten digits give no index.
    if (!s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::stoll(s);
  }
  return std::nullopt;
}

Json cancelled_card() {
  Json base = video_info_failure("Cancelled");
  Json j = Json::object();
  j["ok"] = false;
  j["cancelled"] = true;
  for (auto it = base.begin(); it != base.end(); ++it)
    if (it.key() != "ok") j[it.key()] = it.value();
  return j;
}

// The failure card with `blocked` right after `error`, as the page reads it.
Json blocked_card(const std::string& error, const std::string& reason) {
  // The platform is fixed because judge_try builds this card only for YouTube links.
  Json base = video_info_failure(error, "youtube");
  Json j = Json::object();
  for (auto it = base.begin(); it != base.end(); ++it) {
    j[it.key()] = it.value();
    if (it.key() == "error") j["blocked"] = reason;
  }
  return j;
}

// Looks only at the first non-blank character of each line and parses nothing, so a warning
// printed before the record does not hide it.
bool has_json_line(const std::string& out) {
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string_view line(out.data() + pos, (nl == std::string::npos ? out.size() : nl) - pos);
    size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i < line.size() && line[i] == '{') return true;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return false;
}

// Removes the call's temporary jar whatever the outcome.
struct JarCleanup {
  // Stays unset until try_command writes a jar, which happens on the first try at most, so one
  // path is enough for the whole call.
  std::optional<std::string> path;
  ~JarCleanup() {
    if (!path) return;
    // With an error code, a jar that is already gone or cannot be deleted does not make fs::remove
    // throw out of the destructor.
    std::error_code ec;
    fs::remove(foundation::path_from_utf8(*path), ec);
  }
};

// One try's command: the probe's options, then its credentials (the first try's cookie source, or the
// sign-in profile on a retry that asked for it), then the link after "--". `jar_in_cmd`: the jar text the
// command's cookie file holds.
struct TryCommand {
  std::vector<std::string> args;
  // Both are set together or not at all; the run key needs the path to find the jar in the command
  // and the text to stand for it.
  std::optional<std::string> jar_path, jar_in_cmd;
};

// A first try uses the selected cookie source unless skip_cookies is set. A later try carries the
// profile if used_auth_profile is set and no credentials otherwise. The flag is also written here,
// so that judge_try knows when the first try already used the profile.
TryCommand try_command(const std::string& url, bool is_playlist_url, int current_try, bool skip_cookies,
                       const std::optional<std::string>& cookies_txt, bool& used_auth_profile, JarCleanup& cleanup) {
  TryCommand t;
  auto& args = t.args;
  args = download::ytdlp_probe_command(is_playlist_url);
  if (!is_playlist_url) args.push_back("--no-playlist");
  std::error_code ec;
  if (used_auth_profile && current_try > 1) {
    // The folder is looked up again at this point; if it has gone since judge_try saw it, the try
    // runs without credentials.
    if (fs::is_directory(foundation::app_paths().auth_profile_dir, ec))
      args.insert(args.end(), {"--cookies-from-browser", cookies::auth_profile_browser_spec()});
  } else if (current_try == 1 && !skip_cookies) {
    auto source = cookies::select_cookie_source(url, cookies_txt, true, true);
    bool jar_written = false;
    if (source.cookies_txt && !source.cookies_txt->empty()) {
      if (auto f = write_temp_cookie_file("info", *source.cookies_txt)) {
        cleanup.path = foundation::path_to_utf8(*f);
        t.jar_path = foundation::path_to_utf8(*f);
        args.insert(args.end(), {"--cookies", foundation::path_to_utf8(*f)});
        t.jar_in_cmd = source.cookies_txt;
        jar_written = true;
      } else {
        // The jar could not be written, so the source is chosen again without the given text, and
        // the browser branch below works from that second choice.
        source = cookies::select_cookie_source(url, std::nullopt, false, true);
      }
    }
    // A written jar wins over a browser source, so the command never carries both. The spec only
    // decides whether browser cookies are wanted; the arguments themselves come from
    // get_default_cookie_args.
    if (!jar_written && source.browser_spec && !source.browser_spec->empty()) {
      auto [extra, is_profile] = cookies::get_default_cookie_args();
      args.insert(args.end(), extra.begin(), extra.end());
      if (is_profile) used_auth_profile = true;
    }
  }
  // The link goes after "--": text from outside is never read as an option.
  args.insert(args.end(), {"--", url});
  return t;
}

// What a try's end asks for: the card to answer at once (a block, Instagram's rate limit), another try with
// other credentials, or the result as it is.
enum class TryNext { answer, retry, done };

// The order of the checks matters: blocks and rate limits first, since another try is not wanted
// there, then the cookie fallback, then the profile. The card is filled only for TryNext::answer;
// on a retry, used_auth_profile tells try_command which credentials come next.
TryNext judge_try(const std::string& url, const std::vector<std::string>& args, const LinkProbes::FinishedRun& result,
                  int current_try, bool& used_auth_profile, bool& cookies_failed, Json& card) {
  const std::string& err = result.stderr_text;
  const std::string err_lower = foundation::ascii_lower(err);
  // The search for "--cookies" also matches "--cookies-from-browser", so a jar and a browser
  // source both count.
  bool using_cookies = false;
  for (const auto& a : args)
    if (foundation::ascii_lower(a).find("--cookies") != std::string::npos) using_cookies = true;
  auto has = [&](const char* s) { return err_lower.find(s) != std::string::npos; };
  // A 403 or 429 is blamed on cookies only when some were sent. The other messages count by
  // themselves, but the retry below still requires that cookies were in the command.
  bool cookie_err = (has("could not copy") && has("cookie")) || has("cookies are no longer valid") ||
                    has("rotated in the browser") || (err.find("403") != std::string::npos && using_cookies) ||
                    has("signature solving failed") || has("n challenge solving failed") ||
                    ((has("http error 429") || has("too many requests")) && using_cookies);
  std::optional<std::string> block = linkrules::is_youtube_url(url) ? linkrules::ytdlp_block_reason(err) : std::nullopt;
  // This stands before the cookie fallback because a 429 with cookies also sets cookie_err, which
  // would otherwise start another try. The card is a plain failure card, without the `blocked`
  // field.
  if (linkrules::service_from_url(url) == std::optional<std::string>("instagram") && !block &&
      linkrules::ytdlp_block_reason(err) == std::optional<std::string>("rate_limited")) {
    foundation::log_info("[Rate limit] get_video_info: Instagram HTTP 429 -- no retry");
    card = video_info_failure(linkrules::extract_ytdlp_error(err, result.stdout_text), "instagram");
    return TryNext::answer;
  }
  if (block) {
    foundation::log_info("[Blocked] get_video_info: " + *block + " -- no retry");
    card = blocked_card(linkrules::extract_ytdlp_error(err, result.stdout_text), *block);
    return TryNext::answer;
  }
  if (cookie_err && current_try == 1 && using_cookies) {
    foundation::log_info(
        "[Smart Fallback] get_video_info: Problem with cookies (locked, rotated, 403 or 429). Retrying "
        "without cookies...");
    // The failing cookies may have been the profile's own. Clearing the flag makes the second try
    // run without credentials, and still lets an access error there ask for the profile on the
    // third.
    used_auth_profile = false;
    cookies_failed = true;
    return TryNext::retry;
  }
  bool access_error = false;
  size_t pos = 0;
  // Lines are judged one at a time. The "<=" lets empty error text through as one empty line, and
  // the break after the last line ends the loop.
  while (pos <= err.size()) {
    size_t nl = err.find('\n', pos);
    if (linkrules::is_ytdlp_access_error_line(
            std::string_view(err).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos)))
      access_error = true;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  std::error_code ec;
  // A run that exited 0 is kept even if it printed access errors. Requiring an unused profile
  // prevents a second round with it, and requiring its folder avoids a retry that would have no
  // credentials to add.
  if (result.returncode != 0 && access_error && !used_auth_profile &&
      fs::is_directory(foundation::app_paths().auth_profile_dir, ec)) {
    foundation::log_info("[Smart Fallback] get_video_info: Access denied. Retrying with Auth Profile...");
    used_auth_profile = true;
    return TryNext::retry;
  }
  return TryNext::done;
}

// The run answered the link: it exited 0, or (for one item of a list) printed that item's line.
bool run_answered(const LinkProbes::FinishedRun& result, std::optional<long long> playlist_item_index) {
  if (result.returncode == 0) return true;
  // Without an item index, a non-zero exit is a failure even if some records were printed.
  if (!playlist_item_index) return false;
  // Stripping the whole text first keeps a final newline from adding an empty line: "a\nb\n" gives
  // two lines, and empty output gives none.
  std::string t = linkrules::strip(result.stdout_text);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (!t.empty() && pos <= t.size()) {
    size_t nl = t.find('\n', pos);
    lines.push_back(t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  long long n = *playlist_item_index;
  // The index counts from 1: item 3 needs at least three lines and reads lines[2], which must not
  // be blank. The range tests come first, so the access stays within the vector.
  return n >= 1 && static_cast<long long>(lines.size()) >= n && !linkrules::strip(lines[n - 1]).empty();
}

// A single YouTube video's record (the first line printed) is kept for the download.
void keep_youtube_info_json(const std::string& out, const std::vector<std::string>& args) {
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!linkrules::strip(line).empty()) {
      // The tag is computed from the arguments of the run that produced this record, so the caller
      // must pass the last try's command.
      infocache::store_info_json(line, infocache::_info_json_auth_tag(args));
      return;
    }
    if (nl == std::string::npos) return;
    pos = nl + 1;
  }
}

}  // namespace

Json LinkProbes::get_video_info(Backend& b, const Json& url_j, const Json& skip_cookies_j,
                                const Json& playlist_item_index_j, const Json& cookies_txt_j) {
  // Declared outside the try block so that the jar outlasts every run that reads it and is removed
  // on each way out, including the catch handlers.
  JarCleanup cleanup;
  try {
    const auto ytdlp = tool_path_installed("yt-dlp");
    std::error_code ec;
    if (!ytdlp.error.empty()) return video_info_failure(ytdlp.error);
    if (ytdlp.path.empty() || !fs::exists(foundation::path_from_utf8(ytdlp.path), ec))
      return video_info_failure("yt-dlp executable not found");
    auto link = download::probe_link(url_j);
    if (!link) return video_info_failure("Only http:// and https:// links can be read");
    const std::string url = *link;
    const bool skip_cookies = foundation::py_truth(skip_cookies_j);
    const auto playlist_item_index = opt_index(playlist_item_index_j);
    const auto cookies_txt = opt_text(cookies_txt_j);
    const bool is_playlist_url = download::is_playlist_link(url);
    // Read once before the first try, so a cancel during any run, or between two tries, shows as a
    // changed number after the next run returns.
    const uint64_t gen = cancel_gen_.load();
    int current_try = 0;
    bool used_auth_profile = false, cookies_failed = false;
    // The result and the command live outside the loop because the code after it needs the last
    // try's output together with the arguments that produced it.
    RunResult result;
    TryCommand cmd;

    while (current_try < MAX_TRIES) {
      ++current_try;
      cmd = try_command(url, is_playlist_url, current_try, skip_cookies, cookies_txt, used_auth_profile, cleanup);
      const auto& args = cmd.args;
      bool cookies_in_args = std::find(args.begin(), args.end(), "--cookies-from-browser") != args.end();
      foundation::log_info("[DEBUG get_video_info] Try " + std::to_string(current_try) + "/" +
                           std::to_string(MAX_TRIES) + ". Cookies in args: " + foundation::py_bool(cookies_in_args) +
                           ". Auth Profile: " + foundation::py_bool(used_auth_profile));

      const int this_try = current_try;
      // The runner holds its own copies and so does not depend on cmd, which the next try
      // overwrites.
      const auto run_args = args;
      auto runner = [this, run_args, this_try]() -> RunResult {
        auto run = download::run_tool_probe(run_args, 30, this);
        if (!run.started) throw std::runtime_error(run.start_error);
        auto rec = std::make_shared<FinishedRun>();
        rec->args = run_args;
        rec->returncode = run.returncode;
        rec->stdout_text = std::move(run.out);
        rec->stderr_text = std::move(run.err);
        if (run.timed_out) {
          foundation::log_info("[get_video_info] Try " + std::to_string(this_try) +
                               " timed out after 30s -- killing process tree");
          // A time-out may leave no error text; this gives the failure card a message. Anything
          // the tool did print is kept instead.
          if (rec->stderr_text.empty()) rec->stderr_text = "yt-dlp timed out after 30s";
        }
        return rec;
      };
      // Decides whether a run may be handed out again. Exit 1 with a record printed is kept; a
      // time-out (-1), output without a record, or a block reason is not, so a later request runs
      // the tool anew.
      auto keep = [](const FinishedRun& r) {
        return r.returncode != -1 && has_json_line(r.stdout_text) && !linkrules::ytdlp_block_reason(r.stderr_text);
      };
      // The jar's path is passed only when the command holds a jar; with its text in place of the
      // path, two calls with the same link and cookies can share one run.
      auto key = download::run_memo_key(args, cmd.jar_in_cmd ? cmd.jar_path : std::nullopt, cmd.jar_in_cmd);
      result = _coalesced_run(key, runner, keep);
      // Tested before the result is judged, because a killed process looks like a failure and
      // could start another try. Dropping the run keeps its output from answering the next
      // request.
      if (cancel_gen_.load() != gen) {
        _drop_memo_run(key);
        return cancelled_card();
      }
      if (!result) return video_info_failure("yt-dlp gave no result");
      Json card;
      const TryNext next = judge_try(url, args, *result, current_try, used_auth_profile, cookies_failed, card);
      if (next == TryNext::answer) return card;
      if (next == TryNext::done) break;
    }

    // The result is never null here: the loop runs at least once, and a null result has already
    // returned.
    const std::string& out = result->stdout_text;
    if (run_answered(*result, playlist_item_index)) {
      // Playlists and single items of a list are left out, because the first line printed need not
      // be the chosen item.
      if (linkrules::is_youtube_url(url) && !is_playlist_url && !playlist_item_index)
        keep_youtube_info_json(out, cmd.args);
      Json summary =
          _summarize_video_info_output(b, url, out, playlist_item_index, is_playlist_url, cookies_failed, cookies_txt);
      // For other sites the whole output is stored, and only once the summary shows a usable card
      // that is not an image gallery.
      if (summary.value("ok", false) && !summary.value("looksLikeImageGallery", false) && !is_playlist_url &&
          !linkrules::is_youtube_url(url))
        infocache::store_url_info_json(url, out, infocache::info_json_auth_tag_for(cmd.args, cmd.jar_in_cmd));
      return summary;
    }
    return failure_card(b, url, *result, cookies_txt);
  } catch (const std::exception& e) {
    foundation::log_error(std::string("get_video_info failed: ") + e.what());
    return video_info_failure(e.what());
  } catch (...) {
    return video_info_failure("Unexpected failure while reading the link");
  }
}

// The failed link's card, with the hint that it looks like a picture gallery: by its error, or (on a site
// gallery-dl knows) by gallery-dl's own look at the post.
Json LinkProbes::failure_card(Backend& b, const std::string& url, const FinishedRun& result,
                              const std::optional<std::string>& cookies_txt) {
  const std::string& out = result.stdout_text;
  Json card = video_info_failure(linkrules::extract_ytdlp_error(result.stderr_text, out));
  // The error text is tested first because it costs nothing; the gallery-dl look below blocks for
  // another tool run.
  bool looks = linkrules::is_image_only_post_error(out + result.stderr_text, url);
  if (!looks && linkrules::is_gallery_dl_capable_domain(url)) {
    Json preview = get_gallery_post_preview(b, url, cookies_txt ? Json(*cookies_txt) : Json(nullptr), false);
    // Missing and null fields both print as "None", so the log line keeps its four fields whatever
    // the preview holds.
    auto shown = [](const Json& v) { return v.is_null() ? std::string("None") : foundation::py_str(v); };
    b._js_append_log("[Image Preview] gallery-dl probe for " + download::mask_link_for_log(url) +
                     ": ok=" + shown(preview.value("ok", Json(nullptr))) +
                     " imageCount=" + shown(preview.value("imageCount", Json(nullptr))) +
                     " videoCount=" + shown(preview.value("videoCount", Json(nullptr))) +
                     " error=" + shown(preview.value("error", Json(nullptr))));
    // A missing, null or non-numeric count is taken as 0, and the field is read as a number only
    // after that test.
    long long images = preview.value("imageCount", Json(0)).is_number() ? preview["imageCount"].get<long long>() : 0;
    long long videos = preview.value("videoCount", Json(0)).is_number() ? preview["videoCount"].get<long long>() : 0;
    // Four images and no video make a gallery; four images and one video do not, nor does a
    // preview that failed.
    looks = preview.value("ok", false) && images > 0 && videos == 0;
  }
  card["looksLikeImageGallery"] = looks;
  return card;
}

Json LinkProbes::_summarize_video_info_output(Backend& b, const std::string& url, const std::string& output,
                                              std::optional<long long> playlist_item_index, bool is_playlist_url,
                                              bool cookies_failed, const std::optional<std::string>& cookies_txt) {
  // The X own-video test is passed as a callback so that it runs only if the summary needs it. It
  // captures by reference and must not be kept beyond this call.
  return summarize_video_info_output(url, output, playlist_item_index, is_playlist_url, cookies_failed,
                                     [&] { return _amplify_video_is_own_media(b, url, cookies_txt); });
}

}  // namespace tarv::download
