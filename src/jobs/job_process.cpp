/*
 * Runs a command as a child process and passes its output, line by line, to a reader. The
 * callbacks given to the platform layer fill a queue guarded by a mutex, and the read loop empties
 * it until the run is over or the output is closed. The remaining calls wait for, pause or end
 * that child, or work by pid on the processes below it.
 */
#include "jobs/job_process.h"

#include <chrono>

#include "plateforme/plateforme_process.h"

namespace tarv::jobs {

std::shared_ptr<JobProcess> JobProcess::start(const std::vector<std::string>& argv, std::string* error,
                                              bool start_paused) {
  auto p = std::shared_ptr<JobProcess>(new JobProcess());
  plateforme::ChildSpec spec;
  spec.argv = argv;
  // The gallery code passes the job's pause flag here, so a tool launched while the job is paused
  // starts held.
  spec.start_paused = start_paused;
  // Weak, so that a callback arriving after the last owner has let go finds no queue and returns.
  std::weak_ptr<Lines> weak = p->lines_;
  spec.on_line = [weak](const std::string& line) {
    auto l = weak.lock();
    if (!l) return;
    {
      std::lock_guard g(l->mu);
      if (l->closed) return;
      l->queue.push_back(line);
    }
    l->cv.notify_one();
  };
  spec.on_output_end = [weak] {
    auto l = weak.lock();
    if (!l) return;
    {
      std::lock_guard g(l->mu);
      l->output_ended = true;
    }
    l->cv.notify_one();
  };
  p->child_ = plateforme::ChildProcess::start(std::move(spec), error);
  if (!p->child_) return nullptr;
  return p;
}

JobProcess::~JobProcess() = default;

int JobProcess::pid() const { return static_cast<int>(child_->pid()); }

// The end of the run is looked at only when the queue is empty, so lines already queued are
// delivered first; closing the output drops them instead.
void JobProcess::read_lines(const std::function<bool(const std::string&)>& on_line, bool stop_at_output_end) {
  for (;;) {
    std::optional<std::string> line;
    {
      std::unique_lock g(lines_->mu);
      if (lines_->closed) return;
      if (lines_->queue.empty()) {
        // Every line has been delivered once the run is over (exited and output read to the end).
        if (!child_->running() || (stop_at_output_end && lines_->output_ended)) {
          if (lines_->queue.empty()) return;
        } else if (lines_->output_ended) {
          // No line can come any more: the run's exit is what ends the reading, and nothing would notify the
          // lines' condition of it (a tool's exit came up to 50 ms late to every job).
          g.unlock();
          child_->wait(0.05);
          continue;
        } else {
          // The 50 ms limit makes the loop look again at whether the child still runs, as an exit
          // alone does not signal this condition.
          lines_->cv.wait_for(g, std::chrono::milliseconds(50));
          continue;
        }
      }
      line = std::move(lines_->queue.front());
      lines_->queue.pop_front();
    }
    // Called with the mutex released, so the handler may take its time or close the output itself.
    if (!on_line(*line)) {
      close_output();
      return;
    }
  }
}

void JobProcess::close_output() {
  std::lock_guard g(lines_->mu);
  lines_->closed = true;
  lines_->queue.clear();
}

int JobProcess::wait() { return child_->wait()->exit_code; }

std::optional<int> JobProcess::wait_for(double seconds) {
  if (auto e = child_->wait(seconds)) return e->exit_code;
  return std::nullopt;
}

bool JobProcess::exited() { return !child_->running(); }

std::optional<int> JobProcess::exit_code() { return wait_for(0); }

void JobProcess::terminate() {
  if (child_->running()) plateforme::terminate_pid(child_->pid());
}

void JobProcess::kill() { child_->kill(); }

bool JobProcess::suspend() {
  if (child_->running()) child_->pause();
  return true;
}

bool JobProcess::resume() {
  if (child_->running()) child_->resume();
  return true;
}

std::vector<int> descendant_pids(int pid) {
  std::vector<int> out;
  for (auto p : plateforme::list_descendants(pid)) out.push_back(static_cast<int>(p));
  return out;
}

bool pid_alive(int pid) {
  if (plateforme::IS_WINDOWS) return plateforme::process_exists(pid);
  auto st = plateforme::process_state(pid);
  // A zombie keeps its pid until it is reaped; counted as alive, it would hold a cancel for its
  // full second.
  return st && *st != 'Z' && *st != 'X';
}

void kill_tree(const std::shared_ptr<JobProcess>& p) {
  if (!p) return;
  // Listed before the kill, because orphaned children get another parent and could no longer be
  // found from this pid.
  auto kids = descendant_pids(p->pid());
  p->kill();
  for (int k : kids) plateforme::kill_pid(k);
}

}  // namespace tarv::jobs
