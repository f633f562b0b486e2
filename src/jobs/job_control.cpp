// Pause, resume and cancel of the job's whole process tree.

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/os_files.h"
#include "jobs/backend.h"
#include "jobs/job_slot.h"

namespace tarv::jobs {

namespace fs = std::filesystem;

namespace {
constexpr double PROC_STARTED_WAIT_S = 2.0;

// Descendants first, then the parallel gifsicle trials of a GIF batch (when `pid` is the job's process).
std::vector<int> child_processes(JobSlot& s, int pid) {
  std::vector<int> out = descendant_pids(pid);
  auto proc = s.get_proc();
  if (proc && proc->pid() == pid) {
    std::vector<int> siblings;
    {
      std::lock_guard l(s.mu);
      siblings = s.gif_sibling_pids;
    }
    for (int sp : siblings)
      if (pid_alive(sp)) out.push_back(sp);
  }
  return out;
}
}  // namespace

Json Backend::pause_download() {
  JobSlot& s = *job_slot_;
  s.proc_started_event.wait_for(PROC_STARTED_WAIT_S);
  auto proc = s.get_proc();
  if (!proc) {
    _js_append_log("[Info] No active download to pause.");
    return Json{{"ok", false}, {"paused", false}};
  }
  if (s.proc_paused) {
    _js_append_log("[Info] Download is already paused.");
    return Json{{"ok", true}, {"paused", true}};
  }
  try {
    // The job's own process first, then everything below it.
    proc->suspend();
    for (int pid : child_processes(s, proc->pid())) plateforme::suspend_pid(pid);
    s.proc_paused = true;
    _js_append_log("[Paused] Download paused.");
    _call_page_function("tarvDownloadPaused", Json::array({true}));
    return Json{{"ok", true}, {"paused", true}};
  } catch (const std::exception& e) {
    _js_append_log(std::string("[Error] Failed to pause: ") + e.what());
    return Json{{"ok", false}, {"paused", false}};
  }
}

Json Backend::resume_download() {
  JobSlot& s = *job_slot_;
  s.proc_started_event.wait_for(PROC_STARTED_WAIT_S);
  auto proc = s.get_proc();
  if (!proc) {
    _js_append_log("[Info] No active download to resume.");
    return Json{{"ok", false}, {"paused", false}};
  }
  if (!s.proc_paused) {
    _js_append_log("[Info] Download is not paused.");
    return Json{{"ok", true}, {"paused", false}};
  }
  try {
    proc->resume();
    for (int pid : child_processes(s, proc->pid())) plateforme::resume_pid(pid);
    s.proc_paused = false;
    _js_append_log("[Resumed] Download resumed.");
    _call_page_function("tarvDownloadPaused", Json::array({false}));
    return Json{{"ok", true}, {"paused", false}};
  } catch (const std::exception& e) {
    _js_append_log(std::string("[Error] Failed to resume: ") + e.what());
    return Json{{"ok", false}, {"paused", true}};
  }
}

Json Backend::cancel_download() {
  JobSlot& s = *job_slot_;
  s.proc_started_event.wait_for(PROC_STARTED_WAIT_S);
  auto proc = s.get_proc();
  // A job that has already sent its end has nothing left to cancel: no second job end, and no cancel flag
  // left behind for the next job to trip over.
  if (!proc || !s.job_active) {
    _js_append_log("[Info] No active download to cancel.");
    return Json{{"ok", false}, {"action", "none"}};
  }
  try {
    s.cancelled_by_user = true;
    auto children = child_processes(s, proc->pid());
    proc->terminate();
    if (!proc->wait_for(1.0)) {
      proc->kill();
      proc->wait();
    }
    for (int pid : children) plateforme::terminate_pid(pid);
    if (!children.empty()) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      for (;;) {
        bool any = false;
        for (int pid : children) any = any || pid_alive(pid);
        if (!any || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      for (int pid : children)
        if (pid_alive(pid)) plateforme::kill_pid(pid);
    }
    s.set_proc(nullptr);
    s.proc_paused = false;
    std::vector<TempStem> stems;
    std::optional<CancelOutput> output;
    std::optional<std::string> partial;
    std::shared_ptr<const RunFiles> files;
    {
      std::lock_guard l(s.mu);
      stems = std::move(s.cancel_temp_stems);
      s.cancel_temp_stems.clear();
      output = std::move(s.cancel_output);
      s.cancel_output.reset();
      partial = std::move(s.cancel_partial);
      s.cancel_partial.reset();
      files = s.run_files;
    }
    remove_temp_job_files(stems);
    if (output && !output->existed_before) {
      // The partial output goes under the one path rule, its own folder as the root.
      const fs::path partial_output = foundation::path_from_utf8(output->path);
      linkrules::remove_by_rule(partial_output, linkrules::job_folder_context(partial_output.parent_path()));
    }
    _js_append_log("[Cancelled] Download cancelled by user.");
    // What yt-dlp had of the file so far goes with the job, and the log says so.
    const auto made_by_run = [&files](const std::string& piece) { return files && files->made_by_run(piece); };
    if (partial && remove_partial_download(*partial, made_by_run) > 0)
      _js_append_log("[Cancelled] Removed the partial download of " +
                     foundation::path_to_utf8(foundation::path_from_utf8(*partial).filename()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (s.job_active.exchange(false)) {
      finish_job(130);
    } else {
      // The job ended on its own meanwhile and sent its end: the flag must not reach the next job.
      s.cancelled_by_user = false;
    }
    return Json{{"ok", true}, {"action", "cancelled"}};
  } catch (const std::exception& e) {
    _js_append_log(std::string("[Error] Failed to cancel: ") + e.what());
    s.set_proc(nullptr);
    return Json{{"ok", false}, {"action", "error"}};
  }
}

}  // namespace tarv::jobs
