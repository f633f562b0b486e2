// The job worker's line rules and retry policy, as two ordered tables.

#include "jobs/attempt_rules.h"

#include <algorithm>
#include <cctype>

#include "foundation/folders.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "jobs/job_support.h"
#include "jobs/seams.h"
#include "linkrules/output_rules.h"

namespace tarv::jobs {

namespace fs = std::filesystem;
using foundation::ascii_lower;
using foundation::starts_with;

namespace {

// Option and value are two separate arguments, as the process receives them; youtube_anonymous
// adds them only when the command names no player client yet.
const char* const YOUTUBE_SABR_EXTRACTOR_ARGS[2] = {"--extractor-args", "youtube:player_client=default,visionos"};

bool contains(const std::string& s, std::string_view p) { return s.find(p) != std::string::npos; }

// ---------------------------------------------------------------- line rules

// One line with the facts every rule reads.
struct Line {
  // A reference to the caller's string: a Line is valid only during the classify_line call that
  // builds it.
  const std::string& text;
  std::string lower;
  bool stale_so_far;
  bool cookie_error;
  bool signature_failing;
  bool no_formats;
  bool rate_limited;
};

// A rule returns true when it has decided the line; a rule that only notes something returns false.
using LineRule = bool (*)(const Line&, const AttemptFacts&, LineVerdict&);

// Stands first in the table, so a line that is a block is never taken for a cookie failure. It
// sets v.blocked but asks for no line retry; the attempt loop passes the block on, and
// fresh_extraction and youtube_403_restart then decline.
bool youtube_blocked(const Line& l, const AttemptFacts& f, LineVerdict& v) {
  if (!f.targets_youtube) return false;
  auto reason = linkrules::ytdlp_block_reason(l.text);
  if (!reason) return false;
  v.stop = true;
  v.blocked = reason;
  v.log.push_back(l.text);
  v.log.push_back(*reason == "rate_limited"
                      ? "[Blocked] YouTube is rate-limiting requests (HTTP 429). Stopped without retrying - "
                        "wait before trying again, and prefer smaller batches."
                      : "[Blocked] YouTube asked to confirm you're not a bot. Stopped without retrying - "
                        "wait before trying again.");
  return true;
}

// Only notes the fact and lets the line go on. It has to run before failing_cookies, which reads
// v.info_json_stale from the same verdict.
bool stale_info_json(const Line& l, const AttemptFacts& f, LineVerdict& v) {
  if (f.can_refresh_info_json && seams::is_stale_info_json_error(l.text)) v.info_json_stale = true;
  return false;
}

bool instagram_rate_limit(const Line& l, const AttemptFacts& f, LineVerdict& v) {
  // Only lines that begin with "error:" count, so a warning that mentions HTTP 429 does not stop
  // the attempt.
  if (!(f.targets_instagram && l.rate_limited && starts_with(l.lower, "error:"))) return false;
  v.stop = true;
  v.instagram_rate_limited = true;
  v.log.push_back(l.text);
  v.log.push_back(
      "[Rate limit] Instagram is rate-limiting requests (HTTP 429). Stopped without retrying - wait before "
      "trying again.");
  return true;
}

bool failing_cookies(const Line& l, const AttemptFacts& f, LineVerdict& v) {
  // Once the reused info JSON is known to be stale, by this line or an earlier one, its errors are
  // not blamed on the cookies. The attempt then runs to its end and fresh_extraction can act on
  // it.
  const bool stale = l.stale_so_far || v.info_json_stale;
  if (!(f.is_ytdlp && f.using_cookies && !stale &&
        (l.cookie_error || l.signature_failing || l.no_formats || l.rate_limited)))
    return false;
  // The first matching branch names the cause. With cookies in use, "ERROR: HTTP Error 403:
  // Forbidden" sets cookie_error, passes the rate-limit test and is logged as invalid cookies;
  // every branch leads to the same retry.
  if (l.rate_limited)
    v.log.push_back(
        "[Smart Fallback] Rate-limited by YouTube (HTTP 429) on the signed-in session. Retrying "
        "anonymously (without cookies)...");
  else if (contains(l.lower, "403") || contains(l.lower, "rotated") || contains(l.lower, "no longer valid"))
    v.log.push_back("[Smart Fallback] Cookies invalid, rotated or blocked (HTTP 403). Retrying without cookies...");
  else if (contains(l.lower, "could not copy"))
    v.log.push_back("[Smart Fallback] Cookie database locked. Retrying without cookies...");
  else v.log.push_back("[Smart Fallback] Signature solving failed with cookies. Retrying without cookies...");
  v.stop = true;
  v.retry = LineRetry::without_cookies;
  return true;
}

bool throttled_anonymously(const Line& l, const AttemptFacts& f, LineVerdict& v) {
  // Adds a hint without deciding the line. When the line then reaches the last rule, the hint
  // stands above the line itself in the log.
  if (f.is_ytdlp && l.rate_limited && !f.using_cookies)
    v.log.push_back(
        "[Rate limit] YouTube is throttling this connection (HTTP 429), even anonymously. Nothing "
        "left to fall back to - wait a few minutes before retrying, and prefer smaller batches.");
  return false;
}

bool ytdlp_outdated(const Line& l, const AttemptFacts& f, LineVerdict& v) {
  if (!(f.is_ytdlp && contains(l.lower, "the page needs to be reloaded"))) return false;
  v.stop = true;
  v.log.push_back(l.text);
  v.log.push_back("[YTDLP_OUTDATED] yt-dlp needs to be updated. Go to Settings > Update to fix this.");
  return true;
}

bool youtube_throttled_with_session(const Line& l, const AttemptFacts& f, LineVerdict& v) {
  // Needs cookies on the command and the anonymous retry still unused. youtube_anonymous removes
  // the cookies and marks itself tried, so this switch cannot repeat.
  if (!(f.targets_youtube && f.youtube_anonymous_left && starts_with(l.text, "[hlsnative] Downloading m3u8 manifest") &&
        f.cookies_option))
    return false;
  v.stop = true;
  v.retry = LineRetry::youtube_anonymous;
  v.log.push_back("[Smart Auth] YouTube only offers a throttled stream with your session. Retrying without cookies...");
  return true;
}

bool youtube_wants_account(const Line& l, const AttemptFacts& f, LineVerdict& v) {
  if (!(f.targets_youtube && f.youtube_session_left)) return false;
  // The error may be indented, so leading blanks are skipped first. The text must hold some other
  // character, because substr throws when given npos; read_attempt sees to that by trimming the
  // end and skipping empty lines.
  const std::string ltrim = l.text.substr(l.text.find_first_not_of(" \t"));
  if (!(starts_with(ltrim, "ERROR") && seams::classify_ytdlp_player_error(l.text) == "login_required")) return false;
  v.stop = true;
  v.retry = LineRetry::youtube_session;
  v.log.push_back("[Smart Auth] YouTube requires an account for this video. Retrying with your browser session...");
  return true;
}

bool access_denied(const Line& l, const AttemptFacts& f, LineVerdict& v) {
  // The cookie lookup comes last because it searches for the profile's cookie file; it runs only
  // for an access error while the profile is still unused. An empty function counts as no cookies.
  if (!(f.is_ytdlp && f.auth_profile_left && linkrules::is_ytdlp_access_error_line(l.text) &&
        f.auth_profile_has_cookies && f.auth_profile_has_cookies()))
    return false;
  v.stop = true;
  v.retry = LineRetry::auth_profile;
  v.log.push_back("[Smart Auth] Access denied. Retrying with Authenticated Profile...");
  return true;
}

// yt-dlp's word that a title needed no change by the option the program adds itself: not the job's line.
bool own_title_option_chatter(const Line& l, const AttemptFacts& f, LineVerdict&) {
  // True with an untouched verdict drops the line: it is neither logged nor read for progress,
  // though read_attempt has already kept it in last_lines.
  return f.is_ytdlp && l.text == PLAIN_TITLE_UNCHANGED_LINE;
}

// The last rule takes every line left: shown, and read for progress and produced files.
bool shown(const Line& l, const AttemptFacts& f, LineVerdict& v) {
  // Noted only for tools other than yt-dlp; the line is still shown, and the attempt loop carries
  // the flag into the run's outcome.
  if (!f.is_ytdlp && contains(l.lower, "already exists. exiting")) v.output_already_exists = true;
  v.log.push_back(l.text);
  v.to_output_rules = true;
  return true;
}

// In order: a block stops everything; then the rate limits, the cookie fallbacks, the sign-in retries.
constexpr LineRule LINE_RULES[] = {
    youtube_blocked,
    stale_info_json,
    instagram_rate_limit,
    failing_cookies,
    throttled_anonymously,
    ytdlp_outdated,
    youtube_throttled_with_session,
    youtube_wants_account,
    access_denied,
    own_title_option_chatter,
    shown,
};

// ---------------------------------------------------------------- retry policy

// Drops every argument containing "--cookies" with the argument after it; notes an AuthProfile value.
std::vector<std::string> drop_cookie_pairs(const std::vector<std::string>& cmd, bool* removed_profile) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < cmd.size(); ++i) {
    if (contains(cmd[i], "--cookies")) {
      if (i + 1 < cmd.size() && contains(ascii_lower(cmd[i + 1]), "authprofile") && removed_profile)
        *removed_profile = true;
      // Skips the option's value as well: {yt-dlp, --cookies, c.txt, --, link} becomes {yt-dlp,
      // --, link}.
      ++i;
      continue;
    }
    kept.push_back(cmd[i]);
  }
  return kept;
}

