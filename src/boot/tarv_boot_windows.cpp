// The Windows system calls of the early crash guard (tarv_boot.cpp decides with them): the terminate hook's
// stack, the process's unhandled-exception filter writing the fault file with WriteFile (frames from the
// fault's own context, else CaptureStackBackTrace), the C run time's abort signal, and the report post
// through WinHTTP.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first
#include <winhttp.h>

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "boot/tarv_boot.h"
#include "boot/tarv_boot_platform.h"
#include "foundation/wide_text.h"

namespace tarv::boot {
namespace fs = std::filesystem;

namespace {

// The foundation's header-only conversion (the guard links no library of ours).
std::wstring widen(const std::string& s) { return foundation::utf8_to_wide(s); }
std::string narrow(std::wstring_view w) { return foundation::wide_to_utf8(w); }

std::string wenv(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v ? narrow(v) : std::string();
}

}  // namespace

namespace platform {

std::string home_folder() {
  std::string h = wenv(L"USERPROFILE");
  if (!h.empty()) return h;
  std::string drive = wenv(L"HOMEDRIVE"), path = wenv(L"HOMEPATH");
  return path.empty() ? std::string() : drive + path;
}

std::string base_dir() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  if (n == 0 || n >= 32768) return ".";
  std::wstring p(buf, n);
  size_t cut = p.find_last_of(L"\\/");
  return narrow(cut == std::wstring::npos ? std::wstring(L".") : p.substr(0, cut));
}

long own_pid() { return static_cast<long>(GetCurrentProcessId()); }

std::string env(const char* name) { return wenv(widen(name).c_str()); }

fs::path path_of(const std::string& utf8) { return fs::path(widen(utf8)); }
void append_log(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << text;
}
std::string text_of(const fs::path& p) { return narrow(p.wstring()); }

long post_json(const std::string& url, const std::string& key, const std::string& body, const std::string& ca_file) {
  (void)ca_file;  // WinHTTP verifies against the system's trust; no separate list can be given to it
  std::wstring wurl = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256] = {0}, path[2048] = {0};
  parts.lpszHostName = host;
  parts.dwHostNameLength = 255;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 2047;
  if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts)) return 0;
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring h(host);
  const bool loopback = h.rfind(L"127.", 0) == 0 || h == L"localhost" || h == L"::1" || h == L"[::1]";
  if (!secure && !(parts.nScheme == INTERNET_SCHEME_HTTP && loopback)) return 0;  // no report in the clear
  long status = 0;
  HINTERNET session =
      WinHttpOpen(L"Tarv", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return 0;
  // 5 s to resolve, to connect and for each wait for data.
  WinHttpSetTimeouts(session, 5000, 5000, 5000, 5000);
  HINTERNET conn = WinHttpConnect(session, host, parts.nPort, 0);
  HINTERNET req = conn ? WinHttpOpenRequest(conn, L"POST", path, nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0)
                       : nullptr;
  if (req) {
    std::wstring headers = L"apikey: " + widen(key) + L"\r\nContent-Type: application/json\r\n";
    if (WinHttpSendRequest(req, headers.c_str(), static_cast<DWORD>(-1L), const_cast<char*>(body.data()),
                           static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) &&
        WinHttpReceiveResponse(req, nullptr)) {
      DWORD code = 0, size = sizeof code;
      if (WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                              &code, &size, WINHTTP_NO_HEADER_INDEX))
        status = static_cast<long>(code);
    }
    WinHttpCloseHandle(req);
  }
  if (conn) WinHttpCloseHandle(conn);
  WinHttpCloseHandle(session);
  return status;
}

}  // namespace platform

