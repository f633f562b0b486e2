// Linux branch of process control: signals and the /proc process table.
#ifndef _WIN32
#include "plateforme/plateforme_process.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "foundation/threads.h"

extern char** environ;

namespace tarv::plateforme {

namespace {

struct StatFields {
  char state = '?';
  Pid ppid = 0;
  Pid pgrp = 0;
};

// /proc/<pid>/stat: the command name is in parentheses and may itself hold ") ", so the fields
// start after the LAST ')'.
std::optional<StatFields> read_stat(Pid pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%lld/stat", pid);
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    // A process that exits between the open and the read makes the read fail with ESRCH, which the
    // stream reports by throwing: the process is gone.
    return std::nullopt;
  }
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  StatFields f;
  if (!(rest >> f.state >> f.ppid >> f.pgrp)) return std::nullopt;
  return f;
}

// Every process of the table with its stat fields (processes that vanish mid-read are left out).
std::map<Pid, StatFields> read_table() {
  std::map<Pid, StatFields> table;
  DIR* dir = opendir("/proc");
  if (!dir) return table;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long long pid = std::strtoll(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    if (auto f = read_stat(pid)) table[pid] = *f;
  }
  closedir(dir);
  return table;
}

OsResult os_error(const char* what, Pid pid, int err) {
  return {false, std::string(what) + " " + std::to_string(pid) + ": " + std::strerror(err)};
}

}  // namespace

std::optional<std::int32_t> _nt_call_pid(Pid, const std::string&) { return std::nullopt; }

bool suspend_pid(Pid pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGSTOP) == 0; }
bool resume_pid(Pid pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGCONT) == 0; }
bool terminate_pid(Pid pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0; }
bool kill_pid(Pid pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0; }
bool request_close(Pid pid) { return terminate_pid(pid); }

static SuspendResult signal_result(Pid pid, int sig) {
  SuspendResult r;
  if (pid <= 0) {
    r.error = std::string("invalid process id");
    return r;
  }
  if (::kill(static_cast<pid_t>(pid), sig) != 0) {
    r.error = std::string(std::strerror(errno));
    return r;
  }
  r.ok = true;
  return r;
}

SuspendResult suspend_process(Pid pid) { return signal_result(pid, SIGSTOP); }
SuspendResult resume_process(Pid pid) { return signal_result(pid, SIGCONT); }

std::vector<Pid> list_descendants(Pid pid) {
  std::vector<Pid> out;
  if (pid <= 0) return out;
  auto table = read_table();
  std::multimap<Pid, Pid> children;
  for (auto& [p, f] : table) children.emplace(f.ppid, p);
  // Breadth-first: children, then grandchildren, ...
  std::vector<Pid> frontier{pid};
  while (!frontier.empty()) {
    std::vector<Pid> next;
    for (Pid parent : frontier) {
      auto [lo, hi] = children.equal_range(parent);
      for (auto it = lo; it != hi; ++it) {
        if (it->second == pid) continue;
        out.push_back(it->second);
        next.push_back(it->second);
      }
    }
    frontier.swap(next);
  }
  return out;
}

std::vector<std::pair<Pid, std::string>> list_descendants_named(Pid pid) {
  std::vector<std::pair<Pid, std::string>> out;
  for (Pid c : list_descendants(pid)) {
    std::ifstream in("/proc/" + std::to_string(c) + "/comm");
    std::string name;
    if (std::getline(in, name)) out.emplace_back(c, name);
  }
  return out;
}

std::vector<Pid> list_group_members(Pid pgid) {
  std::vector<Pid> out;
  if (pgid <= 0) return out;
  for (auto& [p, f] : read_table())
    if (f.pgrp == pgid) out.push_back(p);
  return out;
}

std::optional<char> process_state(Pid pid) {
  if (pid <= 0) return std::nullopt;
  auto f = read_stat(pid);
  if (!f) return std::nullopt;
  return f->state;
}

bool process_exists(Pid pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

OsResult _kill_tree_posix(Pid pid) {
  if (pid <= 0 || !read_stat(pid)) return {};
  // Gather the whole list first: a parent killed first would hand its children to init, out of reach.
  auto kill_list = list_descendants(pid);
  // Deepest descendants first, so that no parent is killed before its own children.
  std::vector<Pid> ordered(kill_list.rbegin(), kill_list.rend());
  ordered.push_back(pid);
  for (Pid p : ordered) {
    if (::kill(static_cast<pid_t>(p), SIGKILL) != 0) {
      if (errno == ESRCH) continue;
      return os_error("kill", p, errno);
    }
  }
  return {};
}

OsResult kill_tree(Pid pid) { return _kill_tree_posix(pid); }

std::string run_helper(const std::vector<std::string>& argv, double wait_s, bool brief, HelperEnd on_late_end) {
  // The helper's end, once nobody waits for it any more: reaped, and its status told.
  auto wait_late = [on_late_end](pid_t pid) {
    foundation::start_thread("opener-wait", [pid, on_late_end] {
      int st = 0;
      if (waitpid(pid, &st, 0) != pid) return;
      if (on_late_end) on_late_end(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    }).detach();
  };
  const bool wait = wait_s > 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session, so an opened application outlives neither our signals nor our process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return argv[0] + ": " + std::strerror(rc);
  if (!wait) {
    wait_late(pid);
    return "";
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      if (brief) {
        wait_late(pid);
        return "";
      }
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return argv[0] + " did not answer";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return argv[0] + " failed (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
}

OsResult spawn_detached(const std::vector<std::string>& argv_in) {
  if (argv_in.empty()) return {false, "nothing to start"};
  const std::vector<std::string> argv = tool_command(argv_in);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The grandchild reports a failed exec through a close-on-exec pipe: no byte means the program started.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {false, std::strerror(errno)};
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return {false, std::strerror(e)};
  }
  if (child == 0) {
    // First child: a new session, then a grandchild that is re-parented away from us.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // No descriptor of ours survives the exec but the report pipe (close-on-exec itself).
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
    for (int fd = 3; fd < max_fd; ++fd)
      if (fd != pipefd[1]) ::close(fd);
    ::execvp(args[0], args.data());
    int e = errno;
    ssize_t ignored = ::write(pipefd[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(pipefd[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {false, "fork failed"};
  if (n == static_cast<ssize_t>(sizeof exec_errno)) return {false, std::strerror(exec_errno)};
  return {};
}

}  // namespace tarv::plateforme
#endif
