// What tarv.exe's wine tests share: waiting for a state, a started process, the stand-in runtime's control
// pipe (the page, played), the windows of a process, the registry as a PC's runtime and setup leave it, and
// the prefix's folders. Windows only (the Windows build's test programs).
#pragma once
#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"

namespace tarv::wine_app {

namespace fs = std::filesystem;
using plateforme::detail::narrow;
using plateforme::detail::widen;

// Version strings name folders under webview-runtime and go into the registry as text. Compared
// number by number 90 is older than 120, though as plain text "90" sorts after "120".
inline constexpr const char* RUNTIME_VERSION = "120.0.2210.91";
inline constexpr const char* OLD_RUNTIME_VERSION = "90.0.818.66";
// A runtime that is there but damaged (no browser process in its folder): its entry fails.
inline constexpr const char* BROKEN_RUNTIME_VERSION = "121.0.2277.83";
inline const std::wstring STABLE_GUID = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Taken from the running program's own path, so the result does not depend on the folder the test
// was started from.
inline fs::path exe_dir() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path();
}

// The condition is tried before the deadline is looked at, so it runs at least once even with ms =
// 0, and a slow try can overrun the limit. The steady clock keeps a change of the system time from
// shortening or stretching the wait.
inline bool wait_until(const std::function<bool()>& done, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

inline fs::path known_folder(const wchar_t* variable) {
  wchar_t v[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(variable, v, MAX_PATH);
  // On success n is the length without the closing null; when the buffer is too small it is the
  // size needed. So 0 (unset or empty) and anything from MAX_PATH up both give an empty path.
  return n > 0 && n < MAX_PATH ? fs::path(std::wstring(v, n)) : fs::path();
}

inline fs::path temp_folder(const std::string& name) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  // The process id keeps test programs running at the same time apart. Only the path is built
  // here; creating the folder is left to the caller.
  return fs::path(tmp) / (name + "-" + std::to_string(GetCurrentProcessId()));
}

// ---------------------------------------------------------------- the registry

inline void reg_set(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& value,
                    REGSAM view = 0) {
  HKEY k = nullptr;
  // Missing parent keys are created on the way. A refusal, for instance under HKLM without the
  // rights, is silent, so a test that depends on the value has to read it back.
  if (RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return;
  // An empty name means the key's default value. The size is in bytes and counts the closing null:
  // "120.0.2210.91" has 13 characters, so (13 + 1) * 2 = 28 bytes.
  RegSetValueExW(k, name.empty() ? nullptr : name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
}

inline std::optional<std::wstring> reg_get(HKEY root, const std::wstring& key, const std::wstring& name,
                                           REGSAM view = 0) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &k) != ERROR_SUCCESS) return std::nullopt;
  wchar_t buf[4096];
  DWORD bytes = sizeof buf, type = 0;
  const LONG r =
      RegQueryValueExW(k, name.empty() ? nullptr : name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf), &bytes);
  RegCloseKey(k);
  // A missing value ends here, and so does one larger than the 8192-byte buffer.
  if (r != ERROR_SUCCESS) return std::nullopt;
  // Numbers come back as decimal text, so a stored 1 compares equal to L"1".
  if (type == REG_DWORD) return std::to_wstring(*reinterpret_cast<DWORD*>(buf));
  // The registry does not guarantee a closing null, so the length is bounded by the bytes actually
  // received.
  return std::wstring(buf, wcsnlen(buf, bytes / sizeof(wchar_t)));
}

inline bool reg_has_key(HKEY root, const std::wstring& key, REGSAM view = 0) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | view, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

inline void reg_delete_tree(HKEY root, const std::wstring& key, REGSAM view = 0) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_ALL_ACCESS | view, &k) == ERROR_SUCCESS) {
    // With a null subkey this empties the key but leaves the key itself, and RegDeleteKeyExW
    // refuses a key that still has subkeys. Hence the two steps, in this order.
    RegDeleteTreeW(k, nullptr);
    RegCloseKey(k);
  }
  RegDeleteKeyExW(root, key.c_str(), view, 0);
}