namespace {

// The fault file. Plain values so the filter can read them.
HANDLE volatile g_fault = INVALID_HANDLE_VALUE;
wchar_t g_fault_path[MAX_PATH * 4] = {0};
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
bool g_armed = false;

// ---- writing without allocating: the filter runs in the faulting thread, possibly with a broken heap.

void write_raw(HANDLE h, const char* s, size_t n) {
  while (n > 0) {
    DWORD done = 0;
    if (!WriteFile(h, s, static_cast<DWORD>(n), &done, nullptr) || done == 0) return;
    s += done;
    n -= done;
  }
}
void write_str(HANDLE h, const char* s) { write_raw(h, s, std::strlen(s)); }

void write_hex(HANDLE h, unsigned long long v, int digits) {
  char buf[24];
  int n = 0;
  buf[n++] = '0';
  buf[n++] = 'x';
  for (int i = digits - 1; i >= 0; --i) buf[n++] = "0123456789abcdef"[(v >> (i * 4)) & 0xF];
  write_raw(h, buf, static_cast<size_t>(n));
}

const char* exception_name(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer divide by zero";
    case EXCEPTION_INT_OVERFLOW: return "integer overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "datatype misalignment";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "array bounds exceeded";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "float divide by zero";
    case EXCEPTION_FLT_INVALID_OPERATION: return "float invalid operation";
    case EXCEPTION_FLT_OVERFLOW: return "float overflow";
    case EXCEPTION_FLT_UNDERFLOW: return "float underflow";
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "noncontinuable exception";
    case EXCEPTION_BREAKPOINT: return "breakpoint";
  }
  return nullptr;
}

// One frame line: a blank, the address, then module+offset when a module holds it.
void write_frame(HANDLE h, DWORD64 pc) {
  write_str(h, "  ");
  write_hex(h, pc, 16);
  HMODULE mod = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(pc), &mod) &&
      mod) {
    wchar_t wname[MAX_PATH];
    DWORD n = GetModuleFileNameW(mod, wname, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      const wchar_t* base = wname;
      for (DWORD i = 0; i < n; ++i)
        if (wname[i] == L'\\' || wname[i] == L'/') base = wname + i + 1;
      char name[MAX_PATH * 3];
      int len = WideCharToMultiByte(CP_UTF8, 0, base, static_cast<int>(wname + n - base), name, sizeof name, nullptr,
                                    nullptr);
      write_str(h, " ");
      if (len > 0) write_raw(h, name, static_cast<size_t>(len));
      write_str(h, "+");
      write_hex(h, pc - reinterpret_cast<DWORD64>(mod), 8);
    }
  }
  write_str(h, "\n");
}

// The frames of the fault's own context, walked with the unwind tables; the number written.
int write_context_frames(HANDLE h, const CONTEXT* fault) {
#if defined(_M_X64) || defined(__x86_64__)
  CONTEXT ctx = *fault;
  int n = 0;
  for (; n < 64 && ctx.Rip; ++n) {
    write_frame(h, ctx.Rip);
    DWORD64 image = 0;
    PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(ctx.Rip, &image, nullptr);
    if (!fn) {
      // A leaf function: the return address is on top of the stack.
      if (!ctx.Rsp) break;
      ctx.Rip = *reinterpret_cast<DWORD64*>(ctx.Rsp);
      ctx.Rsp += 8;
      continue;
    }
    void* handler_data = nullptr;
    DWORD64 frame = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, image, ctx.Rip, fn, &ctx, &handler_data, &frame, nullptr);
  }
  return n;
#else
  (void)h;
  (void)fault;
  return 0;
#endif
}

void write_captured_frames(HANDLE h, int skip) {
  void* frames[62];
  USHORT n = CaptureStackBackTrace(static_cast<DWORD>(skip), 62, frames, nullptr);
  for (USHORT i = 0; i < n; ++i) write_frame(h, reinterpret_cast<DWORD64>(frames[i]));
}

void write_dump(EXCEPTION_POINTERS* info) {
  HANDLE h = g_fault;
  if (h != INVALID_HANDLE_VALUE && info && info->ExceptionRecord) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    write_str(h, "Fatal exception ");
    write_hex(h, code, 8);
    if (const char* name = exception_name(code)) {
      write_str(h, " (");
      write_str(h, name);
      write_str(h, ")");
    }
    write_str(h, "\n\nStack (most recent call first):\n");
    int written = info->ContextRecord ? write_context_frames(h, info->ContextRecord) : 0;
    if (written <= 1) write_captured_frames(h, 1);
    FlushFileBuffers(h);
  }
}

