// The sign-in side beside the programs it rests on, in one run of interleaved pairs (medians with min-max,
// the load):
//   check_auth_status on a sign-in profile of 5,000 cookies against `sqlite3 -readonly` reading the same two
//   columns of the same file (goal: at most 3x);
//   verify_service_session against the bare gallery-dl command it runs, same arguments (goal: at most 1.1x).
// BENCH_PAIRS sets the pairs of the second row (default 5; the first runs three times as many).
// build/bench/bench_signin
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
#include "sessions/sign_in.h"
#include "cookies/cookie_source.h"
#include "test_support/test_support.h"
#include "tools/tool_paths.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using tarv::testing::run_command;

using namespace tarv::bench;

int main() {
  const int pairs = pairs_from_env(5);
  print_start("bench_signin", pairs);
  tarv::testing::TempDir tmp;
  setenv("HOME", (tmp / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);  // no gallery-dl configuration of the user's
  fs::create_directories(tmp / "home");
  tarv::foundation::AppPaths p;
  p.user_data_root = tmp / "data" / "Tarv";
  p.documents_dir = p.user_data_root;
  p.auth_profile_dir = p.user_data_root / "AuthProfile";
  p.base_dir = tmp / "base";
  fs::create_directories(p.base_dir);
  tarv::foundation::set_app_paths(p);
  tarv::tools::ToolPaths t;
  t.gallery_dl = "/usr/bin/gallery-dl";
  tarv::tools::set_tool_paths(t);

  // The profile's cookie table (the web view's schema) with 5,000 rows over many hosts.
  const fs::path db = p.auth_profile_dir / "EBWebView/Default/Cookies";
  fs::create_directories(db.parent_path());
  std::string sql =
      "CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);"
      "INSERT INTO meta VALUES('version','17');"
      "CREATE TABLE cookies(creation_utc INTEGER NOT NULL, host_key TEXT NOT NULL, top_frame_site_key TEXT NOT NULL,"
      " name TEXT NOT NULL, value TEXT NOT NULL, encrypted_value BLOB NOT NULL, path TEXT NOT NULL,"
      " expires_utc INTEGER NOT NULL, is_secure INTEGER NOT NULL, is_httponly INTEGER NOT NULL,"
      " last_access_utc INTEGER NOT NULL, has_expires INTEGER NOT NULL, is_persistent INTEGER NOT NULL,"
      " priority INTEGER NOT NULL, samesite INTEGER NOT NULL, source_scheme INTEGER NOT NULL,"
      " source_port INTEGER NOT NULL, is_same_party INTEGER NOT NULL, last_update_utc INTEGER NOT NULL);"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)"
      " INSERT INTO cookies SELECT 13300000000000000 + i, '.host' || (i % 400) || '.example', '', 'c' || i,"
      " hex(randomblob(24)), X'', '/', 15746918400000000, 1, 0, 13300000000000000, 1, 1, 1, -1, 2, 443, 0,"
      " 13300000000000000 FROM n;"
      "INSERT INTO cookies VALUES(1,'.google.com','','SID','v',X'','/',15746918400000000,1,0,1,1,1,1,-1,2,443,0,1);";
  if (run_command({"sqlite3", db.string(), sql}).exit_code != 0) {
    std::fprintf(stderr, "sqlite3 could not make the profile\n");
    return 1;
  }

  tarv::sessions::SignIn backend;
  auto st = backend.check_auth_status();
  const auto& services = st.status.services;
  if (std::find(services.begin(), services.end(), std::pair<std::string, bool>("youtube", true)) == services.end()) {
    std::fprintf(stderr, "unexpected status: %s\n", st.error.value_or("youtube not signed in").c_str());
    return 1;
  }
  compare("check_auth_status (5,000 cookies)", 3 * pairs,
          Side{"check_auth_status", [&] { backend.check_auth_status(); }},
          Side{"sqlite3 -readonly (host_key, name)",
               [&] {
                 run_command({"sqlite3", "-readonly", db.string(), "SELECT host_key, name FROM cookies;"});
               }},
          Goal::at_most(3.0), 1000, "ms");

  // The probe against a loopback page; the same arguments for the bare command.
  httplib::Server server;
  server.Get(R"(/(.*))", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><title>tag</title></head><body><img src=\"/a.jpg\"></body></html>", "text/html");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread th = tarv::foundation::start_listening("test-server", server);
  const std::string probe = "http://127.0.0.1:" + std::to_string(port) + "/explore/tags/photography/";
  setenv("TARV_INSTAGRAM_PROBE_URL", probe.c_str(), 1);
  auto cookie_args = tarv::cookies::get_default_cookie_args().first;
  std::vector<std::string> bare = {"/usr/bin/gallery-dl",
                                   "-o",
                                   "output.stdout.encoding=utf-8",
                                   "-o",
                                   "output.stderr.encoding=utf-8",
                                   "--simulate",
                                   "-j",
                                   "--range",
                                   "1"};
  bare.insert(bare.end(), cookie_args.begin(), cookie_args.end());
  bare.insert(bare.end(), {"--", probe});
  backend.verify_service_session("instagram");  // warm the caches of both
  run_command(bare);
  compare("verify_service_session", pairs,
          Side{"verify_service_session", [&] { backend.verify_service_session("instagram"); }},
          Side{"gallery-dl (same argv)", [&] { run_command(bare); }}, Goal::at_most(1.1));
  server.stop();
  th.join();
  print_end();
  return 0;
}
