// Diagnostics against outside tools, in interleaved pairs (medians, min-max, the load printed), each side doing
// the same work:
// - the scrubber over 25 MiB of log beside python3's re running the same rules, both timed in their own process
//   around the scrubbing alone (python gets the masking function's output, so it runs fewer steps than we do);
//   outputs compared byte for byte (goal: 5x faster);
// - the diagnostic archive over 3 x 5 MiB of logs (system information included) beside `zip -q` of the same
//   raw files plus the six version commands run by a shell (goal: at most 1.5x); no tool's facts are known
//   before a run of ours (they are forgotten before each), so ours runs the same six version commands;
// - the early crash guard's install plus the telemetry session's start, alone (goal: under 20 ms);
// - one flush of 50 queued items to a loopback collector beside the same queue flushed with libcurl from this
//   process (each file read, its body posted on a new connection, the file removed), as ours does (goal: 1.5x).
// BENCH_PAIRS sets the pairs (default 5). Run: build/bench/bench_diagnostics
#include <curl/curl.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "config/config.h"
#include "foundation/json.h"
#include "foundation/listening.h"
#include "foundation/masking.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "foundation/threads.h"
#include "support/reports.h"
#include "support/scrub.h"
#include "boot/tarv_boot.h"
#include "support/telemetry.h"
#include "test_support/test_support.h"
#include "tools/http_fetch.h"
#include "tools/tool_probe.h"

namespace fs = std::filesystem;
using tarv::Json;
using namespace tarv::bench;

namespace {

// Log lines of the application's own kind, with the secrets and paths the scrubber hides.
std::string make_log(size_t bytes, const std::string& home, unsigned seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string> parts = {
      "yt-dlp --cookies " + home + "/cookies.txt -p hunter2 https://example.com/watch?v=abc&token=zz9",
      "Cookie: SID=abc; HSID=def",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig",
      "sessionid=5f3a",
      "https://host/path?api_key=k3y&keep=1",
      "csrftoken: '6'",
      "saved to " + home + "/Videos/clip.mp4",
      "C:\\Users\\Demo\\AppData\\Local\\Temp\\x",
      "gallery-dl --password secret1 --username demo URL",
      "ffmpeg -i in.mp4 -c:v libx264 -crf 23 out.mp4",
      "frame=  120 fps= 60 q=28.0 size=   512kB time=00:00:04.00",
      "[download]  42.0% of 10.00MiB at  2.00MiB/s ETA 00:03",
      "job 12 finished in 3.2 s",
      "日本語のタイトル",
      "démo — café",
      "user demo opened the settings"};
  std::string out;
  out.reserve(bytes + 256);
  int n = 0;
  while (out.size() < bytes) {
    out += "2026-12-17 07:00:" + std::to_string(10 + n % 50) + ",123 - tarv - INFO - ";
    int k = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < k; ++i) out += parts[rng() % parts.size()] + " ";
    out += "\n";
    ++n;
  }
  return out;
}

void bench_scrubber(int pairs) {
  const std::string home = "/home/demo";
  const std::string corpus = make_log(25u << 20, home, 1);
  Json rules = Json::array();
  for (const auto& [p, r] : tarv::config::DIAG_SECRET_RES)
    rules.push_back(Json::array({std::string(p), std::string(r)}));
  Json input{{"text", tarv::foundation::mask_secrets(corpus)},
             {"home", home},
             {"rules", rules},
             {"users", std::string(tarv::config::DIAG_USERS_DIR_RE)},
             {"timed", true}};
  const std::string input_text = input.dump();
  const std::string script = tarv::testing::read_file(TARV_SCRUB_REFERENCE);
  std::string ours;
  bool same = true, answered = true;
  Pairs p = run_pairs(std::max(1, pairs / 2), Side{"tarv", [&] { ours = tarv::support::diag_scrub(corpus, home); }},
                      Side{"python3 re", {}, {}, [&]() -> double {
                             auto py = tarv::foundation::parse_json(tarv::testing::python(script, input_text));
                             if (!py || !py->is_object()) {
                               answered = false;
                               return -1;
                             }
                             same = same && (*py)["text"].get<std::string>() == ours;
                             return (*py)["seconds"].get<double>();
                           }});
  if (!answered) {
    std::printf("scrubber: python3 gave no answer\n");
    return;
  }
  const Spread a = spread_of(p.ours), b = spread_of(p.theirs);
  std::printf(
      "scrubber, %.1f MiB of log\n  tarv       %s\n  python3 re %s\n  python/tarv %.1fx (goal >= 5x) %s, output %s\n",
      corpus.size() / 1048576.0, spread_text(a).c_str(), spread_text(b).c_str(), b.median / a.median,
      b.median / a.median >= 5 ? "ok" : "SHORT", same ? "identical" : "DIFFERENT");
}

