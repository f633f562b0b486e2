// The job's child processes on Linux: started from an argument list (never a shell), stdin from the null
// device, stdout and stderr merged into one pipe read line by line (CR, LF or CR LF), own process group,
// killed when the starting thread's process ends, tree walk for pause/resume/cancel.
// Stand-in for the platform layer's child-process facility until that one is merged; same duties.
// Thread-safe: one thread reads the output; any thread may wait, signal or query.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarv::jobs {

class JobProcess {
 public:
  // Starts argv[0] (searched on PATH when it has no "/"). `merge_output` false sends stdout and stderr to
  // the null device (time-limited helper runs that only need the exit code). none + error on failure.
  static std::shared_ptr<JobProcess> start(const std::vector<std::string>& argv, std::string* error,
                                           bool merge_output = true);
  ~JobProcess();
  JobProcess(const JobProcess&) = delete;
  JobProcess& operator=(const JobProcess&) = delete;

  int pid() const { return pid_; }
  // Calls on_line for each decoded line as soon as its terminator arrives; stops at the end of the output
  // or when on_line answers false. Only one thread may read.
  void read_lines(const std::function<bool(const std::string&)>& on_line);
  // Reads everything (for short helper runs).
  std::string read_all();
  void close_output();

  // Exit code: the program's code, or 128 + signal when a signal ended it (never 0 then).
  int wait();
  std::optional<int> wait_for(double seconds);
  bool exited();
  std::optional<int> exit_code();

  // Signals, never sent to a process already known to have ended.
  void terminate();  // SIGTERM
  void kill();       // SIGKILL
  bool suspend();    // SIGSTOP
  bool resume();     // SIGCONT

 private:
  JobProcess() = default;
  bool poll_locked();
  int pid_ = -1;
  int out_fd_ = -1;
  std::mutex mu_;
  std::optional<int> code_;
};

// Every descendant of `pid` (children, grandchildren, ...), found through /proc; empty on any failure.
std::vector<int> descendant_pids(int pid);
// Signals to a process by id (used for descendants); false on failure.
bool signal_pid(int pid, int sig);
bool pid_alive(int pid);
// One line of tool output as text: UTF-8 when valid, else the locale's charset (UTF-8 here), else UTF-8
// with U+FFFD for each invalid sequence.
std::string decode_subprocess_line(const std::string& raw);

}  // namespace tarv::jobs
