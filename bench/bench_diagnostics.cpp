// Diagnostics against outside tools, each figure beside the outside one as a ratio:
// - the scrubber over 25 MiB of log beside python3's re running the same rules (python gets the masking
//   function's output, so it runs fewer steps than we do), outputs compared byte for byte (goal: 5x faster);
// - the diagnostic archive over 3 x 5 MiB of logs (system information included) beside `zip -q` of the same
//   raw files plus the six version commands run by a shell (goal: at most 1.5x);
// - the early crash guard's install plus the telemetry session's start (goal: under 20 ms);
// - one flush of 50 queued items to a loopback collector beside curl posting the same bodies (goal: 1.5x).
#include <httplib.h>
#include <stdlib.h>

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
#include "foundation/pyjson.h"
#include "support/reports.h"
#include "support/scrub.h"
#include "boot/tarv_boot.h"
#include "support/telemetry.h"
#include "support/test_support.h"
#include "tools/http_fetch.h"

namespace fs = std::filesystem;
using tarv::Json;
using tarv::bench::seconds_of;

namespace {

// Log lines of the application's own kind, with the secrets and paths the scrubber hides.
std::string make_log(size_t bytes, const std::string& home, unsigned seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string> parts = {
      "yt-dlp --cookies " + home + "/cookies.txt -p hunter2 https://example.com/watch?v=abc&token=zz9",
      "Cookie: SID=abc; HSID=def", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig", "sessionid=5f3a",
      "https://host/path?api_key=k3y&keep=1", "csrftoken: '6'", "saved to " + home + "/Videos/clip.mp4",
      "C:\\Users\\Demo\\AppData\\Local\\Temp\\x", "gallery-dl --password secret1 --username demo URL",
      "ffmpeg -i in.mp4 -c:v libx264 -crf 23 out.mp4", "frame=  120 fps= 60 q=28.0 size=   512kB time=00:00:04.00",
      "[download]  42.0% of 10.00MiB at  2.00MiB/s ETA 00:03", "job 12 finished in 3.2 s", "日本語のタイトル",
      "démo — café", "user demo opened the settings"};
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

void bench_scrubber() {
  const std::string home = "/home/demo";
  const std::string corpus = make_log(25u << 20, home, 1);
  std::string ours;
  const double ours_s = seconds_of([&] { ours = tarv::support::diag_scrub(corpus, home); });
  Json rules = Json::array();
  for (const auto& [p, r] : tarv::config::DIAG_SECRET_RES) rules.push_back(Json::array({std::string(p), std::string(r)}));
  Json input{{"text", tarv::foundation::mask_secrets(corpus)}, {"home", home}, {"rules", rules},
             {"users", std::string(tarv::config::DIAG_USERS_DIR_RE)}, {"timed", true}};
  auto py = tarv::foundation::parse_json(
      tarv::testing::python(tarv::testing::read_file(TARV_SCRUB_REFERENCE), input.dump()));
  if (!py || !py->is_object()) {
    std::printf("scrubber: python3 gave no answer\n");
    return;
  }
  const double py_s = (*py)["seconds"].get<double>();
  const bool same = (*py)["text"].get<std::string>() == ours;
  std::printf("scrubber, %.1f MiB of log: tarv %.3f s, python3 re %.3f s, python/tarv %.1fx (goal >= 5x), output %s\n",
              corpus.size() / 1048576.0, ours_s, py_s, py_s / ours_s, same ? "identical" : "DIFFERENT");
}

void bench_export() {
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
  const double ours_s = seconds_of([&] {
    Json info = tarv::support::collect_diagnostic_system_info();
    archive = tarv::support::build_diagnostic_report(desk, data, home.string(), info);
  });
  const std::string zip_cmd =
      "cd '" + data.string() + "' && zip -q '" + (root / "raw.zip").string() +
      "' app.log app.log.1 app.log.2 startup_debug.txt crash_log.txt && yt-dlp --version && gallery-dl --version && "
      "ffmpeg -version && ffprobe -version && gifsicle --version && node --version";
  const double zip_only_s =
      seconds_of([&] { tarv::testing::run_command({"sh", "-c", "cd '" + data.string() + "' && zip -q '" +
                                                                   (root / "raw0.zip").string() + "' app.log*"}); });
  int rc = 0;
  const double outside_s = seconds_of([&] { rc = tarv::testing::run_command({"sh", "-c", zip_cmd + " >/dev/null 2>&1"}).exit_code; });
  std::printf("diagnostic archive, 3 x 5 MiB logs: tarv %.3f s (%.1f MiB archive), zip + six version commands %.3f s "
              "(zip alone %.3f s, exit %d), tarv/outside %.2fx (goal <= 1.5x)\n",
              ours_s, fs::file_size(archive) / 1048576.0, outside_s, zip_only_s, rc, ours_s / outside_s);
}

void bench_start_and_flush() {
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
  const double start_s = seconds_of([&] {
    tarv::boot::install(root.path().string());
    tarv::boot::uninstall();
    tarv::support::telemetry_start(data, root.path().string());
  });
  tarv::support::telemetry_end(data, false);
  tarv::boot::close();
  std::printf("guard install + telemetry_start: %.1f ms (goal < 20 ms)\n", start_s * 1000);

  // 50 queued reports of a realistic size; the same bodies through one curl run (one connection, no
  // 100-continue wait, as our sender does not wait for one either).
  const fs::path flush_dir = root / "flush";
  fs::create_directories(flush_dir);
  std::vector<std::string> curl = {"curl", "-s", "-o", "/dev/null"};
  for (int i = 0; i < 50; ++i) {
    Json body = tarv::support::telemetry_report("auto", "crash", "std::runtime_error: bench " + std::to_string(i),
                                                make_log(8u << 10, "/home/demo", 30 + i), "/home/demo");
    tarv::support::telemetry_queue(flush_dir, "report", body);
    const fs::path f = root / ("body" + std::to_string(i) + ".json");
    tarv::testing::write_file(f, body.dump());
    if (i > 0) curl.push_back("--next");
    for (const std::string& a : {std::string("-s"), std::string("-o"), std::string("/dev/null"), std::string("-H"),
                                 "apikey: " + std::string(tarv::config::SUPABASE_KEY), std::string("-H"),
                                 std::string("Content-Type: application/json"), std::string("-H"),
                                 std::string("Expect:"), std::string("--data-binary"),
                                 "@" + f.string(), base + "/functions/v1/report"})
      curl.push_back(a);
  }
  int sent = 0;
  const double ours_s = seconds_of([&] { sent = tarv::support::telemetry_flush(flush_dir, nullptr, std::string()); });
  const double curl_s = seconds_of([&] { tarv::testing::run_command(curl); });
  std::printf("flush of 50 items: tarv %.3f s (%d accepted), curl %.3f s, tarv/curl %.2fx (goal <= 1.5x); "
              "collector saw %d posts\n",
              ours_s, sent, curl_s, ours_s / curl_s, posts.load());
  svc.stop();
  th.join();
}

}  // namespace

int main() {
  bench_scrubber();
  bench_export();
  bench_start_and_flush();
  return 0;
}
