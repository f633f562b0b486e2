// What Tarv adds to the outside tools' own time, in interleaved pairs, as the ratio of the medians. Each row
// names its two sides; both are timed from the request to the result in hand. The window rows drive the staged
// program (build/stage/tarv) as a user starts it.
//   download       tarv-call run_ytdlp of a 50 MB loopback film, to its onComplete   vs bare yt-dlp
//   cold-call-download, cold-call-card
//                  the same, and get_video_info of a loopback page, through tarv-call on a fresh data folder
//                  each run (nothing known of the tools yet)                        vs bare yt-dlp / yt-dlp -J
//   start          the staged window's start to its page loaded, on a fresh data folder
//                                                                                    vs a bare Qt WebEngine window
//   cold-download  the download from a window just started on a fresh data folder, asked as soon as its page has
//                  loaded, to the page's onComplete                                  vs bare yt-dlp
//   cold-card      get_video_info of a loopback page from such a window             vs bare yt-dlp -J
//   mp4-job        tarv-call run_ffmpeg of 30 frames from an MP4 into an MP4         vs bare ffmpeg (MKV too)
//   picture        get_media_details of a 24-megapixel JPEG from the window (page clock), warm and cold
//                                                                                    vs one plain ffprobe
//                  and, to tell the window's own start-up from the report's, a plain ffprobe as soon as a
//                  fresh window's page has loaded                                   vs beside a settled window
//   history        the History tab of a 5,000-entry history.json (an imported or old file), from the click
//                  until its list is drawn (page clock; goal under 0.5 s)
//   encode         a 10 s 720p file encoded from the window, with its progress       vs the same via tarv-call
//   lines          a job printing 2,000 lines from the window (page log shown)       vs the same via tarv-call
// Every job is one the page builds (its allowlist refuses any other before it runs).
// tarv-call's side includes its own start (printed apart as "tarv-call start"). Goals: download <= 1.05;
// cold downloads and cold cards <= 1.1; start <= the bare window + 150 ms; 30-frame jobs <= 1.1; picture <= 1.2 cold
// and warm; encode <= 1.1; lines <= 1.05. Needs a display for the window rows (run under xvfb-run).
// BENCH_PAIRS sets the pairs (default 5). Run: build/bench/bench_job_overhead [row ...]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "foundation/pyjson.h"
#include "test_support/shell_app.h"
#include "test_support/test_support.h"
#include "bench_runs.h"
#include "bench_timing.h"
#include "bench_window_start.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::Json;
using namespace tarv::bench;

namespace {

const std::string HOOK_TOKEN = "bench-hook-token-0123456789abcdef";

int ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  return tarv::testing::run_command(argv, "", true).exit_code;
}

// A python3 http.server on `dir`; its port.
struct StaticServer {
  pid_t pid = -1;
  int port = 0;
  StaticServer(const fs::path& dir, const fs::path& log) {
    pid = tarv::testing::spawn(
        {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir.string()}, {}, log);
    tarv::testing::poll_until(
        [&] {
          std::string t = tarv::testing::read_file(log);
          size_t p = t.find(" port ");
          if (p == std::string::npos) return false;
          port = std::atoi(t.c_str() + p + 6);
          return port > 0;
        },
        10000ms);
  }
  ~StaticServer() {
    ::kill(pid, SIGTERM);
    tarv::testing::wait_exit(pid, 5000ms);
  }
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + name; }
};

struct Context {
  int pairs = 5;
  fs::path work;
  std::set<std::string> only;
  bool wants(const std::string& row) const { return only.empty() || only.count(row); }
};

// The staged program on its own data and runtime folders, as a user starts it.
std::unique_ptr<tarv::testing::ShellApp> new_window(const fs::path& data) {
  fs::create_directories(data);
  const fs::path run = data.string() + "-run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  auto app = std::make_unique<tarv::testing::ShellApp>(data, std::string(TARV_STAGE_DIR) + "/tarv", HOOK_TOKEN,
                                                       std::vector<std::string>{},
                                                       std::vector<std::string>{"XDG_RUNTIME_DIR=" + run.string()});
  if (!window_ready(*app)) {
    std::fprintf(stderr, "the window did not start:\n%s\n", app->output().c_str());
    return nullptr;
  }
  return app;
}

