// tarv-call [options] METHOD 'JSON-ARRAY-OF-ARGS' [--timeout S] [--allow-loopback-http] [--shipped-ca FILE] [--hold S]
//   [--allow-loopback-fetch] [--packaged] [--update-origin URL] [--update-key BASE64] [--release-api URL] [--sleep S]
//   [--node-pin REGISTRY VERSION INTEGRITY] [--then METHOD 'JSON-ARGS']
// Runs one page method on a headless Backend and prints one JSON object per line: each page callback as it
// happens ({"callback": NAME, "args": [...]}) and the answer ({"result": ...}). Job starters keep printing
// until onComplete, and methods whose row ends with a callback (start_video_info_batch) until that callback.
// Exit 0 answered, 2 usage error, 3 time-out.
// Options for tests: --allow-loopback-http (plain http to 127.0.0.1 for the update and tool clients),
// --update-origin URL and --update-key BASE64 (the release server and its key), --release-api URL (the tools'
// release listing), --node-pin REGISTRY VERSION INTEGRITY (Node.js's registry and tarball), --sleep S (keep printing
// callbacks for S seconds after the answer), --then METHOD ARGS (another call in the same process after that),
// --own-run (run_ffmpeg only: the text runs as one of the program's own runs, behind the check of the page's
// command text, as a test's job that prints lines does).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/pageapi/page_api.h"
#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "foundation/pyjson.h"
#include "jobs/backend.h"
#include "player/page_methods.h"
#include "servers/image_convert.h"
#include "sessions/remote_image.h"
#include "tools/http_fetch.h"
#include "tools/node_runtime.h"
#include "tools/ytdlp_folder.h"
#include "startup_for_harness.h"
#include "signing/signed_manifest.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Ends the process at once with `rc`, its output flushed: worker threads may still be tearing down a
// cancelled job. On Windows the process is terminated rather than exited: an exit with such threads still
// running detaches the loaded libraries under them, which hung or crashed the harness at its end under load.
[[noreturn]] void end_now(int rc) {
  std::cout.flush();
  std::fflush(nullptr);
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(rc));
#endif
  std::_Exit(rc);
}

class PrintingSink : public tarv::jobs::PageSink {
 public:
  void deliver(std::string_view name, const tarv::Json& args, const std::string&) override {
    tarv::Json line = {{"callback", std::string(name)}, {"args", args}};
    {
      std::lock_guard lock(out_mutex);
      std::cout << tarv::foundation::py_dumps(line) << std::endl;
    }
    if (name == "onComplete" || (!end_callback.empty() && name == end_callback)) {
      std::lock_guard lock(done_mutex);
      completed = true;
      done_cv.notify_all();
    }
  }
  std::mutex out_mutex;
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool completed = false;
  std::string end_callback;  // set before a call whose row ends with a callback
};

int usage() {
  std::cerr << "usage: tarv-call METHOD 'JSON-ARRAY-OF-ARGS' [--timeout S] [--allow-loopback-http] [--shipped-ca FILE] "
               "[--hold S] [--allow-loopback-fetch] [--update-origin URL] [--update-key BASE64] [--release-api URL] "
               "[--sleep S] "
               "[--then METHOD 'JSON-ARRAY-OF-ARGS']\n"
               "       tarv-call --seq FILE [--timeout S]   (one step a line: METHOD JSON-ARGS, sleep S, or\n"
               "         until S /POINTER=JSON|/POINTER>=N|/POINTER<=N... METHOD JSON-ARGS: repeated until its answer\n"
               "         meets every condition; exit 3 when S seconds pass first)\n";
  return 2;
}

// A condition of an `until` step on the method's answer: the value at a JSON pointer equals a JSON value, or
// is a number at least / at most a bound.
struct Condition {
  tarv::Json::json_pointer pointer;
  std::string op;  // "=", ">=" or "<="
  tarv::Json value;
  bool holds(const tarv::Json& answer) const {
    try {
      if (!answer.contains(pointer)) return false;
      const tarv::Json& v = answer.at(pointer);
      if (op == "=") return v == value;
      if (!v.is_number()) return false;
      double d = v.get<double>(), bound = value.get<double>();
      return op == ">=" ? d >= bound : d <= bound;
    } catch (const std::exception&) {  // a pointer that does not fit the answer's shape
      return false;
    }
  }
};

