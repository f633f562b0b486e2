// A child process for the app tests: its own environment additions, working folder, stdin text and
// captured stdout, read as it comes; killed if still running when the object goes.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// Starts a program with pipes on its stdin and stdout and lets a test follow what it prints. The
// constructor spawns it and hands over the input; wait_for() and wait_exit() then read the pipe
// into output_, which grows only during those calls.
extern char** environ;

namespace tarv::testing {

class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_over,
        const std::string& input, const std::string& cwd = "") {
    int out[2], in[2];
    // Close-on-exec keeps the pipe ends out of the new program, except the two copies made by
    // dup2. If the child inherited the write end of its own stdin, it would never see the end of
    // its input.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Applied after the inherited variables, so an entry here replaces one of the same name.
    for (auto& [k, v] : env_over) env[k] = v;
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp, av;
    // These pointers refer into envs, which must not grow or change until the spawn is done.
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // posix_spawn does not search PATH, so the first argument must be a path to the program.
    if (::posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    out_ = out[0];
    if (!input.empty()) {
      ssize_t n = ::write(in[1], input.data(), input.size());
      (void)n;
    }
    ::close(in[1]);  // the input ends after `input`
  }
  ~Child() {
    // The check matters: kill() with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  // Reads stdout until `needle` appears or `seconds` pass; true when it appeared.
  bool wait_for(const std::string& needle, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The search covers everything read so far, so a needle seen earlier, or split between two
    // reads, is found.
    while (output_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return output_.find(needle) != std::string::npos;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  int wait_exit() {
    wait_for("\x01never", 30);  // drain until EOF
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The process is reaped and its number may be reused, so the destructor must not signal it.
    pid_ = -1;
    // Death by a signal is reported the way shells do: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

}  // namespace tarv::testing
