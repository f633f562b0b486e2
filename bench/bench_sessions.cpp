// The cost of choosing a run's cookies beside what yt-dlp itself spends on them:
//   select_cookie_source through a stored snapshot (index read, unprotect of a 50 KB jar),
//   select_cookie_source through a real Qt WebEngine profile (the sign-in profile's folder walk),
//   yt-dlp's own extra time for --cookies-from-browser on that profile (with minus without).
// Run under a display (xvfb-run) so the profile maker can start: build/bench/bench_sessions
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
#include "support/test_support.h"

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
  std::string jar;
  jar += ".instagram.com\tTRUE\t/\tTRUE\t2000000000\tsessionid\tS\n";
  for (int i = 0; jar.size() < 50000; ++i)
    jar += ".instagram.com\tTRUE\t/\tTRUE\t2000000000\tc" + std::to_string(i) + "\t" + std::string(40, 'x') + "\n";
  if (!tarv::sessions::store_browser_session("instagram", jar, "Chrome")) {
    std::fprintf(stderr, "could not store the snapshot\n");
    return 1;
  }
  const double snap = tarv::testing::median_ms(200, [] { (void)tarv::sessions::select_cookie_source("https://www.instagram.com/p/x/"); });

  // 2. A real web-view profile after a few visits.
  const fs::path storage = p.auth_profile_dir / "EBWebView";
  std::vector<std::string> maker{BENCH_PROFILE_MAKER, storage.string()};
  for (int i = 0; i < 5; ++i) maker.push_back(base + "/page" + std::string(i + 1, 'x') + ".html");
  auto made = tarv::testing::run_command(maker, "", true);
  auto db = tarv::sessions::auth_profile_cookies_file();
  if (!db) {
    std::fprintf(stderr, "the web view wrote no cookie database (exit %d): %s\n", made.exit_code, made.output.c_str());
    server.stop();
    th.join();
    return 1;
  }
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(storage); it != fs::recursive_directory_iterator(); ++it) ++files;
  const double prof = tarv::testing::median_ms(200, [] { (void)tarv::sessions::select_cookie_source("https://example.org/v"); });

  // 3. yt-dlp with and without the profile.
  const std::string url = base + "/page.html";
  std::vector<std::string> bare{"yt-dlp", "--simulate", "-q", "--no-warnings", url};
  std::vector<std::string> with{"yt-dlp", "--simulate", "-q", "--no-warnings", "--cookies-from-browser",
                                tarv::sessions::auth_profile_browser_spec(), url};
  const double ytdlp_bare = tarv::testing::median_ms(5, [&] { tarv::testing::run_command(bare, "", true); });
  const double ytdlp_with = tarv::testing::median_ms(5, [&] { tarv::testing::run_command(with, "", true); });
  const double extra = std::max(0.001, ytdlp_with - ytdlp_bare);
  server.stop();
  th.join();

  std::printf("select_cookie_source, snapshot (50 KB jar):      %8.3f ms\n", snap);
  std::printf("select_cookie_source, web-view profile (%zu files): %8.3f ms\n", files, prof);
  std::printf("yt-dlp run without cookies:                      %8.1f ms\n", ytdlp_bare);
  std::printf("yt-dlp run with --cookies-from-browser profile:  %8.1f ms\n", ytdlp_with);
  std::printf("yt-dlp's own extra time for the profile:         %8.1f ms\n", extra);
  std::printf("ratio snapshot choice / yt-dlp extra:  %.4f (%.2f %%)\n", snap / extra, 100 * snap / extra);
  std::printf("ratio profile choice / yt-dlp extra:   %.4f (%.2f %%)\n", prof / extra, 100 * prof / extra);
  return 0;
}
