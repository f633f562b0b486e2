// The diagnostics' Windows units run for real under wine: the early crash guard's unhandled-exception
// filter writes a dump into the fault file of a child that faults (and the child dies of its fault), the
// next collection makes a "native" block of it, an uncaught exception before the application's handlers
// is posted through WinHTTP to a loopback collector; the web-view runtime's registry places are read in
// their order from keys written with reg.exe, and the real warning box is answered Yes and No; the machine
// data's Windows tokens; the thread-start wrapper of the Windows platform units.
#include <gtest/gtest.h>

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "foundation/threads.h"
#include "plateforme/plateforme_identite.h"
#include "support/system_tokens.h"
#include "boot/tarv_boot.h"
#include "support/webview2.h"

namespace fs = std::filesystem;
using tarv::plateforme::detail::narrow;
using tarv::plateforme::detail::widen;

namespace {

std::wstring own_folder() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L"\\/"));
}

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream ss(text);
  for (std::string l; std::getline(ss, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

fs::path fresh_dir(const std::string& name) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  fs::path d = fs::path(tmp) / (L"tarv-" + widen(name) + L"-" + std::to_wstring(GetCurrentProcessId()));
  std::error_code ec;
  fs::remove_all(d, ec);
  fs::create_directories(d / "telemetry");
  return d;
}

// Runs a command line to its end; its exit code (-1 when it did not start or did not end in 60 s).
long run(const std::wstring& cmdline, DWORD* pid = nullptr) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = cmdline;
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  if (pid) *pid = pi.dwProcessId;
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  else TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long>(code);
}

struct ChildRun {
  long exit_code = -1;
  DWORD pid = 0;
};

ChildRun run_child(const fs::path& data, const std::string& mode, const std::string& url = "http://127.0.0.1:9") {
  SetEnvironmentVariableW(L"TARV_DATA_DIR", data.wstring().c_str());
  SetEnvironmentVariableW(L"TARV_ACCOUNT_URL", widen(url).c_str());
  ChildRun r;
  r.exit_code = run(L"\"" + own_folder() + L"\\boot_fault_child.exe\" " + widen(mode), &r.pid);
  SetEnvironmentVariableW(L"TARV_DATA_DIR", nullptr);
  SetEnvironmentVariableW(L"TARV_ACCOUNT_URL", nullptr);
  return r;
}

// A one-request collector on a loopback port: records the request and answers `status`.
class Collector {
 public:
  explicit Collector(int status) : status_(status) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~Collector() {
    closesocket(listener_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string request() {
    std::lock_guard lock(m_);
    return request_;
  }

 private:
  void serve() {
    SOCKET c = accept(listener_, nullptr, nullptr);
    if (c == INVALID_SOCKET) return;
    std::string got;
    char buf[4096];
    while (true) {
      int n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::string lower = got.substr(0, end);
      for (auto& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      size_t cl = lower.find("content-length:");
      size_t want = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
      if (got.size() >= end + 4 + want) break;
    }
    {
      std::lock_guard lock(m_);
      request_ = got;
    }
    std::string answer = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send(c, answer.data(), static_cast<int>(answer.size()), 0);
    shutdown(c, SD_BOTH);
    closesocket(c);
  }
  int status_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::string request_;
};

}  // namespace

// ---------------------------------------------------------------------------------- early crash guard

TEST(WineBootGuard, FaultsLeaveADumpAndTheNextStartMakesANativeBlock) {
  struct Case {
    const char* mode;
    unsigned long exit_code;
    const char* head;
  };
  const Case cases[] = {
      {"access", 0xC0000005UL, "Fatal exception 0xc0000005 (access violation)"},
      {"divide", 0xC0000094UL, "Fatal exception 0xc0000094 (integer divide by zero)"},
      {"illegal", 0xC000001DUL, "Fatal exception 0xc000001d (illegal instruction)"},
      {"thread", 0xC0000005UL, "Fatal exception 0xc0000005 (access violation)"},
      {"overflow", 0xC00000FDUL, "Fatal exception 0xc00000fd (stack overflow)"},
      {"abort", 3UL, "Fatal error: abort (SIGABRT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::path data = fresh_dir(std::string("fault-") + c.mode);
    ChildRun r = run_child(data, c.mode);
    EXPECT_EQ(static_cast<unsigned long>(r.exit_code), c.exit_code);  // it died of its fault
    fs::path fault = data / "telemetry" / ("fault-" + std::to_string(r.pid) + ".txt");
    ASSERT_TRUE(fs::exists(fault));
    auto lines = lines_of(read_all(fault));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], c.head);
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "Stack (most recent call first):");
    for (size_t i = 3; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("  0x", 0), 0u) << lines[i];
    if (std::string(c.mode) != "abort") {
      // Walked from the fault's own context: the first frame is in the faulting program.
      EXPECT_NE(lines[3].find("boot_fault_child.exe+0x"), std::string::npos) << lines[3];
    }

    // The next start, with the session unfinished: one "native" block whose last line is the head.
    std::ofstream(data / "telemetry" / "session.json") << "{}";
    EXPECT_EQ(tarv::boot::collect_faults(narrow(data.wstring())), 1);
    EXPECT_FALSE(fs::exists(fault));
    auto log = lines_of(read_all(data / "crash_log.txt"));
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].rfind("=== ", 0), 0u);
    EXPECT_NE(log[0].find(" [native] Tarv "), std::string::npos) << log[0];
    EXPECT_EQ(log.back(), c.head);
    EXPECT_EQ(log[1], "Stack (most recent call first):");
    for (size_t i = 2; i + 1 < log.size(); ++i) EXPECT_EQ(log[i].rfind("  0x", 0), 0u) << log[i];
  }
}

