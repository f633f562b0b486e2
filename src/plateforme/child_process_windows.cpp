// Windows branch of the child-process layer: CreateProcessW with a quoted command line (no shell),
// a kill-on-close Job Object per run (the whole tree dies with the run or with the application),
// NtSuspendProcess over every process of the job for pause.
#ifdef _WIN32
#include "plateforme/plateforme_windows_util.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "foundation/threads.h"
#include "plateforme/child_process.h"
#include "plateforme/child_process_impl.h"

namespace tarv::plateforme {

namespace {

using detail::narrow;
using detail::widen;

using NtProcFn = LONG(NTAPI*)(HANDLE);
NtProcFn nt_fn(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll ? reinterpret_cast<NtProcFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, name))) : nullptr;
}

}  // namespace

std::optional<std::filesystem::path> find_executable(const std::string& name) {
  // The folders of PATH only: not the current folder, where a planted program could wait.
  if (name.empty()) return std::nullopt;
  const wchar_t* path = _wgetenv(L"PATH");
  if (!path) return std::nullopt;
  std::wstring rest(path), wname = widen(name);
  bool has_ext = std::filesystem::path(std::wstring_view(wname)).has_extension();
  size_t start = 0;
  for (;;) {
    size_t semi = rest.find(L';', start);
    std::wstring dir = rest.substr(start, semi == std::wstring::npos ? std::wstring::npos : semi - start);
    if (!dir.empty()) {
      for (const wchar_t* ext : {L"", L".exe"}) {
        if (has_ext && *ext) continue;
        std::filesystem::path candidate = std::filesystem::path(std::wstring_view(dir)) / (wname + ext);
        DWORD attrs = GetFileAttributesW(candidate.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY) && (has_ext || *ext))
          return candidate;
      }
    }
    if (semi == std::wstring::npos) break;
    start = semi + 1;
  }
  return std::nullopt;
}

std::string _ansi_codepage() {
  UINT cp = GetACP();
  return cp ? "cp" + std::to_string(cp) : "cp1252";
}

std::optional<std::string> decode_strict_in(const std::string& encoding, std::string_view bytes) {
  UINT cp = 0;
  std::string e = encoding;
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (e.rfind("cp", 0) == 0) {
    try {
      cp = static_cast<UINT>(std::stoul(e.substr(2)));
    } catch (...) {
      return std::nullopt;
    }
  } else if (e == "utf-8" || e == "utf8") {
    cp = CP_UTF8;
  } else if (e == "latin-1" || e == "latin1" || e == "iso-8859-1") {
    cp = 28591;
  } else {
    return std::nullopt;
  }
  if (bytes.empty()) return std::string();
  int n = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
  return narrow(w);
}

struct ChildProcess::Impl {
  ChildSpec spec;
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE out_read = nullptr;
  HANDLE err_read = nullptr;  // standard error's own pipe, only with spec.on_err_bytes
  HANDLE reader_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE err_reader_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD pid = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool exited = false;
  bool is_paused = false;
  ChildExit exit;
  std::thread reader;
  std::thread err_reader;
  std::thread waiter;

  void kill_tree_locked() {
    exit.killed = true;
    if (job) TerminateJobObject(job, 1);
    if (process && !exited) TerminateProcess(process, 1);
  }

