// The attempts of one job run: each starts the tool on the retry state's command, reads its lines through
// the line rules (attempt_rules.h) until one stops it, kills the attempt's tree when one did, waits for it,
// and lets the retry policy pick the next command or end the run. A cancel ends the run after the attempt
// under way. Called only from the job worker's thread.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "jobs/attempt_rules.h"
#include "jobs/progress_rules.h"

namespace tarv::jobs {

class Backend;
struct JobSlot;

// What the whole run knows before its first attempt.
struct RunFacts {
  bool is_ytdlp = false;
  bool gallery_only = false;  // a confirmed image gallery: gallery-dl alone, no yt-dlp attempt
  bool targets_youtube = false;
  bool targets_instagram = false;
  int max_attempts = 0;  // attempts that count; the command's repairs come on top
  std::vector<std::string> original_cookie_args;
};

// What the attempts leave for the run's end.
struct AttemptsOutcome {
  OutputState out;
  bool output_already_exists = false;
  bool instagram_rate_limited = false;
  std::vector<std::string> last_lines;  // the last attempt's lines as written
};

// Runs the attempts on `b`'s log and `s`, the job slot (its process, pause, cancel and block reason);
// `reported`: the files the run has reported so far. Answers why an attempt's process could not start, or
// none; the slot's process is then the last one that ran.
std::optional<std::string> run_attempts(Backend& b, JobSlot& s, const RunFacts& run, RetryState& st, AttemptsOutcome& o,
                                        ProgressRange range, const ProgressSink& sink,
                                        const std::vector<std::string>& reported);

}  // namespace tarv::jobs
