// The single job slot of Backend: the running tool process, pause flag, hand-off events, the last run's
// result, the job log tail, the command list of the last job and the cancel targets. Every field is atomic
// or guarded by a short mutex that is never held across a process start, a wait or a page callback.
// Used by the page-call threads (start, pause, resume, cancel, conversions) and the worker thread.
#pragma once
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jobs/job_process.h"
#include "jobs/run_files.h"
#include "jobs/job_support.h"
#include "jobs/temp_job_files.h"

namespace tarv::jobs {

struct JobSlot {
  // The job's current child process (the last started one; none only after a cancel).
  std::shared_ptr<JobProcess> get_proc() {
    std::lock_guard l(mu);
    return proc;
  }
  void set_proc(std::shared_ptr<JobProcess> p) {
    std::lock_guard l(mu);
    proc = std::move(p);
  }

  std::optional<std::string> get_blocked() {
    std::lock_guard l(mu);
    return last_run_blocked;
  }
  void set_blocked(std::optional<std::string> b) {
    std::lock_guard l(mu);
    last_run_blocked = std::move(b);
  }

  std::atomic<bool> proc_paused{false};
  Event proc_started_event;
  Event worker_done_event;
  std::atomic<int> last_run_final_code{-1};
  std::atomic<bool> last_run_cancelled{false};
  std::atomic<bool> cancelled_by_user{false};
  std::atomic<bool> last_gallery_fallback_login_required{false};
  // A job has started (run start or job start line) and has not yet sent its one job end.
  std::atomic<bool> job_active{false};
  // Set by a two-phase job around its download phase: the file that phase writes is the job's temporary
  // source, not its output, so the worker keeps what it produced in last_run_outputs instead of announcing it.
  std::atomic<bool> hold_run_outputs{false};

  std::mutex mu;  // guards the fields below
  std::shared_ptr<JobProcess> proc;
  std::optional<std::string> last_run_blocked;
  std::optional<std::vector<std::string>> last_gallery_files;
  std::optional<std::vector<std::string>> last_temp_gallery_files;
  std::optional<std::string> last_temp_gallery_dir;
  std::vector<TempStem> cancel_temp_stems;
  std::optional<CancelOutput> cancel_output;
  std::optional<std::string> cancel_partial;  // the file yt-dlp is downloading (its ".part" goes on a cancel)
  std::shared_ptr<const RunFiles> run_files;  // what the running run's folders held before it (a cancel reads it)
  std::vector<int> gif_sibling_pids;          // parallel gifsicle trials beside proc (GIF conversion)
  std::vector<std::string> run_commands;
  bool run_commands_sealed = true;
  std::deque<std::string> recent_job_lines;  // capacity 25
  // A failed ffmpeg run's last error line, the message of its job's onComplete (taken by the job end).
  std::optional<std::string> last_run_error;
  std::optional<double> job_started_at;
  std::set<std::string> job_outputs;          // absolute paths reported by onOutputDetected
  std::vector<std::string> last_run_outputs;  // files the last run reported producing, in order
  // The server's name of the last run's download, cleaned into a title, when the link's own named nothing.
  std::optional<std::string> last_run_served_title;
  // Whether the last run's download was a page's one embedded video, which yt-dlp titled "<page title> (1)".
  bool last_run_single_embed = false;

  std::mutex thread_mu;
  std::thread worker;
  std::atomic<bool> shutting_down{false};
};

}  // namespace tarv::jobs
