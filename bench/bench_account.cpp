// Sign-in and refresh against a TLS stand-in of the account service, in interleaved pairs beside libcurl
// making the same requests from this process (a fresh handle and TLS connection for each, the system's trust
// store with the bench's CA added, as ours adds its shipped list); the request alone is timed apart from the
// session's store: medians with min-max, the ratio, the load. Goal: at most 1.2.
// BENCH_PAIRS sets the pairs (default 15). Run: build/bench/bench_account
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <curl/curl.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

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
#include "test_support/test_support.h"
#include "tools/http_fetch.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using tarv::Json;

using namespace tarv::bench;

namespace {
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }
// The bench's CA added to the system's trust store of each connection, as our client adds its shipped list.
CURLcode add_ca(CURL*, void* sslctx, void* path) {
  BIO* bio = BIO_new_file(static_cast<const std::string*>(path)->c_str(), "r");
  if (!bio) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return CURLE_OK;
}
// One POST on a new handle (a new connection and TLS handshake), the body read to its end.
void curl_post(const std::string& url, const std::string& ca, const std::string& body) {
  CURL* c = curl_easy_init();
  curl_slist* h = nullptr;
  h = curl_slist_append(h, "apikey: k");
  h = curl_slist_append(h, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_ca);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &ca);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_perform(c);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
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
      Json{{"access_token", "a"},
           {"refresh_token", "r"},
           {"expires_in", 3600},
           {"user", {{"email", "alice@example.com"}, {"user_metadata", {{"name", "Alice"}}}}}});
  server.Post("/auth/v1/token",
              [&](const httplib::Request&, httplib::Response& res) { res.set_content(session, "application/json"); });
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

  const int pairs = pairs_from_env(15);
  print_start("bench_account", pairs);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string ca = (d / "ca.pem").string();
  compare("sign-in (a password grant)", pairs,
          Side{"tarv form_sign_in", [] { tarv::account::form_sign_in("alice@example.com", "secret123"); }},
          Side{"libcurl POST, same body and trust store",
               [&] {
                 curl_post(url + "/auth/v1/token?grant_type=password", ca,
                           R"({"email": "alice@example.com", "password": "secret123"})");
               }},
          Goal::at_most(1.2));
  // The request alone (the same client without the session's store), to tell the network part from the save.
  compare("sign-in request alone", pairs,
          Side{"tarv supabase_request",
               [] {
                 tarv::account::supabase_request("POST", "/auth/v1/token?grant_type=password",
                                                 Json{{"email", "alice@example.com"}, {"password", "secret123"}});
               }},
          Side{"libcurl POST, same body and trust store",
               [&] {
                 curl_post(url + "/auth/v1/token?grant_type=password", ca,
                           R"({"email": "alice@example.com", "password": "secret123"})");
               }},
          Goal::at_most(1.2));
  auto expire = [] {
    Json dd = tarv::account::account_load();
    dd["session"]["expires_at"] = 0;
    tarv::account::account_save(dd);
  };
  compare("refresh of an expired session", pairs,
          Side{"tarv session_payload(refresh)", [] { tarv::account::session_payload(true); }, expire},
          Side{"libcurl POST, same body and trust store",
               [&] { curl_post(url + "/auth/v1/token?grant_type=refresh_token", ca, R"({"refresh_token": "r"})"); }},
          Goal::at_most(1.2));
  std::vector<double> get_fresh;
  for (int i = 0; i < pairs; ++i) get_fresh.push_back(seconds_of([] { tarv::account::session_payload(true); }));
  std::printf("account_get with a fresh token (no request): %s\n",
              spread_text(spread_of(get_fresh), 1000, "ms").c_str());
  print_end();
  server.stop();
  t.join();
  return 0;
}