TEST(WineBootGuard, CollectionRulesAndACleanEnd) {
  fs::path data = fresh_dir("rules");
  // A clean end deletes the process's own fault file.
  ChildRun clean = run_child(data, "clean");
  EXPECT_EQ(clean.exit_code, 0);
  EXPECT_FALSE(fs::exists(data / "telemetry" / ("fault-" + std::to_string(clean.pid) + ".txt")));

  // A foreign name and a live process's file stay; a dead process's file goes without a block when the
  // last session ended cleanly (no session marker).
  const fs::path t = data / "telemetry";
  std::ofstream(t / "fault-abc.txt") << "Fatal exception 0xc0000005\n";
  std::ofstream(t / ("fault-" + std::to_string(GetCurrentProcessId()) + ".txt")) << "Fatal exception 0xc0000005\n";
  ChildRun dead = run_child(data, "access");
  const fs::path dead_file = t / ("fault-" + std::to_string(dead.pid) + ".txt");
  ASSERT_TRUE(fs::exists(dead_file));
  EXPECT_EQ(tarv::boot::collect_faults(narrow(data.wstring())), 0);
  EXPECT_FALSE(fs::exists(dead_file));
  EXPECT_TRUE(fs::exists(t / "fault-abc.txt"));
  EXPECT_TRUE(fs::exists(t / ("fault-" + std::to_string(GetCurrentProcessId()) + ".txt")));
  EXPECT_FALSE(fs::exists(data / "crash_log.txt"));
  EXPECT_TRUE(tarv::boot::pid_alive(static_cast<long>(GetCurrentProcessId())));
  EXPECT_FALSE(tarv::boot::pid_alive(static_cast<long>(dead.pid)));
}

TEST(WineBootGuard, AnUncaughtExceptionBeforeTheHandlersIsPostedAtOnce) {
  fs::path data = fresh_dir("throw");
  Collector collector(200);
  ChildRun r = run_child(data, "throw", "http://127.0.0.1:" + std::to_string(collector.port()));
  EXPECT_EQ(r.exit_code, 3);  // the default handling: abort
  auto log = lines_of(read_all(data / "crash_log.txt"));
  ASSERT_GE(log.size(), 2u);
  EXPECT_NE(log[0].find(" [boot] Tarv "), std::string::npos) << log[0];
  EXPECT_EQ(log.back(), "std::runtime_error: boom before the handlers");

  const std::string req = collector.request();
  EXPECT_EQ(req.rfind("POST /functions/v1/report HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("apikey: " + std::string(tarv::config::SUPABASE_KEY)), std::string::npos);
  EXPECT_NE(req.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(req.find("Authorization"), std::string::npos);
  EXPECT_NE(req.find(R"({"source":"auto","kind":"crash","app_version":"0.0.0","os":"windows","machine":{},)"),
            std::string::npos)
      << req;
  EXPECT_NE(req.find(R"("message":"std::runtime_error: boom before the handlers")"), std::string::npos);
  // Accepted: the counter moved to the log's size, so the next start does not report the block again.
  const std::string state = read_all(data / "telemetry" / "state.json");
  EXPECT_EQ(state, "{\"crash_log_size\":" + std::to_string(fs::file_size(data / "crash_log.txt")) + "}");
}

TEST(WineBootGuard, ARefusedReportLeavesTheCounter) {
  fs::path data = fresh_dir("refused");
  Collector collector(503);
  ChildRun r = run_child(data, "throw", "http://127.0.0.1:" + std::to_string(collector.port()));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(collector.request().empty());
  EXPECT_FALSE(fs::exists(data / "telemetry" / "state.json"));
  EXPECT_NE(read_all(data / "crash_log.txt").find("[boot]"), std::string::npos);
}

// ---------------------------------------------------------------------------------- web-view runtime

namespace {

const std::string GUID(tarv::config::WEBVIEW2_GUID);
const std::string PLACES[3] = {"HKLM\\SOFTWARE\\WOW6432Node" + GUID, "HKLM\\SOFTWARE" + GUID, "HKCU\\Software" + GUID};

void reg_set(int place, const std::string& pv) {
  ASSERT_EQ(run(L"reg.exe add \"" + widen(PLACES[place]) + L"\" /v pv /t REG_SZ /d \"" + widen(pv) + L"\" /f"), 0);
}
void reg_clear() {
  for (const auto& p : PLACES) run(L"reg.exe delete \"" + widen(p) + L"\" /f");
}

// Finds the warning box, checks it, and presses `button` on it.
void answer_box(int button, std::atomic<bool>* checked) {
  for (int i = 0; i < 400; ++i) {
    HWND box = FindWindowW(L"#32770", L"Tarv");
    if (box) {
      wchar_t text[512] = {0};
      GetDlgItemTextW(box, 0xFFFF, text, 512);  // the box's message
      bool ok = narrow(text) == tarv::support::WEBVIEW2_BOX_TEXT && GetDlgItem(box, IDYES) && GetDlgItem(box, IDNO) &&
                !GetDlgItem(box, IDCANCEL);
      checked->store(ok);
      SendMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, button)));
      return;
    }
    Sleep(25);
  }
}

}  // namespace

