// Private child-process runner (see child_run.h: to be replaced by the shared layer).
#include "ffmpeg/child_run.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a tool without a shell, collects its stdout and stderr through two pipes and turns its
// end into an exit code. run_captured drains both pipes in one poll loop until they reach end of
// file, then reaps the child; a single deadline covers both phases, and passing it kills the
// child's process group. utf8_replace_invalid stands apart and makes captured bytes valid UTF-8.
extern char** environ;

namespace tarv::ffmpeg {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The -1 makes a second close_fd harmless and is what the read loop tests to see that a stream
  // has ended.
  fd = -1;
}

}  // namespace

CapturedRun run_captured(const std::vector<std::string>& argv, double timeout_s,
                         const std::optional<std::string>& cwd) {
  CapturedRun r;
  if (argv.empty() || argv[0].empty()) {
    r.start_error = std::strerror(ENOENT);
    return r;
  }
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of programs started by other threads; the copies made by
  // dup2 on 1 and 2 do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    r.start_error = std::strerror(errno);
    return r;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    r.start_error = std::strerror(errno);
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (cwd && !cwd->empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a time-out kills whatever the tool started too; default signal handling.
  sigset_t no_signals, all_default;
  sigemptyset(&no_signals);
  sigemptyset(&all_default);
  sigaddset(&all_default, SIGPIPE);
  sigaddset(&all_default, SIGTERM);
  sigaddset(&all_default, SIGINT);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &all_default);
  // Group 0 makes the child the leader of a new group whose id is its own pid, which kill(-pid)
  // relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const bool has_slash = argv[0].find('/') != std::string::npos;
  int rc = has_slash ? posix_spawn(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), environ)
                     : posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While the parent still held the write ends, read would never return 0 and the loop below could
  // not see the end of the output.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    r.start_error = std::strerror(rc);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return r;
  }
  r.started = true;

  using clock = std::chrono::steady_clock;
  const bool limited = timeout_s > 0;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(limited ? timeout_s : 0));
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        r.timed_out = true;
        break;
      }
      // Rounds last at most 1000 ms, which also keeps the value within int; with 2500 ms left the
      // wait is 1000 and the next round computes the rest anew.
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    pollfd p[2];
    int n = 0;
    int map[2];
    for (int k = 0; k < 2; ++k) {
      if (fds[k] >= 0) {
        p[n] = {fds[k], POLLIN, 0};
        // Leads from a place in p back to the stream: once stdout is closed, p[0] is stderr and
        // map[0] is 1.
        map[n++] = k;
      }
    }
    int pr = ::poll(p, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int j = 0; j < n; ++j) {
      // A hang-up can arrive with bytes still in the pipe, so it is read like ordinary input; the
      // stream ends only when read returns 0 or fails for good.
      if (!(p[j].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int k = map[j];
      ssize_t got = ::read(fds[k], buf, sizeof buf);
      if (got > 0) {
        sinks[k]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fds[k]);
      }
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);
  int status = 0;
  if (r.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exit_code = -1;
    return r;
  }
  // Output closed: the child is ending; still bound the wait by the remaining time.
  for (;;) {
    // A child can close its output and keep running, so with a limit this checks every 2 ms;
    // without one it blocks.
    pid_t w = ::waitpid(pid, &status, limited ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (limited && clock::now() >= deadline) {
      r.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      r.exit_code = -1;
      return r;
    }
    if (limited) ::usleep(2000);
  }
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child ended by SIGKILL (9) gives 137.
    r.exit_code = 128 + WTERMSIG(status);
  }
  return r;
}

std::string utf8_replace_invalid(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    // These bounds apply to the second byte alone: E0 and F0 raise lo to refuse overlong forms, ED
    // lowers hi to refuse surrogates, and F4 lowers hi to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) ok = false;
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      // Only one byte is consumed, so a broken sequence gives one mark per bad byte: E2 82 41
      // becomes two marks and "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace tarv::ffmpeg
