// What Tarv adds to the outside tools' own time, in interleaved pairs (ours, theirs), as a ratio of medians:
//   download  a 54 MB loopback download through tarv-call run_ytdlp   vs bare yt-dlp (warm tool cache)
//   encode    a 20 s 1080p encode started in the window               vs the same job through tarv-call
//   lines     a job printing 2,000 lines started in the window        vs the same job through tarv-call
//   picture   get_media_details of a 24-megapixel JPEG (tarv-call)    vs the bare ffprobe runs the report makes
// Goals: download <= 1.05, encode and lines <= 1.1, picture <= 1.2. Needs a display for the window (run under
// xvfb-run). BENCH_PAIRS sets the number of pairs (default 3). Run: build/bench/bench_job_overhead
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "foundation/pyjson.h"
#include "support/shell_app.h"
#include "support/test_support.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::Json;
using Clock = std::chrono::steady_clock;

using tarv::bench::seconds_of;
using tarv::bench::seconds_since;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

std::string load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Row {
  std::string name, ours, theirs;
  double goal;
  std::vector<double> a, b;
};

void print(const Row& r) {
  const double ma = median(r.a), mb = median(r.b);
  std::printf("%-9s %-46s %8.3f s   %-34s %8.3f s   ratio %5.2f (goal <= %.2f) %s\n", r.name.c_str(), r.ours.c_str(), ma,
              r.theirs.c_str(), mb, mb > 0 ? ma / mb : 0.0, r.goal, mb > 0 && ma / mb <= r.goal ? "ok" : "OVER");
  std::fflush(stdout);
}

tarv::testing::CommandResult tarv_call(const fs::path& data, const std::string& method, const Json& args,
                                       const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"env", "TARV_DATA_DIR=" + data.string()};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {TARV_CALL_PATH, method, tarv::foundation::py_dumps(args), "--timeout", "600"});
  return tarv::testing::run_command(argv);
}