// ---- downloads and the link card ----
void downloads(const Context& c) {
  fs::create_directories(c.work / "www");
  // A real film of about 50 MB (noise, so that it does not compress): after a download Tarv reads the file's
  // container to name it, which random bytes would make ffprobe search for at length.
  ffmpeg({"-f", "lavfi", "-i", "nullsrc=s=640x360:r=30:d=12,geq=lum='random(1)*255':cb=128:cr=128", "-c:v", "libx264",
          "-preset", "ultrafast", "-b:v", "36M", "-maxrate", "36M", "-bufsize", "16M", "-movflags", "+faststart",
          (c.work / "www" / "big.mp4").string()});
  // A JSON-LD page whose video is a small clip: yt-dlp's generic extractor reads it without downloading.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:d=2", "-c:v", "libx264", "-preset", "ultrafast",
          (c.work / "www" / "clip.mp4").string()});
  StaticServer server(c.work / "www", c.work / "http.txt");
  tarv::testing::write_file(c.work / "www" / "page.html",
                            "<html><head><title>Bench clip</title><script type=\"application/ld+json\">{\"@context\": "
                            "\"https://schema.org\", "
                            "\"@type\": \"VideoObject\", \"name\": \"Bench clip\", \"contentUrl\": \"" +
                                server.url("clip.mp4") + "\", \"thumbnailUrl\": \"" + server.url("clip.jpg") +
                                "\", \"uploadDate\": \"2020-01-01\"}</script></head><body></body></html>");
  const std::string big = server.url("big.mp4"), page = server.url("page.html");
  // The output template the page builds (the title's name in a folder of the job's own), on both sides.
  const fs::path out_ours = c.work / "ours-dl", out_theirs = c.work / "theirs-dl";
  auto clean = [&] {
    for (const auto& d : {out_ours, out_theirs}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
  };
  clean();
  const Json dl = Json::array({Json::array({"-o", (out_ours / "%(title)s.%(ext)s").string(), big})});
  Side bare{"bare yt-dlp (50 MB)",
            [&] {
              tarv::testing::run_command({"yt-dlp", "-q", "-o", (out_theirs / "%(title)s.%(ext)s").string(), big});
            },
            clean};

  if (c.wants("download")) {
    const fs::path data = c.work / "data-dl";
    tarv_call_job(TARV_CALL_PATH, data, "run_ytdlp", dl);  // warm
    clean();
    compare("download (warm): a 50 MB loopback film", c.pairs,
            {"tarv-call run_ytdlp (50 MB), to onComplete",
             [&] { tarv_call_job(TARV_CALL_PATH, data, "run_ytdlp", dl); }, clean},
            bare, Goal::at_most(1.05));
  }
  int n = 0;
  // Through tarv-call on a fresh data folder each run: no fact of the tools is known, and none is waited for.
  if (c.wants("cold-call-download"))
    compare("cold download through tarv-call: a fresh data folder each run", c.pairs,
            Side{"tarv-call run_ytdlp (50 MB), to onComplete",
                 {},
                 clean,
                 [&] {
                   return tarv_call_job(TARV_CALL_PATH, c.work / ("call-dl-" + std::to_string(n++)), "run_ytdlp", dl);
                 }},
            bare, Goal::at_most(1.1));
  if (c.wants("cold-call-card"))
    compare("cold link card through tarv-call: a fresh data folder each run", c.pairs,
            Side{"tarv-call get_video_info, to its result",
                 {},
                 {},
                 [&] {
                   return run_until({TARV_CALL_PATH, "get_video_info", tarv::foundation::py_dumps(Json::array({page}))},
                                    "\"result\"",
                                    {"TARV_DATA_DIR=" + (c.work / ("call-card-" + std::to_string(n++))).string()});
                 }},
            Side{"bare yt-dlp -J",
                 [&] {
                   tarv::testing::run_command({"yt-dlp", "-J", "--", page});
                 }},
            Goal::at_most(1.1));
  if (!std::getenv("DISPLAY")) {
    std::printf("start / cold download / cold card: skipped (no display: run under xvfb-run)\n");
    return;
  }
#ifdef BENCH_PAGE_LOADER
  // In the same run as the cold rows: a window that reads the tools' facts must not start slower for it.
  if (c.wants("start"))
    compare_window_start("start to page loaded", c.work, c.pairs, TARV_STAGE_DIR, BENCH_PAGE_LOADER);
#endif
  if (c.wants("cold-download")) {
    std::unique_ptr<tarv::testing::ShellApp> app;
    compare("cold download: a window on a fresh data folder, asked as soon as its page has loaded", c.pairs,
            Side{"window run_ytdlp (50 MB), to the page's onComplete",
                 {},
                 [&] {
                   clean();
                   app.reset();
                   app = new_window(c.work / ("cold-dl-" + std::to_string(n++)));
                 },
                 [&]() -> double {
                   if (!app) return -1;
                   return window_call(*app, "run_ytdlp", dl, "onComplete");
                 }},
            bare, Goal::at_most(1.1));
    app.reset();
  }
  if (c.wants("cold-card")) {
    std::unique_ptr<tarv::testing::ShellApp> app;
    compare("cold link card: a window on a fresh data folder, asked as soon as its page has loaded", c.pairs,
            Side{"window get_video_info, to its answer",
                 {},
                 [&] {
                   app.reset();
                   app = new_window(c.work / ("cold-card-" + std::to_string(n++)));
                 },
                 [&]() -> double { return app ? window_call(*app, "get_video_info", Json::array({page})) : -1; }},
            Side{"bare yt-dlp -J",
                 [&] {
                   tarv::testing::run_command({"yt-dlp", "-J", "--", page});
                 }},
            Goal::at_most(1.1));
    app.reset();
  }
}

