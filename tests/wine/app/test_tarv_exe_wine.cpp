// tarv.exe run under wine from an install folder of its own (a copy of the stage: no loader library beside
// it, as the setup program ships none) over the stand-in web-view runtime registered where a PC's installed
// runtime records itself, driven from this program as a person and the page would: the window frameless and
// cloaked until the page's reveal, page calls answered through the message channel, a job's callbacks
// reaching the page in order, the player unavailable without its library, notifications (a stand-in
// powershell.exe where every PC has it: shown, or refused and the app's own card drawn), the close to the
// tray, later tarv.exe FILE launches handing their files over (also after a sender that said nothing), and
// Quit from the tray's menu. Then the runtime registered per machine in the registry's 32-bit view, and the
// site sign-in window (`--auth`) against a loopback https site. The page is played through the stand-in's
// control pipe.
#include <gtest/gtest.h>

#include "wine_app_support.h"
// windows.h first
#include <sqlite3.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "app/shell_common/shell_rules.h"
#include "../batch_calls.h"
#include "config/config.h"
#include "jobs/page_sink.h"

namespace fs = std::filesystem;
using tarv::Json;
using namespace tarv::wine_app;

namespace {

fs::path install_dir() { return exe_dir() / "app-install"; }

// A data folder and an output folder of this test's own, removed at the end. The output folder is a visible
// one: the program refuses a page's output inside its data or in a hidden folder (the temporary folder lies in
// AppData, hidden on Windows).
struct Folders {
  fs::path data = temp_folder("tarv-exe-data"),
           out = exe_dir() / ("tarv-exe-out-" + std::to_string(GetCurrentProcessId()));
  Folders() {
    for (const auto& f : {data, out}) {
      fs::remove_all(f);
      fs::create_directories(f);
    }
  }
  ~Folders() {
    std::error_code ec;
    fs::remove_all(data, ec);
    fs::remove_all(out, ec);
  }
};

// The environment every tarv.exe of these tests starts with: its data folder, the stand-in's pipe, and the
// account service (and the telemetry sent to it) at a closed loopback port: never an outside host.
void test_environment(const fs::path& data, const std::wstring& pipe) {
  SetEnvironmentVariableW(L"TARV_DATA_DIR", data.wstring().c_str());
  SetEnvironmentVariableW(L"TARV_STANDIN_PIPE", pipe.c_str());
  SetEnvironmentVariableW(L"TARV_ACCOUNT_URL", L"http://127.0.0.1:9");
}

// The stand-in powershell.exe where every Windows 10/11 PC has the real one, for as long as the test runs.
class PowerShellInPlace {
 public:
  explicit PowerShellInPlace(const fs::path& record) {
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    dir_ = fs::path(std::wstring(system, n)) / "WindowsPowerShell" / "v1.0";
    fs::create_directories(dir_);
    if (fs::exists(dir_ / "powershell.exe")) fs::rename(dir_ / "powershell.exe", dir_ / "powershell.exe.kept");
    fs::copy_file(exe_dir() / "powershell" / "powershell.exe", dir_ / "powershell.exe");
    SetEnvironmentVariableW(L"TARV_PS_RECORD", record.wstring().c_str());
  }
  ~PowerShellInPlace() {
    std::error_code ec;
    fs::remove(dir_ / "powershell.exe", ec);
    if (fs::exists(dir_ / "powershell.exe.kept", ec))
      fs::rename(dir_ / "powershell.exe.kept", dir_ / "powershell.exe", ec);
  }