// ---- download ----
Row download(int pairs, const fs::path& work) {
  Row row{"download", "tarv-call run_ytdlp (54 MB)", "yt-dlp", 1.05, {}, {}};
  fs::create_directories(work / "www");
  {
    std::mt19937_64 rng(7);
    std::string chunk(1 << 20, '\0');
    std::ofstream f(work / "www" / "big.mp4", std::ios::binary);
    for (int i = 0; i < 54; ++i) {
      for (size_t j = 0; j < chunk.size(); j += 8) {
        uint64_t v = rng();
        std::memcpy(&chunk[j], &v, 8);
      }
      f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  const fs::path server_out = work / "http.txt";
  pid_t server = tarv::testing::spawn(
      {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", (work / "www").string()}, {},
      server_out);
  int port = 0;
  tarv::testing::poll_until(
      [&] {
        std::string t = tarv::testing::read_file(server_out);
        size_t p = t.find(" port ");
        if (p == std::string::npos) return false;
        port = std::atoi(t.c_str() + p + 6);
        return port > 0;
      },
      10000ms);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.mp4";
  const fs::path data = work / "data-dl";
  auto ours = [&](int i) {
    const fs::path out = work / ("ours" + std::to_string(i) + ".mp4");
    auto r = tarv_call(data, "run_ytdlp", Json::array({Json::array({"-o", out.string(), url})}));
    if (!fs::exists(out) || fs::file_size(out) != 54u << 20) std::fprintf(stderr, "tarv-call download failed:\n%s\n", r.output.c_str());
    fs::remove(out);
  };
  auto theirs = [&](int i) {
    const fs::path out = work / ("theirs" + std::to_string(i) + ".mp4");
    tarv::testing::run_command({"yt-dlp", "-q", "-o", out.string(), url});
    if (!fs::exists(out)) std::fprintf(stderr, "yt-dlp download failed\n");
    fs::remove(out);
  };
  ours(-1);  // warms the tool cache and the page cache
  theirs(-1);
  for (int i = 0; i < pairs; ++i) {
    row.a.push_back(seconds_of([&] { ours(i); }));
    row.b.push_back(seconds_of([&] { theirs(i); }));
  }
  ::kill(server, SIGTERM);
  tarv::testing::wait_exit(server, 5000ms);
  return row;
}

// ---- window against tarv-call ----
const char* RECORDER =
    "(function(){window.__rec=[];var orig=window.reactCallbacks||{};"
    "if(!window.__recInstalled){window.__recInstalled=1;"
    "window.reactCallbacks=new Proxy(orig,{get:function(t,n){return function(){"
    "window.__rec.push(n);if(!window.__fwd)return undefined;var f=t[n];"
    "return typeof f==='function'?f.apply(t,arguments):undefined;};}});}"
    "return 1;})()";

// Seconds from asking the window to start `job` until the page has seen its onComplete.
// With `page_view` the page's own handlers show every callback (its log view lays out each line); without,
// the callbacks are only recorded (the page's log hidden).
double window_job(tarv::testing::ShellApp& app, const std::string& job, bool page_view = true) {
  app.eval(std::string("(window.__rec=[],window.__fwd=") + (page_view ? "true" : "false") + ",1)");
  bool ended = false;
  const double s = seconds_of([&] {
    Json started = app.post("window", {{"method", "run_ffmpeg"}, {"args", Json::array({job})}});
    if (!started.value("ok", false)) {
      std::fprintf(stderr, "the window did not start the job: %s\n", started.dump().c_str());
      return;
    }
    const auto deadline = Clock::now() + 600s;
    while (Clock::now() < deadline) {
      if (app.eval("window.__rec.length>0&&window.__rec[window.__rec.length-1]==='onComplete'") == true) {
        ended = true;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  if (!ended) std::fprintf(stderr, "no onComplete in the page (%.0f s)\n", s);
  return s;
}

std::vector<Row> window_rows(int pairs, const fs::path& work) {
  std::vector<Row> rows;
  if (!std::getenv("DISPLAY")) {
    std::printf("encode/lines: skipped (no display: run under xvfb-run)\n");
    return rows;
  }
  const fs::path data = work / "data-window";
  fs::create_directories(data);
  tarv::testing::ShellApp app(data, TARV_SHELL_PATH, "bench-hook-token-0123456789abcdef");
  if (!app.connect() || !tarv::testing::poll_until(
                            [&] { return app.eval("!!(window.tarv && document.readyState === 'complete')") == true; },
                            60000ms)) {
    std::printf("encode/lines: the window did not start\n%s\n", app.output().c_str());
    return rows;
  }
  app.eval(RECORDER);
  const fs::path out = work / "encode.mp4";
  const std::string encode = "-y -hide_banner -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=20 -c:v libx264 "
                             "-preset ultrafast -pix_fmt yuv420p \"" + out.string() + "\"";
  const std::string lines = "-hide_banner -nostdin -v error -f lavfi -i testsrc=size=32x32:rate=25 -frames:v 1000 -vf "
                            "\"signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG:file=/dev/stdout\" -f null -";
  const fs::path call_data = work / "data-call";
  struct Kind {
    std::string name, job, what;
    bool page_view;
  } kinds[] = {{"encode", encode, " (20 s 1080p)", true},
               {"lines", lines, " (2,000 lines, page log)", true},
               {"lines", lines, " (2,000 lines, log hidden)", false}};
  for (const auto& k : kinds) {
    const std::string& job = k.job;
    Row row{k.name, "window run_ffmpeg" + k.what, "tarv-call run_ffmpeg", 1.1, {}, {}};
    window_job(app, job, k.page_view);  // warm-up
    for (int i = 0; i < pairs; ++i) {
      row.a.push_back(window_job(app, job, k.page_view));
      row.b.push_back(seconds_of([&] { tarv_call(call_data, "run_ffmpeg", Json::array({job})); }));
    }
    print(row);
    rows.push_back(row);
  }
  fs::remove(out);
  return rows;
}

// ---- picture report ----
Row picture(int pairs, const fs::path& work) {
  Row row{"picture", "tarv-call get_media_details (24 MP)", "bare ffprobe runs", 1.2, {}, {}};
  const fs::path jpg = work / "big.jpg";
  tarv::testing::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=6000x4000", "-frames:v",
                              "1", "-q:v", "3", jpg.string()});
  // The runs the report makes, recorded once through a recording ffprobe first on PATH.
  const fs::path rec_dir = work / "rec-bin";
  const fs::path rec = work / "ffprobe-runs.txt";
  fs::create_directories(rec_dir);
  tarv::testing::write_file(rec_dir / "ffprobe", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\t' \"$a\"; done >> '" +
                                                     rec.string() + "'\necho >> '" + rec.string() +
                                                     "'\nexec /usr/bin/ffprobe \"$@\"\n");
  fs::permissions(rec_dir / "ffprobe", fs::perms::owner_all);
  const char* path_env = std::getenv("PATH");
  tarv_call(work / "data-rec", "get_media_details", Json::array({jpg.string()}),
            {"PATH=" + rec_dir.string() + ":" + (path_env ? path_env : "/usr/bin:/bin")});
  std::vector<std::vector<std::string>> runs;
  {
    std::ifstream f(rec);
    std::string line;
    while (std::getline(f, line)) {
      std::vector<std::string> argv = {"/usr/bin/ffprobe"};
      size_t s = 0;
      for (size_t t = line.find('\t'); t != std::string::npos; s = t + 1, t = line.find('\t', s))
        argv.push_back(line.substr(s, t - s));
      runs.push_back(argv);
    }
  }
  std::string shown;
  for (const auto& r : runs) {
    for (size_t i = 1; i < r.size(); ++i) shown += (i > 1 ? " " : "") + r[i];
    shown += "\n                 ";
  }
  std::printf("picture: the report runs ffprobe %zu time(s):\n                 %s\n", runs.size(), shown.c_str());
  const fs::path data = work / "data-pic";
  tarv_call(data, "get_media_details", Json::array({jpg.string()}));  // warm
  for (int i = 0; i < pairs; ++i) {
    row.a.push_back(seconds_of([&] { tarv_call(data, "get_media_details", Json::array({jpg.string()})); }));
    row.b.push_back(seconds_of([&] {
      for (const auto& r : runs) tarv::testing::run_command(r);
    }));
  }
  return row;
}

}  // namespace

int main() {
  const int pairs = std::max(1, std::atoi(std::getenv("BENCH_PAIRS") ? std::getenv("BENCH_PAIRS") : "3"));
  std::printf("bench_job_overhead: %d interleaved pairs each, load at start %s\n", pairs, load().c_str());
  tarv::testing::TempDir work;
  std::vector<Row> rows;
  rows.push_back(download(pairs, work.path()));
  print(rows.back());
  rows.push_back(picture(pairs, work.path()));
  print(rows.back());
  for (auto& r : window_rows(pairs, work.path())) rows.push_back(r);
  std::printf("load at end %s\n", load().c_str());
  return 0;
}
