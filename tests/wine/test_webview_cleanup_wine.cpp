// The clean-up of web-view processes a dead run left behind, run for real under wine over stand-in processes
// (tree_standin.exe copied as tarv.exe and as the runtime's msedgewebview2.exe). Chosen: a web-view process
// marked with this program's name whose tarv.exe has ended, and every process sharing its profile. Left alone:
// the same kind of process of a tarv.exe that still runs, one marked for another program, and an unmarked one
// of another profile. Only the chosen ones are ended.
#include <gtest/gtest.h>

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <algorithm>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "standin_processes.h"

namespace {
using namespace tarv::wine_standin;
using tarv::plateforme::detail::widen;

struct Started {
  PROCESS_INFORMATION pi{};
  bool start(const std::wstring& cmd) {
    std::wstring line = cmd;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    CloseHandle(pi.hThread);
    return true;
  }
  ~Started() {
    if (pi.hProcess) {
      TerminateProcess(pi.hProcess, 9);
      CloseHandle(pi.hProcess);
    }
  }
};

std::wstring q(const fs::path& p) { return L"\"" + p.wstring() + L"\""; }

}  // namespace

TEST(WineWebViewCleanup, OrphanedProfilesProcessesAndNothingElse) {
  Folder f("tarv-webview-cleanup");
  const fs::path standin = own_folder() / "tree_standin.exe";
  const fs::path host = f.path / "tarv.exe", webview = f.path / "msedgewebview2.exe";
  ASSERT_TRUE(CopyFileW(standin.wstring().c_str(), host.wstring().c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(standin.wstring().c_str(), webview.wstring().c_str(), FALSE));
  const auto profile = [&](const char* name) { return L"--user-data-dir=" + (f.path / name).wstring(); };
  const std::wstring ours = L"--webview-exe-name=tarv.exe";
  // A host that starts its browser process and then ends (hold: runs on).
  const auto spawn = [&](const wchar_t* pid_name, const wchar_t* how, const std::wstring& args) {
    return q(host) + L" spawn " + q(f.path) + L" " + pid_name + L" " + how + L" " + q(webview) + L" idle " + args;
  };

  Started dead_host, live_host, other_host, sharer, stranger;
  ASSERT_TRUE(dead_host.start(spawn(L"orphan.pid", L"exit", ours + L" " + profile("A"))));
  ASSERT_TRUE(live_host.start(spawn(L"kept.pid", L"hold", ours + L" " + profile("B"))));
  ASSERT_TRUE(other_host.start(spawn(L"foreign.pid", L"exit", L"--webview-exe-name=other.exe " + profile("C"))));
  // A renderer of the orphan's profile (its parent, this test, runs: it is chosen for the profile alone), and a
  // web-view process of no program of ours.
  ASSERT_TRUE(sharer.start(q(webview) + L" idle --type=renderer " + profile("A")));
  ASSERT_TRUE(stranger.start(q(webview) + L" idle " + profile("D")));
  Watched orphan, kept, foreign;
  ASSERT_TRUE(watch(f.path / "orphan.pid", orphan));
  ASSERT_TRUE(watch(f.path / "kept.pid", kept));
  ASSERT_TRUE(watch(f.path / "foreign.pid", foreign));
  ASSERT_EQ(WaitForSingleObject(dead_host.pi.hProcess, 30000), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(other_host.pi.hProcess, 30000), WAIT_OBJECT_0);

  auto chosen = tarv::desktop::snapshot_webview_pids_for("Tarv", "tarv.exe");
  std::sort(chosen.begin(), chosen.end());
  std::vector<long> expected{static_cast<long>(orphan.pid), static_cast<long>(sharer.pi.dwProcessId)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(chosen, expected);

  std::vector<std::string> log;
  tarv::desktop::_cleanup_specific_pids(chosen, [&](const std::string& l) { log.push_back(l); });
  EXPECT_TRUE(orphan.ended(10000));
  EXPECT_EQ(WaitForSingleObject(sharer.pi.hProcess, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(kept.ended(0));
  EXPECT_FALSE(foreign.ended(0));
  EXPECT_EQ(WaitForSingleObject(stranger.pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(live_host.pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Background cleanup finished: 2/2 processes killed.");
  // Asked again, nothing is left to choose.
  EXPECT_TRUE(tarv::desktop::snapshot_webview_pids_for("Tarv", "tarv.exe").empty());
}