// Options go in front of the end-of-options marker, which stands before the link.
void append_options(std::vector<std::string>& cmd, std::initializer_list<std::string> opts) {
  // Without a marker, find gives the end of the command and the options are appended there.
  auto dd = std::find(cmd.begin(), cmd.end(), "--");
  cmd.insert(dd, opts.begin(), opts.end());
}

using RetryRule = bool (*)(RetryState&, const AttemptEnd&, RetryChoice&);

// One file found in place and nothing downloaded: a file this job did not make (an older, unrelated
// download of the same name) is never its result. The download runs again under the first free name.
bool beside_foreign_file(RetryState& st, const AttemptEnd& e, RetryChoice& c) {
  // Two or more kept files, a media destination of its own, or a file in made_by_job all make this
  // rule decline. It runs before note_files_made, so what this attempt is about to add to the set
  // does not influence the test.
  if (!(st.is_ytdlp && !e.failed && e.kept.size() == 1 && !e.first_media_dest && !st.made_by_job.count(e.kept.front())))
    return false;
  const std::string existing = e.kept.front();
  // At most three runs go to a new name. These runs do not count as attempts, so this limit is
  // what keeps them from going on without end.
  auto next = st.elsewhere_runs < 3 ? with_free_output_name(st.cmd, existing) : std::nullopt;
  if (!next) {
    // Remembered in the state although the rule declines; the remaining rules still get to judge
    // the attempt.
    st.taken_by_other = existing;
    return false;
  }
  ++st.elsewhere_runs;
  st.cmd = *next;
  c.counts_as_attempt = false;
  c.log.push_back("[Info] " + foundation::path_to_utf8(foundation::path_from_utf8(existing).filename()) +
                  " is already in the folder and was not made by this download: downloading beside it.");
  return true;
}