  // Applies NtSuspendProcess/NtResumeProcess to every process in the run's job.
  bool signal_tree_locked(bool suspend) {
    if (finished || exited) return false;
    NtProcFn fn = nt_fn(suspend ? "NtSuspendProcess" : "NtResumeProcess");
    if (!fn) return false;
    bool ok = fn(process) == 0;
    std::vector<char> buf(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 1024 * sizeof(ULONG_PTR));
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buf.data());
    if (job &&
        QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, static_cast<DWORD>(buf.size()), nullptr)) {
      for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
        DWORD id = static_cast<DWORD>(list->ProcessIdList[i]);
        if (id == pid) continue;
        HANDLE h = OpenProcess(0x0800 /* PROCESS_SUSPEND_RESUME */, FALSE, id);
        if (h) {
          fn(h);
          CloseHandle(h);
        }
      }
    }
    return ok;
  }

  void read_loop() {
    try {
      read_loop_body();
    } catch (...) {
      // The run still ends: the waiter sees the process exit and releases everyone.
    }
    SetEvent(reader_done);
  }

  void read_loop_body() {
    LineSplitter splitter;
    auto sink = [this](std::string&& l) { detail::deliver_line(spec, std::move(l)); };
    read_pipe(out_read, [&](std::string_view bytes) {
      if (spec.on_out_bytes) detail::deliver_bytes(spec.on_out_bytes, bytes);
      else splitter.feed(bytes, sink);
    });
    splitter.finish(sink);
    if (spec.on_output_end) {
      try {
        spec.on_output_end();
      } catch (...) {
        // A caller's hook must not stop the reader; the run still ends normally.
      }
    }
  }

  void err_read_loop() {
    try {
      read_pipe(err_read, [&](std::string_view bytes) { detail::deliver_bytes(spec.on_err_bytes, bytes); });
    } catch (...) {
      // A broken error stream is not a failure of the run; its reader is marked done below.
    }
    SetEvent(err_reader_done);
  }

  // Reads `pipe` to its end (or a cancelled read), handing each read to `use`.
  template <class Use>
  static void read_pipe(HANDLE pipe, Use&& use) {
    std::string chunk(65536, '\0');
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(pipe, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) || got == 0) break;
      use(std::string_view(chunk.data(), got));
    }
  }

  // Descendants that kept a pipe open get until `cut` (GetTickCount64 time) before its reading is cut
  // short.
  static void drain(HANDLE done, HANDLE pipe, ULONGLONG cut) {
    ULONGLONG now = GetTickCount64();
    if (WaitForSingleObject(done, cut > now ? static_cast<DWORD>(cut - now) : 0) == WAIT_TIMEOUT) {
      while (WaitForSingleObject(done, 100) == WAIT_TIMEOUT) CancelIoEx(pipe, nullptr);
    }
  }

  void wait_loop() {
    DWORD limit = spec.timeout_s > 0 ? static_cast<DWORD>(std::min(spec.timeout_s * 1000.0, 4.0e9)) : INFINITE;
    if (WaitForSingleObject(process, limit) == WAIT_TIMEOUT) {
      std::lock_guard lock(mu);
      exit.timed_out = true;
      kill_tree_locked();
    }
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    {
      std::lock_guard lock(mu);
      exited = true;
      exit.exit_code = static_cast<int>(code);
    }
    // Descendants that kept the pipes open get one second before the reading is cut short.
    const ULONGLONG cut = GetTickCount64() + 1000;
    drain(reader_done, out_read, cut);
    reader.join();
    if (err_reader.joinable()) {
      drain(err_reader_done, err_read, cut);
      err_reader.join();
    }
    std::lock_guard lock(mu);
    finished = true;
    is_paused = false;
    cv.notify_all();
  }
};

#include "plateforme/child_process_methods.inc"

namespace {

// The child's environment block: the current environment with the overrides applied, names compared
// without case and sorted, as CreateProcessW wants it; none when an override's name is empty or holds '='
// (named in `bad`).
std::optional<std::wstring> environment_block(const ChildSpec& spec, std::string& bad) {
  std::map<std::wstring, std::pair<std::wstring, std::wstring>> env;  // upper name -> (name, value)
  auto upper = [](std::wstring s) {
    CharUpperBuffW(s.data(), static_cast<DWORD>(s.size()));
    return s;
  };
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring kv(p);
      size_t eq = kv.find(L'=', 1);
      if (eq == std::wstring::npos) continue;
      env[upper(kv.substr(0, eq))] = {kv.substr(0, eq), kv.substr(eq + 1)};
    }
    FreeEnvironmentStringsW(block);
  }
  for (auto& [k, v] : spec.env) {
    if (k.empty() || k.find('=') != std::string::npos) {
      bad = k;
      return std::nullopt;
    }
    std::wstring wk = widen(k);
    if (v) env[upper(wk)] = {wk, widen(*v)};
    else env.erase(upper(wk));
  }
  std::wstring env_block;
  for (auto& [u, kv] : env) {
    env_block += kv.first + L"=" + kv.second;
    env_block += L'\0';
  }
  env_block += L'\0';
  return env_block;
}

// The child's standard handles (inheritable; `in` and `err` may be null).
struct ChildHandles {
  HANDLE nul, out, err, in;
};

// Creates the child suspended, in a process group of its own, inheriting only its standard handles (not
// whatever else is inheritable). False with `err` set when it could not be created.
bool create_suspended(std::wstring& cmd, std::wstring& env_block, const ChildSpec& spec, const ChildHandles& h,
                      PROCESS_INFORMATION& pi, DWORD& err) {
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size);
  HANDLE inherit[4] = {h.nul, h.out};
  size_t inherit_count = 2;
  if (h.in) inherit[inherit_count++] = h.in;
  if (h.err) inherit[inherit_count++] = h.err;
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, inherit_count * sizeof(HANDLE),
                            nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = h.in ? h.in : h.nul;
  si.StartupInfo.hStdOutput = h.out;
  si.StartupInfo.hStdError = h.err ? h.err : spec.discard_stderr ? h.nul : h.out;
  si.lpAttributeList = attrs;

  std::wstring cwd = spec.working_dir.wstring();
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                CREATE_NEW_PROCESS_GROUP;
  if (spec.low_priority) flags |= BELOW_NORMAL_PRIORITY_CLASS;
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, env_block.data(),
                           cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  err = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  return ok != FALSE;
}

