#include "tools/tools_support.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "foundation/log.h"
#include "foundation/pyfmt.h"
#include "plateforme/child_process.h"

extern char** environ;

namespace tarv::tools {
namespace fs = std::filesystem;

namespace {
constexpr size_t MAX_CAPTURE_BYTES = 4 * 1024 * 1024;

std::mutex g_log_mutex;
LogSink g_log_sink;
}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard lock(g_log_mutex);
  g_log_sink = std::move(sink);
}

void log_line(LogLevel level, const std::string& text) {
  LogSink sink;
  {
    std::lock_guard lock(g_log_mutex);
    sink = g_log_sink;
  }
  try {
    if (sink) {
      sink(level, text);
      return;
    }
    foundation::log_record(level == LogLevel::Info      ? foundation::LogLevel::INFO
                           : level == LogLevel::Warning ? foundation::LogLevel::WARNING
                                                        : foundation::LogLevel::ERROR,
                           text);
  } catch (...) {
  }
}

ProbeRun run_probe(const std::vector<std::string>& argv, double timeout_s, bool with_stderr) {
  ProbeRun r;
  plateforme::ChildSpec spec;
  spec.argv = argv;
  spec.timeout_s = timeout_s;
  spec.discard_stderr = !with_stderr;
  auto mu = std::make_shared<std::mutex>();
  auto text = std::make_shared<std::string>();
  spec.on_line = [mu, text](const std::string& line) {
    std::lock_guard lock(*mu);
    if (text->size() >= MAX_CAPTURE_BYTES) return;
    text->append(line, 0, MAX_CAPTURE_BYTES - text->size());
    if (text->size() < MAX_CAPTURE_BYTES) *text += '\n';
  };
  auto child = plateforme::ChildProcess::start(std::move(spec));
  if (!child) return r;
  r.started = true;
  plateforme::ChildExit ex = *child->wait();
  r.exit_code = ex.exit_code;
  r.timed_out = ex.timed_out;
  std::lock_guard lock(*mu);
  r.output = std::move(*text);
  return r;
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

WorkFolder::~WorkFolder() {
  if (!path_.empty()) remove_all_quiet(path_);
}

std::optional<WorkFolder> WorkFolder::create(const fs::path& parent, const std::string& prefix, std::string& error) {
  std::string tmpl = (parent / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) {
    error = std::string("Cannot create a work folder in ") + parent.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return WorkFolder(fs::path(tmpl));
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void remove_all_quiet(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

std::string trim(const std::string& s, const char* blanks) {
  size_t a = s.find_first_not_of(blanks);
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(blanks);
  return s.substr(a, b - a + 1);
}

std::string hex_lower(const unsigned char* bytes, size_t count) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

std::string random_hex(size_t digits) {
  std::string bytes((digits + 1) / 2, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
    std::random_device rd;
    for (auto& c : bytes) c = static_cast<char>(rd());
  }
  std::string out = hex_lower(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  out.resize(digits);
  return out;
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex_lower(md, len);
}

SplitRun run_split_capture(const std::vector<std::string>& argv, double timeout_s) {
  SplitRun r;
  if (argv.empty()) {
    r.error = "empty command";
    return r;
  }
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    r.error = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return r;
  }
  r.started = true;
  std::string out_raw, err_raw;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* bufs[2] = {&out_raw, &err_raw};
  char buf[8192];
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd p[2];
    int np = 0;
    int idx[2];
    for (int k = 0; k < 2; ++k)
      if (fds[k] >= 0) {
        p[np] = {fds[k], POLLIN, 0};
        idx[np++] = k;
      }
    int pr = ::poll(p, static_cast<nfds_t>(np), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (pr < 0 && errno != EINTR) break;
    for (int j = 0; j < np && pr > 0; ++j) {
      if (!(p[j].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int k = idx[j];
      ssize_t n = ::read(fds[k], buf, sizeof buf);
      if (n > 0) {
        if (bufs[k]->size() < MAX_CAPTURE_BYTES)
          bufs[k]->append(buf, static_cast<size_t>(std::min<size_t>(n, MAX_CAPTURE_BYTES - bufs[k]->size())));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[k]);
        fds[k] = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  int status = 0;
  if (r.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    r.error = "timed out after " + foundation::format_g(timeout_s) + " s";
  } else {
    // Output closed: the child is ending; wait, still bounded by the deadline.
    while (true) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        r.timed_out = true;
        r.error = "timed out after " + foundation::format_g(timeout_s) + " s";
        break;
      }
      ::usleep(2000);
    }
  }
  if (!r.timed_out) {
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    else r.error = "ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  r.out = plateforme::utf8_with_replacement(out_raw);
  r.err = plateforme::utf8_with_replacement(err_raw);
  return r;
}

}  // namespace tarv::tools
