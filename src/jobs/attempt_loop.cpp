// The attempt loop of a job run (attempt_loop.h).

#include "jobs/attempt_loop.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cookies/cookie_source.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/pyjson.h"
#include "foundation/safe_json.h"
#include "foundation/text.h"
#include "jobs/backend.h"
#include "jobs/job_slot.h"
#include "jobs/job_support.h"
#include "jobs/seams.h"
#include "linkrules/jobcommand.h"

namespace tarv::jobs {

using foundation::ascii_lower;

namespace {

// A reused info JSON says nothing of the page on the run's output (no "[generic] <page>: Extracting"): the
// page's id is read from the record when it is a page's one numbered embed, so the download is named as
// the same link typed in is.
std::optional<std::string> loaded_page_id(const std::vector<std::string>& cmd) {
  auto it = std::find(cmd.begin(), cmd.end(), "--load-info-json");
  if (it == cmd.end() || std::next(it) == cmd.end()) return std::nullopt;
  const std::filesystem::path path = foundation::path_from_utf8(*std::next(it));
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > foundation::STATE_FILE_MAX_BYTES) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = foundation::parse_json(text);
  return doc ? linkrules::single_page_embed_id(*doc) : std::nullopt;
}

// The one lookup of the sign-in profile's cookie database.
bool auth_profile_has_cookies() { return cookies::auth_profile_cookies_file().has_value(); }

// One attempt's process: its lines go through the line rules until one stops it. The retry a line asked
// for, and whether the reused info JSON was found stale.
struct AttemptRead {
  LineRetry retry = LineRetry::none;
  bool stopped = false;
  bool info_json_stale = false;
  std::vector<std::string> lines_lower;
};

AttemptRead read_attempt(Backend& b, JobSlot& s, JobProcess& p, const AttemptFacts& facts, AttemptsOutcome& o,
                         ProgressRange range, const ProgressSink& sink) {
  AttemptRead r;
  p.read_lines([&](const std::string& line) {
    std::string text = line;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (text.empty()) return true;
    r.lines_lower.push_back(ascii_lower(text));
    o.last_lines.push_back(text);
    LineVerdict v = classify_line(text, facts, r.info_json_stale);
    r.info_json_stale = r.info_json_stale || v.info_json_stale;
    if (v.blocked) s.set_blocked(v.blocked);
    if (v.instagram_rate_limited) o.instagram_rate_limited = true;
    if (v.output_already_exists) o.output_already_exists = true;
    for (const auto& l : v.log) b._js_append_log(l);
    if (v.to_output_rules) {
      auto dest_before = o.out.ytdlp_last_download_dest;
      apply_output_rules(facts.is_ytdlp, text, o.out, range, sink);
      if (facts.is_ytdlp && o.out.ytdlp_last_download_dest != dest_before) {
        std::lock_guard l(s.mu);
        s.cancel_partial = o.out.ytdlp_last_download_dest;
      }
    }
    if (!v.stop) return true;
    r.stopped = true;
    r.retry = v.retry;
    return false;
  });
  return r;
}

}  // namespace

std::optional<std::string> run_attempts(Backend& b, JobSlot& s, const RunFacts& run, RetryState& st, AttemptsOutcome& o,
                                        ProgressRange range, const ProgressSink& sink,
                                        const std::vector<std::string>& reported) {
  const auto& opt_session = st.youtube_session_path;
  int current_try = 0;
  while (current_try < run.max_attempts) {
    ++current_try;
    auto run_argv = with_ignored_config(with_utf8_output(with_plain_titles(st.cmd)));
    std::string error;
    // A run the user paused before this attempt existed starts suspended, and stays so until resumed.
    auto p = JobProcess::start(run_argv, &error, s.proc_paused);
    if (!p) return error;
    s.set_proc(p);
    b._record_run_command(run_argv);
    s.proc_started_event.set();
    o.out.reset_attempt();
    if (run.is_ytdlp) o.out.ytdlp_page_id = loaded_page_id(st.cmd);
    o.last_lines.clear();

    AttemptFacts facts;
    facts.is_ytdlp = run.is_ytdlp;
    facts.using_cookies = any_arg_contains(st.cmd, "--cookies", true);
    facts.cookies_option = any_arg_contains(st.cmd, "--cookies");
    facts.targets_youtube = run.targets_youtube;
    facts.targets_instagram = run.targets_instagram;
    facts.can_refresh_info_json = st.info_json_retry_url.has_value() && st.has_load_info();
    facts.youtube_session_left = opt_session.has_value() && !st.tried_youtube_session;
    facts.youtube_anonymous_left = !st.tried_youtube_anonymous;
    facts.auth_profile_left = !st.used_auth_profile;
    facts.auth_profile_has_cookies = auth_profile_has_cookies;
    AttemptRead read = read_attempt(b, s, *p, facts, o, range, sink);

    // A stop rule ends the reading: that attempt is killed with its whole tree (yt-dlp's own ffmpeg
    // included), so that nothing of it survives into the retry.
    p->close_output();
    auto cur = s.get_proc();
    if (read.stopped && cur) kill_tree(cur);
    if (cur) cur->wait();
    // After a cancel no retry of any kind starts; the run ends as cancelled.
    if (s.cancelled_by_user) break;

    cur = s.get_proc();
    std::optional<int> code = cur ? cur->exit_code() : std::nullopt;
    AttemptEnd end;
    end.failed = cur && code && *code != 0 && !s.cancelled_by_user;
    end.blocked = s.get_blocked().has_value();
    end.info_json_stale = read.info_json_stale;
    end.line_retry = read.retry;
    end.lines_lower = std::move(read.lines_lower);
    end.kept = o.out.ytdlp_kept;
    end.first_media_dest = o.out.ytdlp_first_media_dest;
    end.last_download_dest = o.out.ytdlp_last_download_dest;
    end.reported = reported;
    auto choice = choose_retry(st, end);
    if (!choice) break;
    if (choice->forget_info_json_key) seams::forget_info_json(*choice->forget_info_json_key);
    if (const auto& g = choice->gpu_fallback) {
      seams::forget_cached_gpu_encoder(g->encoder);
      foundation::log_warning("[GPU fallback] " + g->encoder + " -> " + g->replacement + ": " +
                              g->failure.value_or("None"));
      seams::record_gpu_fallback(g->encoder, g->replacement, g->failure);
    }
    for (const auto& l : choice->log) b._js_append_log(l);
    if (choice->ends_run) break;
    if (!choice->counts_as_attempt) --current_try;
  }
  return std::nullopt;
}

}  // namespace tarv::jobs