// Notes the files this attempt made, so that a later attempt finding them in place knows them; decides nothing.
bool note_files_made(RetryState& st, const AttemptEnd& e, RetryChoice&) {
  if (e.first_media_dest) st.made_by_job.insert(*e.first_media_dest);
  // The last destination is taken as this job's work only when no file was found in place during
  // the attempt.
  if (e.last_download_dest && e.kept.empty()) st.made_by_job.insert(*e.last_download_dest);
  st.made_by_job.insert(e.reported.begin(), e.reported.end());
  return false;
}

// The reused info JSON has expired: extract the link again, once.
bool fresh_extraction(RetryState& st, const AttemptEnd& e, RetryChoice& c) {
  // A blocked or successful attempt keeps its info JSON. The reset of info_json_retry_url further
  // down makes this happen once, and also turns off can_refresh_info_json for the next attempt.
  if (!(e.info_json_stale && st.info_json_retry_url && e.failed && !e.blocked && st.has_load_info())) return false;
  auto& cmd = st.cmd;
  auto it = std::find(cmd.begin(), cmd.end(), "--load-info-json");
  if (it != cmd.end()) {
    size_t i = static_cast<size_t>(it - cmd.begin());
    // The link takes the place of the option and its file: in {yt-dlp, --load-info-json, a.json,
    // -o, t}, i is 1, items 1 and 2 go, and the link is inserted at 1. The min keeps the erase
    // within the command when the option stands last.
    cmd.erase(cmd.begin() + static_cast<long>(i), cmd.begin() + static_cast<long>(std::min(i + 2, cmd.size())));
    cmd.insert(cmd.begin() + static_cast<long>(i), *st.info_json_retry_url);
  }
  // Read before the reset below, since the key may have to be derived from the retry link.
  c.forget_info_json_key = st.info_json_key ? st.info_json_key : seams::info_json_key_for_url(*st.info_json_retry_url);
  c.log.push_back("[Info cache] The reused metadata has expired - extracting this video again (once).");
  st.info_json_retry_url.reset();
  return true;
}

