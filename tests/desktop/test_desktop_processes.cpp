// Web-view processes left by a dead run: fake QtWebEngineProcess trees under a host that is killed; exactly
// the orphans of this application and this user are chosen and killed, and this run's own at exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "desktop/desktop.h"
#include "test_support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace dk = tarv::desktop;
// An application name of this test run alone: the live web views of other runs on the machine never match.
const std::string APP = "TarvTest" + std::to_string(::getpid());

// Processes whose executable is the given file, with their parent.
std::vector<std::pair<long, long>> procs_of(const fs::path& exe) {
  std::vector<std::pair<long, long>> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) != exe) continue;
    std::ifstream st(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    auto close = s.rfind(')');
    if (close == std::string::npos || s[close + 2] == 'Z') continue;
    out.emplace_back(std::stol(n), std::stol(s.substr(close + 4)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool gone(long pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  return close == std::string::npos || s[close + 2] == 'Z';
}

template <class F>
bool wait_until(F f) {
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

pid_t spawn(const std::vector<std::string>& args, uid_t uid = 0) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (uid && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    std::vector<char*> av;
    for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    ::execv(args[0].c_str(), av.data());
    ::_exit(127);
  }
  return pid;
}

struct Farm {
  tarv::testing::TempDir dir;
  fs::path fake, host;
  std::vector<pid_t> groups;
  Farm() {
    ::chmod(dir.path().c_str(), 0755);  // another user's process can run the copies too
    fake = dir / "QtWebEngineProcess";
    host = dir / "tarvhost";
    fs::copy_file(TARV_FAKE_WEBVIEW, fake);
    fs::copy_file("/bin/sh", host);
    ::chmod(fake.c_str(), 0755);
    ::chmod(host.c_str(), 0755);
  }
  // A host running two zygotes of the given application (each with its renderer).
  pid_t start_host(const std::string& app) {
    pid_t h = spawn({host.string(), "-c", "\"$0\" --type=zygote --application-name=" + app + " & wait", fake.string()});
    groups.push_back(h);
    return h;
  }
  ~Farm() {
    for (pid_t g : groups) ::kill(-g, SIGKILL);
    for (auto& [pid, ppid] : procs_of(fake)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
};

TEST(DesktopWebviews, OnlyTheOrphansOfThisApplicationAndUser) {
  Farm farm;
  pid_t dead = farm.start_host(APP);
  pid_t live = farm.start_host(APP);
  pid_t other = farm.start_host("Other");
  pid_t stranger = 0;
  if (::geteuid() == 0) {
    stranger = spawn({farm.fake.string(), "--type=zygote", "--application-name=" + APP}, 65534);
    farm.groups.push_back(stranger);
  }
  const size_t expected = 6 + (stranger ? 2 : 0);
  ASSERT_TRUE(wait_until([&] { return procs_of(farm.fake).size() == expected; })) << procs_of(farm.fake).size();
  EXPECT_TRUE(dk::snapshot_webview_pids_for(APP, "tarvhost").empty()) << "every host is alive";
  EXPECT_TRUE(dk::snapshot_webview_pids_for(APP, "another-host").empty()) << "live hosts of another name too";

  std::vector<long> orphans;
  for (auto& [pid, ppid] : procs_of(farm.fake))
    if (ppid == dead) orphans.push_back(pid);
  ASSERT_EQ(orphans.size(), 1u);  // the zygote; its renderer is below it
  for (auto& [pid, ppid] : procs_of(farm.fake))
    if (ppid == orphans[0]) orphans.push_back(pid);
  ASSERT_EQ(orphans.size(), 2u);
  std::sort(orphans.begin(), orphans.end());
  ::kill(dead, SIGKILL);
  ::waitpid(dead, nullptr, 0);
  if (stranger) {
    ::kill(stranger, SIGKILL);  // the other user's zygote dies, its renderer stays an orphan
    ::waitpid(stranger, nullptr, 0);
  }

  auto chosen = dk::snapshot_webview_pids_for(APP, "tarvhost");
  EXPECT_EQ(chosen, orphans);
  std::vector<std::string> lines;
  dk::_cleanup_specific_pids(chosen, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"--- BACKGROUND CLEANUP (targeting 2 PIDs) ---",
                                             "Background cleanup finished: 2/2 processes killed."}));
  EXPECT_TRUE(wait_until([&] { return gone(orphans[0]) && gone(orphans[1]); }));
  EXPECT_EQ(procs_of(farm.fake).size(), expected - 2 - (stranger ? 1 : 0))
      << "the live host's, the other application's and "
         "the other user's stay";
  // An id that was not chosen at snapshot time is never killed, and an empty list logs nothing.
  lines.clear();
  dk::_cleanup_specific_pids({static_cast<long>(live)}, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(lines.back(), "Background cleanup finished: 0/1 processes killed.");
  EXPECT_FALSE(gone(live));
  lines.clear();
  dk::_cleanup_specific_pids({}, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(lines.empty());
  (void)other;
}

TEST(DesktopWebviews, ExitCleanUpKillsOwnDescendantsOnly) {
  Farm farm;
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  dk::cleanup_webview_zombies(log);
  EXPECT_EQ(lines, (std::vector<std::string>{"--- SHUTDOWN CLEANUP: no own WebView2 child process found ---"}));
  pid_t own = spawn({farm.fake.string(), "--type=zygote", "--application-name=" + APP});
  farm.groups.push_back(own);
  ASSERT_TRUE(wait_until([&] { return procs_of(farm.fake).size() == 2; }));
  EXPECT_EQ(dk::_get_own_webview_child_pids().size(), 2u);
  lines.clear();
  dk::cleanup_webview_zombies(log);
  EXPECT_EQ(lines, (std::vector<std::string>{"--- SHUTDOWN CLEANUP (targeted, 2 own PIDs) ---",
                                             "Shutdown cleanup finished: 2/2 own processes killed."}));
  ::waitpid(own, nullptr, 0);
  EXPECT_TRUE(wait_until([&] { return procs_of(farm.fake).empty(); }));
}

}  // namespace
