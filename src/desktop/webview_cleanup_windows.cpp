// The Windows system calls of the web-view clean-up (webview_cleanup.cpp): the system runtime's
// msedgewebview2.exe, read through the process list and each process's command line. Only processes marked
// with this program's executable name (--webview-exe-name=<exe>) whose host is gone are chosen, then every
// process sharing their profile argument; each is held by a handle opened when it was chosen, so a reused
// process id can never be hit. Never by image name across the system. The Linux half is
// webview_cleanup_linux.cpp.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <optional>
#include <set>

#include "desktop/webview_cleanup_os.h"
#include "foundation/os_files.h"
#include "foundation/os_info.h"

namespace tarv::desktop::webview_os {

namespace {

constexpr const wchar_t* WEBVIEW_EXE = L"msedgewebview2.exe";
constexpr int ANCESTRY_LIMIT = 8;
constexpr DWORD KILL_WAIT_MS = 5000;
constexpr DWORD HOLD_RIGHTS = PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

HANDLE handle_of(Held held) { return reinterpret_cast<HANDLE>(held); }

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

struct Proc {
  DWORD pid = 0;
  DWORD ppid = 0;
  std::wstring name;  // lower-cased image name
};

// Every process once, in ascending id; none when the process list cannot be read.
std::optional<std::vector<Proc>> all_procs() {
  std::vector<Proc> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e))
    out.push_back({e.th32ProcessID, e.th32ParentProcessID, lower(e.szExeFile)});
  CloseHandle(snap);
  std::sort(out.begin(), out.end(), [](const Proc& a, const Proc& b) { return a.pid < b.pid; });
  return out;
}

std::optional<ULONGLONG> creation_time(HANDLE h) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return std::nullopt;
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

struct Host {
  HANDLE h = nullptr;
  ~Host() {
    if (h) CloseHandle(h);
  }
};

using QueryFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

QueryFn query_fn() {
  static QueryFn query = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll
               ? reinterpret_cast<QueryFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")))
               : nullptr;
  }();
  return query;
}

std::optional<std::vector<std::wstring>> split_line(const std::wstring& line) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
  if (!argv) return std::nullopt;
  std::vector<std::wstring> args(argv, argv + argc);
  LocalFree(argv);
  return args;
}

// Where the query class is not known (systems before Windows 8.1, and wine): the command line the process was
// started with, read from its process parameters through its environment block. Needs read access to its
// memory; a process of another bitness answers nothing (its block has another layout).
std::optional<std::vector<std::wstring>> command_line_from_peb(DWORD pid) {
  QueryFn query = query_fn();
  if (!query) return std::nullopt;
  Host h{OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid)};
  if (!h.h) return std::nullopt;
  BOOL wow = FALSE;
  if (IsWow64Process(h.h, &wow) && wow) return std::nullopt;
  PROCESS_BASIC_INFORMATION basic{};
  ULONG got = 0;
  if (query(h.h, 0 /* ProcessBasicInformation */, &basic, sizeof basic, &got) != 0 || !basic.PebBaseAddress)
    return std::nullopt;
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  SIZE_T read = 0;
  if (!ReadProcessMemory(h.h, basic.PebBaseAddress, &peb, sizeof peb, &read) || read != sizeof peb ||
      !peb.ProcessParameters)
    return std::nullopt;
  if (!ReadProcessMemory(h.h, peb.ProcessParameters, &params, sizeof params, &read) || read != sizeof params)
    return std::nullopt;
  const USHORT bytes = params.CommandLine.Length;
  if (!params.CommandLine.Buffer || bytes == 0 || bytes % sizeof(wchar_t) != 0) return std::nullopt;
  std::wstring line(bytes / sizeof(wchar_t), L'\0');
  if (!ReadProcessMemory(h.h, params.CommandLine.Buffer, line.data(), bytes, &read) || read != bytes)
    return std::nullopt;
  return split_line(line);
}

// The process's command line, read through the documented query class 60 (ProcessCommandLineInformation) of
// NtQueryInformationProcess, declared here from its documented signature, else from its process parameters;
// none when it cannot be read.
std::optional<std::vector<std::wstring>> command_line(HANDLE h, DWORD pid) {
  QueryFn query = query_fn();
  if (!query) return std::nullopt;
  struct CountedText {
    USHORT length;
    USHORT maximum;
    PWSTR buffer;
  };
  std::vector<unsigned char> buf(4096);
  ULONG needed = 0;
  LONG status = query(h, 60, buf.data(), static_cast<ULONG>(buf.size()), &needed);
  if (status != 0 && needed > buf.size()) {
    buf.resize(needed);
    status = query(h, 60, buf.data(), static_cast<ULONG>(buf.size()), &needed);
  }
  constexpr LONG INVALID_INFO_CLASS = static_cast<LONG>(0xC0000003);
  if (status == INVALID_INFO_CLASS) return command_line_from_peb(pid);
  if (status != 0) return std::nullopt;
  const auto* text = reinterpret_cast<const CountedText*>(buf.data());
  return split_line(std::wstring(text->buffer, text->length / sizeof(wchar_t)));
}

