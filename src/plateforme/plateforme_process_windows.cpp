// Windows branch of process control: NtSuspendProcess/NtResumeProcess and taskkill /T.
#ifdef _WIN32
#include "plateforme/plateforme_windows_util.h"

#include "plateforme/child_process.h"
#include "plateforme/plateforme_process.h"

namespace tarv::plateforme {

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
  return s && *s == 0;
}
bool resume_pid(Pid pid) {
  auto s = _nt_call_pid(pid, "NtResumeProcess");
  return s && *s == 0;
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
std::optional<char> process_state(Pid) { return std::nullopt; }

bool process_exists(Pid pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}


OsResult spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return {false, "nothing to start"};
  std::wstring cmd;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) cmd += L' ';
    detail::append_quoted(cmd, detail::widen(argv[i]));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring app = detail::widen(argv[0]);
  // DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP: no console inherited, a group of its own; no handles inherited.
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0x208, nullptr, nullptr, &si, &pi))
    return {false, "CreateProcessW failed with error " + std::to_string(GetLastError())};
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace tarv::plateforme
#endif