// ---- a short MP4 job ----
void short_jobs(const Context& c) {
  if (!c.wants("mp4-job")) return;
  // 30 frames in all: the job is one the page builds (no frame count of its own).
  const fs::path src = c.work / "src30.mp4";
  ffmpeg(
      {"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=1", "-c:v", "libx264", "-preset", "ultrafast", src.string()});
  const fs::path data = c.work / "data-short";
  fs::create_directories(c.work / "out-short");
  for (const char* ext : {"mp4", "mkv"}) {
    const fs::path ours = c.work / "out-short" / (std::string("ours30.") + ext),
                   theirs = c.work / "out-short" / (std::string("theirs30.") + ext);
    const std::string job = "-y -i \"" + src.string() + "\" -c:v libx264 -preset medium \"" + ours.string() + "\"";
    tarv_call_job(TARV_CALL_PATH, data, "run_ffmpeg", Json::array({job}));  // warm
    compare(std::string("30-frame job into ") + ext, c.pairs,
            {"tarv-call run_ffmpeg, to onComplete",
             [&] { tarv_call_job(TARV_CALL_PATH, data, "run_ffmpeg", Json::array({job})); }},
            {"bare ffmpeg",
             [&] {
               tarv::testing::run_command(
                   {"ffmpeg", "-y", "-i", src.string(), "-c:v", "libx264", "-preset", "medium", theirs.string()});
             }},
            Goal::at_most(1.1));
  }
  // What tarv-call's own start costs (a call that runs no tool), for reading the rows above.
  std::vector<double> start;
  for (int i = 0; i < c.pairs; ++i)
    start.push_back(run_until({TARV_CALL_PATH, "get_settings", "[]"}, "", {"TARV_DATA_DIR=" + data.string()}));
  std::printf("tarv-call start (get_settings, whole process): %s\n", spread_text(spread_of(start)).c_str());
}

