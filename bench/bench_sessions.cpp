// The cost of choosing a run's cookies, in interleaved pairs, each side from the request to yt-dlp's end:
//   a run through the choice (select_cookie_source on the sign-in profile, then yt-dlp with what it chose)
//     vs the bare yt-dlp run with --cookies-from-browser on that profile;
//   a run through the choice of a stored snapshot (index read, unprotect of a 50 KB jar, then yt-dlp --cookies)
//     vs the bare yt-dlp run with that jar as a file;
// and the two choices alone (in this process, median of 200). Run under a display (xvfb-run) so the profile
// maker can start; then the choice's own ratio (its time over the bare run's median, plus one). BENCH_PAIRS sets
// the pairs (default 9: the runs' own spread is ten times the choice). Run: build/bench/bench_sessions
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/listening.h"
#include "foundation/paths.h"
#include "cookies/cookie_source.h"
#include "cookies/store.h"
#include "test_support/test_support.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
int main() {
  tarv::testing::TempDir tmp;
  setenv("HOME", (tmp / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  fs::create_directories(tmp / "home");
  tarv::foundation::AppPaths p;
  p.user_data_root = tmp / "data" / "Tarv";
  p.documents_dir = p.user_data_root;
  p.auth_profile_dir = p.user_data_root / "AuthProfile";
  tarv::foundation::set_app_paths(p);

  // A loopback site that sets a persistent cookie on every page.
  httplib::Server server;
  server.Get(R"(/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Set-Cookie", "bench_" + std::to_string(req.path.size()) + "=v; Max-Age=86400; Path=/");
    res.set_content("<html><head><title>b</title></head><body><video src=\"/clip.mp4\"></video>" +
                        std::string(2000, ' ') + "</body></html>",
                    "text/html");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread th = tarv::foundation::start_listening("test-server", server);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // 1. Snapshot: a 50 KB Instagram jar.
  // A Netscape jar as yt-dlp reads it (its header line first).
  std::string jar = "# Netscape HTTP Cookie File\n";
  jar += ".instagram.com\tTRUE\t/\tTRUE\t2000000000\tsessionid\tS\n";
  for (int i = 0; jar.size() < 50000; ++i)
    jar += ".instagram.com\tTRUE\t/\tTRUE\t2000000000\tc" + std::to_string(i) + "\t" + std::string(40, 'x') + "\n";
  if (!tarv::cookies::store_browser_session("instagram", jar, "Chrome")) {
    std::fprintf(stderr, "could not store the snapshot\n");
    return 1;
  }
  const double snap = tarv::testing::median_ms(
      200, [] { (void)tarv::cookies::select_cookie_source("https://www.instagram.com/p/x/"); });

  // 2. A real web-view profile after a few visits.
  const fs::path storage = p.auth_profile_dir / "EBWebView";
  std::vector<std::string> maker{BENCH_PROFILE_MAKER, storage.string()};
  for (int i = 0; i < 5; ++i) maker.push_back(base + "/page" + std::string(i + 1, 'x') + ".html");
  auto made = tarv::testing::run_command(maker, "", true);
  auto db = tarv::cookies::auth_profile_cookies_file();
  if (!db) {
    std::fprintf(stderr, "the web view wrote no cookie database (exit %d): %s\n", made.exit_code, made.output.c_str());
    server.stop();
    th.join();
    return 1;
  }
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(storage); it != fs::recursive_directory_iterator(); ++it) ++files;
  const double prof =
      tarv::testing::median_ms(200, [&] { (void)tarv::cookies::select_cookie_source(base + "/page.html"); });

  // 3. Whole runs through the choice against the bare runs.
  // The choice costs a few milliseconds of a run of yt-dlp's whose own spread is ten times that: a median of
  // few pairs judged that spread (1.23 in one run of five pairs, 0.85 to 1.03 in others), not the choice.
  const int pairs = tarv::bench::pairs_from_env(9);
  tarv::bench::print_start("bench_sessions", pairs);
  const std::string url = base + "/page.html";
  auto ytdlp = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"yt-dlp", "--simulate", "-q", "--no-warnings"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    tarv::testing::run_command(argv, "", true);
  };
  // As a job does: the choice for the link fetched, a snapshot's text written to a file of its own for yt-dlp.
  const fs::path chosen_jar = tmp / "chosen.txt";
  auto through_choice = [&](const std::string& target) {
    auto c = tarv::cookies::select_cookie_source(target);
    std::vector<std::string> extra;
    if (c.browser_spec) {
      extra = {"--cookies-from-browser", *c.browser_spec};
    } else if (c.cookies_txt) {
      tarv::testing::write_file(chosen_jar, *c.cookies_txt);
      extra = {"--cookies", chosen_jar.string()};
    }
    ytdlp(extra);
  };
  using tarv::bench::Side;
  const auto profile_row = tarv::bench::compare(
      "a yt-dlp run with the sign-in profile's cookies (" + std::to_string(files) + " profile files)", pairs,
      Side{"select_cookie_source + yt-dlp with its choice", [&] { through_choice(url); }},
      Side{"yt-dlp --cookies-from-browser on the profile",
           [&] {
             ytdlp({"--cookies-from-browser", tarv::cookies::auth_profile_browser_spec()});
           }},
      tarv::bench::Goal::at_most(1.05));
  const fs::path jar_file = tmp / "jar.txt";
  tarv::testing::write_file(jar_file, jar);
  const auto snapshot_row = tarv::bench::compare(
      "a yt-dlp run with a stored 50 KB snapshot", pairs,
      Side{"select_cookie_source + yt-dlp with its choice", [&] { through_choice("https://www.instagram.com/p/x/"); }},
      Side{"yt-dlp --cookies with the jar as a file",
           [&] {
             ytdlp({"--cookies", jar_file.string()});
           }},
      tarv::bench::Goal::at_most(1.05));
  server.stop();
  th.join();

  std::printf("the choice alone, in this process: snapshot (50 KB jar) %.3f ms, web-view profile %.3f ms\n", snap,
              prof);
  // What the choice adds, as a ratio: the work Tarv does beyond the bare run, without the runs' spread.
  const double profile_run = tarv::bench::spread_of(profile_row.theirs).median * 1000;
  const double snapshot_run = tarv::bench::spread_of(snapshot_row.theirs).median * 1000;
  std::printf("the choice's own ratio: profile %.3f, snapshot %.3f (bare runs %.0f and %.0f ms)\n",
              profile_run > 0 ? 1 + prof / profile_run : 0.0, snapshot_run > 0 ? 1 + snap / snapshot_run : 0.0,
              profile_run, snapshot_run);
  tarv::bench::print_end();
  return 0;
}