// A failed ffmpeg run whose command one of the ffmpeg policy's builders can mend, at most `limit` times:
// the mended command does not use up an attempt.
using CommandMender = std::optional<std::vector<std::string>> (*)(const std::vector<std::string>&,
                                                                  const std::vector<std::string>&);
// `used` refers to a counter in the retry state, so the limit holds for the whole run and not per
// attempt. It rises only when a command was really mended. Each repair starts from the current
// st.cmd, so later repairs build on earlier ones.
bool mend_ffmpeg(RetryState& st, const AttemptEnd& e, RetryChoice& c, int& used, int limit, CommandMender mend,
                 const char* message) {
  if (st.is_ytdlp || used >= limit || !e.failed) return false;
  auto next = mend(st.cmd, e.lines_lower);
  if (!next) return false;
  ++used;
  st.cmd = *next;
  c.counts_as_attempt = false;
  c.log.push_back(message);
  return true;
}

// Allows two repairs per run; after that, or when the builder finds nothing to mend, the later
// rules get their turn.
bool reencode_stream(RetryState& st, const AttemptEnd& e, RetryChoice& c) {
  return mend_ffmpeg(
      st, e, c, st.stream_copy_retries, 2, seams::stream_copy_reencode_args,
      "[Stream copy] The output container can't hold the source codec as-is - re-encoding that stream instead.");
}

bool gpu_to_cpu(RetryState& st, const AttemptEnd& e, RetryChoice& c) {
  // One GPU decision per run. Both outcomes below set gpu_fallback_done; a failure that is not
  // recognised leaves it unset and passes on to the encoder settings rule.
  if (st.is_ytdlp || st.gpu_fallback_done || !e.failed) return false;
  auto next = seams::gpu_encoder_cpu_fallback_args(st.cmd, e.lines_lower);
  auto enc = seams::gpu_encoder_of(st.cmd);
  if (!next) {
    // The card failed and this ffmpeg holds none of the software encoders that could take its place.
    if (!enc || !seams::gpu_encoder_failure_line(enc->first, e.lines_lower) ||
        !seams::gpu_software_replacement(st.cmd, enc->first).empty())
      return false;
    st.gpu_fallback_done = true;
    // The attempt loop writes the log lines first and then leaves, so the user sees this message
    // as the reason.
    c.ends_run = true;
    c.log.push_back("[Error] The graphics card could not encode this video (" + enc->first +
                    "), and this build of ffmpeg has no software encoder to take its place (" +
                    seams::gpu_software_wanted(enc->first) + "): choose another video codec.");
    return true;
  }
  st.gpu_fallback_done = true;
  GpuFallback g;
  g.encoder = enc ? enc->first : "";
  g.failure = seams::gpu_encoder_failure_line(g.encoder, e.lines_lower);
  // Has to be worked out before st.cmd is overwritten, because it is looked up from the command
  // that still names the GPU encoder.
  g.replacement = seams::gpu_software_replacement(st.cmd, g.encoder);
  c.gpu_fallback = g;
  st.cmd = *next;
  c.counts_as_attempt = false;
  c.log.push_back(
      "[GPU fallback] The graphics card could not encode this video - encoding on the CPU instead (slower).");
  return true;
}

// Comes after the GPU rule, so settings are adjusted only when that rule has declined. Three
// adjustments are allowed per run.
bool adjust_encoder_settings(RetryState& st, const AttemptEnd& e, RetryChoice& c) {
  return mend_ffmpeg(st, e, c, st.settings_retries, 3, seams::encoder_settings_fallback_args,
                     "[Settings fallback] The encoder refused a setting for this source - adjusting it and retrying.");
}