// ---- the picture report ----
void picture(const Context& c) {
  if (!c.wants("picture")) return;
  if (!std::getenv("DISPLAY")) {
    std::printf("picture: skipped (no display: run under xvfb-run)\n");
    return;
  }
  const fs::path jpg = c.work / "big.jpg", exif = c.work / "big-exif.jpg";
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=6000x4000", "-frames:v", "1", "-q:v", "3", jpg.string()});
  fs::copy_file(jpg, exif, fs::copy_options::overwrite_existing);
  tarv::testing::run_command({"exiftool", "-q", "-overwrite_original", "-Make=Canon", "-Model=EOS", "-Orientation#=6",
                              "-DateTimeOriginal=2020:01:02 03:04:05", exif.string()});
  const fs::path png = c.work / "big.png";
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=6000x4000", "-frames:v", "1", png.string()});
  struct File {
    std::string what;
    fs::path path;
  } files[] = {{"24 MP JPEG", jpg}, {"24 MP JPEG with EXIF", exif}, {"24 MP PNG", png}};
  auto plain = [](const fs::path& f) {
    return Side{"one plain ffprobe (-show_format -show_streams)", [f] {
                  tarv::testing::run_command(
                      {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", f.string()});
                }};
  };
  auto app = new_window(c.work / "data-picture");
  if (!app) return;
  for (const auto& f : files) {
    window_call(*app, "get_media_details", Json::array({f.path.string()}));  // warm: the tools' facts are read
    compare("picture report (warm), " + f.what, c.pairs,
            Side{"window get_media_details, to its answer",
                 {},
                 {},
                 [&] { return window_call(*app, "get_media_details", Json::array({f.path.string()})); }},
            plain(f.path), Goal::at_most(1.2));
  }
  app.reset();
  int n = 0;
  for (const auto& f : files) {
    std::unique_ptr<tarv::testing::ShellApp> cold;
    compare("picture report (cold: a fresh window and data folder, asked as soon as the page has loaded), " + f.what,
            c.pairs,
            Side{"window get_media_details, to its answer",
                 {},
                 [&] {
                   cold.reset();
                   cold = new_window(c.work / ("cold-pic-" + std::to_string(n++)));
                 },
                 [&]() -> double {
                   return cold ? window_call(*cold, "get_media_details", Json::array({f.path.string()})) : -1;
                 }},
            plain(f.path), Goal::at_most(1.2));
  }
  // What a window just started costs a tool run beside it, whoever runs it: the same plain ffprobe as soon
  // as a fresh window's page has loaded, against it beside a window that has settled.
  {
    std::unique_ptr<tarv::testing::ShellApp> fresh;
    auto settled = new_window(c.work / "data-settled");
    const auto& f = files[0];
    const Side alone = plain(f.path);
    compare("a plain ffprobe of the " + f.what + " beside a window just started vs beside a settled one", c.pairs,
            Side{"plain ffprobe as soon as a fresh window's page has loaded", alone.run,
                 [&] {
                   fresh.reset();
                   fresh = new_window(c.work / ("fresh-" + std::to_string(n++)));
                 }},
            Side{"plain ffprobe beside a settled window", alone.run, [&] { fresh.reset(); }});
  }
}

// ---- the History tab of a long history ----
void history(const Context& c) {
  if (!c.wants("history")) return;
  if (!std::getenv("DISPLAY")) {
    std::printf("history: skipped (no display: run under xvfb-run)\n");
    return;
  }
  const fs::path data = c.work / "data-history";
  fs::create_directories(data);
  // 5,000 entries of the kind a job writes, newest first, all within the last days.
  Json items = Json::array();
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 5000; ++i) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now - std::chrono::minutes(i));
    char date[40];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S.000Z", std::gmtime(&t));
    items.push_back(
        {{"id", std::to_string(1700000000000LL + i) + "-x"},
         {"date", date},
         {"url", "https://example.com/watch?v=" + std::to_string(i)},
         {"title", "A video with a fairly long title number " + std::to_string(i)},
         {"path", "/home/user/Videos/video " + std::to_string(i) + ".mp4"},
         {"status", i % 7 ? "success" : "failed"},
         {"outputSpecs", {{"container", "MP4"}, {"video", "H.264 1920x1080"}, {"audio", "AAC 128 kb/s"}}},
         {"command", "yt-dlp -f bv*+ba/b -o \"%(title)s.%(ext)s\" https://example.com/watch?v=" + std::to_string(i)}});
  }
  tarv::testing::write_file(data / "history.json", tarv::foundation::py_dumps(items));
  auto app = new_window(data);
  if (!app) return;
  std::vector<double> shown;
  for (int i = 0; i < c.pairs; ++i) {
    app->eval("(document.querySelector('[data-tab=downloads]').click(), 1)");
    tarv::testing::poll_until([&] { return app->eval("document.querySelectorAll('#history-list li').length") == 0; },
                              10000ms);
    // From the click until a frame with the list in it has been drawn.
    app->eval(
        "(function(){ window.__histT1 = 0; var t0 = performance.now();"
        " document.querySelector('[data-tab=history]').click();"
        " (function look(){ if (document.querySelectorAll('#history-list li').length)"
        " requestAnimationFrame(function(){ window.__histT1 = performance.now() - t0; });"
        " else requestAnimationFrame(look); })(); return 1; })()");
    if (!tarv::testing::poll_until([&] { return app->eval("window.__histT1 > 0") == true; }, 30000ms)) {
      std::printf("history: the list never appeared\n");
      return;
    }
    shown.push_back(app->eval("window.__histT1 / 1000").get<double>());
  }
  const Spread s = spread_of(shown);
  std::printf(
      "history: the History tab of 5,000 entries, from the click to the list drawn (%zu runs)\n  %s "
      "(goal under 0.5 s) %s; %s entries drawn\n",
      shown.size(), spread_text(s).c_str(), s.median < 0.5 ? "ok" : "OVER",
      app->eval("String(document.querySelectorAll('#history-list li').length)").dump().c_str());
}