// What is known of a process's parent: `pid`, when it still runs and started before its child (a process that
// took over the parent's id does not count); none when the parent has ended. `known` is false when that
// cannot be told (the process ended or cannot be opened, access denied, its times unreadable).
struct ParentOf {
  bool known = false;
  std::optional<DWORD> pid;
};

ParentOf parent_of(const std::map<DWORD, Proc>& table, DWORD pid) {
  const ParentOf unknown;
  const ParentOf ended{true, std::nullopt};
  auto it = table.find(pid);
  if (it == table.end()) return unknown;
  Host child{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
  if (!child.h) return unknown;
  Host parent{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, it->second.ppid)};
  if (!parent.h) return GetLastError() == ERROR_ACCESS_DENIED ? unknown : ended;
  auto c = creation_time(child.h), p = creation_time(parent.h);
  if (!c || !p) return unknown;
  DWORD code = 0;
  if (GetExitCodeProcess(parent.h, &code) && code != STILL_ACTIVE) return ended;
  if (*p > *c) return ended;
  return ParentOf{true, it->second.ppid};
}

// Whether the application hosting this web-view process still runs; what cannot be told answers true.
bool host_is_alive(const std::map<DWORD, Proc>& table, DWORD pid, const std::wstring& our_exe) {
  ParentOf cur = parent_of(table, pid);
  for (int i = 0; i < ANCESTRY_LIMIT; ++i) {
    if (!cur.known) return true;
    if (!cur.pid) return false;
    auto it = table.find(*cur.pid);
    if (it == table.end()) return false;
    if (it->second.name == WEBVIEW_EXE) {
      cur = parent_of(table, *cur.pid);
      continue;
    }
    return it->second.name == lower(our_exe);
  }
  return false;
}

std::wstring own_exe_name() { return foundation::executable_file().filename().wstring(); }

}  // namespace

std::optional<std::vector<Process>> list_processes() {
  auto listed = all_procs();
  if (!listed) return std::nullopt;
  std::vector<Process> out;
  for (const auto& p : *listed)
    out.push_back({static_cast<long>(p.pid), static_cast<long>(p.ppid), p.name == WEBVIEW_EXE});
  return out;
}

long own_pid() { return static_cast<long>(GetCurrentProcessId()); }

std::vector<std::pair<long, Held>> choose_orphans(const std::string& app_name, const std::string& host_exe_name) {
  (void)app_name;  // the runtime marks its processes with the host's executable, not the application's name
  std::vector<std::pair<long, Held>> chosen;
  try {
    const std::wstring our_exe =
        host_exe_name.empty() ? own_exe_name() : foundation::path_from_utf8(host_exe_name).wstring();
    const std::wstring marker = L"--webview-exe-name=" + our_exe;
    auto listed = all_procs();
    if (!listed) return {};
    const auto& procs = *listed;
    std::map<DWORD, Proc> table;
    for (const auto& p : procs) table[p.pid] = p;
    struct Record {
      DWORD pid;
      std::vector<std::wstring> args;
    };
    std::vector<Record> records;
    std::set<std::wstring> profiles;
    const DWORD self = GetCurrentProcessId();
    for (const auto& p : procs) {
      if (p.name != WEBVIEW_EXE || p.pid == self) continue;
      Host h{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid)};
      if (!h.h) continue;
      auto args = command_line(h.h, p.pid);
      if (!args) continue;
      records.push_back({p.pid, *args});
      if (std::find(args->begin(), args->end(), marker) == args->end()) continue;
      if (host_is_alive(table, p.pid, our_exe)) continue;
      for (const auto& a : *args)
        if (a.rfind(L"--user-data-dir=", 0) == 0) profiles.insert(a);
    }
    if (profiles.empty()) return {};
    for (const auto& r : records) {
      bool shares = std::any_of(r.args.begin(), r.args.end(), [&](const std::wstring& a) { return profiles.count(a); });
      if (!shares) continue;
      if (auto held = hold(static_cast<long>(r.pid))) chosen.emplace_back(static_cast<long>(r.pid), *held);
    }
  } catch (...) {
    // An allocation or a name conversion that failed: nothing is chosen, nothing ended.
    for (const auto& c : chosen) release(c.second);
    return {};
  }
  return chosen;
}

std::optional<Held> hold(long pid) {
  HANDLE h = OpenProcess(HOLD_RIGHTS, FALSE, static_cast<DWORD>(pid));
  if (!h) return std::nullopt;
  return reinterpret_cast<Held>(h);
}

bool end(Held held) {
  HANDLE h = handle_of(held);
  if (!TerminateProcess(h, 1)) return false;
  return WaitForSingleObject(h, KILL_WAIT_MS) == WAIT_OBJECT_0;
}

void release(Held held) { CloseHandle(handle_of(held)); }

}  // namespace tarv::desktop::webview_os
#endif
