// Process and window helpers for the benches that compare a job through Tarv with the bare tool: a child
// timed up to the line that ends what is measured (tarv-call's onComplete), and page calls timed by the
// page's own clock. POSIX; bench code only.
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "foundation/pyjson.h"
#include "test_support/shell_app.h"

namespace tarv::bench {

// Runs argv (PATH searched, `env` "NAME=value" added) with stdout and stderr read as they come; answers the
// seconds from the spawn to the first line containing `needle` (to the exit when `needle` is empty or never
// seen), and the whole output in `output` when given.
inline double run_until(const std::vector<std::string>& argv, const std::string& needle,
                        const std::vector<std::string>& env = {}, std::string* output = nullptr) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  double at = -1;
  std::string all, line;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      if (at < 0 && !needle.empty() && line.find(needle) != std::string::npos)
        at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      all += line + "\n";
      line.clear();
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (at < 0) at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (output) *output = all + line;
  return at;
}

// tarv-call running one page method on a data folder, timed to its onComplete line (a job's end).
inline double tarv_call_job(const std::string& tarv_call, const std::filesystem::path& data, const std::string& method,
                            const Json& args, std::string* output = nullptr) {
  return run_until({tarv_call, method, foundation::py_dumps(args), "--timeout", "600"}, "\"onComplete\"",
                   {"TARV_DATA_DIR=" + data.string()}, output);
}

// A page call made in the window and timed by the page's clock: from the call until the promise resolves
// (`end_callback` empty) or until the page has handled that callback. Seconds, or -1 when it never ended.
inline double window_call(testing::ShellApp& app, const std::string& method, const Json& args,
                          const std::string& end_callback = "",
                          std::chrono::seconds limit = std::chrono::seconds(600)) {
  std::string list;
  for (const auto& a : args) list += (list.empty() ? "" : ",") + foundation::py_dumps(a);
  const std::string hook =
      end_callback.empty()
          ? ""
          : "var cbs = window.reactCallbacks, name = " + foundation::py_dumps(Json(end_callback)) +
                "; if (!window.__benchWrapped) window.__benchWrapped = {};"
                " if (!window.__benchWrapped[name]) { window.__benchWrapped[name] = true; var orig = cbs[name];"
                " cbs[name] = function(){ var r = orig ? orig.apply(null, arguments) : undefined;"
                " if (window.__benchEnd === name && !window.__benchT1) window.__benchT1 = performance.now(); return r; "
                "}; }";
  app.eval("(function(){ " + hook + " window.__benchEnd = " + foundation::py_dumps(Json(end_callback)) +
           "; window.__benchT1 = 0; window.__benchAnswer = null; window.__benchT0 = performance.now();"
           " window.tarv.api[" +
           foundation::py_dumps(Json(method)) + "](" + list +
           ").then(function(r){ window.__benchAnswer = r === undefined ? null : r;"
           " if (!window.__benchEnd) window.__benchT1 = performance.now(); }); return 1; })()");
  if (!testing::poll_until([&] { return app.eval("window.__benchT1 > 0") == true; }, limit)) return -1;
  return app.eval("(window.__benchT1 - window.__benchT0) / 1000").get<double>();
}

// A fresh window on its own data folder, answered once its page is loaded and its bridge is there.
inline bool window_ready(testing::ShellApp& app, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return app.connect() && testing::poll_until(
                              [&] {
                                return app.eval(
                                           "!!(window.tarv && window.reactCallbacks && document.readyState === "
                                           "'complete')") == true;
                              },
                              limit);
}

}  // namespace tarv::bench