inline void reg_delete_value(HKEY root, const std::wstring& key, const std::wstring& name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_SET_VALUE, &k) != ERROR_SUCCESS) return;
  RegDeleteValueW(k, name.c_str());
  RegCloseKey(k);
}

// The stand-in runtime's folder of a version, as the build made it.
inline fs::path runtime_folder(const char* version) { return exe_dir() / "webview-runtime" / version; }

// What a runtime's own installer leaves: its version under Clients and its folder under ClientState, per user
// (HKCU) or per machine (HKLM, in the 32-bit view where a 64-bit Windows keeps it).
inline void register_runtime(HKEY root, const char* version) {
  const REGSAM view = root == HKEY_LOCAL_MACHINE ? KEY_WOW64_32KEY : 0;
  const std::wstring software = root == HKEY_LOCAL_MACHINE ? L"SOFTWARE" : L"Software";
  reg_set(root, software + L"\\Microsoft\\EdgeUpdate\\Clients\\" + STABLE_GUID, L"pv", widen(version), view);
  reg_set(root, software + L"\\Microsoft\\EdgeUpdate\\ClientState\\" + STABLE_GUID, L"EBWebView",
          runtime_folder(version).wstring(), view);
}

inline void unregister_runtimes() {
  // Two roots, three views and two parts make 12 deletions, so an entry is found whichever view it
  // was written through. Absent keys are simply passed over.
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
    for (REGSAM view : {REGSAM(0), REGSAM(KEY_WOW64_32KEY), REGSAM(KEY_WOW64_64KEY)})
      for (const wchar_t* part : {L"Clients\\", L"ClientState\\"})
        reg_delete_tree(root, std::wstring(L"Software\\Microsoft\\EdgeUpdate\\") + part + STABLE_GUID, view);
}

// ---------------------------------------------------------------- processes and windows