// YouTube cut an anonymous download with HTTP 403: one restart, which does not use up an attempt.
bool youtube_403_restart(RetryState& st, const AttemptEnd& e, RetryChoice& c) {
  // Applies to runs without cookies. When a line already asked for a retry without cookies, that
  // rule further down has to handle it, because this one leaves the command unchanged.
  if (!(st.is_ytdlp && st.targets_youtube && !st.youtube_403_retry_done && e.line_retry != LineRetry::without_cookies &&
        e.failed && !e.blocked && !any_arg_contains(st.cmd, "--cookies", true) &&
        std::any_of(e.lines_lower.begin(), e.lines_lower.end(),
                    [](const std::string& l) { return starts_with(l, "error:") && contains(l, "http error 403"); })))
    return false;
  st.youtube_403_retry_done = true;
  c.counts_as_attempt = false;
  c.log.push_back("[Retry] YouTube refused the video data partway (HTTP 403) - starting the download again (once).");
  return true;
}

bool without_cookies(RetryState& st, const AttemptEnd& e, RetryChoice& c) {
  if (e.line_retry != LineRetry::without_cookies) return false;
  c.log.push_back("[Smart Fallback] Preparing retry without cookies...");
  bool removed_profile = false;
  st.cmd = drop_cookie_pairs(st.cmd, &removed_profile);
  // If the dropped cookies came from the sign-in profile, it counts as used. Otherwise
  // access_denied could ask for the same profile again and the run would swing between the two.
  if (removed_profile) st.used_auth_profile = true;
  return true;
}

bool youtube_anonymous(RetryState& st, const AttemptEnd& e, RetryChoice&) {
  if (e.line_retry != LineRetry::youtube_anonymous) return false;
  std::vector<std::string> kept;
  for (size_t i = 0; i < st.cmd.size(); ++i) {
    // Drops an argument that begins with --cookies and the one after it, which covers both
    // --cookies and --cookies-from-browser.
    if (starts_with(st.cmd[i], "--cookies") || (i > 0 && starts_with(st.cmd[i - 1], "--cookies"))) continue;
    kept.push_back(st.cmd[i]);
  }
  st.cmd = kept;
  // Inserted right after the program name, ahead of any end-of-options marker. The command must
  // not be empty, since begin() + 1 has to be a valid position.
  if (!any_arg_contains(st.cmd, "youtube:player_client"))
    st.cmd.insert(st.cmd.begin() + 1, {YOUTUBE_SABR_EXTRACTOR_ARGS[0], YOUTUBE_SABR_EXTRACTOR_ARGS[1]});
  st.tried_youtube_anonymous = true;
  return true;
}

// Removes every cookie argument before adding the session file, so that a single cookie source is
// left. The tried flag clears youtube_session_left for later attempts, so youtube_wants_account
// cannot ask again.
bool youtube_session(RetryState& st, const AttemptEnd& e, RetryChoice&) {
  if (e.line_retry != LineRetry::youtube_session || !st.youtube_session_path) return false;
  std::vector<std::string> kept;
  for (size_t i = 0; i < st.cmd.size(); ++i) {
    if (contains(st.cmd[i], "--cookies") || (i > 0 && contains(st.cmd[i - 1], "--cookies"))) continue;
    kept.push_back(st.cmd[i]);
  }
  st.cmd = kept;
  st.cmd.insert(st.cmd.begin() + 1, {"--cookies", *st.youtube_session_path});
  st.tried_youtube_session = true;
  return true;
}

bool auth_profile(RetryState& st, const AttemptEnd& e, RetryChoice& c) {
  if (e.line_retry != LineRetry::auth_profile) return false;
  c.log.push_back("[Smart Fallback] Preparing retry with Auth Profile...");
  st.cmd = drop_cookie_pairs(st.cmd, nullptr);
  std::error_code ec;
  // If the folder is missing, the retry still runs, only without cookies.
  if (!st.auth_profile_dir.empty() && fs::is_directory(st.auth_profile_dir, ec))
    append_options(st.cmd,
                   {"--cookies-from-browser", "edge:" + foundation::path_to_utf8(st.auth_profile_dir / "EBWebView")});
  // Set in either case, so access_denied does not ask for the profile a second time.
  st.used_auth_profile = true;
  return true;
}

