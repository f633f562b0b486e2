// The job worker's two decisions, apart from the processes they steer, so that each can be tested on its own:
// what one output line of an attempt means (log it, read it for progress, or stop the attempt for a retry),
// and, once an attempt has ended, which retry comes next. Both are ordered tables of rules; the first rule
// that decides wins. Pure but for the rules that look at the disk (the sign-in profile's cookies, asked
// lazily through AttemptFacts, and the profile folder). Called only from the job worker's thread.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarv::jobs {

// The retries a line can ask for (the attempt is stopped and the command rewritten after it).
enum class LineRetry { none, without_cookies, youtube_anonymous, youtube_session, auth_profile };

// What the line rules know of the run and of the attempt's command; fixed for the attempt.
struct AttemptFacts {
  bool is_ytdlp = false;
  bool using_cookies = false;   // an argument holding "--cookies", in any case
  bool cookies_option = false;  // an argument holding "--cookies" as written
  bool targets_youtube = false;
  bool targets_instagram = false;
  bool can_refresh_info_json = false;  // the command reuses an info JSON and the link to extract again is known
  bool youtube_session_left = false;   // a kept-aside YouTube session not tried yet
  bool youtube_anonymous_left = false;
  bool auth_profile_left = false;                  // the sign-in profile not used yet
  std::function<bool()> auth_profile_has_cookies;  // asked only when a line needs it
};

// What one line means. `log` holds the job log's lines in order (the line itself included where it is shown).
struct LineVerdict {
  bool stop = false;  // the attempt is killed with its whole process tree
  LineRetry retry = LineRetry::none;
  std::optional<std::string> blocked;  // YouTube's block reason ("rate_limited", "bot_check", ...)
  bool info_json_stale = false;        // the reused info JSON has expired
  bool instagram_rate_limited = false;
  bool output_already_exists = false;  // ffmpeg refused to overwrite
  bool to_output_rules = false;        // read for progress and produced files, after its log lines
  std::vector<std::string> log;
};

// `text` is the line without its trailing white space, not empty; `stale_so_far`: an earlier line of this
// attempt said the reused info JSON has expired.
LineVerdict classify_line(const std::string& text, const AttemptFacts& facts, bool stale_so_far);

// The run's command and what its attempts have used up, as the retry policy rewrites them.
struct RetryState {
  std::vector<std::string> cmd;
  bool is_ytdlp = false;
  bool targets_youtube = false;
  std::optional<std::string> info_json_retry_url;  // extract this link again, once, instead of the reused JSON
  std::optional<std::string> info_json_key;        // the reused JSON's cache key, when the dispatch knew it
  std::optional<std::string> youtube_session_path;
  std::filesystem::path auth_profile_dir;
  int stream_copy_retries = 0;
  int settings_retries = 0;
  bool gpu_fallback_done = false;
  bool youtube_403_retry_done = false;
  bool tried_youtube_session = false;
  bool tried_youtube_anonymous = false;
  bool used_auth_profile = false;
  // Media files this job's own attempts wrote; how often a file found in place sent the download beside
  // it; the file found in place that is not the job's, when the download could not go beside it.
  std::set<std::string> made_by_job;
  int elsewhere_runs = 0;
  std::optional<std::string> taken_by_other;
  bool has_load_info() const;
};

// How an attempt ended.
struct AttemptEnd {
  bool failed = false;   // exited with a code other than 0, not cancelled
  bool blocked = false;  // a block reason was seen
  bool info_json_stale = false;
  LineRetry line_retry = LineRetry::none;
  std::vector<std::string> lines_lower;  // the attempt's lines, lower case
  // What yt-dlp said of its files: found in place ("has already been downloaded"), the first media file
  // it wrote and the last download destination; and every file the run reported so far.
  std::vector<std::string> kept;
  std::optional<std::string> first_media_dest;
  std::optional<std::string> last_download_dest;
  std::vector<std::string> reported;
};

struct GpuFallback {
  std::string encoder;
  std::string replacement;
  std::optional<std::string> failure;
};

// The retry chosen; `state.cmd` already holds its command. The worker logs `log` to the job and carries out
// the bookkeeping named here.
struct RetryChoice {
  std::string rule;
  bool counts_as_attempt = true;  // repairs of the command (encoders, one 403 restart) do not use up an attempt
  std::vector<std::string> log;
  std::optional<std::string> forget_info_json_key;
  std::optional<GpuFallback> gpu_fallback;
  bool ends_run = false;  // no retry after all: the run ends here, with `log` saying why
};

// The command with its output template (-o) naming the first free "name (n)" beside `existing`, the file
// yt-dlp found in place; none when the command has no plain template to change.
std::optional<std::vector<std::string>> with_free_output_name(const std::vector<std::string>& cmd,
                                                              const std::string& existing);

// The next attempt after `end`, or none when the run ends with this attempt.
std::optional<RetryChoice> choose_retry(RetryState& state, const AttemptEnd& end);

}  // namespace tarv::jobs