void bench_export(int pairs) {
  tarv::testing::TempDir root;
  const fs::path home = root / "home";
  const fs::path data = home / "data";
  const fs::path desk = root / "desk";
  fs::create_directories(data);
  fs::create_directories(desk);
  const std::vector<std::string> logs = {"app.log", "app.log.1", "app.log.2"};
  for (size_t i = 0; i < logs.size(); ++i)
    tarv::testing::write_file(data / logs[i], make_log(5u << 20, home.string(), static_cast<unsigned>(10 + i)));
  tarv::testing::write_file(data / "startup_debug.txt", make_log(64u << 10, home.string(), 20));
  tarv::testing::write_file(data / "crash_log.txt", make_log(16u << 10, home.string(), 21));

  fs::path archive;
  const std::string zip_cmd =
      "cd '" + data.string() + "' && rm -f '" + (root / "raw.zip").string() + "' && zip -q '" +
      (root / "raw.zip").string() +
      "' app.log app.log.1 app.log.2 startup_debug.txt crash_log.txt && yt-dlp --version && gallery-dl --version && "
      "ffmpeg -version && ffprobe -version && gifsicle --version && node --version";
  int rc = 0;
  compare("diagnostic archive, 3 x 5 MiB logs and the system information", pairs,
          Side{"tarv system information beside build_diagnostic_report (as the export runs them)",
               [&] {
                 tarv::foundation::Beside<Json> info("diag-system", tarv::support::collect_diagnostic_system_info);
                 archive =
                     tarv::support::build_diagnostic_report(desk, data, home.string(), [&info] { return info.get(); });
               },
               [&] {
                 if (!archive.empty()) fs::remove(archive);
                 // Nothing known of the tools, in memory or cached, so the version lines come from the same six
                 // runs as the shell's.
                 tarv::tools::clear_probe_memory();
                 if (const auto docs = tarv::foundation::app_paths().documents_dir; !docs.empty())
                   fs::remove(docs / "cache" / "tool_options.json");
               }},
          Side{"zip -q of the same files + the six version commands (sh)",
               [&] {
                 rc = tarv::testing::run_command({"sh", "-c", zip_cmd + " >/dev/null 2>&1"}).exit_code;
               }},
          Goal::at_most(1.2));
  std::printf("  (archive %.1f MiB; outside commands exit %d)\n", fs::file_size(archive) / 1048576.0, rc);
}

namespace {
// A queue flush written on libcurl: each queued file read and parsed, its body posted on a new handle and
// connection, the file removed once the collector took it. The same work as our sender, from this process.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }
int curl_flush(const fs::path& pending, const std::string& base) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(pending)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  int ok = 0;
  for (const auto& f : files) {
    const Json item = Json::parse(tarv::testing::read_file(f), nullptr, false);
    if (!item.is_object() || !item.contains("body")) continue;
    const std::string body = item["body"].dump();
    CURL* c = curl_easy_init();
    if (!c) return ok;
    curl_slist* h = nullptr;
    h = curl_slist_append(h, ("apikey: " + std::string(tarv::config::SUPABASE_KEY)).c_str());
    h = curl_slist_append(h, "Content-Type: application/json");
    h = curl_slist_append(h, "Expect:");
    const std::string url = base + "/functions/v1/" + item.value("endpoint", "report");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK && curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
        status / 100 == 2) {
      ++ok;
      fs::remove(f);
    }
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
  }
  return ok;
}
}  // namespace

void bench_start_and_flush(int pairs) {
  // A loopback collector stands in for the report service.
  httplib::Server svc;
  std::atomic<int> posts{0};
  svc.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++posts;
    res.status = 200;
    res.set_content("{}", "application/json");
  });
  const int port = svc.bind_to_any_port("127.0.0.1");
  std::thread th = tarv::foundation::start_listening("test-server", svc);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ::setenv("TARV_ACCOUNT_URL", base.c_str(), 1);
  tarv::tools::set_allow_loopback_http(true);

  tarv::testing::TempDir root;
  const fs::path data = root / "data";
  fs::create_directories(data);
  ::setenv("TARV_DATA_DIR", data.c_str(), 1);
  std::vector<double> starts;
  for (int i = 0; i < 3 * pairs; ++i) {
    starts.push_back(seconds_of([&] {
      tarv::boot::install(root.path().string());
      tarv::boot::uninstall();
      tarv::support::telemetry_start(data, root.path().string());
    }));
    tarv::support::telemetry_end(data, false);
    tarv::boot::close();
  }
  const Spread st = spread_of(starts);
  std::printf("guard install + telemetry_start (%zu runs): %s (goal median < 20 ms) %s\n", starts.size(),
              spread_text(st, 1000, "ms").c_str(), st.median < 0.020 ? "ok" : "OVER");

  // 50 queued reports of a realistic size, flushed by ours and by the libcurl flush.
  const fs::path flush_dir = root / "flush";
  std::vector<Json> bodies;
  for (int i = 0; i < 50; ++i) {
    bodies.push_back(tarv::support::telemetry_report("auto", "crash", "std::runtime_error: bench " + std::to_string(i),
                                                     make_log(8u << 10, "/home/demo", 30 + i), "/home/demo"));
  }
  int sent = 0, sent_curl = 0;
  auto queue_all = [&] {
    fs::remove_all(flush_dir);
    fs::create_directories(flush_dir);
    for (const auto& b : bodies) tarv::support::telemetry_queue(flush_dir, "report", b);
  };
  compare("flush of 50 queued reports to a loopback collector", pairs,
          Side{"tarv telemetry_flush",
               [&] { sent = tarv::support::telemetry_flush(flush_dir, nullptr, std::string()); }, queue_all},
          Side{"the same queue flushed with libcurl, a request each",
               [&] { sent_curl = curl_flush(flush_dir / "telemetry" / "pending", base); }, queue_all},
          Goal::at_most(1.5));
  std::printf("  (tarv %d accepted, libcurl %d; collector saw %d posts)\n", sent, sent_curl, posts.load());
  svc.stop();
  th.join();
}

}  // namespace

int main() {
  const int pairs = pairs_from_env(5);
  print_start("bench_diagnostics", pairs);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  bench_scrubber(pairs);
  bench_export(pairs);
  bench_start_and_flush(pairs);
  print_end();
  return 0;
}
