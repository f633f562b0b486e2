// tarv.exe run under wine in an install folder of its own (the stage, with the stand-in web-view runtime as
// its loader library), driven from this program as a person and the page would: the window frameless and
// cloaked until the page's reveal, page calls answered through the message channel, a job's callbacks
// reaching the page in order, the player unavailable without its library, the close to the tray, a second
// tarv.exe FILE handing its file to the first, and Quit from the tray's menu. The page is played through the stand-in's control pipe.
#include <gtest/gtest.h>

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_rules.h"
#include "../batch_calls.h"
#include "config/config.h"
#include "foundation/json.h"
#include "jobs/page_sink.h"

namespace fs = std::filesystem;
using tarv::Json;
using tarv::plateforme::detail::narrow;
using tarv::plateforme::detail::widen;

namespace {

const wchar_t* RUNTIME_KEY = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

fs::path exe_dir() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path();
}

bool wait_until(const std::function<bool()>& done, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The stand-in runtime inside tarv.exe, reached through its control pipe: one JSON line each way.
class Page {
 public:
  explicit Page(std::wstring name) : name_(L"\\\\.\\pipe\\" + std::move(name)) {}
  ~Page() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  }
  bool connect(int ms = 30000) {
    return wait_until([this] {
      pipe_ = CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      return pipe_ != INVALID_HANDLE_VALUE;
    }, ms);
  }
  Json cmd(const Json& c) {
    const std::string line = c.dump() + "\n";
    DWORD n = 0;
    if (!WriteFile(pipe_, line.data(), static_cast<DWORD>(line.size()), &n, nullptr)) return Json{{"ok", false}};
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string reply = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return Json::parse(reply, nullptr, false);
      }
      char chunk[65536];
      DWORD got = 0;
      if (!ReadFile(pipe_, chunk, sizeof chunk, &got, nullptr) || got == 0) return Json{{"ok", false}};
      buffer_.append(chunk, got);
    }
  }
  Json journal() { return cmd({{"cmd", "journal"}}).value("records", Json::array()); }
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match, int ms = 20000) {
    std::optional<Json> found;
    wait_until([&] {
      for (const auto& r : journal())
        if (match(r)) {
          found = r;
          return true;
        }
      return false;
    }, ms);
    return found;
  }
  // One page call as the page's bridge posts it; the answer as the page parses it.
  std::optional<Json> call(const std::string& id, const std::string& method, const Json& args) {
    cmd({{"cmd", "post"}, {"message", {{"tarv", "call"}, {"id", id}, {"method", method}, {"args", args.dump()}}}});
    auto r = wait_for([&](const Json& r) {
      if (r.value("name", "") != "ICoreWebView2::PostWebMessageAsJson") return false;
      auto m = Json::parse(r["args"]["json"].get<std::string>(), nullptr, false);
      return m.is_object() && m.value("id", "") == id;
    }, 120000);
    if (!r) return std::nullopt;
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

struct Process {
  PROCESS_INFORMATION pi{};
  bool start(const fs::path& exe, const std::wstring& args, const fs::path& cwd) {
    std::wstring cmd = L"\"" + exe.wstring() + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    return CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.wstring().c_str(), &si, &pi) != 0;
  }
  std::optional<DWORD> wait(int ms) {
    if (!pi.hProcess || WaitForSingleObject(pi.hProcess, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return code;
  }
  ~Process() {
    if (pi.hProcess) {
      if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 9);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }
};

HWND main_window(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found = nullptr;
  } s{pid};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        wchar_t cls[64] = {};
        GetClassNameW(w, cls, 64);
        if (owner == s->pid && std::wstring(cls) == L"TarvMainWindow") {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

bool is(const Json& r, const char* name) { return r.value("name", "") == name; }

}  // namespace

TEST(WineTarvExe, WindowBridgeJobTrayAndHandOff) {
  const fs::path install = exe_dir() / "app-install";
  ASSERT_TRUE(fs::exists(install / "tarv.exe")) << install;
  ASSERT_TRUE(fs::exists(install / "WebView2Loader.dll"));
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const fs::path data = fs::path(tmp) / ("tarv-exe-data-" + std::to_string(GetCurrentProcessId()));
  // The job's output goes to a folder of its own: the program refuses a page's ffmpeg output inside its data.
  const fs::path out = fs::path(tmp) / ("tarv-exe-out-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(data);
  fs::create_directories(data);
  fs::remove_all(out);
  fs::create_directories(out);
  // The runtime this machine "has", and this test's own data folder and control pipe.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, RUNTIME_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
  const std::wstring version = L"120.0.2210.91";
  RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                 static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  const std::wstring pipe = L"tarv-standin-" + std::to_wstring(GetCurrentProcessId());
  SetEnvironmentVariableW(L"TARV_DATA_DIR", data.wstring().c_str());
  SetEnvironmentVariableW(L"TARV_STANDIN_PIPE", pipe.c_str());
  // The account service (and the telemetry sent to it) at a closed loopback port: never an outside host.
  SetEnvironmentVariableW(L"TARV_ACCOUNT_URL", L"http://127.0.0.1:9");

  Process first;
  ASSERT_TRUE(first.start(install / "tarv.exe", L"", data));
  Page page(pipe);
  ASSERT_TRUE(page.connect()) << "the stand-in runtime's pipe never opened";
  auto loaded = page.wait_for([](const Json& r) {
    return is(r, "NavigationCompleted") && r["args"]["uri"].get<std::string>().find("/index.html?v=") != std::string::npos;
  }, 60000);
  ASSERT_TRUE(loaded) << page.journal().dump(1);
  const std::string page_url = (*loaded)["args"]["uri"];
  EXPECT_NE(page_url.find("http://127.0.0.1:"), std::string::npos);
  for (const char* name : {"ICoreWebView2Environment10::CreateCoreWebView2ControllerWithOptions",
                           "ICoreWebView2::AddScriptToExecuteOnDocumentCreated"})
    EXPECT_TRUE(page.wait_for([name](const Json& r) { return is(r, name); }, 1000)) << name;
  const auto journal = page.journal();
  for (const auto& r : journal) EXPECT_NE(r.value("what", ""), "wrong_thread") << r.dump();
  for (const auto& r : journal)
    if (is(r, "CreateCoreWebView2EnvironmentWithOptions"))
      EXPECT_NE(r["args"]["additional_arguments"].get<std::string>().find("--no-first-run"), std::string::npos);

  // The window: frameless, and cloaked until the page's first render reveals it.
  HWND hwnd = nullptr;
  ASSERT_TRUE(wait_until([&] { return (hwnd = main_window(first.pi.dwProcessId)) != nullptr; }));
  RECT rc{};
  GetWindowRect(hwnd, &rc);
  POINT origin{0, 0};
  ClientToScreen(hwnd, &origin);
  EXPECT_EQ(origin.y, rc.top) << "the caption is gone";
  wchar_t title[32] = {};
  GetWindowTextW(hwnd, title, 32);
  EXPECT_EQ(std::wstring(title), L"Tarv");
  auto state = page.call("c1", "window_state", Json::array());
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (Json{{"ok", true}, {"maximized", false}, {"frameless", true}, {"drag", "app"}, {"edges", "top"}}));
  auto reveal = page.call("c2", "window_reveal", Json::array());
  ASSERT_TRUE(reveal);
  EXPECT_EQ(*reveal, (Json{{"ok", true}, {"revealed", true}})) << "the window was not waiting for the page";
  auto settings = page.call("c3", "get_settings", Json::array());
  ASSERT_TRUE(settings && settings->is_object()) << (settings ? settings->dump() : "no answer");

  // A job through the page: its callbacks reach the page in order, the end last.
  const fs::path clip = out / "clip.mkv";
  auto job = page.call("c4", "start_download",
                       Json::array({"ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10 -t 1 -c:v mpeg4 \"" +
                                    narrow(clip.wstring()) + "\""}));
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["ok"], true) << job->dump();
  // Each callback written out as the page performs it, whether the batch wrote it out or sent it as data.
  const auto calls = [](const std::string& script) {
    return tarv::testing::written_out_calls(script, tarv::jobs::react_callback_script);
  };
  ASSERT_TRUE(page.wait_for([&](const Json& r) {
    return is(r, "ICoreWebView2::ExecuteScript") &&
           calls(r["args"]["script"].get<std::string>()).find("reactCallbacks?.onComplete?.(") != std::string::npos;
  }, 120000)) << "the job's end never reached the page";
  std::string all;
  for (const auto& s : page.scripts()) all += calls(s) + "\n";
  const size_t first_log = all.find("reactCallbacks?.onLog?.(");
  const size_t progress = all.find("reactCallbacks?.onProgress?.(");
  const size_t complete = all.find("reactCallbacks?.onComplete?.(true");
  ASSERT_NE(first_log, std::string::npos);
  ASSERT_NE(progress, std::string::npos);
  ASSERT_NE(complete, std::string::npos) << all.substr(all.size() > 2000 ? all.size() - 2000 : 0);
  EXPECT_LT(first_log, progress);
  EXPECT_LT(progress, complete);
  EXPECT_EQ(all.find("reactCallbacks?.onComplete?.(", complete + 1), std::string::npos) << "one end";
  EXPECT_EQ(all.find("reactCallbacks?.onLog?.(", complete), std::string::npos) << "nothing after the end";
  EXPECT_TRUE(fs::exists(clip));

  // No player library in this install folder: the player says so instead of failing later.
  auto available = page.call("c5", "player_available", Json::array());
  ASSERT_TRUE(available);
  EXPECT_EQ((*available)["available"], false) << available->dump();
  auto open = page.call("c6", "player_open", Json::array({{{"source", narrow(clip.wstring())}}}));
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["ok"], false);
  EXPECT_EQ((*open)["error"], "Native player not available") << open->dump();

  // The close button hides to the tray; the process runs on.
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(wait_until([&] { return IsWindowVisible(hwnd) == 0; })) << "the close did not hide the window";
  EXPECT_FALSE(first.wait(0)) << "the close ended the program";

  // A second tarv.exe with a file hands it to the first and ends; the first comes forward and opens it.
  Process second;
  ASSERT_TRUE(second.start(install / "tarv.exe", L"\"" + clip.wstring() + L"\"", data));
  auto code = second.wait(60000);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  const std::string handoff = tarv::app::handoff_script(narrow(clip.wstring()));
  EXPECT_TRUE(page.wait_for([&](const Json& r) {
    return is(r, "ICoreWebView2::ExecuteScript") && r["args"]["script"].get<std::string>().find(handoff) != std::string::npos;
  })) << "the handed file never reached the page";
  EXPECT_TRUE(wait_until([&] { return IsWindowVisible(hwnd) != 0; })) << "the window did not come forward";

  // Quit from the tray's menu (Open, the update line, Quit): the program ends.
  HWND tray = nullptr;
  ASSERT_TRUE(wait_until([&] {
    tray = FindWindowW(L"TarvTrayWnd", nullptr);
    return tray != nullptr;
  }));
  PostMessageW(tray, tarv::config::TRAY_ICON_CALLBACK_MSG, 1, WM_RBUTTONUP);
  ASSERT_TRUE(wait_until([] {
    HWND menu = FindWindowW(L"#32768", nullptr);
    return menu && IsWindowVisible(menu);
  })) << "the tray's menu did not open";
  for (int i = 0; i < 3; ++i) PostMessageW(tray, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(tray, WM_KEYDOWN, VK_RETURN, 0);
  auto end = first.wait(60000);
  ASSERT_TRUE(end) << "Quit from the tray did not end the program";
  EXPECT_EQ(*end, 0u);

  RegDeleteKeyW(HKEY_CURRENT_USER, RUNTIME_KEY);
  std::error_code ec;
  fs::remove_all(data, ec);
  fs::remove_all(out, ec);
}