// A job object that ends the child and its descendants when its last handle closes (with Tarv); none when
// the system refuses one.
HANDLE kill_on_close_job(HANDLE process) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);
  AssignProcessToJobObject(job, process);
  return job;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(ChildSpec spec, std::string* error, int* error_code) {
  DWORD start_error = 0;
  auto fail = [&](std::string msg) -> std::unique_ptr<ChildProcess> {
    if (error) *error = std::move(msg);
    if (error_code) *error_code = static_cast<int>(start_error);
    return nullptr;
  };
  if (error_code) *error_code = 0;
  if (spec.argv.empty()) return fail("empty command");
  spec.argv = tool_command(std::move(spec.argv));

  std::wstring cmd = detail::command_line(spec.argv);
  std::string bad_name;
  auto env_block = environment_block(spec, bad_name);
  if (!env_block) return fail("invalid environment name: " + bad_name);

  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  // Every handle made for the run; on a failure all of them are closed.
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr, in_read = nullptr;
  HANDLE nul = INVALID_HANDLE_VALUE;
  auto close_all = [&] {
    for (HANDLE h : {out_read, out_write, err_read, err_write, in_read, nul})
      if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  };
  auto fail_closing = [&](std::string msg) {
    start_error = GetLastError();
    close_all();
    return fail(std::move(msg));
  };
  if (!CreatePipe(&out_read, &out_write, &sa, 0)) return fail_closing("cannot create pipe");
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  if (spec.on_err_bytes) {
    if (!CreatePipe(&err_read, &err_write, &sa, 0)) return fail_closing("cannot create pipe");
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  }
  nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                    nullptr);
  if (nul == INVALID_HANDLE_VALUE) return fail_closing("cannot open the null device");
  if (spec.stdin_stream) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return fail_closing("large standard input is not supported here");
  }
  if (spec.stdin_data) {
    if (spec.stdin_data->size() > 65536) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return fail_closing("standard input data too large");
    }
    // A pipe buffer large enough that the data is written whole before the child runs.
    HANDLE in_write = nullptr;
    if (!CreatePipe(&in_read, &in_write, &sa, static_cast<DWORD>(spec.stdin_data->size() + 4096)))
      return fail_closing("cannot create pipe");
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    DWORD written = 0;
    WriteFile(in_write, spec.stdin_data->data(), static_cast<DWORD>(spec.stdin_data->size()), &written, nullptr);
    CloseHandle(in_write);
  }

  PROCESS_INFORMATION pi{};
  DWORD err = 0;
  const bool ok = create_suspended(cmd, *env_block, spec, {nul, out_write, err_write, in_read}, pi, err);
  // The child's ends are the child's now (or nobody's).
  for (HANDLE* h : {&nul, &out_write, &err_write, &in_read}) {
    if (*h && *h != INVALID_HANDLE_VALUE) CloseHandle(*h);
    *h = nullptr;
  }
  if (!ok) {
    SetLastError(err);
    return fail_closing("cannot run " + spec.argv[0] + " (error " + std::to_string(err) + ")");
  }
  if (!pi.hProcess) {
    // TRUE without a process handle (wine answers so for a program of another system, whose output then
    // goes nowhere): nothing can be waited for or read, so the run did not start.
    if (pi.hThread) CloseHandle(pi.hThread);
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return fail_closing("cannot run " + spec.argv[0] + " (no process was created)");
  }

  auto impl = std::make_unique<Impl>();
  impl->job = kill_on_close_job(pi.hProcess);
  impl->process = pi.hProcess;
  impl->pid = pi.dwProcessId;
  impl->out_read = out_read;
  impl->err_read = err_read;
  impl->spec = std::move(spec);
  if (!impl->spec.start_paused) ResumeThread(pi.hThread);
  else impl->is_paused = true;  // the main thread stays suspended until resume()
  CloseHandle(pi.hThread);

  Impl* raw = impl.get();
  register_run(raw);
  raw->reader = foundation::start_thread("child-reader", [raw] { raw->read_loop(); });
  if (raw->err_read) raw->err_reader = foundation::start_thread("child-err-reader", [raw] { raw->err_read_loop(); });
  raw->waiter = foundation::start_thread("child-waiter", [raw] { raw->wait_loop(); });
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  kill();
  if (impl_->waiter.joinable()) impl_->waiter.join();
  unregister_run(impl_.get());
  if (impl_->out_read) CloseHandle(impl_->out_read);
  if (impl_->err_read) CloseHandle(impl_->err_read);
  if (impl_->err_reader_done) CloseHandle(impl_->err_reader_done);
  if (impl_->process) CloseHandle(impl_->process);
  if (impl_->job) CloseHandle(impl_->job);
  if (impl_->reader_done) CloseHandle(impl_->reader_done);
}

}  // namespace tarv::plateforme
#endif
