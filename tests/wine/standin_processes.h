// What the wine tests of processes share: this program's folder, a wait on a condition, a scratch folder, and
// a process named by a stand-in's .pid file, watched for its end.
#pragma once
#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tarv::wine_standin {
namespace fs = std::filesystem;

inline fs::path own_folder() {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  return fs::path(std::wstring(buf, n)).parent_path();
}

template <class F>
inline bool wait_until(F&& f, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (f()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct Folder {
  fs::path path;
  explicit Folder(const std::string& name = "tarv-tree")
      : path(fs::temp_directory_path() / (name + "-" + std::to_string(GetCurrentProcessId()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The process a .pid file names, opened to watch its end once the file is there, and ended with the watch.
struct Watched {
  DWORD pid = 0;
  HANDLE h = nullptr;
  ~Watched() {
    if (h) {
      if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) TerminateProcess(h, 9);
      CloseHandle(h);
    }
  }
  bool ended(int ms) const { return h && WaitForSingleObject(h, static_cast<DWORD>(ms)) == WAIT_OBJECT_0; }
};

inline bool watch(const fs::path& pid_file, Watched& w) {
  if (!wait_until([&] { return fs::exists(pid_file); })) return false;
  std::ifstream in(pid_file);
  in >> w.pid;
  w.h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, w.pid);
  return w.h != nullptr;
}

}  // namespace tarv::wine_standin