 private:
  fs::path dir_;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<Json> json_lines(const fs::path& p) {
  std::vector<Json> out;
  std::istringstream in(read_text(p));
  std::string line;
  while (std::getline(in, line))
    if (auto j = Json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(j);
  return out;
}

// Connects to the hand-off pipe and says nothing for as long as it lives.
struct SilentSender {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  bool connect() {
    return wait_until([this] {
      pipe = CreateFileW(L"\\\\.\\pipe\\Tarv.FileHandoff", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      return pipe != INVALID_HANDLE_VALUE;
    });
  }
  ~SilentSender() {
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  }
};

// One second of a 440 Hz tone, 8 kHz mono 16-bit PCM, as a WAV file.
void write_tone(const fs::path& path) {
  const uint32_t rate = 8000, samples = rate, data_bytes = samples * 2;
  std::string w = "RIFF";
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) w += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](uint16_t v) {
    for (int i = 0; i < 2; ++i) w += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  u32(36 + data_bytes);
  w += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  w += "data";
  u32(data_bytes);
  for (uint32_t i = 0; i < samples; ++i)
    u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * 3.14159265358979 * 440 * i / rate))));
  std::ofstream(path, std::ios::binary) << w;
}

// The started program's window: titled "Tarv", answering the page, no error box; an installer's close request
// then quits it (not a hide to the tray).
void window_answers_then_closes_on_request(Process& p, Page& page) {
  HWND hwnd = nullptr;
  ASSERT_TRUE(wait_until([&] { return (hwnd = first_window(p.pi.dwProcessId, L"TarvMainWindow")) != nullptr; }));
  EXPECT_EQ(window_text(hwnd), L"Tarv");
  auto state = page.call("m1", "window_state", Json::array());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["ok"], true);
  EXPECT_EQ(first_window(p.pi.dwProcessId, L"#32770"), nullptr) << "an error box";
  PostMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP);
  auto end = p.wait(60000);
  ASSERT_TRUE(end) << "the close request did not end the program";
  EXPECT_EQ(*end, 0u);
}

}  // namespace

// The log's text, to wait for a line the program writes once a step is over.
std::string log_text(const fs::path& data) { return read_text(data / "app.log"); }

