// The whole application as a child process for end-to-end tests under Xvfb: started with its own data
// folder and a token-protected loopback test hook, driven by posting to that hook (page expressions, back
// end callbacks). Header-only, so only the tests that include it link cpp-httplib.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "foundation/pyjson.h"
#include "test_support/test_support.h"

namespace tarv::testing {

// Starts argv[0] (searched on PATH) with `extra_env` ("NAME=value") added, stdout and stderr both written to
// `out`; the child's id.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                   const std::filesystem::path& out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& e : extra_env) ::putenv(const_cast<char*>(e.c_str()));
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for the child; none when it is still running at the deadline.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// A child killed at the end of the test, however the test ends.
struct KilledAtEnd {
  pid_t pid = -1;
  ~KilledAtEnd() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait_exit(pid, std::chrono::milliseconds(10000));
    }
  }
};

// True as soon as ok() is, checked every 100 ms and once more at the deadline.
inline bool poll_until(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ok();
}

// A notification area on the test's display (trayer, a dock that hosts tray icons), for as long as it lives.
class TrayHost {
 public:
  explicit TrayHost(const std::filesystem::path& log) {
    pid_ = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"}, {}, log);
    // Its selection of the tray manager is what the program looks for.
    poll_until(
        [] {
          return run_command({"xdotool", "search", "--classname", "trayer"}).output.find_first_of("0123456789") !=
                 std::string::npos;
        },
        std::chrono::milliseconds(10000));
  }
  ~TrayHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_exit(pid_, std::chrono::milliseconds(3000));
    }
  }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

 private:
  pid_t pid_ = -1;
};

// A text as a JavaScript string literal, for page expressions.
inline std::string js(const std::string& text) { return foundation::py_dumps(Json(text)); }

// "XDG_RUNTIME_DIR=<folder>", the folder made private (0700): a runtime folder of the test's own, so that an
// instance of the program started elsewhere on this machine does not take the hand-off (this one would end at once).
inline std::string own_runtime_dir(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  return "XDG_RUNTIME_DIR=" + folder.string();
}

// The desktop as the program meets it here, where none runs: in `data`/bin, the tool folder that the start-up
// puts first on PATH (before /usr/bin, where the real opener lives), an xdg-open that writes each path it is
// asked to open as a line of `data`/opened.txt, with `no_file_manager` a gdbus that fails (no file manager on
// the bus), and ffmpeg and ffprobe. Answers the program's PATH setting.
inline std::string recording_desktop(const std::filesystem::path& data, bool no_file_manager = true) {
  namespace fs = std::filesystem;
  fs::create_directories(data / "bin");
  write_file(data / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (data / "opened.txt").string() + "\"\n");
  fs::permissions(data / "bin/xdg-open", fs::perms::owner_all);
  if (no_file_manager) {
    write_file(data / "bin/gdbus", "#!/bin/sh\nexit 1\n");
    fs::permissions(data / "bin/gdbus", fs::perms::owner_all);
  }
  for (const char* tool : {"ffmpeg", "ffprobe"})
    fs::create_symlink(std::string("/usr/bin/") + tool, data / "bin" / tool);
  const char* path_env = std::getenv("PATH");
  return "PATH=" + (data / "bin").string() + ":" + (path_env ? path_env : "/usr/bin:/bin");
}