TEST(WineWebView2, RegistryPlacesInTheirOrder) {
  reg_clear();
  EXPECT_EQ(tarv::support::webview2_version(), std::nullopt);
  // 0.0.0.0 in the first place means absent; the per-user version is given, trimmed.
  reg_set(0, "0.0.0.0");
  reg_set(2, "  120.0.2210.91 ");
  EXPECT_EQ(tarv::support::webview2_version(), "120.0.2210.91");
  // A version in the first place: the other two are not read.
  reg_set(0, "121.0.1.2");
  std::vector<std::string> read;
  auto recording = [&](tarv::plateforme::RegRoot root, const std::string& key, const std::string& name) {
    read.push_back(key);
    return tarv::support::webview2_registry_value(root, key, name);
  };
  EXPECT_EQ(tarv::support::webview2_version(recording), "121.0.1.2");
  EXPECT_EQ(read.size(), 1u);
  reg_clear();
}

namespace {

const std::wstring CLIENT_STATE = L"Software\\Microsoft\\EdgeUpdate\\ClientState\\";

void clear_client_state() {
  for (const auto& c : tarv::support::WEBVIEW2_CHANNELS)
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
      RegDeleteKeyExW(root, (CLIENT_STATE + widen(std::string(c.guid))).c_str(), KEY_WOW64_32KEY, 0);
}

// Presses No on any box "Tarv" shows while it runs; counts them.
struct BoxWatch {
  std::atomic<bool> done{false};
  std::atomic<int> boxes{0};
  std::thread t{[this] {
    while (!done) {
      if (HWND box = FindWindowW(L"#32770", L"Tarv"); box && IsWindowVisible(box)) {
        ++boxes;
        SendMessageW(box, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDNO)));
      }
      Sleep(25);
    }
  }};
  ~BoxWatch() {
    done = true;
    t.join();
  }
};

}  // namespace

