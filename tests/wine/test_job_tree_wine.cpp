// A job's process tree on Windows, run for real under wine: a stand-in tool (tree_standin.exe) that starts a
// tool of its own without handing it any handle, as the job layer starts it. Pause suspends every thread of
// both, resume lets them all run again, the cancel's end takes the child with the tool, and the tree ends
// with the program that started it, whether it returns from main or is ended at once.
#include <gtest/gtest.h>

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <tlhelp32.h>

#include <string>

#include "jobs/job_process.h"
#include "standin_processes.h"

namespace {
namespace fs = std::filesystem;
using tarv::plateforme::detail::narrow;
using namespace tarv::wine_standin;

// How many of the process's threads are suspended, and how many it has: each thread's suspend count read by
// suspending it once more and resuming it at once.
std::pair<int, int> suspended_threads(DWORD pid) {
  int suspended = 0, all = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return {0, 0};
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID != pid) continue;
    HANDLE t = OpenThread(THREAD_SUSPEND_RESUME, FALSE, e.th32ThreadID);
    if (!t) continue;
    const DWORD before = SuspendThread(t);
    if (before != static_cast<DWORD>(-1)) {
      ResumeThread(t);
      ++all;
      if (before > 0) ++suspended;
    }
    CloseHandle(t);
  }
  CloseHandle(snap);
  return {suspended, all};
}

std::string tool() { return narrow((own_folder() / "tree_standin.exe").wstring()); }

}  // namespace

TEST(WineJobTree, PauseResumeAndCancelReachTheToolsChild) {
  Folder f;
  std::string error;
  auto job = tarv::jobs::JobProcess::start({tool(), "parent", narrow(f.path.wstring())}, &error);
  ASSERT_TRUE(job) << error;
  Watched parent, leaf;
  ASSERT_TRUE(watch(f.path / "parent.pid", parent));
  ASSERT_TRUE(watch(f.path / "leaf.pid", leaf));
  EXPECT_EQ(static_cast<DWORD>(job->pid()), parent.pid);

  ASSERT_TRUE(job->suspend());
  for (const Watched* w : {&parent, &leaf}) {
    auto [suspended, all] = suspended_threads(w->pid);
    EXPECT_GT(all, 0) << w->pid;
    EXPECT_EQ(suspended, all) << "a thread of " << w->pid << " runs on while the job is paused";
  }
  ASSERT_TRUE(job->resume());
  for (const Watched* w : {&parent, &leaf}) {
    auto [suspended, all] = suspended_threads(w->pid);
    EXPECT_GT(all, 0) << w->pid;
    EXPECT_EQ(suspended, 0) << "a thread of " << w->pid << " stays suspended after the resume";
  }
  EXPECT_FALSE(parent.ended(0));
  EXPECT_FALSE(leaf.ended(0));

  // The cancel's order: the tool is asked to end, and once its end is seen nothing of the tree is left,
  // while the job's process object still exists.
  job->terminate();
  if (!job->wait_for(1.0)) {
    job->kill();
    job->wait();
  }
  EXPECT_TRUE(parent.ended(10000));
  EXPECT_TRUE(leaf.ended(10000)) << "the tool's child outlived the cancelled job";
}

TEST(WineJobTree, KillEndsTheWholeTree) {
  Folder f;
  std::string error;
  auto job = tarv::jobs::JobProcess::start({tool(), "parent", narrow(f.path.wstring())}, &error);
  ASSERT_TRUE(job) << error;
  Watched parent, leaf;
  ASSERT_TRUE(watch(f.path / "parent.pid", parent));
  ASSERT_TRUE(watch(f.path / "leaf.pid", leaf));
  // Killed while paused, as a cancel of a paused job does.
  ASSERT_TRUE(job->suspend());
  job->kill();
  EXPECT_TRUE(parent.ended(10000));
  EXPECT_TRUE(leaf.ended(10000));
  EXPECT_NE(job->wait(), 0);
}

// The program that ran the job ends, in order or at once: its tools end with it.
TEST(WineJobTree, TheToolsEndWithTheProgram) {
  for (const char* how : {"exit", "crash"}) {
    SCOPED_TRACE(how);
    Folder f;
    std::wstring cmd = L"\"" + (own_folder() / "tree_standin.exe").wstring() + L"\" owner \"" + f.path.wstring() +
                       L"\" " + tarv::plateforme::detail::widen(how);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(
        CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    Watched owner, parent, leaf;
    owner.h = pi.hProcess;
    owner.pid = pi.dwProcessId;
    ASSERT_TRUE(watch(f.path / "parent.pid", parent));
    ASSERT_TRUE(watch(f.path / "leaf.pid", leaf));
    ASSERT_TRUE(owner.ended(30000)) << "the program never ended";
    EXPECT_TRUE(parent.ended(10000)) << "the job's tool outlived the program";
    EXPECT_TRUE(leaf.ended(10000)) << "the tool's child outlived the program";
  }
}