// One step of a --seq file: a method with its arguments, a pause, or a method repeated until its answer meets
// every condition (libmpv and jobs settle asynchronously: a fixed pause guesses how long that takes).
struct Step {
  std::string method;
  tarv::Json args = tarv::Json::array();
  double sleep_s = -1;
  double until_s = -1;
  std::vector<Condition> conditions;
  int line = 0;
};

// "/pointer=JSON", "/pointer>=NUMBER" or "/pointer<=NUMBER"; none when the text is not one.
std::optional<Condition> parse_condition(const std::string& text) {
  size_t at = text.find_first_of("<>=");
  if (at == std::string::npos) return std::nullopt;
  Condition c;
  c.op = text[at] == '=' ? "=" : text.substr(at, 2);
  if (c.op != "=" && c.op != ">=" && c.op != "<=") return std::nullopt;
  try {
    c.pointer = tarv::Json::json_pointer(text.substr(0, at));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto value = tarv::foundation::parse_json(text.substr(at + c.op.size()));
  if (!value || (c.op != "=" && !value->is_number())) return std::nullopt;
  c.value = *value;
  return c;
}

// Parses a --seq file; none with a message on stderr when a line is not a step.
std::optional<std::vector<Step>> read_steps(const std::string& path) {
  std::ifstream f(tarv::foundation::path_from_utf8(path));
  if (!f) {
    std::cerr << "tarv-call: cannot read " << path << "\n";
    return std::nullopt;
  }
  std::vector<Step> steps;
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    ++n;
    size_t a = line.find_first_not_of(" \t\r");
    if (a == std::string::npos || line[a] == '#') continue;
    line = line.substr(a);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    size_t sp = line.find_first_of(" \t");
    Step st;
    st.line = n;
    st.method = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(line.find_first_not_of(" \t", sp));
    // The next blank-separated word of `rest`, taken off it.
    auto take_word = [&rest]() {
      size_t e = rest.find_first_of(" \t");
      std::string w = rest.substr(0, e);
      size_t b = e == std::string::npos ? std::string::npos : rest.find_first_not_of(" \t", e);
      rest = b == std::string::npos ? "" : rest.substr(b);
      return w;
    };
    if (st.method == "until") {
      // until SECONDS CONDITION... METHOD JSON-ARGS
      std::string seconds = take_word();
      char* end = nullptr;
      st.until_s = std::strtod(seconds.c_str(), &end);
      bool ok = !seconds.empty() && end && !*end && st.until_s > 0 && st.until_s <= 3600;
      while (ok && !rest.empty() && rest[0] == '/') {
        auto c = parse_condition(take_word());
        if (!c) ok = false;
        else st.conditions.push_back(std::move(*c));
      }
      st.method = take_word();
      // Only a plain answer is repeated: a job would be started again on each round.
      const auto* m = tarv::app::find_page_method(st.method);
      if (m && (m->job_starter || !m->ends_with.empty())) ok = false;
      if (!ok || st.conditions.empty() || st.method.empty() || st.method == "sleep" || st.method == "until") {
        std::cerr << "tarv-call: line " << n << ": bad until (until SECONDS /POINTER=JSON... METHOD JSON-ARGS)\n";
        return std::nullopt;
      }
    }
    if (st.method == "sleep") {
      char* end = nullptr;
      st.sleep_s = std::strtod(rest.c_str(), &end);
      if (rest.empty() || !end || *end || !(st.sleep_s >= 0) || st.sleep_s > 3600) {
        std::cerr << "tarv-call: line " << n << ": bad sleep\n";
        return std::nullopt;
      }
    } else {
      if (!rest.empty()) {
        auto args = tarv::foundation::parse_json(rest);
        if (!args || !args->is_array()) {
          std::cerr << "tarv-call: line " << n << ": arguments must be a JSON array\n";
          return std::nullopt;
        }
        st.args = *args;
      }
      if (!tarv::app::find_page_method(st.method)) {
        std::cerr << "tarv-call: line " << n << ": unknown page method: " << st.method << "\n";
        return std::nullopt;
      }
    }
    steps.push_back(std::move(st));
  }
  return steps;
}

}  // namespace