DWORD WINAPI dump_on_own_stack(void* info) {
  write_dump(static_cast<EXCEPTION_POINTERS*>(info));
  return 0;
}

LONG WINAPI on_fault(EXCEPTION_POINTERS* info) {
  if (info && info->ExceptionRecord && info->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
    // What is left of the faulting thread's stack may not hold the dump: another thread writes it.
    HANDLE t = CreateThread(nullptr, 256 * 1024, dump_on_own_stack, info, 0, nullptr);
    if (t) {
      WaitForSingleObject(t, 10000);
      CloseHandle(t);
    }
  } else {
    write_dump(info);
  }
  // The process ends with the exception's code as its exit status, as the system's own handling would,
  // without a system crash dialog waiting for a user (the crash is reported by the next start).
  return EXCEPTION_EXECUTE_HANDLER;
}

// abort() (an uncaught exception's default handling among others) goes through the run time's signal.
void on_abort(int) {
  HANDLE h = g_fault;
  if (h != INVALID_HANDLE_VALUE) {
    write_str(h, "Fatal error: abort (SIGABRT)\n\nStack (most recent call first):\n");
    write_captured_frames(h, 1);
    FlushFileBuffers(h);
  }
  signal(SIGABRT, SIG_DFL);
}

std::string module_frame(void* pc) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pc)));
  std::string line = buf;
  HMODULE mod = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(pc), &mod) &&
      mod) {
    wchar_t wname[MAX_PATH];
    DWORD n = GetModuleFileNameW(mod, wname, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      std::wstring w(wname, n);
      std::snprintf(
          buf, sizeof buf, "+0x%llx",
          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(mod)));
      line += " " + narrow(w.substr(w.find_last_of(L"\\/") + 1)) + buf;
    }
  }
  return line;
}

}  // namespace

namespace platform {

void arm_fault_handler() {
  // The first stack capture loads what it needs; never inside the filter.
  void* warm[4];
  CaptureStackBackTrace(0, 4, warm, nullptr);
  // Room for the filter after a stack overflow on the main thread (the thread wrapper does the same).
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
  g_previous_filter = SetUnhandledExceptionFilter(on_fault);
  signal(SIGABRT, on_abort);
  g_armed = true;
}

void disarm_fault_handler() {
  if (!g_armed) return;
  SetUnhandledExceptionFilter(g_previous_filter);
  signal(SIGABRT, SIG_DFL);
  g_armed = false;
}

bool open_fault_file(const fs::path& p) {
  const std::wstring path = p.wstring();
  if (g_fault != INVALID_HANDLE_VALUE || path.size() >= sizeof g_fault_path / sizeof g_fault_path[0]) return false;
  // Readable by the next start while held open; deletable by close.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wcsncpy(g_fault_path, path.c_str(), sizeof g_fault_path / sizeof g_fault_path[0] - 1);
  g_fault = h;
  return true;
}

std::string fault_path() { return g_fault != INVALID_HANDLE_VALUE ? narrow(g_fault_path) : std::string(); }

void close_fault_file() {
  HANDLE h = g_fault;
  if (h == INVALID_HANDLE_VALUE) return;
  g_fault = INVALID_HANDLE_VALUE;
  CloseHandle(h);
  DeleteFileW(g_fault_path);
  g_fault_path[0] = L'\0';
}

__attribute__((noinline)) std::string terminate_stack() {
  std::string stack;
  void* frames[62];
  USHORT n = CaptureStackBackTrace(2, 62, frames, nullptr);
  for (int i = n - 1; i >= 0; --i) stack += "  " + module_frame(frames[i]) + "\n";
  return stack;
}

}  // namespace platform

bool pid_alive(long pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  DWORD code = 0;
  BOOL ok = GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return ok && code == STILL_ACTIVE;
}

}  // namespace tarv::boot
#endif