// A window manager (openbox) on the test's display for as long as the object lives: Xvfb has none, and a
// window's fullscreen state is the window manager's business. Construction returns once it manages the
// screen (it has named its check window on the root), however long a loaded machine takes to start it.
class WindowManager {
 public:
  explicit WindowManager(const std::filesystem::path& log) {
    pid_ = spawn({"openbox", "--sm-disable"}, {}, log);
    const bool managing = poll_until(
        [&] {
          return run_command({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).output.find("window id") !=
                 std::string::npos;
        },
        std::chrono::milliseconds(120000));
    EXPECT_TRUE(managing) << "openbox did not take the screen: " << read_file(log);
  }
  ~WindowManager() {
    if (pid_ > 0 && !wait_exit(pid_, std::chrono::milliseconds(0))) {
      ::kill(pid_, SIGTERM);
      wait_exit(pid_, std::chrono::milliseconds(3000));
    }
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  pid_t pid_ = -1;
};

// `program` (the shell harness or the staged program) with `args`, data in `data`, the test hook opened
// with `hook_token`; `env` is added last, so it may override the defaults. Killed when still running at
// the end of the test.
class ShellApp {
 public:
  ShellApp(const std::filesystem::path& data, const std::string& program, std::string hook_token,
           const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {})
      : data_(data), token_(std::move(hook_token)) {
    hook_file_ = data / "hook.json";
    // A run before this one in the same data folder left its port there: only this run's file counts.
    std::error_code ec;
    std::filesystem::remove(hook_file_, ec);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> vars = {"TARV_DATA_DIR=" + data.string(),
                                     "TARV_TEST_HOOK_TOKEN=" + token_,
                                     "TARV_TEST_HOOK_FILE=" + hook_file_.string(),
                                     "QTWEBENGINE_DISABLE_SANDBOX=1",
                                     "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --no-sandbox",
                                     "LIBGL_ALWAYS_SOFTWARE=1",
                                     "QT_QPA_PLATFORM=xcb",
                                     "TARV_PAGE_CONSOLE=1"};
    // A runtime folder of its own, beside the data folder: a Tarv running elsewhere on the machine (a user's,
    // another test run's) would otherwise take this one's hand-off, and this one would end at once.
    vars.push_back(own_runtime_dir(data.parent_path() / (data.filename().string() + "-run")));
    vars.insert(vars.end(), env.begin(), env.end());
    pid_ = spawn(argv, vars, data / "stdout.txt");
  }
  ~ShellApp() {
    if (pid_ > 0 && !wait_exit(pid_, std::chrono::milliseconds(0))) {
      ::kill(pid_, SIGKILL);
      wait_exit(pid_, std::chrono::milliseconds(5000));
    }
  }
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;
  pid_t pid() const { return pid_; }

  // How long the program may take to start its web engine, open the hook and show its page: a loaded 2-core
  // machine. The waits below end sooner when the program has ended.
  static constexpr std::chrono::milliseconds START_LIMIT{180000};
  // True while the program runs (an ended program is left for the test to reap and read its exit code).
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  // Waits for the test hook's port file.
  bool connect() {
    poll_until(
        [&] {
          if (std::filesystem::exists(hook_file_)) {
            auto j = foundation::parse_json(read_file(hook_file_));
            if (j && j->contains("port")) {
              port_ = (*j)["port"].get<int>();
              return true;
            }
          }
          return !running();
        },
        START_LIMIT);
    return port_ != 0;
  }
  // Waits for the hook, then for the page's bridge and `element` (a page expression) to be there.
  bool page_ready(const std::string& element = "document.getElementById('link-form')") {
    if (!connect()) return false;
    bool shown = false;
    poll_until(
        [&] {
          shown = eval("!!(window.tarv && " + element + ")") == true;
          return shown || !running();
        },
        START_LIMIT);
    return shown;
  }
  // The hook's JSON answer to /__test/<action>; {ok: false} when it does not answer.
  Json post(const std::string& action, const Json& body = Json::object()) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(60, 0);
    auto res = cli.Post(("/__test/" + action).c_str(), {{"X-Tarv-Test-Token", token_}}, foundation::py_dumps(body),
                        "application/json");
    if (!res || res->status != 200) return Json{{"ok", false}, {"error", "no answer"}};
    auto j = foundation::parse_json(res->body);
    return j ? *j : Json{{"ok", false}};
  }
  // The value of a page expression (JSON-serialisable); null when it fails.
  Json eval(const std::string& script) {
    Json r = post("eval", {{"script", script}});
    return r.value("ok", false) ? r["value"] : Json();
  }
  // The page driven as a person would: a tab, a field's value (with its event), a click, what is shown.
  void tab(const std::string& id) { eval("(document.querySelector('[data-tab=" + id + "]').click(), 1)"); }
  void set(const std::string& selector, const std::string& value, const char* event = "input") {
    eval("(function(){ var f = document.querySelector(" + js(selector) + "); f.value = " + js(value) +
         "; f.dispatchEvent(new Event('" + event + "', {bubbles: true})); return 1; })()");
  }
  void click(const std::string& selector) { eval("(document.querySelector(" + js(selector) + ").click(), 1)"); }
  // `expr` of the first element matching `selector` (as `e`); null when none matches.
  Json attr(const std::string& selector, const std::string& expr) {
    return eval("(function(){ var e = document.querySelector(" + js(selector) + "); return e ? " + expr +
                " : null; })()");
  }
  Json text(const std::string& selector) { return attr(selector, "e.textContent"); }
  // The default output folder, set through the settings form as a person sets it.
  void output_folder(const std::filesystem::path& folder) {
    tab("settings");
    set("#set-defaultOutput", folder.string());
    click("#settings-form button[type=submit]");
    ASSERT_TRUE(poll_until([&] { return text("#settings-status") == "Saved"; }, std::chrono::milliseconds(20000)));
    tab("downloads");
  }
  Json texts(const std::string& selector) {
    return eval("Array.from(document.querySelectorAll(" + js(selector) +
                ")).map(function(e){ return e.textContent; })");
  }
  int port() const { return port_; }
  std::string app_log() const { return std::filesystem::exists(data_ / "app.log") ? read_file(data_ / "app.log") : ""; }
  std::string output() const { return read_file(data_ / "stdout.txt"); }

 private:
  std::filesystem::path data_, hook_file_;
  std::string token_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tarv::testing