// ---- jobs from the window against tarv-call ----
void window_jobs(const Context& c) {
  if (!c.wants("encode") && !c.wants("lines")) return;
  if (!std::getenv("DISPLAY")) {
    std::printf("encode/lines: skipped (no display: run under xvfb-run)\n");
    return;
  }
  // A 10 s 720p source of known length: the job reports its progress all along.
  const fs::path src = c.work / "src10.mp4", out_dir = c.work / "out-window", out = out_dir / "encode.mp4";
  fs::create_directories(out_dir);
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=10", "-c:v", "libx264", "-preset", "ultrafast",
          "-g", "30", src.string()});
  const std::string encode =
      "-y -i \"" + src.string() + "\" -c:v libx264 -preset medium -pix_fmt yuv420p \"" + out.string() + "\"";
  // About 2,000 lines from a job the page builds: a copy of a file of 340 chapters, each told by ffmpeg for the
  // input and again for the output.
  std::string chapters = ";FFMETADATA1\n";
  for (int i = 0; i < 340; ++i)
    chapters += "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + std::to_string(i * 10) + "\nEND=" + std::to_string(i * 10 + 10) +
                "\ntitle=Chapter " + std::to_string(i) + "\n";
  tarv::testing::write_file(c.work / "chapters.txt", chapters);
  const fs::path many = c.work / "chapters.mkv";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=25:duration=4", "-i", (c.work / "chapters.txt").string(),
          "-map_metadata", "1", "-map_chapters", "1", "-c:v", "libx264", "-preset", "ultrafast", many.string()});
  const std::string lines = "-y -i \"" + many.string() + "\" -c:v copy \"" + (out_dir / "lines.mkv").string() + "\"";
  auto app = new_window(c.work / "data-window");
  if (!app) return;
  const fs::path call_data = c.work / "data-call";
  struct Kind {
    std::string row, job;
  } kinds[] = {{"encode", encode}, {"lines", lines}};
  for (const auto& k : kinds) {
    if (!c.wants(k.row)) continue;
    window_call(*app, "run_ffmpeg", Json::array({k.job}), "onComplete");  // warm
    tarv_call_job(TARV_CALL_PATH, call_data, "run_ffmpeg", Json::array({k.job}));
    std::string out_text;
    tarv_call_job(TARV_CALL_PATH, call_data, "run_ffmpeg", Json::array({k.job}), &out_text);
    size_t progress = 0, logs = 0;
    for (size_t at = 0; (at = out_text.find("\"onProgress\"", at)) != std::string::npos; ++at) ++progress;
    for (size_t at = 0; (at = out_text.find("\"onLog\"", at)) != std::string::npos; ++at) ++logs;
    compare(k.row == "encode" ? "encode: a 10 s 720p file (" + std::to_string(progress) + " progress updates)"
                              : "lines: a job printing " + std::to_string(logs) + " log lines (page log shown)",
            c.pairs,
            Side{"window run_ffmpeg, to the page's onComplete",
                 {},
                 {},
                 [&] { return window_call(*app, "run_ffmpeg", Json::array({k.job}), "onComplete"); }},
            Side{"tarv-call run_ffmpeg, to onComplete",
                 [&] { tarv_call_job(TARV_CALL_PATH, call_data, "run_ffmpeg", Json::array({k.job})); }},
            Goal::at_most(k.row == "lines" ? 1.05 : 1.1));
  }
  fs::remove(out);
}

}  // namespace

int main(int argc, char** argv) {
  Context c;
  c.pairs = pairs_from_env(5);
  for (int i = 1; i < argc; ++i) c.only.insert(argv[i]);
  print_start("bench_job_overhead", c.pairs);
  tarv::testing::TempDir work;
  c.work = work.path();
  downloads(c);
  short_jobs(c);
  picture(c);
  history(c);
  window_jobs(c);
  print_end();
  return 0;
}
