// Job log, job end, the command list of the last job and the front-end-ready mark.
#include <chrono>
#include <cstdio>

#include "linkrules/output_rules.h"
#include "foundation/log.h"
#include "jobs/backend.h"
#include "jobs/job_slot.h"
#include "jobs/seams.h"

namespace tarv::jobs {

namespace {
constexpr size_t JOB_LOG_TAIL = 25;
constexpr size_t RUN_COMMANDS_MAX = 20;

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

void Backend::_js_append_log(std::string_view line) {
  std::string text(line);
  _call_react_callback("onLog", Json::array({text}));
  JobSlot& s = *job_slot_;
  std::lock_guard l(s.mu);
  s.recent_job_lines.push_back(text);
  while (s.recent_job_lines.size() > JOB_LOG_TAIL) s.recent_job_lines.pop_front();
}

void Backend::_log_job_start(std::string_view command) {
  JobSlot& s = *job_slot_;
  {
    std::lock_guard l(s.mu);
    s.recent_job_lines.clear();
    s.last_run_error.reset();
    s.job_started_at = wall_seconds();
  }
  // A new job never inherits the cancel of the one before it.
  s.cancelled_by_user = false;
  s.job_active = true;
  foundation::log_job_start(command);
}

void Backend::_release_job_slot() {
  JobSlot& s = *job_slot_;
  if (!s.job_active.exchange(false)) return;
  std::lock_guard l(s.mu);
  s.job_started_at.reset();
  s.recent_job_lines.clear();
  s.last_run_error.reset();
}

void Backend::finish_job(int code) {
  JobSlot& s = *job_slot_;
  std::optional<double> started;
  std::vector<std::string> tail;
  std::optional<std::vector<std::string>> gallery;
  std::string message;
  {
    std::lock_guard l(s.mu);
    started = s.job_started_at;
    s.job_started_at.reset();
    tail.assign(s.recent_job_lines.begin(), s.recent_job_lines.end());
    s.recent_job_lines.clear();
    if (s.last_run_error && code != 0 && code != 130) message = *s.last_run_error;
    s.last_run_error.reset();
    gallery = std::move(s.last_gallery_files);
    s.last_gallery_files.reset();
    // The cancel targets belong to the job that ends here; a later cancel must never remove them.
    s.cancel_temp_stems.clear();
    s.cancel_output.reset();
    s.cancel_partial.reset();
  }
  std::string elapsed = "?";
  if (started && *started != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1fs", wall_seconds() - *started);
    elapsed = buf;
  }
  if (code == 0) {
    foundation::log_info("job end: ok (" + elapsed + ")");
  } else if (code == 130) {
    foundation::log_info("job end: cancelled (" + elapsed + ")");
  } else {
    std::vector<std::string> kept;
    for (const auto& t : tail) {
      std::string x = linkrules::strip(t);
      if (!x.empty()) kept.push_back(x);
    }
    if (kept.size() > 15) kept.erase(kept.begin(), kept.end() - 15);
    std::string msg = "job end: FAILED code=" + std::to_string(code) + " (" + elapsed + ") - last lines:";
    if (kept.empty()) msg += "\n    (no output)";
    for (const auto& k : kept) msg += "\n    " + command_for_log(k, static_cast<size_t>(-1));
    foundation::log_warning(msg);
  }
  bool success = code == 0, cancelled = code == 130;
  // A full bar says the job is done: a failed job keeps the progress it really made.
  if (success) _call_react_callback("onProgress", Json::array({100, "", ""}));
  Json files = gallery ? Json(*gallery) : Json(nullptr);
  auto blocked = s.get_blocked();
  _call_react_callback("onComplete",
                       Json::array({success, message, cancelled, files, blocked ? Json(*blocked) : Json(nullptr)}));
}

void Backend::_js_download_finished(int code) {
  // Exactly one job end per job: whoever ends it first takes the token; a late second end (a cancel that
  // raced the worker's own end) sends nothing.
  if (!job_slot_->job_active.exchange(false)) return;
  finish_job(code);
}

void Backend::_js_download_finished_unless_cancelled(int code) {
  if (job_slot_->cancelled_by_user.exchange(false)) return;
  _js_download_finished(code);
}

void Backend::_record_run_command(const std::vector<std::string>& argv) {
  try {
    JobSlot& s = *job_slot_;
    std::string line = format_run_argv(argv);
    std::lock_guard l(s.mu);
    if (s.run_commands_sealed) {
      s.run_commands.clear();
      s.run_commands_sealed = false;
    }
    if (!line.empty()) {
      s.run_commands.push_back(line);
      while (s.run_commands.size() > RUN_COMMANDS_MAX) s.run_commands.erase(s.run_commands.begin());
    }
  } catch (...) {
    // Losing one history line never disturbs the run.
  }
}

Json Backend::get_last_run_commands() {
  JobSlot& s = *job_slot_;
  std::vector<std::string> copy;
  {
    std::lock_guard l(s.mu);
    s.run_commands_sealed = true;
    copy = s.run_commands;
  }
  return Json{{"ok", true}, {"commands", collapse_retry_commands(copy)}};
}

Json Backend::report_frontend_ready() {
  seams::startup_mark("frontend_interactive");
  seams::write_startup_profile();
  seams::telemetry_mark_ready();
  return Json{{"ok", true}};
}

}  // namespace tarv::jobs