TEST(WineTarvExe, WindowBridgeJobTrayAndHandOff) {
  const fs::path install = install_dir();
  ASSERT_TRUE(fs::exists(install / "tarv.exe")) << install;
  ASSERT_FALSE(fs::exists(install / "WebView2Loader.dll")) << "the setup ships no loader: no test may add one";
  Folders f;
  // The runtime this machine has, installed for the user, and this test's own data folder and control pipe.
  unregister_runtimes();
  register_runtime(HKEY_CURRENT_USER, RUNTIME_VERSION);
  const std::wstring pipe = L"tarv-standin-" + std::to_wstring(GetCurrentProcessId());
  test_environment(f.data, pipe);
  const fs::path record = f.out / "powershell.jsonl";
  PowerShellInPlace powershell(record);

  Process first;
  ASSERT_TRUE(first.start(install / "tarv.exe", L"", f.data));
  Page page(pipe);
  ASSERT_TRUE(page.connect()) << "the stand-in runtime's pipe never opened";
  auto loaded = page.wait_for(
      [](const Json& r) {
        return is(r, "NavigationCompleted") &&
               r["args"]["uri"].get<std::string>().find("/index.html?v=") != std::string::npos;
      },
      60000);
  ASSERT_TRUE(loaded) << page.journal().dump(1);
  const std::string page_url = (*loaded)["args"]["uri"];
  EXPECT_NE(page_url.find("http://127.0.0.1:"), std::string::npos);
  for (const char* name : {"ICoreWebView2Environment10::CreateCoreWebView2ControllerWithOptions",
                           "ICoreWebView2::AddScriptToExecuteOnDocumentCreated"})
    EXPECT_TRUE(page.wait_for([name](const Json& r) { return is(r, name); }, 1000)) << name;
  const auto journal = page.journal();
  for (const auto& r : journal) EXPECT_NE(r.value("what", ""), "wrong_thread") << r.dump();
  // The environment came from the installed runtime's own entry, with the page's browser arguments given
  // through the options (nothing in the process environment for a child to inherit).
  bool entry = false;
  for (const auto& r : journal) {
    EXPECT_FALSE(is(r, "CreateCoreWebView2EnvironmentWithOptions")) << "a loader's entry was called";
    if (!is(r, "CreateWebViewEnvironmentWithOptionsInternal")) continue;
    entry = true;
    EXPECT_EQ(r["args"]["runtime_type"], 0);
    EXPECT_NE(r["args"]["additional_arguments"].get<std::string>().find("--no-first-run"), std::string::npos);
    EXPECT_EQ(r["args"]["target_version"], "101.0.1210.39");
    EXPECT_NE(r["args"]["user_data_folder"].get<std::string>().find("Tarv\\WebView2"), std::string::npos);
  }
  EXPECT_TRUE(entry) << journal.dump(1);
  EXPECT_EQ(GetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", nullptr, 0), 0u);

  // The window: frameless, and cloaked until the page's first render reveals it.
  HWND hwnd = nullptr;
  ASSERT_TRUE(wait_until([&] { return (hwnd = first_window(first.pi.dwProcessId, L"TarvMainWindow")) != nullptr; }));
  RECT rc{};
  GetWindowRect(hwnd, &rc);
  POINT origin{0, 0};
  ClientToScreen(hwnd, &origin);
  EXPECT_EQ(origin.y, rc.top) << "the caption is gone";
  EXPECT_EQ(window_text(hwnd), L"Tarv");
  auto state = page.call("c1", "window_state", Json::array());
  ASSERT_TRUE(state);
  // Whether the window is in front depends on the desktop; that it says so is what counts here.
  ASSERT_TRUE(state->contains("active") && (*state)["active"].is_boolean()) << state->dump();
  Json shown = *state;
  shown.erase("active");
  EXPECT_EQ(shown, (Json{{"ok", true}, {"maximized", false}, {"frameless", true}, {"drag", "app"}, {"edges", "top"}}));
  auto reveal = page.call("c2", "window_reveal", Json::array());
  ASSERT_TRUE(reveal);
  EXPECT_EQ(*reveal, (Json{{"ok", true}, {"revealed", true}})) << "the window was not waiting for the page";
  auto settings = page.call("c3", "get_settings", Json::array());
  ASSERT_TRUE(settings && settings->is_object()) << (settings ? settings->dump() : "no answer");

  // A job through the page, as its Convert view builds it (an MKV with PCM audio of a tone written here): its
  // callbacks reach the page in order, the end last.
  const fs::path tone = f.out / "tone.wav", clip = f.out / "clip.mkv";
  write_tone(tone);
  auto job = page.call("c4", "start_download",
                       Json::array({"ffmpeg -n -i \"" + narrow(tone.wstring()) +
                                    "\" -vn -c:a pcm_s16le -map 0:v:0? -map 0:a? \"" + narrow(clip.wstring()) + "\""}));
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["ok"], true) << job->dump();
  // Each callback written out as the page performs it, whether the batch wrote it out or sent it as data.
  const auto calls = [](const std::string& script) {
    return tarv::testing::written_out_calls(script, tarv::jobs::react_callback_script);
  };
  ASSERT_TRUE(page.wait_for(
      [&](const Json& r) {
        return is(r, "ICoreWebView2::ExecuteScript") &&
               calls(r["args"]["script"].get<std::string>()).find("reactCallbacks?.onComplete?.(") != std::string::npos;
      },
      120000))
      << "the job's end never reached the page";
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

  // The player library the setup ships (bin\libmpv-2.dll) loads in the program and opens the job's file.
  auto available = page.call("c5", "player_available", Json::array());
  ASSERT_TRUE(available);
  EXPECT_EQ((*available)["available"], true) << available->dump();
  ASSERT_TRUE((*available)["path"].is_string()) << available->dump();
  EXPECT_TRUE(fs::equivalent(fs::path((*available)["path"].get<std::string>()), install / "bin" / "libmpv-2.dll"))
      << available->dump();
  auto open = page.call("c6", "player_open", Json::array({{{"source", narrow(clip.wstring())}}}));
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["ok"], true) << open->dump();
  auto closed = page.call("c6b", "player_close", Json::array());
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["ok"], true);

  // The queue's notification: the toast script through powershell.exe, which shows it (exit 0): no card.
  // Answered once the toast was tried: the system showed it.
  auto toast = page.call("c7", "notify_windows", Json::array({"Queue done", "1 file", narrow(clip.wstring())}));
  ASSERT_TRUE(toast);
  EXPECT_EQ(*toast, (Json{{"ok", true}, {"shown", "toast"}}));
  ASSERT_TRUE(wait_until([&] { return log_text(f.data).find("toast PS ok") != std::string::npos; }, 60000))
      << log_text(f.data);
  auto runs = json_lines(record);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], (Json{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                                   std::string(tarv::config::TOAST_PS)}));
  EXPECT_EQ(runs[0]["env"]["TARV_TOAST_TITLE"], "Queue done");
  EXPECT_EQ(runs[0]["env"]["TARV_TOAST_BODY"], "1 file");
  EXPECT_EQ(runs[0]["env"]["TARV_TOAST_AUMID"], "Tarv.Tarv");
  EXPECT_EQ(runs[0]["env"]["TARV_TOAST_FILE"], narrow(clip.wstring()));
  EXPECT_EQ(runs[0]["env"]["TARV_TOAST_DIR"], narrow(clip.parent_path().wstring()));
  EXPECT_EQ(first_window(first.pi.dwProcessId, L"TarvNotificationCard"), nullptr) << "a card beside a shown toast";
  // The script fails (exit 1): the app's own card shows the notification instead.
  std::ofstream(fs::path(record.wstring() + L".exit")) << "1";
  auto refused = page.call("c8", "notify_windows", Json::array({"Second batch", "", nullptr}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Json{{"ok", true}, {"shown", "card"}}));
  HWND card = nullptr;
  ASSERT_TRUE(wait_until(
      [&] { return (card = first_window(first.pi.dwProcessId, L"TarvNotificationCard")) != nullptr; }, 60000))
      << log_text(f.data);
  EXPECT_EQ(window_text(card), L"Second batch");
  EXPECT_EQ(json_lines(record).size(), 2u);
  EXPECT_NE(log_text(f.data).find("toast PS rc=1 out='' err='toast refused'"), std::string::npos) << log_text(f.data);
  EXPECT_NE(log_text(f.data).find("toast natif indisponible -> fenetre maison"), std::string::npos);

  // The close button hides to the tray; the process runs on.
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(wait_until([&] { return IsWindowVisible(hwnd) == 0; })) << "the close did not hide the window";
  EXPECT_FALSE(first.wait(0)) << "the close ended the program";

  // Later tarv.exe FILE launches hand their files to the first and end; the first comes forward and opens
  // each: two in a row, then one while another sender holds a connection and says nothing.
  auto hand_over = [&](const fs::path& file) {
    Process later;
    ASSERT_TRUE(later.start(install / "tarv.exe", L"\"" + file.wstring() + L"\"", f.data));
    auto code = later.wait(60000);
    ASSERT_TRUE(code) << "the later launch never ended";
    EXPECT_EQ(*code, 0u);
    const std::string handoff = tarv::app::handoff_script(narrow(file.wstring()));
    EXPECT_TRUE(page.wait_for([&](const Json& r) {
      return is(r, "ICoreWebView2::ExecuteScript") &&
             r["args"]["script"].get<std::string>().find(handoff) != std::string::npos;
    })) << "the handed file never reached the page: "
        << file;
  };
  const fs::path second_clip = f.out / "second.mkv", third_clip = f.out / "third.mkv";
  fs::copy_file(clip, second_clip);
  fs::copy_file(clip, third_clip);
  hand_over(clip);
  EXPECT_TRUE(wait_until([&] { return IsWindowVisible(hwnd) != 0; })) << "the window did not come forward";
  hand_over(second_clip);
  {
    SilentSender silent;
    ASSERT_TRUE(silent.connect()) << "the hand-off pipe was gone after two hand-offs";
    hand_over(third_clip);
  }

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
  unregister_runtimes();
}