// In order: a file found in place that the job did not make, then a stale info JSON (nothing else can be
// judged on it), the ffmpeg repairs, YouTube's one restart, then the retry a line asked for.
constexpr std::pair<const char*, RetryRule> RETRY_POLICY[] = {
    {"beside a foreign file", beside_foreign_file},
    {"files made", note_files_made},
    {"fresh extraction", fresh_extraction},
    {"re-encode stream", reencode_stream},
    {"GPU to CPU", gpu_to_cpu},
    {"encoder settings", adjust_encoder_settings},
    {"YouTube 403 restart", youtube_403_restart},
    {"without cookies", without_cookies},
    {"YouTube anonymous", youtube_anonymous},
    {"YouTube session", youtube_session},
    {"sign-in profile", auth_profile},
};

}  // namespace

LineVerdict classify_line(const std::string& text, const AttemptFacts& f, bool stale_so_far) {
  std::string lower = ascii_lower(text);
  // The values follow the order of Line's fields. HTTP 403 counts as a cookie error only when
  // cookies are in use; without them the same line goes on to the later rules, and
  // youtube_403_restart may pick it up after the attempt.
  Line l{
      text,
      lower,
      stale_so_far,
      (contains(lower, "could not copy") && contains(lower, "cookie")) ||
          contains(lower, "cookies are no longer valid") || contains(lower, "rotated in the browser") ||
          (contains(lower, "http error 403") && f.using_cookies),
      contains(lower, "signature solving failed") || contains(lower, "n challenge solving failed"),
      contains(lower, "requested format is not available") || contains(lower, "only images are available for download"),
      contains(lower, "http error 429") || contains(lower, "too many requests")};
  LineVerdict v;
  // Rules that return false may already have written to v, and those notes stay in the verdict
  // that a later rule completes.
  for (LineRule rule : LINE_RULES)
    if (rule(l, f, v)) break;
  return v;
}

// Returns the command with its first output option pointed at a free name in the same folder, or
// none when there is no such option to change. beside_foreign_file then records the file as taken.
std::optional<std::vector<std::string>> with_free_output_name(const std::vector<std::string>& cmd,
                                                              const std::string& existing) {
  const fs::path taken = foundation::path_from_utf8(existing);
  const fs::path free = foundation::free_output_path(taken);
  std::string stem;
  // yt-dlp reads % in an output template as the start of a field, so each one in the stem is
  // doubled: a free stem "50% off" is written as "50%% off".
  for (char c : foundation::path_to_utf8(free.stem())) stem += c == '%' ? std::string("%%") : std::string(1, c);
  // The extension stays a template field, so yt-dlp fills in that of the file it really produces.
  const std::string tmpl =
      foundation::path_to_utf8(taken.parent_path() / foundation::path_from_utf8(stem)) + ".%(ext)s";
  std::vector<std::string> out = cmd;
  for (size_t i = 1; i < out.size(); ++i) {
    // What follows the marker is links, not options, even if it looks like one.
    if (out[i] == "--") break;
    if ((out[i] == "-o" || out[i] == "--output") && i + 1 < out.size()) {
      // A typed template ("thumbnail:...") is not the media's.
      if (out[i + 1].find(':') != std::string::npos && out[i + 1].find(':') < out[i + 1].find_first_of("/\\"))
        return std::nullopt;
      out[i + 1] = tmpl;
      return out;
    }
    if (starts_with(out[i], "--output=")) {
      out[i] = "--output=" + tmpl;
      return out;
    }
  }
  return std::nullopt;
}

bool RetryState::has_load_info() const { return std::find(cmd.begin(), cmd.end(), "--load-info-json") != cmd.end(); }

// The first rule that returns true wins. Each rule gets a fresh choice, so what a declining rule
// wrote there is lost, but its changes to the state remain; note_files_made relies on that. With
// no rule matching, the attempt loop ends the run.
std::optional<RetryChoice> choose_retry(RetryState& state, const AttemptEnd& end) {
  for (const auto& [name, rule] : RETRY_POLICY) {
    RetryChoice c;
    c.rule = name;
    if (rule(state, end, c)) return c;
  }
  return std::nullopt;
}

}  // namespace tarv::jobs