int main(int argc, char** argv) {
  // UTF-8 whatever the system's code page (paths with any character reach the page methods whole).
  const std::vector<std::string> av = tarv::foundation::utf8_arguments(argc, argv);
  // One JSON object a line, ended by LF alone on every system.
  tarv::foundation::binary_standard_streams();
  std::string method;
  std::string args_text = "[]";
  std::string seq_file;
  double timeout_s = 300;
  double hold_s = 0;
  int positional = 0;
  bool allow_loopback_http = false;
  bool packaged = false;
  bool own_run = false;
  std::string shipped_ca;
  double sleep_s = 0;
  std::optional<std::pair<std::string, std::string>> then;
  for (int i = 1; i < argc; ++i) {
    std::string a = av[i];
    // Test switches: a loopback stand-in may speak plain http, or TLS under a test CA.
    if (a == "--seq") {
      if (i + 1 >= argc || positional) return usage();
      seq_file = av[++i];
      positional = 2;
    } else if (a == "--allow-loopback-http") {
      allow_loopback_http = true;
    } else if (a == "--shipped-ca") {
      if (i + 1 >= argc) return usage();
      shipped_ca = av[++i];
    } else if (a == "--release-api") {
      // Tests only: a loopback server in the place of the tools' release listing (yt-dlp, gallery-dl).
      if (i + 1 >= argc) return usage();
      tarv::tools::set_github_api_base(av[++i]);
    } else if (a == "--node-pin") {
      // Tests only: a loopback registry in the place of npm's, and the tarball it serves (version, integrity).
      if (i + 3 >= argc) return usage();
      tarv::tools::set_node_pin({av[i + 1], av[i + 2], av[i + 3]});
      i += 3;
    } else if (a == "--update-origin" || a == "--update-key") {
      // Tests only: a loopback release server and its signing key.
      if (i + 1 >= argc) return usage();
      if (a == "--update-origin") tarv::signing::set_app_update_origin(av[++i]);
      else tarv::signing::set_update_public_key(av[++i]);
    } else if (a == "--sleep") {
      // Keeps printing callbacks for S seconds after the answer, before any --then call.
      if (i + 1 >= argc) return usage();
      char* end = nullptr;
      sleep_s = std::strtod(av[++i].c_str(), &end);
      if (!end || *end || sleep_s < 0) return usage();
    } else if (a == "--then") {
      if (i + 2 >= argc) return usage();
      then = std::make_pair(av[i + 1], av[i + 2]);
      i += 2;
    } else if (a == "--timeout") {
      if (i + 1 >= argc) return usage();
      char* end = nullptr;
      timeout_s = std::strtod(av[++i].c_str(), &end);
      if (!end || *end || timeout_s <= 0) return usage();
    } else if (a == "--hold") {
      // Keeps the process, and the servers a call started, for S seconds after the answer.
      if (i + 1 >= argc) return usage();
      char* end = nullptr;
      hold_s = std::strtod(av[++i].c_str(), &end);
      if (!end || *end || hold_s < 0) return usage();
    } else if (a == "--own-run") {
      own_run = true;
    } else if (a == "--packaged") {
      // Tests only: the call runs as the packaged program would (desktop registrations).
      packaged = true;
    } else if (a == "--allow-loopback-fetch") {
      // Tests only: remote image previews and remote thumbnails may fetch from loopback test servers.
      tarv::servers::set_allow_loopback_fetch(true);
      tarv::sessions::_remote_image_allow_loopback(true);
    } else if (positional == 0) {
      method = a;
      ++positional;
    } else if (positional == 1) {
      args_text = a;
      ++positional;
    } else {
      return usage();
    }
  }
  if (!seq_file.empty()) {
    auto steps = read_steps(seq_file);
    if (!steps) return 2;
    tarv::harness::prepare_headless_startup(av[0].c_str(), packaged);
    auto sink = std::make_shared<PrintingSink>();
    auto backend = std::make_unique<tarv::jobs::Backend>(sink);
    int rc = 0;
    for (auto& st : *steps) {
      if (st.sleep_s >= 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(st.sleep_s));
        continue;
      }
      const auto* m = tarv::app::find_page_method(st.method);
      {
        std::lock_guard lock(sink->done_mutex);
        sink->completed = false;
        sink->end_callback = m ? m->ends_with : "";
      }
      tarv::Json result = tarv::app::call_page_method(*backend, st.method, st.args);
      if (st.until_s > 0) {
        auto met = [&] {
          for (auto& c : st.conditions)
            if (!c.holds(result)) return false;
          return true;
        };
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(st.until_s);
        while (!met() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          result = tarv::app::call_page_method(*backend, st.method, st.args);
        }
        if (!met()) {
          std::cerr << "tarv-call: line " << st.line << ": conditions not met within " << st.until_s << " s\n";
          rc = 3;
        }
      }
      {
        std::lock_guard lock(sink->out_mutex);
        std::cout << tarv::foundation::py_dumps(tarv::Json{{"result", result}}) << std::endl;
      }
      if (rc != 0) break;
      if (m && (m->job_starter || !m->ends_with.empty()) && result.is_object() && result.value("ok", false)) {
        std::unique_lock lock(sink->done_mutex);
        if (!sink->done_cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return sink->completed; })) {
          std::cerr << "tarv-call: timed out waiting for " << (m->job_starter ? "onComplete" : m->ends_with) << "\n";
          rc = 3;
          break;
        }
      }
    }
    // An engine still open is closed before the process ends.
    tarv::player::player_close();
    tarv::harness::finish_headless(*backend);
    end_now(rc);
  }
  if (method.empty()) return usage();
  auto args = tarv::foundation::parse_json(args_text);
  if (!args || !args->is_array()) {
    std::cerr << "tarv-call: arguments must be a JSON array\n";
    return 2;
  }
  const auto* m = tarv::app::find_page_method(method);
  if (!m) {
    std::cerr << "tarv-call: unknown page method: " << method << "\n";
    return 2;
  }

  tarv::harness::prepare_headless_startup(av[0].c_str(), packaged);
  if (allow_loopback_http) tarv::tools::set_allow_loopback_http(true);
  if (!shipped_ca.empty()) tarv::tools::set_shipped_ca_file(shipped_ca);
  auto sink = std::make_shared<PrintingSink>();
  sink->end_callback = m->ends_with;
  auto backend = std::make_unique<tarv::jobs::Backend>(sink);
  tarv::Json result = own_run && method == "run_ffmpeg" && !args->empty() && (*args)[0].is_string()
                          ? backend->run_ffmpeg((*args)[0].get<std::string>())
                          : tarv::app::call_page_method(*backend, method, *args);
  {
    // The answer written inside its envelope as the envelope's own dump would write it, without a copy of a
    // large answer (a folder's listing) to put in one.
    std::lock_guard lock(sink->out_mutex);
    std::cout << "{\"result\": " << tarv::foundation::py_dumps(result) << "}" << std::endl;
  }
  bool started = result.is_object() && result.value("ok", false);
  int rc = 0;
  if ((m->job_starter || !m->ends_with.empty()) && started) {
    std::unique_lock lock(sink->done_mutex);
    if (!sink->done_cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return sink->completed; })) {
      std::cerr << "tarv-call: timed out waiting for " << (m->job_starter ? "onComplete" : m->ends_with) << "\n";
      rc = 3;
    }
  }
  if (rc == 0 && sleep_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(sleep_s));
  if (rc == 0 && then) {
    auto then_args = tarv::foundation::parse_json(then->second);
    if (!then_args || !then_args->is_array() || !tarv::app::find_page_method(then->first)) {
      std::cerr << "tarv-call: bad --then call\n";
      rc = 2;
    } else {
      tarv::Json second = tarv::app::call_page_method(*backend, then->first, *then_args);
      std::lock_guard lock(sink->out_mutex);
      std::cout << tarv::foundation::py_dumps(tarv::Json{{"result", second}}) << std::endl;
    }
  }
  // An engine still open is closed before the process ends.
  tarv::player::player_close();
  std::cout.flush();
  if (hold_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(hold_s));
  tarv::harness::finish_headless(*backend);
  end_now(rc);
}
