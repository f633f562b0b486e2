// A job's child process as the worker reads it: the platform layer's child process (argv only, stdin from
// the null device, merged output split into decoded lines, process group, tree control, children that die
// with the application) with its lines queued so that the worker thread reads them in order and can stop
// reading at a stop rule.
// Thread-safe: one thread reads the lines; any thread may wait, signal or query.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plateforme/child_process.h"

namespace tarv::jobs {

class JobProcess {
 public:
  // Starts argv (program first). `start_paused` starts the whole run suspended. none + error on failure.
  static std::shared_ptr<JobProcess> start(const std::vector<std::string>& argv, std::string* error,
                                           bool start_paused = false);
  ~JobProcess();
  JobProcess(const JobProcess&) = delete;
  JobProcess& operator=(const JobProcess&) = delete;

  int pid() const;
  // Hands each decoded line to on_line in order; stops at the end of the output or when on_line answers
  // false (later lines are dropped). Only one thread may read.
  // With `stop_at_output_end`, it also returns once the output has ended while the process still runs.
  void read_lines(const std::function<bool(const std::string&)>& on_line, bool stop_at_output_end = false);
  // Drops every line not read yet and all later ones.
  void close_output();

  // Exit code (the program's status; -signal when a signal ended it, so never 0 then).
  int wait();
  std::optional<int> wait_for(double seconds);
  bool exited();
  std::optional<int> exit_code();

  void terminate();  // SIGTERM to the process itself
  void kill();       // SIGKILL to the whole tree
  bool suspend();    // the whole tree
  bool resume();

 private:
  JobProcess() = default;
  std::unique_ptr<plateforme::ChildProcess> child_;
  struct Lines {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool closed = false;
    bool output_ended = false;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// Kills a job process and every descendant it has now (a stop rule must also end yt-dlp's own ffmpeg).
void kill_tree(const std::shared_ptr<JobProcess>& p);

// Every descendant of `pid` (children before grandchildren); empty on any failure.
std::vector<int> descendant_pids(int pid);
// The process exists and is not a zombie.
bool pid_alive(int pid);

}  // namespace tarv::jobs
