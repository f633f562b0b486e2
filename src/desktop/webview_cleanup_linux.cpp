// The Linux system calls of the web-view clean-up (webview_cleanup.cpp): Qt WebEngine's QtWebEngineProcess
// read through /proc. Only processes of this user, of this application (the whole argument
// --application-name=<app>), whose host is gone are chosen; each is held by a pidfd opened when it was
// chosen, so a reused process id can never be hit. The Windows half is webview_cleanup_windows.cpp.
#ifndef _WIN32
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

#include "desktop/webview_cleanup_os.h"
#include "foundation/text.h"

namespace tarv::desktop::webview_os {

namespace {

constexpr const char* WEBVIEW_EXE = "QtWebEngineProcess";
constexpr int ANCESTRY_LIMIT = 8;

int pidfd_open(long pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }
bool pidfd_kill(int fd) { return ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0; }

using foundation::ascii_lower;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Base name of the process's executable; none when it cannot be read (access refused, process gone).
std::optional<std::string> exe_name(long pid) {
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string p(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)
    p.resize(p.size() - deleted.size());
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

constexpr size_t COMM_MAX = 15;  // the kernel keeps 15 bytes of a process's name

std::string comm_name(long pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
  return s;
}

struct Stat {
  long ppid = 0;
  unsigned long long start = 0;
};
std::optional<Stat> read_stat(long pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> f;
  size_t i = close + 2;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    f.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  // After the name: state(0) ppid(1) ... starttime(19).
  if (f.size() < 20) return std::nullopt;
  try {
    return Stat{std::stol(f[1]), std::stoull(f[19])};
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<unsigned> owner_uid(long pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::vector<std::string> cmdline(long pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\0', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<long> all_pids() {
  std::vector<long> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (!*n || !std::all_of(n, n + std::strlen(n), [](char c) { return c >= '0' && c <= '9'; })) continue;
    out.push_back(std::atol(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The parent, none when it has ended or its id was taken by a younger process.
std::optional<long> parent_of(long pid) {
  auto st = read_stat(pid);
  if (!st || st->ppid <= 0) return std::nullopt;
  auto pst = read_stat(st->ppid);
  if (!pst || pst->start > st->start) return std::nullopt;
  return st->ppid;
}

std::string own_exe_name() { return exe_name(::getpid()).value_or(""); }

// Whether the application hosting this web-view process still runs; any failure answers true.
bool host_is_alive(long pid, const std::string& our_exe, unsigned my_uid) {
  try {
    auto cur = parent_of(pid);
    for (int i = 0; i < ANCESTRY_LIMIT; ++i) {
      if (!cur) return false;
      auto uid = owner_uid(*cur);
      if (!uid) return true;
      if (*uid != my_uid) return false;  // our host runs as this user; another user's process is not it
      // The executable's name; when it cannot be read (init, another namespace's process), the kernel's
      // short name, cut as the kernel cuts it.
      bool webview = false, ours = false;
      std::string name;
      if (auto exe = exe_name(*cur)) {
        name = *exe;
        webview = name == WEBVIEW_EXE;
        ours = ascii_lower(name) == ascii_lower(our_exe);
      } else {
        name = comm_name(*cur);
        if (name.empty()) return true;
        webview = name == std::string(WEBVIEW_EXE).substr(0, COMM_MAX);
        ours = ascii_lower(name) == ascii_lower(our_exe.substr(0, COMM_MAX));
      }
      if (webview) {
        cur = parent_of(*cur);
        continue;
      }
      if (::kill(static_cast<pid_t>(*cur), 0) != 0) return false;
      if (ours) return true;
      // A web view whose host died is taken over by init or the session's reaper. Any other live parent
      // is some program hosting its own web view under our application name (a test harness, a second
      // build): it is left alone, since killing nothing beats killing a live window.
      return !(*cur == 1 || name == "systemd");
    }
    return false;
  } catch (...) {
    return true;
  }
}

}  // namespace

std::optional<std::vector<Process>> list_processes() {
  std::vector<Process> out;
  for (long pid : all_pids())
    if (auto st = read_stat(pid)) out.push_back({pid, st->ppid, exe_name(pid).value_or("") == WEBVIEW_EXE});
  return out;
}

long own_pid() { return static_cast<long>(::getpid()); }

std::vector<std::pair<long, Held>> choose_orphans(const std::string& app_name, const std::string& host_exe_name) {
  std::vector<std::pair<long, Held>> chosen;
  try {
    const unsigned my_uid = ::getuid();
    const std::string marker = "--application-name=" + app_name;
    const std::string our_exe = host_exe_name.empty() ? own_exe_name() : host_exe_name;
    for (long pid : all_pids()) {
      if (pid == ::getpid()) continue;
      auto uid = owner_uid(pid);
      if (!uid || *uid != my_uid) continue;
      auto name = exe_name(pid);
      if (!name || *name != WEBVIEW_EXE) continue;
      auto st = read_stat(pid);
      auto args = cmdline(pid);
      if (!st || args.empty()) continue;
      if (std::find(args.begin(), args.end(), marker) == args.end()) continue;
      if (host_is_alive(pid, our_exe, my_uid)) continue;
      int fd = pidfd_open(pid);
      if (fd < 0) continue;
      auto again = read_stat(pid);  // the pidfd names the process that was examined
      if (!again || again->start != st->start) {
        ::close(fd);
        continue;
      }
      chosen.emplace_back(pid, fd);
    }
  } catch (...) {
    for (const auto& c : chosen) release(c.second);
    return {};
  }
  return chosen;
}

std::optional<Held> hold(long pid) {
  int fd = pidfd_open(pid);
  if (fd < 0) return std::nullopt;
  return fd;
}

bool end(Held held) { return pidfd_kill(static_cast<int>(held)); }

void release(Held held) { ::close(static_cast<int>(held)); }

}  // namespace tarv::desktop::webview_os
#endif