// A runtime installed for the whole machine records itself in the registry's 32-bit view: found there, the
// window opens on it and answers the page.
TEST(WineTarvExe, RuntimeOfTheMachineInTheThirtyTwoBitView) {
  Folders f;
  unregister_runtimes();
  register_runtime(HKEY_LOCAL_MACHINE, RUNTIME_VERSION);
  ASSERT_FALSE(
      reg_has_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\" + STABLE_GUID, KEY_WOW64_64KEY))
      << "the 64-bit view holds nothing";
  const std::wstring pipe = L"tarv-standin-machine-" + std::to_wstring(GetCurrentProcessId());
  test_environment(f.data, pipe);
  Process p;
  ASSERT_TRUE(p.start(install_dir() / "tarv.exe", L"", f.data));
  Page page(pipe);
  ASSERT_TRUE(page.connect()) << "the stand-in runtime's pipe never opened";
  auto entry = page.wait_for([](const Json& r) { return is(r, "CreateWebViewEnvironmentWithOptionsInternal"); });
  ASSERT_TRUE(entry) << page.journal().dump(1);
  ASSERT_TRUE(page.wait_for([](const Json& r) { return is(r, "NavigationCompleted"); }, 60000));
  window_answers_then_closes_on_request(p, page);
  unregister_runtimes();
}

// The runtime's own overrides, which this program honours as the loader does since it opens the runtime
// itself: a fixed-version runtime's folder (from its environment variable, and from the per-user policy value
// named by the program's file name) opened with no runtime registered, as a fixed-version runtime (type 1); a
// profile folder given by its variable; a first environment creation that fails, tried once more; and the
// release channel preference that puts canary before a damaged stable runtime.
TEST(WineTarvExe, TheRuntimesOwnOverrides) {
  Folders f;
  const std::wstring canary = L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}";
  const std::wstring policy = L"Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";
  auto clean = [&] {
    unregister_runtimes();
    for (const wchar_t* part : {L"Clients\\", L"ClientState\\"})
      reg_delete_tree(HKEY_CURRENT_USER, std::wstring(L"Software\\Microsoft\\EdgeUpdate\\") + part + canary);
    reg_delete_tree(HKEY_CURRENT_USER, policy);
    for (const wchar_t* v : {L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"WEBVIEW2_USER_DATA_FOLDER",
                             L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", L"TARV_STANDIN_FAIL_ENVIRONMENTS"})
      SetEnvironmentVariableW(v, nullptr);
  };
  clean();
  // One start: the window opens on the stand-in; the runtime's entries it was called with.
  auto start = [&](const char* what) {
    SCOPED_TRACE(what);
    std::vector<Json> entries;
    const std::wstring pipe = L"tarv-standin-overrides-" + std::to_wstring(GetCurrentProcessId());
    test_environment(f.data, pipe);
    Process p;
    EXPECT_TRUE(p.start(install_dir() / "tarv.exe", L"", f.data));
    Page page(pipe);
    EXPECT_TRUE(page.connect()) << "the stand-in runtime's pipe never opened";
    EXPECT_TRUE(page.wait_for([](const Json& r) { return is(r, "NavigationCompleted"); }, 60000))
        << page.journal().dump(1);
    for (const auto& r : page.journal())
      if (is(r, "CreateWebViewEnvironmentWithOptionsInternal")) entries.push_back(r["args"]);
    window_answers_then_closes_on_request(p, page);
    return entries;
  };
  const std::wstring fixed = runtime_folder(RUNTIME_VERSION).wstring();

  SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed.c_str());
  auto e = start("a fixed-version folder from the environment");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["runtime_type"], 1);
  SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr);

  reg_set(HKEY_CURRENT_USER, policy, L"tarv.exe", fixed);
  e = start("a fixed-version folder from the policy");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["runtime_type"], 1);
  reg_delete_tree(HKEY_CURRENT_USER, policy);

  register_runtime(HKEY_CURRENT_USER, RUNTIME_VERSION);
  const fs::path profile = f.data / "override-profile";
  SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", profile.wstring().c_str());
  e = start("a profile folder from the environment");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["runtime_type"], 0);
  EXPECT_EQ(fs::path(widen(e[0]["user_data_folder"].get<std::string>())), profile);
  SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", nullptr);

  SetEnvironmentVariableW(L"TARV_STANDIN_FAIL_ENVIRONMENTS", L"1");
  e = start("a failed creation tried once more");
  EXPECT_EQ(e.size(), 2u);
  SetEnvironmentVariableW(L"TARV_STANDIN_FAIL_ENVIRONMENTS", nullptr);

  unregister_runtimes();
  register_runtime(HKEY_CURRENT_USER, BROKEN_RUNTIME_VERSION);
  reg_set(HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate\\ClientState\\" + canary, L"EBWebView", fixed);
  SetEnvironmentVariableW(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", L"1");
  e = start("canary first");
  EXPECT_EQ(e.size(), 1u);
  clean();
}

// A loader library beside the program (a setup made with TARV_WEBVIEW2_LOADER_DIR ships one) wins over the
// runtime registered on the PC: the window's environment comes from the loader's function, never from the
// runtime's own entry, and the window opens on it.
TEST(WineTarvExe, ALoaderBesideTheProgramWinsOverTheRegisteredRuntime) {
  Folders f;
  // The install folder such a setup leaves: the stage's files (the media tools aside, unused here) and the
  // loader (the stand-in's loader build).
  const fs::path install = exe_dir() / ("app-install-loader-" + std::to_string(GetCurrentProcessId()));
  const fs::path loader = exe_dir().parent_path() / "wine" / "WebView2Loader.dll";
  ASSERT_TRUE(fs::is_regular_file(loader)) << loader;
  fs::remove_all(install);
  fs::create_directories(install);
  for (const auto& e : fs::directory_iterator(install_dir()))
    if (e.path().filename() != "bin") fs::copy(e.path(), install / e.path().filename(), fs::copy_options::recursive);
  fs::copy_file(loader, install / "WebView2Loader.dll");
  unregister_runtimes();
  register_runtime(HKEY_CURRENT_USER, RUNTIME_VERSION);
  const std::wstring pipe = L"tarv-standin-loader-" + std::to_wstring(GetCurrentProcessId());
  test_environment(f.data, pipe);
  {
    Process p;
    ASSERT_TRUE(p.start(install / "tarv.exe", L"", f.data));
    Page page(pipe);
    ASSERT_TRUE(page.connect()) << "the stand-in loader's pipe never opened";
    ASSERT_TRUE(page.wait_for([](const Json& r) { return is(r, "NavigationCompleted"); }, 60000))
        << page.journal().dump(1);
    const auto journal = page.journal();
    bool loader_entry = false;
    for (const auto& r : journal) {
      EXPECT_FALSE(is(r, "CreateWebViewEnvironmentWithOptionsInternal")) << "the registered runtime's entry was called";
      loader_entry = loader_entry || is(r, "CreateCoreWebView2EnvironmentWithOptions");
    }
    EXPECT_TRUE(loader_entry) << journal.dump(1);
    window_answers_then_closes_on_request(p, page);
  }
  unregister_runtimes();
  std::error_code ec;
  fs::remove_all(install, ec);
}

// The site sign-in window against a loopback https site (the test's wrapper starts it and names it in
// TARV_AUTH_SITE): "Youtube Login", framed, 500 x 700 where it is asked, the site's page loaded in a web view
// of its own with a lasting profile in the sign-in folder, the site's lasting cookie kept there for the
// downloads, and exit code 0 once the window is closed. A plain http page elsewhere is refused, also 0.
TEST(WineTarvExe, SignInWindowKeepsTheSitesCookie) {
  wchar_t site[1024] = {};
  if (GetEnvironmentVariableW(L"TARV_AUTH_SITE", site, 1024) == 0) GTEST_SKIP() << "TARV_AUTH_SITE names no site";
  Folders f;
  unregister_runtimes();
  register_runtime(HKEY_CURRENT_USER, RUNTIME_VERSION);
  const std::wstring pipe = L"tarv-standin-auth-" + std::to_wstring(GetCurrentProcessId());
  test_environment(f.data, pipe);
  const fs::path profile = known_folder(L"USERPROFILE") / "Documents" / "Tarv" / "AuthProfile";
  std::error_code ec;
  fs::remove_all(profile, ec);

  Process popup;
  ASSERT_TRUE(popup.start(install_dir() / "tarv.exe", L"--auth youtube " + std::wstring(site) + L" 321 123", f.data));
  Page page(pipe);
  ASSERT_TRUE(page.connect()) << "the stand-in runtime's pipe never opened";
  auto entry = page.wait_for([](const Json& r) { return is(r, "CreateWebViewEnvironmentWithOptionsInternal"); });
  ASSERT_TRUE(entry) << page.journal().dump(1);
  // The sign-in folder under the user's Documents\Tarv (where the readers look), whatever the data folder.
  const std::string used = (*entry)["args"]["user_data_folder"];
  EXPECT_TRUE(used.size() > 16 && used.compare(used.size() - 16, 16, "Tarv\\AuthProfile") == 0) << used;
  EXPECT_TRUE(fs::equivalent(fs::path(widen(used)), profile, ec)) << used << " is not " << profile;
  EXPECT_EQ((*entry)["args"]["additional_arguments"], "") << "the main window's arguments reached the sign-in window";
  auto loaded = page.wait_for([](const Json& r) { return is(r, "NavigationCompleted"); }, 60000);
  ASSERT_TRUE(loaded) << page.journal().dump(1);
  EXPECT_EQ((*loaded)["args"]["uri"], narrow(site));
  EXPECT_EQ((*loaded)["args"]["loaded"]["status"], 200) << loaded->dump();
  EXPECT_EQ((*loaded)["args"]["loaded"]["cookies_kept"], 1) << loaded->dump();
  for (const auto& r : page.journal()) {
    EXPECT_FALSE(is(r, "ICoreWebView2Environment10::CreateCoreWebView2ControllerWithOptions")) << "a private profile";
    if (is(r, "ICoreWebView2Settings::put_IsWebMessageEnabled")) {
      EXPECT_EQ(r["args"]["value"], false);
    }
  }

  HWND w = nullptr;
  ASSERT_TRUE(wait_until([&] { return (w = first_window(popup.pi.dwProcessId, L"TarvSignInWindow")) != nullptr; }));
  EXPECT_EQ(window_text(w), L"Youtube Login");
  RECT r{};
  GetWindowRect(w, &r);
  EXPECT_EQ(r.left, 321);
  EXPECT_EQ(r.top, 123);
  EXPECT_EQ(r.right - r.left, 500);
  EXPECT_EQ(r.bottom - r.top, 700);
  EXPECT_NE(GetWindowLongW(w, GWL_STYLE) & WS_CAPTION, 0) << "the ordinary frame";
  PostMessageW(w, WM_CLOSE, 0, 0);
  auto code = popup.wait(60000);
  ASSERT_TRUE(code) << "the closed window left its process running";
  EXPECT_EQ(*code, 0u);

  // The site's cookie where the program's readers look: a database named Cookies under the sign-in folder.
  std::optional<fs::path> db;
  for (auto it = fs::recursive_directory_iterator(profile, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == "Cookies" && it->is_regular_file()) db = it->path();
  ASSERT_TRUE(db) << "no Cookies under " << profile;
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(narrow(db->wstring()).c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT host_key, name FROM cookies", -1, &st, nullptr), SQLITE_OK);
  std::vector<std::string> rows;
  while (sqlite3_step(st) == SQLITE_ROW)
    rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "|" +
                   reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  sqlite3_finalize(st);
  sqlite3_close(h);
  EXPECT_EQ(rows, std::vector<std::string>{"127.0.0.1|tarv_auth"});

  // A page that is neither https nor on 127.0.0.1: no window, exit 0, and the log says why.
  Process refused;
  ASSERT_TRUE(refused.start(install_dir() / "tarv.exe", L"--auth youtube http://example.invalid/login", f.data));
  auto refused_code = refused.wait(60000);
  ASSERT_TRUE(refused_code);
  EXPECT_EQ(*refused_code, 0u);
  EXPECT_NE(log_text(f.data).find("Auth popup process crashed: The sign-in page must be an https address."),
            std::string::npos)
      << log_text(f.data);
  fs::remove_all(profile, ec);
  unregister_runtimes();
}

// The page's sign-in call from the running window: the sign-in window opens centred on the main window (moved
// here to a known place first), 500 x 700, and the main window's end closes it.
TEST(WineTarvExe, SignInWindowOpensCentredOnTheMainWindow) {
  Folders f;
  unregister_runtimes();
  register_runtime(HKEY_CURRENT_USER, RUNTIME_VERSION);
  const std::wstring pipe = L"tarv-standin-centre-" + std::to_wstring(GetCurrentProcessId());
  test_environment(f.data, pipe);
  const fs::path profile = known_folder(L"USERPROFILE") / "Documents" / "Tarv" / "AuthProfile";
  std::error_code ec;
  fs::remove_all(profile, ec);
  ASSERT_EQ(FindWindowW(L"TarvSignInWindow", nullptr), nullptr) << "a sign-in window of an earlier test";

  Process p;
  ASSERT_TRUE(p.start(install_dir() / "tarv.exe", L"", f.data));
  Page page(pipe);
  ASSERT_TRUE(page.connect()) << "the stand-in runtime's pipe never opened";
  ASSERT_TRUE(page.wait_for([](const Json& r) { return is(r, "NavigationCompleted"); }, 60000));
  HWND main = nullptr;
  ASSERT_TRUE(wait_until([&] { return (main = first_window(p.pi.dwProcessId, L"TarvMainWindow")) != nullptr; }));
  auto reveal = page.call("s1", "window_reveal", Json::array());
  ASSERT_TRUE(reveal);

  // Two places of the main window, each with the popup's expected top-left corner.
  struct Case {
    RECT main;
    POINT popup;
  };
  const Case cases[] = {{{100, 50, 100 + 1280, 50 + 800}, {490, 100}}, {{333, 211, 333 + 1001, 211 + 777}, {583, 249}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(SetWindowPos(main, nullptr, c.main.left, c.main.top, c.main.right - c.main.left,
                             c.main.bottom - c.main.top, SWP_NOZORDER | SWP_NOACTIVATE));
    RECT m{};
    ASSERT_TRUE(wait_until([&] {
      GetWindowRect(main, &m);
      return EqualRect(&m, &c.main) != 0;
    })) << m.left
        << "," << m.top << " " << m.right << "," << m.bottom;
    auto opened = page.call("s2-" + std::to_string(n++), "open_auth_window",
                            Json::array({"youtube", "http://127.0.0.1:9/login"}));
    ASSERT_TRUE(opened);
    ASSERT_EQ(*opened, (Json{{"ok", true}}));
    HWND w = nullptr;
    ASSERT_TRUE(wait_until([&] { return (w = FindWindowW(L"TarvSignInWindow", nullptr)) != nullptr; }, 60000));
    RECT r{};
    ASSERT_TRUE(wait_until([&] { return GetWindowRect(w, &r) && IsWindowVisible(w); }));
    EXPECT_EQ(r.left, c.popup.x);
    EXPECT_EQ(r.top, c.popup.y);
    EXPECT_EQ(r.right - r.left, 500);
    EXPECT_EQ(r.bottom - r.top, 700);
    // Centred: the two centres a rounding apart at most.
    EXPECT_LE(std::abs((r.left + r.right) - (m.left + m.right)), 1);
    EXPECT_LE(std::abs((r.top + r.bottom) - (m.top + m.bottom)), 1);
    DWORD popup_pid = 0;
    GetWindowThreadProcessId(w, &popup_pid);
    EXPECT_NE(popup_pid, p.pi.dwProcessId) << "the sign-in window runs in a process of its own";
    PostMessageW(w, WM_CLOSE, 0, 0);
    ASSERT_TRUE(wait_until([] { return FindWindowW(L"TarvSignInWindow", nullptr) == nullptr; }, 60000));
  }

  PostMessageW(main, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP);
  auto end = p.wait(60000);
  ASSERT_TRUE(end) << "the close request did not end the program";
  EXPECT_EQ(*end, 0u);
  fs::remove_all(profile, ec);
  unregister_runtimes();
}