struct Process {
  // A null hProcess means nothing was started; wait and the destructor both rely on it. The object
  // owns the two handles, so start it once and do not copy it.
  PROCESS_INFORMATION pi{};
  bool start(const fs::path& exe, const std::wstring& args, const fs::path& cwd) {
    // The quotes keep a path with spaces in one piece. The arguments are appended untouched, so
    // the caller quotes its own.
    std::wstring cmd = L"\"" + exe.wstring() + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // CreateProcessW may write into the command line, which is why it gets the string's own buffer
    // and not a constant.
    return CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.wstring().c_str(), &si, &pi) !=
           0;
  }
  std::optional<DWORD> wait(int ms) {
    // No value means either not started or still running after ms. The handle stays open, so
    // waiting again is allowed.
    if (!pi.hProcess || WaitForSingleObject(pi.hProcess, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return code;
  }
  ~Process() {
    if (pi.hProcess) {
      // A child that outlives its test is ended here with exit code 9, so it cannot linger into
      // the next one.
      if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 9);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }
};

// The top-level windows of a process with this class ("" for any).
inline std::vector<HWND> windows_of(DWORD pid, const std::wstring& cls) {
  struct Search {
    DWORD pid;
    std::wstring cls;
    std::vector<HWND> found;
  } s{pid, cls, {}};
  // The callback must be a plain function, so the lambda captures nothing and the search travels
  // through the LPARAM. Returning TRUE keeps the enumeration going.
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        wchar_t c[128] = {};
        GetClassNameW(w, c, 128);
        if (owner == s->pid && (s->cls.empty() || s->cls == c)) s->found.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

inline HWND first_window(DWORD pid, const std::wstring& cls) {
  auto w = windows_of(pid, cls);
  // Null while no window matches, so the call can be polled through wait_until.
  return w.empty() ? nullptr : w.front();
}

inline std::wstring window_text(HWND w) {
  wchar_t t[1024] = {};
  GetWindowTextW(w, t, 1024);
  return t;
}

// A message box's text: its static controls joined.
inline std::string box_text(HWND box) {
  std::string text;
  EnumChildWindows(
      box,
      [](HWND c, LPARAM p) -> BOOL {
        wchar_t cls[32] = {};
        GetClassNameW(c, cls, 32);
        if (std::wstring(cls) == L"Static") *reinterpret_cast<std::string*>(p) += narrow(window_text(c));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&text));
  return text;
}

// ---------------------------------------------------------------- the stand-in runtime's control pipe

// The stand-in runtime inside tarv.exe, reached through its control pipe: one JSON line each way.
class Page {
 public:
  explicit Page(std::wstring name) : name_(L"\\\\.\\pipe\\" + std::move(name)) {}
  ~Page() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  }
  bool connect(int ms = 30000) {
    // Opening fails until the other side has created its pipe, so it is retried until then or
    // until ms runs out.
    return wait_until(
        [this] {
          pipe_ = CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
          return pipe_ != INVALID_HANDLE_VALUE;
        },
        ms);
  }
  // Replies are paired with commands by order alone, so one command must finish before the next is
  // sent. The read blocks with no time limit of its own.
  Json cmd(const Json& c) {
    const std::string line = c.dump() + "\n";
    DWORD n = 0;
    if (!WriteFile(pipe_, line.data(), static_cast<DWORD>(line.size()), &n, nullptr)) return Json{{"ok", false}};
    for (;;) {
      // A reply may arrive in pieces, or with bytes after its newline. With "{}\n{" in the buffer,
      // "{}" is answered and "{" stays for the next command.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string reply = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        // Malformed text gives a discarded value here instead of an exception.
        return Json::parse(reply, nullptr, false);
      }
      char chunk[65536];
      DWORD got = 0;
      if (!ReadFile(pipe_, chunk, sizeof chunk, &got, nullptr) || got == 0) return Json{{"ok", false}};
      buffer_.append(chunk, got);
    }
  }
  // A failed command answers without "records", which reads as an empty journal.
  Json journal() { return cmd({{"cmd", "journal"}}).value("records", Json::array()); }
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match, int ms = 20000) {
    std::optional<Json> found;
    wait_until(
        [&] {
          // The whole journal is fetched again at each try, so a record written before the wait
          // began also matches, and the earliest match wins.
          for (const auto& r : journal())
            if (match(r)) {
              found = r;
              return true;
            }
          return false;
        },
        ms);
    return found;
  }
  // One page call as the page's bridge posts it; the answer as the page parses it.
  std::optional<Json> call(const std::string& id, const std::string& method, const Json& args) {
    // The id must be new for each call: the journal keeps earlier answers, and a reused id would
    // find the old one. The arguments travel as JSON text inside the message.
    cmd({{"cmd", "post"}, {"message", {{"tarv", "call"}, {"id", id}, {"method", method}, {"args", args.dump()}}}});
    auto r = wait_for(
        [&](const Json& r) {
          // The name is checked first because args.json is read only from records of this kind.
          if (r.value("name", "") != "ICoreWebView2::PostWebMessageAsJson") return false;
          auto m = Json::parse(r["args"]["json"].get<std::string>(), nullptr, false);
          return m.is_object() && m.value("id", "") == id;
        },
        120000);
    if (!r) return std::nullopt;
    // Two layers are unwrapped: from json = {"id":"7","text":"{\"n\":1}"} the text field is taken,
    // then parsed into {"n":1}.
    return Json::parse(Json::parse((*r)["args"]["json"].get<std::string>())["text"].get<std::string>());
  }
  std::vector<std::string> scripts() {
    std::vector<std::string> out;
    for (const auto& r : journal())
      if (r.value("name", "") == "ICoreWebView2::ExecuteScript") out.push_back(r["args"]["script"]);
    return out;
  }

 private:
  std::wstring name_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::string buffer_;
};

inline bool is(const Json& r, const char* name) { return r.value("name", "") == name; }

}  // namespace tarv::wine_app
