// Stands in for a tool that starts a tool of its own (ffmpeg's helpers, yt-dlp's ffmpeg) in the wine tests of
// a job's process tree. The mode is the first argument, a folder the second:
//   parent DIR        starts "leaf DIR" (no inherited handles, so only the process tree links them), writes
//                     DIR\parent.pid, prints a line and runs until it is ended
//   leaf DIR          closes any standard handle it was given, writes DIR\leaf.pid and runs until it is ended
//   owner DIR exit    runs "parent DIR" through the platform layer's child process, writes DIR\owner.pid once
//                     the leaf is up, then returns from main (the process's orderly end)
//   owner DIR crash   the same, then ends itself at once as a crash would (no clean-up of its own runs)
//   idle ...          runs until it is ended (a web-view process, copied under the runtime's name)
//   spawn DIR NAME hold|exit PROGRAM ARGS...
//                     starts PROGRAM ARGS, writes the started process's id to DIR\NAME, then runs on (hold) or
//                     ends (exit), leaving its child without its host
// Each .pid file is written under a ".part" name and renamed, so a reader never sees half of it.
#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <shellapi.h>

#include <string>

#include "plateforme/child_process.h"

namespace {

void write_pid(const std::wstring& dir, const std::wstring& name, DWORD pid = GetCurrentProcessId()) {
  const std::wstring path = dir + L"\\" + name, part = path + L".part";
  const std::string text = std::to_string(pid);
  HANDLE f = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) ExitProcess(3);
  DWORD written = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
  if (!MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) ExitProcess(4);
}

std::wstring own_path() {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  return std::wstring(buf, n);
}

[[noreturn]] void run_on() {
  for (;;) Sleep(50);
}

}  // namespace

int main() {
  using tarv::plateforme::detail::narrow;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv && argc >= 2 && std::wstring(argv[1]) == L"idle") run_on();
  if (argv && argc >= 6 && std::wstring(argv[1]) == L"spawn") {
    std::wstring cmd;
    for (int i = 5; i < argc; ++i) cmd += (i > 5 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 5;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    write_pid(argv[2], argv[3], pi.dwProcessId);
    if (std::wstring(argv[4]) == L"hold") run_on();
    return 0;
  }
  if (!argv || argc < 3) return 2;
  const std::wstring mode = argv[1], dir = argv[2];
  if (mode == L"leaf") {
    // Whatever the system handed down, the leaf holds none of the job's output: only the tree links it.
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      HANDLE h = GetStdHandle(which);
      if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
      SetStdHandle(which, nullptr);
    }
    write_pid(dir, L"leaf.pid");
    run_on();
  }
  if (mode == L"parent") {
    std::wstring cmd = L"\"" + own_path() + L"\" leaf \"" + dir + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      return 5;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    write_pid(dir, L"parent.pid");
    std::fputs("parent started\n", stdout);
    std::fflush(stdout);
    run_on();
  }
  if (mode == L"owner" && argc >= 4) {
    tarv::plateforme::ChildSpec spec;
    spec.argv = {narrow(own_path()), "parent", narrow(dir)};
    std::string error;
    auto child = tarv::plateforme::ChildProcess::start(std::move(spec), &error);
    if (!child) return 6;
    const std::wstring leaf = dir + L"\\leaf.pid";
    for (int i = 0; i < 1200 && GetFileAttributesW(leaf.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
    write_pid(dir, L"owner.pid");
    if (std::wstring(argv[3]) == L"crash") TerminateProcess(GetCurrentProcess(), 9);
    child.release();  // the process's end alone must take the tree with it
    return 0;
  }
  return 2;
}
