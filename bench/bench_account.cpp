// Sign-in and refresh against a TLS stand-in of the account service, side by side with curl making the
// same requests with the same CA: prints both medians and our ratio to curl.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "account/account.h"
#include "foundation/listening.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "support/test_support.h"
#include "tools/http_fetch.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using tarv::Json;

using tarv::bench::seconds_of;
using tarv::bench::seconds_since;

namespace {
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
}  // namespace

int main() {
  tarv::testing::TempDir dir, data;
  auto run = [](const std::vector<std::string>& a) { return tarv::testing::run_command(a, "", true).exit_code == 0; };
  const fs::path d = dir.path();
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       (d / "ca.key").string(), "-out", (d / "ca.pem").string(), "-days", "2", "-subj", "/CN=Bench Root"});
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       (d / "server.key").string(), "-out", (d / "server.csr").string(), "-subj", "/CN=server"});
  tarv::testing::write_file(d / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  run({"openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA", (d / "ca.pem").string(), "-CAkey",
       (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "server.pem").string(), "-days", "2", "-extfile",
       (d / "ext.cnf").string()});
  httplib::SSLServer server((d / "server.pem").c_str(), (d / "server.key").c_str());
  const std::string session = tarv::foundation::py_dumps(
      Json{{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", 3600},
           {"user", {{"email", "alice@example.com"}, {"user_metadata", {{"name", "Alice"}}}}}});
  server.Post("/auth/v1/token", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(session, "application/json");
  });
  server.Post("/auth/v1/logout", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t = tarv::foundation::start_listening("test-server", server);
  const std::string url = "https://127.0.0.1:" + std::to_string(port);
  setenv("TARV_ACCOUNT_URL", url.c_str(), 1);
  setenv("HOME", dir.path().c_str(), 1);
  tarv::tools::set_shipped_ca_file(d / "ca.pem");
  tarv::foundation::AppPaths p;
  p.documents_dir = data.path();
  p.user_data_root = data.path();
  tarv::foundation::set_app_paths(p);

  const int N = 15;
  std::vector<double> ours_in, ours_refresh, curl_in, curl_refresh, get_fresh;
  for (int i = 0; i < N; ++i) {
    ours_in.push_back(seconds_of([] { tarv::account::form_sign_in(Json("alice@example.com"), Json("secret123")); }));
    Json dd = tarv::account::account_load();
    dd["session"]["expires_at"] = 0;
    tarv::account::account_save(dd);
    ours_refresh.push_back(seconds_of([] { tarv::account::session_payload(true); }));
    get_fresh.push_back(seconds_of([] { tarv::account::session_payload(true); }));
    auto curl = [&](const std::string& path, const std::string& body) {
      return seconds_of([&] {
        run({"curl", "-s", "-o", "/dev/null", "--cacert", (d / "ca.pem").string(), "-H", "apikey: k", "-H",
             "Content-Type: application/json", "-X", "POST", "--data", body, url + path});
      });
    };
    curl_in.push_back(curl("/auth/v1/token?grant_type=password", R"({"email": "alice@example.com", "password": "secret123"})"));
    curl_refresh.push_back(curl("/auth/v1/token?grant_type=refresh_token", R"({"refresh_token": "r"})"));
  }
  std::printf("sign-in  ours %.2f ms  curl %.2f ms  ratio %.2fx\n", median(ours_in) * 1e3, median(curl_in) * 1e3,
              median(ours_in) / median(curl_in));
  std::printf("refresh  ours %.2f ms  curl %.2f ms  ratio %.2fx\n", median(ours_refresh) * 1e3,
              median(curl_refresh) * 1e3, median(ours_refresh) / median(curl_refresh));
  std::printf("account_get with a fresh token: %.3f ms (no request)\n", median(get_fresh) * 1e3);
  server.stop();
  t.join();
  return 0;
}
