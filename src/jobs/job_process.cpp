#include "jobs/job_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace tarv::jobs {

namespace {

// Valid UTF-8 (no overlongs, no surrogates, at most U+10FFFF)? Writes the replacement form when not.
bool utf8_valid_or_replace(const std::string& in, std::string* out) {
  bool valid = true;
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
    if (ok) {
      if (out) out->append(in, i, len);
      i += len;
    } else {
      valid = false;
      if (out) out->append("\xEF\xBF\xBD");
      // Skip the maximal invalid prefix the way Python's "replace" does: one lead byte plus the
      // continuation bytes that fit it.
      size_t skip = 1;
      if (len > 1) {
        while (skip < len && i + skip < in.size() && (static_cast<unsigned char>(in[i + skip]) & 0xC0) == 0x80)
          ++skip;
        if (skip == len) skip = 1;  // a complete but out-of-range sequence: one lead byte at a time
      }
      i += skip;
    }
  }
  return valid;
}

}  // namespace

std::string decode_subprocess_line(const std::string& raw) {
  if (utf8_valid_or_replace(raw, nullptr)) return raw;
  std::string out;
  utf8_valid_or_replace(raw, &out);
  return out;
}

std::shared_ptr<JobProcess> JobProcess::start(const std::vector<std::string>& argv, std::string* error,
                                              bool merge_output) {
  if (argv.empty()) {
    if (error) *error = "empty argument list";
    return nullptr;
  }
  int fds[2] = {-1, -1};
  if (merge_output && pipe2(fds, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    return nullptr;
  }
  // A pipe that reports the exec failure: closed by exec on success, carries errno otherwise.
  int errpipe[2];
  if (pipe2(errpipe, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    if (merge_output) {
      close(fds[0]);
      close(fds[1]);
    }
    return nullptr;
  }
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    if (error) *error = std::strerror(errno);
    close(errpipe[0]);
    close(errpipe[1]);
    if (merge_output) {
      close(fds[0]);
      close(fds[1]);
    }
    return nullptr;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) dup2(devnull, 0);
    if (merge_output) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
    } else if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execvp(cargv[0], cargv.data());
    int e = errno;
    ssize_t w = write(errpipe[1], &e, sizeof e);
    (void)w;
    _exit(127);
  }
  close(errpipe[1]);
  if (merge_output) close(fds[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(errpipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(errpipe[0]);
  if (n == sizeof child_errno) {
    waitpid(pid, nullptr, 0);
    if (merge_output) close(fds[0]);
    if (error) *error = "[Errno " + std::to_string(child_errno) + "] " + std::strerror(child_errno) + ": '" + argv[0] + "'";
    return nullptr;
  }
  auto p = std::shared_ptr<JobProcess>(new JobProcess());
  p->pid_ = pid;
  p->out_fd_ = merge_output ? fds[0] : -1;
  return p;
}

JobProcess::~JobProcess() {
  close_output();
  // Never leave a zombie behind: reap if it has ended; a still-running child is left to its owner's kill.
  std::lock_guard lock(mu_);
  poll_locked();
}

void JobProcess::close_output() {
  std::lock_guard lock(mu_);
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

void JobProcess::read_lines(const std::function<bool(const std::string&)>& on_line) {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = out_fd_;
  }
  if (fd < 0) return;
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t pos = 0;
    for (;;) {
      size_t i = buf.find_first_of("\r\n", pos);
      if (i == std::string::npos) break;
      // A CR at the very end may be the first half of CR LF: wait for the next read.
      if (buf[i] == '\r' && i + 1 == buf.size()) break;
      if (!on_line(decode_subprocess_line(buf.substr(pos, i - pos)))) return;
      pos = i + ((buf[i] == '\r' && buf[i + 1] == '\n') ? 2 : 1);
    }
    buf.erase(0, pos);
  }
  if (!buf.empty()) {
    while (!buf.empty() && buf.back() == '\r') buf.pop_back();
    on_line(decode_subprocess_line(buf));
  }
}

std::string JobProcess::read_all() {
  std::string all;
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = out_fd_;
  }
  if (fd < 0) return all;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(chunk, static_cast<size_t>(n));
  }
  return all;
}

bool JobProcess::poll_locked() {
  if (code_) return true;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    if (WIFEXITED(status)) code_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) code_ = 128 + WTERMSIG(status);
    else return false;
    return true;
  }
  if (r < 0 && errno == ECHILD) {
    code_ = -1;
    return true;
  }
  return false;
}

bool JobProcess::exited() {
  std::lock_guard lock(mu_);
  return poll_locked();
}

std::optional<int> JobProcess::exit_code() {
  std::lock_guard lock(mu_);
  if (poll_locked()) return code_;
  return std::nullopt;
}

int JobProcess::wait() {
  // Polling keeps every waiter (worker, cancel, shutdown) on the same footing: whoever looks first reaps,
  // the others read the stored code.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (poll_locked()) return *code_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<int> JobProcess::wait_for(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (poll_locked()) return code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void JobProcess::terminate() {
  std::lock_guard lock(mu_);
  if (!poll_locked()) ::kill(pid_, SIGTERM);
}

void JobProcess::kill() {
  std::lock_guard lock(mu_);
  if (!poll_locked()) ::kill(pid_, SIGKILL);
}

bool JobProcess::suspend() {
  std::lock_guard lock(mu_);
  if (!poll_locked()) ::kill(pid_, SIGSTOP);
  return true;
}

bool JobProcess::resume() {
  std::lock_guard lock(mu_);
  if (!poll_locked()) ::kill(pid_, SIGCONT);
  return true;
}

std::vector<int> descendant_pids(int pid) {
  std::vector<int> out;
  if (pid <= 0) return out;
  std::multimap<int, int> children;  // ppid -> pid
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long p = std::strtol(e->d_name, &end, 10);
    if (!end || *end || p <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    // The name may hold spaces and parentheses: the fields follow the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (state == "Z" || state == "X") continue;
    children.emplace(ppid, static_cast<int>(p));
  }
  closedir(d);
  std::vector<int> todo{pid};
  while (!todo.empty()) {
    int cur = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(cur);
    for (auto it = b; it != e; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

bool signal_pid(int pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; }

bool pid_alive(int pid) {
  if (pid <= 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace tarv::jobs
