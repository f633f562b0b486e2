// Windows branch of process control: NtSuspendProcess/NtResumeProcess and taskkill /T.
#ifdef _WIN32
#include "plateforme/plateforme_windows_util.h"
#include <tlhelp32.h>

#include <map>
#include <set>

#include "plateforme/child_process.h"
#include "plateforme/plateforme_process.h"
#include "foundation/threads.h"

namespace tarv::plateforme {

// Controls other processes by opening a Win32 handle on a process id for the one right each
// operation needs. Suspend and resume both go through an ntdll entry point found by name: nullopt
// means the process could not be opened, and any other value is the NTSTATUS, which callers reduce
// to a bool or keep in a SuspendResult. Killing a tree is left to taskkill, while named
// descendants come from a walk over a process snapshot. Helpers and detached programs start
// through detail::create_process, whose two handles must be closed here or handed to a waiting
// thread.
std::optional<std::int32_t> _nt_call_pid(Pid pid, const std::string& fn_name) {
  HANDLE h = OpenProcess(_PROCESS_SUSPEND_RESUME, FALSE, static_cast<DWORD>(pid));
  if (!h) return std::nullopt;
  using Fn = LONG(NTAPI*)(HANDLE);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  Fn fn = ntdll ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, fn_name.c_str()))) : nullptr;
  // A missing entry point reads as STATUS_PROCEDURE_NOT_FOUND rather than a crash.
  LONG status = fn ? fn(h) : static_cast<LONG>(0xC000007A);
  CloseHandle(h);
  return static_cast<std::int32_t>(status);
}

bool suspend_pid(Pid pid) {
  auto s = _nt_call_pid(pid, "NtSuspendProcess");
  // Status 0 is success; a process that could not be opened and a nonzero status both give false.
  return s && *s == 0;
}
bool resume_pid(Pid pid) {
  auto s = _nt_call_pid(pid, "NtResumeProcess");
  return s && *s == 0;
}

bool kill_pid(Pid pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  // TerminateProcess only starts the termination, so the process may still exist for a moment
  // after true is returned. Its exit code will read 1.
  bool ok = TerminateProcess(h, 1) != 0;
  CloseHandle(h);
  return ok;
}
// There is no softer signal here: the target gets no chance to clean up. request_close is the
// polite way.
bool terminate_pid(Pid pid) { return kill_pid(pid); }

// True means at least one window was sent the request, not that the process ended. A process
// without an unowned top-level window gives false.
bool request_close(Pid pid) {
  if (pid <= 0) return false;
  struct Search {
    DWORD pid;
    bool asked = false;
  } search{static_cast<DWORD>(pid)};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        // Owned windows, such as dialogs, are skipped. Posting instead of sending keeps a hung
        // target from blocking this call.
        if (owner == s->pid && !GetWindow(w, GW_OWNER) && PostMessageW(w, WM_CLOSE, 0, 0)) s->asked = true;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.asked;
}

static SuspendResult nt_result(Pid pid, const char* fn) {
  SuspendResult r;
  auto s = _nt_call_pid(pid, fn);
  if (!s) {
    r.error = std::string("open");
  } else if (*s != 0) {
    r.error = *s;
  } else {
    r.ok = true;
  }
  return r;
}

SuspendResult suspend_process(Pid pid) { return nt_result(pid, "NtSuspendProcess"); }
SuspendResult resume_process(Pid pid) { return nt_result(pid, "NtResumeProcess"); }

OsResult kill_tree(Pid pid) {
  // The exit status of taskkill is not looked at: a PID already gone is not a failure here.
  auto r = run_capture({"taskkill", "/F", "/T", "/PID", std::to_string(pid)}, 0);
  if (!r.started) return {false, r.error};
  return {};
}

OsResult _kill_tree_posix(Pid) { return {}; }
std::vector<Pid> list_descendants(Pid) { return {}; }
std::vector<Pid> list_group_members(Pid) { return {}; }

std::vector<std::pair<Pid, std::string>> list_descendants_named(Pid pid) {
  std::vector<std::pair<Pid, std::string>> out;
  if (pid <= 0) return out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  std::multimap<Pid, std::pair<Pid, std::string>> children;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the structure size is set beforehand.
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e))
    children.emplace(static_cast<Pid>(e.th32ParentProcessID),
                     std::make_pair(static_cast<Pid>(e.th32ProcessID), detail::narrow(e.szExeFile)));
  CloseHandle(snap);
  // Breadth-first, each process once (a reused ID could otherwise make a loop).
  std::set<Pid> seen{pid};
  std::vector<Pid> frontier{pid};
  while (!frontier.empty()) {
    std::vector<Pid> next;
    for (Pid parent : frontier) {
      auto [lo, hi] = children.equal_range(parent);
      for (auto it = lo; it != hi; ++it) {
        // The starting pid is already in the set, so it is never listed. If 10 has children 20 and
        // 30, and 20 has child 40, the result is 20, 30, 40.
        if (!seen.insert(it->second.first).second) continue;
        out.push_back(it->second);
        next.push_back(it->second.first);
      }
    }
    frontier.swap(next);
  }
  return out;
}
std::optional<char> process_state(Pid) { return std::nullopt; }

bool process_exists(Pid pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // Access denied proves that the process is there; other errors count as gone.
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  // A process handle becomes signalled at exit, so a zero wait that times out means it still runs.
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

std::string run_helper(const std::vector<std::string>& argv, double wait_s, bool brief, HelperEnd on_late_end) {
  if (argv.empty()) return "no program";
  // No console, a process group of its own, no inherited handles (its streams are nobody's).
  auto created = detail::create_process(argv, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP);
  if (!created.started()) return argv[0] + ": error " + std::to_string(created.error);
  PROCESS_INFORMATION& pi = created.pi;
  CloseHandle(pi.hThread);
  if (!pi.hProcess) return argv[0] + ": no process was created";
  std::string result;
  if (wait_s > 0) {
    DWORD w = WaitForSingleObject(pi.hProcess, static_cast<DWORD>(wait_s * 1000));
    if (w == WAIT_TIMEOUT) {
      if (!brief) {
        TerminateProcess(pi.hProcess, 1);
        result = argv[0] + " did not answer";
      } else if (on_late_end) {
        // Its end is told once it comes; the handle goes with the waiting thread.
        HANDLE h = pi.hProcess;
        // Ownership moves to the waiting thread; the null makes the CloseHandle at the end skip
        // it.
        pi.hProcess = nullptr;
        foundation::start_thread("opener-wait", [h, on_late_end] {
          WaitForSingleObject(h, INFINITE);
          DWORD code = 1;
          GetExitCodeProcess(h, &code);
          CloseHandle(h);
          on_late_end(static_cast<int>(code));
        }).detach();
      }
    } else {
      DWORD code = 1;
      GetExitCodeProcess(pi.hProcess, &code);
      if (code != 0) result = argv[0] + " failed (status " + std::to_string(code) + ")";
    }
  }
  if (pi.hProcess) CloseHandle(pi.hProcess);
  return result;
}

OsResult spawn_detached(const std::vector<std::string>& argv_in) {
  if (argv_in.empty()) return {false, "nothing to start"};
  const std::vector<std::string> argv = tool_command(argv_in);
  // No console inherited, a group of its own; no handles inherited. argv[0] is the image itself, not searched.
  const auto created = detail::create_process(argv, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, argv[0]);
  if (!created.started()) return {false, created.error_text()};
  // Closing these handles does not end the program; success only says that it was created.
  CloseHandle(created.pi.hThread);
  CloseHandle(created.pi.hProcess);
  return {};
}

}  // namespace tarv::plateforme
#endif
