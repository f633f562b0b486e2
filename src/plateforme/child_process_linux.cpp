// Linux branch of the child-process layer: fork/execve from a long-lived launcher thread, a process
// group per run, a pidfd to learn of the exit, and /proc walks to reach every descendant.
#ifndef _WIN32
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/os_files.h"
#include "plateforme/child_process.h"
#include "plateforme/child_process_impl.h"
#include "foundation/threads.h"

extern char** environ;

namespace tarv::plateforme {

// ---------------------------------------------------------------------------------------------
// Decoding helpers of this system.

std::string _ansi_codepage() {
  // The locale's character set without changing the locale: the program may never have called
  // setlocale, so read the environment the way the C library would.
  const char* vars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  for (const char* v : vars) {
    const char* val = std::getenv(v);
    if (!val || !*val) continue;
    std::string s(val);
    auto dot = s.find('.');
    if (dot == std::string::npos) return (s == "C" || s == "POSIX") ? "ANSI_X3.4-1968" : "ISO-8859-1";
    auto at = s.find('@', dot);
    std::string cs = s.substr(dot + 1, at == std::string::npos ? std::string::npos : at - dot - 1);
    return cs.empty() ? "cp1252" : cs;
  }
  return "ANSI_X3.4-1968";
}

std::optional<std::string> decode_strict_in(const std::string& encoding, std::string_view bytes) {
  // Python-style names ("latin-1", "cp1252") next to the C library's own ("ISO-8859-1", "CP1252").
  std::string name;
  for (char c : encoding) name += static_cast<char>(c == '_' ? '-' : std::tolower(static_cast<unsigned char>(c)));
  if (name == "latin-1" || name == "latin1" || name == "l1" || name == "iso8859-1") name = "iso-8859-1";
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in_p = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* out_p = out.data();
  size_t out_left = out.size();
  size_t rc = iconv(cd, &in_p, &in_left, &out_p, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The launcher thread.
//
// PR_SET_PDEATHSIG fires when the THREAD that forked the child ends, not the process. Tool runs are
// started from short-lived worker threads, so every fork happens on one thread that lives as long as
// the process: the children then die exactly when the application does.

namespace {

class Launcher {
 public:
  static Launcher& get() {
    // Leaked on purpose: the thread must outlive every static destructor that might start or end a run.
    static Launcher* instance = new Launcher();
    return *instance;
  }

  void run(const std::function<void()>& task) {
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back([&] {
        task();
        std::lock_guard l(done_mu);
        done = true;
        done_cv.notify_one();
      });
    }
    cv_.notify_one();
    std::unique_lock l(done_mu);
    done_cv.wait(l, [&] { return done; });
  }

 private:
  Launcher() {
    foundation::start_thread("child-launcher", [this] {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !queue_.empty(); });
          task = std::move(queue_.front());
          queue_.pop_front();
        }
        try {
          task();
        } catch (...) {
          // A queued task's failure must not end the worker; the next task still runs.
        }
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// How much lower than the application a low-priority run is scheduled (nice steps).
constexpr int LOW_PRIORITY_NICE = 10;

// What the child does between its start and execve, read from the parent's memory (the parent waits).
struct ChildSetup {
  pid_t parent;
  int stdin_fd, out_fd, stderr_fd, err_fd;
  const char* cwd;  // null: stay
  const char* program;
  char* const* argv;
  char* const* envp;
  int nice_increment;  // 0: the parent's priority
};

// Only system calls from here to execve: the child may share the parent's memory (see start_child).
int child_main(void* arg) {
  const ChildSetup& s = *static_cast<const ChildSetup*>(arg);
  auto report = [&s](int tag) {
    int data[2] = {tag, errno};
    ssize_t w = ::write(s.err_fd, data, sizeof data);
    (void)w;
    ::_exit(127);
  };
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != s.parent) ::_exit(127);  // the application died before the line above
  // Ignored signals and the blocked mask survive execve; tools expect the defaults (SIGPIPE!).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(s.stdin_fd, 0) < 0 || ::dup2(s.out_fd, 1) < 0 || ::dup2(s.stderr_fd, 2) < 0) report(1);
#ifdef SYS_close_range
  // Descriptors other libraries opened without close-on-exec must not leak into tools.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
  if (s.cwd && ::chdir(s.cwd) != 0) report(2);
  if (s.nice_increment) ::setpriority(PRIO_PROCESS, 0, ::getpriority(PRIO_PROCESS, 0) + s.nice_increment);
  ::execve(s.program, s.argv, s.envp);
  report(3);
  return 127;
}

// Starts the child without copying the parent's memory: it runs on a stack of its own in the parent's
// address space while the parent waits for its execve (as posix_spawn does). fork() copied the page tables
// of the whole window process, tens of milliseconds for every tool run from the window. Every signal is
// blocked around the start, so no handler of the parent runs in the child before it resets them. Falls back
// to fork() where the kernel refuses. Launcher thread only (the stack is its own).
// SIGCHLD stays open: the child has no children of its own to hear from before execve, and a child that
// ends while its parent thread blocks SIGCHLD has the signal queued to the whole process, where it wakes
// another thread and fails that thread's socket read with a time-out (EINTR).
pid_t start_child(ChildSetup& setup) {
  constexpr size_t STACK_BYTES = 256 * 1024;
  static thread_local unsigned char* stack = nullptr;
  if (!stack) stack = static_cast<unsigned char*>(std::aligned_alloc(64, STACK_BYTES));
  sigset_t all, old;
  sigfillset(&all);
  sigdelset(&all, SIGCHLD);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t child = -1;
  if (stack) child = ::clone(child_main, stack + STACK_BYTES, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child >= 0) return child;
  if (stack && clone_errno != ENOSYS && clone_errno != EINVAL && clone_errno != EPERM) {
    errno = clone_errno;
    return -1;
  }
  child = ::fork();
  if (child == 0) ::_exit(child_main(&setup));
  return child;
}

int pidfd_open_compat(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

std::string find_program(const std::string& name, const std::string& path_var) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  for (;;) {
    size_t colon = path_var.find(':', start);
    std::string dir = path_var.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

}  // namespace

std::optional<std::filesystem::path> find_executable(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const char* p = std::getenv("PATH");
  std::string found = find_program(name, p ? p : "/usr/local/bin:/usr/bin:/bin");
  if (found.empty()) return std::nullopt;
  return foundation::path_from_utf8(found);
}

// ---------------------------------------------------------------------------------------------

struct ChildProcess::Impl {
  ChildSpec spec;
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;  // standard error's own pipe, only with spec.on_err_bytes
  int pid_fd = -1;

  mutable std::mutex mu;  // guards everything below and the validity of `pid` as a live/zombie id
  std::condition_variable cv;
  bool reaped = false;
  bool finished = false;
  bool is_paused = false;
  ChildExit exit;

  std::thread reader;
  int in_fd = -1;  // the write end of standard input, for the stdin writer
  std::thread stdin_writer;

  // Caller holds `mu`. Gathers every target first, then signals the group and each process.
  void kill_tree_locked() {
    exit.killed = true;
    std::vector<Pid> targets;
    if (!reaped) {
      auto d = list_descendants(pid);
      targets.assign(d.rbegin(), d.rend());
    }
    // Members of the run's group that were handed to another parent (their own parent died).
    auto group = list_group_members(pid);
    for (Pid g : group) {
      auto d = list_descendants(g);
      targets.insert(targets.end(), d.rbegin(), d.rend());
      targets.push_back(g);
    }
    // While the root is not reaped its id still names it (alive or zombie), so the group id cannot
    // have been reused; after the reap the group is signalled only if members remain.
    if (!reaped || !group.empty()) ::killpg(pid, SIGKILL);
    for (Pid p : targets) ::kill(static_cast<pid_t>(p), SIGKILL);
    if (!reaped) ::kill(pid, SIGKILL);
  }

  // Suspends (SIGSTOP) or resumes (SIGCONT) the whole tree.
  bool signal_tree_locked(bool suspend) {
    if (reaped || finished) return false;
    const int sig = suspend ? SIGSTOP : SIGCONT;
    // Two passes: a process outside the group could start a child between listing and signalling.
    bool ok = false;
    for (int pass = 0; pass < 2; ++pass) {
      ok = ::killpg(pid, sig) == 0 || ::kill(pid, sig) == 0;
      for (Pid p : list_descendants(pid)) ::kill(static_cast<pid_t>(p), sig);
    }
    return ok;
  }

  void reap_locked(bool block) {
    if (reaped) return;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) {
      reaped = true;
      if (WIFEXITED(status)) {
        exit.exit_code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        exit.signal = WTERMSIG(status);
        exit.exit_code = -exit.signal;
      }
    } else if (r < 0 && errno == ECHILD) {
      reaped = true;  // someone else reaped it; the status is lost
    }
  }

  // Caller holds `mu`: closes what is left open, reaps the root and releases the waiters.
  void finish_locked() {
    for (int* fd : {&out_fd, &err_fd}) {
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    }
    reap_locked(true);
    if (pid_fd >= 0) {
      ::close(pid_fd);
      pid_fd = -1;
    }
    finished = true;
    is_paused = false;
    cv.notify_all();
  }

  // The reader thread's entry: whatever happens in it, the run ends (tree killed if still alive) and
  // waiters are released.
  void read_loop() {
    try {
      read_loop_body();
      return;
    } catch (...) {
      // Whatever happens, the run is ended below.
    }
    std::lock_guard lock(mu);
    if (!reaped) kill_tree_locked();
    finish_locked();
  }

  void read_loop_body() {
    using clock = std::chrono::steady_clock;
    const bool has_deadline = spec.timeout_s > 0;
    const auto deadline = clock::now() + std::chrono::microseconds(static_cast<long long>(spec.timeout_s * 1e6));
    // After the root exits, descendants that kept the pipe open get this long of silence before the
    // reading stops (the run is over; a stray grandchild must not hold it open forever).
    constexpr auto DRAIN_IDLE = std::chrono::milliseconds(1000);
    LineSplitter splitter;
    std::string chunk(65536, '\0');
    bool exited = false;
    bool timed_out = false;
    auto sink = [this](std::string&& l) { detail::deliver_line(spec, std::move(l)); };
    for (;;) {
      bool root_gone;
      {
        std::lock_guard lock(mu);
        if (!exited && pid_fd < 0) reap_locked(false);
        root_gone = reaped;
      }
      if (root_gone) exited = true;
      if (exited && out_fd < 0 && err_fd < 0) break;

      int timeout_ms = -1;
      auto now = clock::now();
      if (has_deadline && !timed_out) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (left <= 0) {
          std::lock_guard lock(mu);
          timed_out = true;
          exit.timed_out = true;
          kill_tree_locked();
          continue;
        }
        timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      if (exited) timeout_ms = static_cast<int>(DRAIN_IDLE.count());
      if (pid_fd < 0 && !exited) timeout_ms = timeout_ms < 0 ? 50 : std::min(timeout_ms, 50);

      pollfd fds[3];
      int n = 0;
      int out_idx = -1, err_idx = -1, pid_idx = -1;
      if (out_fd >= 0) {
        fds[n] = {out_fd, POLLIN, 0};
        out_idx = n++;
      }
      if (err_fd >= 0) {
        fds[n] = {err_fd, POLLIN, 0};
        err_idx = n++;
      }
      if (pid_fd >= 0 && !exited) {
        fds[n] = {pid_fd, POLLIN, 0};
        pid_idx = n++;
      }
      int pr = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
      if (pr < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (pr == 0) {
        if (exited) break;  // drained: nothing more came after the exit
        continue;
      }
      if (out_idx >= 0 && (fds[out_idx].revents & (POLLIN | POLLHUP | POLLERR))) {
        read_pipe(out_fd, chunk, [&](std::string_view bytes) {
          if (spec.on_out_bytes) detail::deliver_bytes(spec.on_out_bytes, bytes);
          else splitter.feed(bytes, sink);
        });
        if (out_fd < 0) output_ended(splitter, sink);
      }
      if (err_idx >= 0 && (fds[err_idx].revents & (POLLIN | POLLHUP | POLLERR)))
        read_pipe(err_fd, chunk, [&](std::string_view bytes) { detail::deliver_bytes(spec.on_err_bytes, bytes); });
      if (pid_idx >= 0 && (fds[pid_idx].revents & (POLLIN | POLLHUP | POLLERR))) {
        std::lock_guard lock(mu);
        reap_locked(false);
        if (reaped) exited = true;
      }
    }
    output_ended(splitter, sink);
    std::lock_guard lock(mu);
    finish_locked();
  }

  bool output_end_told = false;  // reader thread only
  template <class Sink>
  void output_ended(LineSplitter& splitter, const Sink& sink) {
    splitter.finish(sink);
    if (output_end_told) return;
    output_end_told = true;
    if (spec.on_output_end) {
      try {
        spec.on_output_end();
      } catch (...) {
        // A caller's hook must not stop the reader; the run still ends normally.
      }
    }
  }

  // One read from `fd` handed to `use`; the pipe is closed at its end or on an error.
  template <class Use>
  static void read_pipe(int& fd, std::string& chunk, Use&& use) {
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got > 0) {
      use(std::string_view(chunk.data(), static_cast<size_t>(got)));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      ::close(fd);
      fd = -1;
    }
  }
};

#include "plateforme/child_process_methods.inc"

namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The current environment with the overrides applied, in a stable order; none when an override's name is
// empty or holds '=' (named in `bad`).
std::optional<Environment> merged_environment(const ChildSpec& spec, std::string& bad) {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  for (auto& entry : spec.env) {
    // Named references, not a structured binding: clang 14 cannot capture a binding in the lambda below.
    const auto& k = entry.first;
    const auto& v = entry.second;
    if (k.empty() || k.find('=') != std::string::npos) {
      bad = k;
      return std::nullopt;
    }
    auto it = std::find_if(env.begin(), env.end(), [&](auto& p) { return p.first == k; });
    if (v) {
      if (it != env.end()) it->second = *v;
      else env.emplace_back(k, *v);
    } else if (it != env.end()) {
      env.erase(it);
    }
  }
  return env;
}

constexpr size_t STDIN_MAX_BYTES = 65536;

// What the launcher thread needs to start one child: its program, argument and environment arrays (which
// must outlive the start) and how its standard streams go.
struct Launch {
  const ChildSpec& spec;
  std::string program, cwd;
  std::vector<std::string> argv_copy, env_strings;
  std::vector<char*> argvp, envp;
  bool separate_stderr = false, stream_in = false;

  Launch(const ChildSpec& s, std::string prog, const Environment& env) : spec(s), program(std::move(prog)) {
    env_strings.reserve(env.size());
    for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    argv_copy = spec.argv;
    for (auto& a : argv_copy) argvp.push_back(a.data());
    argvp.push_back(nullptr);
    cwd = foundation::path_to_utf8(spec.working_dir);
    separate_stderr = static_cast<bool>(spec.on_err_bytes);
    stream_in = spec.stdin_stream != nullptr;
  }
};

// The text of a set-up failure the child reported through its error pipe (`tag`, `err`).
std::string child_setup_error(const Launch& l, int tag, int err) {
  if (tag == 2) return "cannot enter working folder " + l.cwd + ": " + std::strerror(err);
  if (tag == 3) return "cannot run " + l.program + ": " + std::strerror(err);
  return std::string("cannot set up output: ") + std::strerror(err);
}

// Writes standard input given whole (it fits the pipe's 64 KiB buffer, so before the child even runs),
// then closes the write end.
void write_whole_stdin(int& fd, const std::string& data) {
  ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(STDIN_MAX_BYTES));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  fd = -1;
}

// Writes a streamed standard input while the outputs are read, so neither side waits for the other; a child
// that stops reading (it ended, or was killed) makes the write fail with EPIPE, which ends the writer.
void write_streamed_stdin(int fd, const std::shared_ptr<const std::string>& data) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  size_t done = 0;
  while (data && done < data->size()) {
    ssize_t w = ::write(fd, data->data() + done, data->size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  // A SIGPIPE left pending on this thread goes with it.
  struct timespec zero {};
  ::sigtimedwait(&pipe_set, nullptr, &zero);
}

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// A started child and the parent's ends of its pipes (-1: none).
struct Started {
  pid_t pid = -1;
  int in_fd = -1, out_fd = -1, err_fd = -1, pid_fd = -1;
};

// Runs on the launcher thread: makes the pipes, starts the child and waits for its set-up report. On
// success `started` holds the child and its pipes; otherwise `error` and `start_errno` say why.
void launch_child(const Launch& l, Started& impl, std::string& error, int& start_errno) {
  // out_pipe: standard output (and error, merged); serr_pipe: standard error apart; err_pipe: the
  // child's report of a failed set-up or execve.
  int out_pipe[2] = {-1, -1}, serr_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      (l.separate_stderr && ::pipe2(serr_pipe, O_CLOEXEC) != 0) ||
      ((l.spec.stdin_data || l.stream_in) && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
    start_errno = errno;
    error = std::string("cannot create pipes: ") + std::strerror(errno);
    close_all({devnull, out_pipe[0], out_pipe[1], serr_pipe[0], serr_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0],
               in_pipe[1]});
    return;
  }
  if (l.spec.stdin_data && !l.stream_in) write_whole_stdin(in_pipe[1], *l.spec.stdin_data);
  const int stdin_fd = in_pipe[0] >= 0 ? in_pipe[0] : devnull;
  const int stderr_fd = l.separate_stderr ? serr_pipe[1] : l.spec.discard_stderr ? devnull : out_pipe[1];
  ChildSetup setup{::getpid(),        stdin_fd,
                   out_pipe[1],       stderr_fd,
                   err_pipe[1],       l.cwd.empty() ? nullptr : l.cwd.c_str(),
                   l.program.c_str(), l.argvp.data(),
                   l.envp.data(),     l.spec.low_priority ? LOW_PRIORITY_NICE : 0};
  pid_t child = start_child(setup);
  int fork_errno = errno;
  close_all({devnull, in_pipe[0], out_pipe[1], err_pipe[1], serr_pipe[1]});
  if (child < 0) {
    close_all({in_pipe[1], out_pipe[0], err_pipe[0], serr_pipe[0]});
    start_errno = fork_errno;
    error = std::string("cannot start process: ") + std::strerror(fork_errno);
    return;
  }
  ::setpgid(child, child);  // also from here, so the group exists before anyone signals it
  int data[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(err_pipe[0], data, sizeof data);
  } while (got < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (got > 0) {
    close_all({in_pipe[1]});
    ::waitpid(child, nullptr, 0);
    close_all({out_pipe[0], serr_pipe[0]});
    start_errno = data[1];
    error = child_setup_error(l, data[0], data[1]);
    return;
  }
  impl.pid = child;
  impl.in_fd = in_pipe[1];
  impl.out_fd = out_pipe[0];
  impl.err_fd = serr_pipe[0];
  impl.pid_fd = pidfd_open_compat(child);
  if (impl.pid_fd >= 0) ::fcntl(impl.pid_fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(ChildSpec spec, std::string* error, int* error_code) {
  int start_errno = 0;
  auto fail = [&](std::string msg) -> std::unique_ptr<ChildProcess> {
    if (error) *error = std::move(msg);
    if (error_code) *error_code = start_errno;
    return nullptr;
  };
  if (error_code) *error_code = 0;
  if (spec.argv.empty()) return fail("empty command");
  spec.argv = tool_command(std::move(spec.argv));

  std::string bad_name;
  const auto env = merged_environment(spec, bad_name);
  if (!env) return fail("invalid environment name: " + bad_name);
  std::string path_var = "/usr/local/bin:/usr/bin:/bin";
  for (auto& [k, v] : *env)
    if (k == "PATH") path_var = v;
  std::string program = find_program(spec.argv[0], path_var);
  if (program.empty()) {
    start_errno = ENOENT;
    return fail("program not found: " + spec.argv[0]);
  }
  if (spec.stdin_data && spec.stdin_data->size() > STDIN_MAX_BYTES) return fail("standard input data too large");
  if (spec.stdin_stream && spec.stdin_stream->size() > STDIN_STREAM_MAX_BYTES)
    return fail("standard input data too large");

  Started started;
  std::string start_error;
  {
    const Launch launch(spec, std::move(program), *env);
    Launcher::get().run([&] { launch_child(launch, started, start_error, start_errno); });
  }
  if (started.pid <= 0) return fail(start_error.empty() ? "cannot start process" : start_error);

  auto impl = std::make_unique<Impl>();
  impl->pid = started.pid;
  impl->in_fd = started.in_fd;
  impl->out_fd = started.out_fd;
  impl->err_fd = started.err_fd;
  impl->pid_fd = started.pid_fd;

  impl->spec = std::move(spec);
  if (impl->spec.start_paused) {
    std::lock_guard lock(impl->mu);
    impl->is_paused = impl->signal_tree_locked(true);
  }
  Impl* raw = impl.get();
  register_run(raw);
  raw->reader = foundation::start_thread("child-reader", [raw] { raw->read_loop(); });
  if (raw->in_fd >= 0) {
    raw->stdin_writer = foundation::start_thread(
        "child-stdin", [fd = raw->in_fd, data = raw->spec.stdin_stream] { write_streamed_stdin(fd, data); });
    raw->in_fd = -1;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  kill();
  if (impl_->reader.joinable()) impl_->reader.join();
  if (impl_->stdin_writer.joinable()) impl_->stdin_writer.join();
  unregister_run(impl_.get());
}

}  // namespace tarv::plateforme
#endif