// The runtime as the window's environment finds it, and the gate before the window by that same lookup: a
// runtime of a prerelease channel alone (no stable one, nothing under Clients) is found and shows no box; a
// folder written with variables (REG_EXPAND_SZ) is read expanded.
TEST(WineWebView2, TheGateFindsARuntimeOfAnyChannelItsFolderExpanded) {
  reg_clear();
  clear_client_state();
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const fs::path root = fs::path(tmp) / ("tarv-runtimes-" + std::to_string(GetCurrentProcessId()));
  const fs::path folder = root / "121.0.2277.83";
  fs::create_directories(folder / "EBWebView" / "x64");
  std::ofstream(folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll") << "library";
  SetEnvironmentVariableW(L"TARV_TEST_RUNTIMES", root.wstring().c_str());
  const std::wstring beta = widen(std::string(tarv::support::WEBVIEW2_CHANNELS[1].guid));
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (CLIENT_STATE + beta).c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const std::wstring written = L"%TARV_TEST_RUNTIMES%\\121.0.2277.83";
  RegSetValueExW(k, L"EBWebView", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(written.c_str()),
                 static_cast<DWORD>((written.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);

  EXPECT_EQ(tarv::support::webview2_client_state_folder(tarv::plateforme::RegRoot::CurrentUser,
                                                        tarv::support::WEBVIEW2_CHANNELS[1].guid),
            narrow(folder.wstring()));
  const auto found = tarv::support::find_installed_webview2_runtime();
  EXPECT_EQ(found.outcome, tarv::support::WebView2Runtime::Outcome::found);
  EXPECT_EQ(found.channel, "beta");
  EXPECT_TRUE(found.per_user);
  EXPECT_EQ(found.version, "121.0.2277.83");
  EXPECT_TRUE(fs::equivalent(fs::path(widen(found.client_library)),
                             folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll"))
      << found.client_library;
  {
    BoxWatch watch;
    std::vector<std::string> trace;
    const auto gate = tarv::support::webview2_gate_before_window([&](const std::string& l) { trace.push_back(l); }, "");
    EXPECT_FALSE(gate.stop);
    EXPECT_FALSE(gate.offered);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(watch.boxes.load(), 0) << "the box for a runtime that is there";
  }
  clear_client_state();
  std::error_code ec;
  fs::remove_all(root, ec);
}

// The machine data's Windows tokens: the system release from the registry, the runtime's version cut to
// 40 characters, none when no runtime is registered.
TEST(WineWebView2, SystemTokensOfTheMachineData) {
  reg_clear();
  auto t = tarv::support::system_tokens();
  EXPECT_EQ(t.webview, "");
  EXPECT_FALSE(t.arch.empty());
  auto build = tarv::plateforme::reg_value(tarv::plateforme::RegRoot::LocalMachine,
                                           tarv::plateforme::_CURRENT_VERSION_KEY_PATH, "CurrentBuild");
  ASSERT_TRUE(build.has_value());
  auto release = tarv::plateforme::reg_value(tarv::plateforme::RegRoot::LocalMachine,
                                             tarv::plateforme::_CURRENT_VERSION_KEY_PATH, "DisplayVersion");
  EXPECT_EQ(t.os_version, release ? "Windows " + *release + " " + *build : "Windows  " + *build);
  const std::string long_pv = "130.0.2849.56." + std::string(40, '7');
  reg_set(2, long_pv);
  EXPECT_EQ(tarv::support::system_tokens().webview, long_pv.substr(0, 40));
  reg_clear();
}

TEST(WineWebView2, TheRealBoxAnsweredYesAndNo) {
  reg_clear();
  for (int button : {IDNO, IDYES}) {
    SCOPED_TRACE(button);
    std::vector<std::string> opened;
    std::atomic<bool> checked{false};
    std::thread answer(answer_box, button, &checked);
    tarv::support::WebView2Runtime missing;
    const auto gate = tarv::support::webview2_gate_decision(missing, false, tarv::support::webview2_message_box,
                                                            [&](const std::string& url) {
                                                              opened.push_back(url);
                                                              return false;  // a failing opener still quits
                                                            });
    answer.join();
    EXPECT_TRUE(checked.load());
    EXPECT_EQ(gate.stop, button == IDYES);
    EXPECT_TRUE(gate.offered);
    EXPECT_EQ(opened, button == IDYES ? std::vector<std::string>{std::string(tarv::config::WEBVIEW2_DOWNLOAD_URL)}
                                      : std::vector<std::string>{});
  }
  // The entry's gate (no runtime registered anywhere) writes its exit line only on Yes.
  clear_client_state();
  std::vector<std::string> trace;
  std::atomic<bool> checked{false};
  std::thread answer(answer_box, IDNO, &checked);
  const auto gate = tarv::support::webview2_gate_before_window([&](const std::string& l) { trace.push_back(l); }, "");
  EXPECT_FALSE(gate.stop);
  EXPECT_TRUE(gate.offered);
  answer.join();
  EXPECT_TRUE(trace.empty());
}

// ---------------------------------------------------------------------------------- thread wrapper

// The platform layer's threads start through the wrapper on Windows too: an escaping exception reaches
// the failure slot once, with the thread's name and the readable type; ThreadExit ends the thread quietly.
TEST(WineThreads, WrappedThreadFailureReachesTheSlot) {
  std::vector<tarv::foundation::ThreadFailure> seen;
  std::mutex mu;
  tarv::foundation::set_thread_failure_handler([&](const tarv::foundation::ThreadFailure& f) {
    std::lock_guard l(mu);
    seen.push_back(f);
  });
  tarv::foundation::start_thread("child-reader", [] { throw std::logic_error("pipe gone"); }).join();
  tarv::foundation::start_thread("tray", [] { throw tarv::foundation::ThreadExit{}; }).join();
  std::atomic<bool> ran{false};
  tarv::foundation::start_jthread("window-reveal", [&](std::stop_token) { ran = true; }).join();
  tarv::foundation::set_thread_failure_handler(nullptr);
  EXPECT_TRUE(ran.load());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].thread_name, "child-reader");
  EXPECT_EQ(seen[0].type, "std::logic_error");
  EXPECT_EQ(seen[0].message, "pipe gone");
}
