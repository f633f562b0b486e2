// The account subsystem against a stand-in of the hosted account service: the same REST paths over TLS
// (a test CA in the shipped list), recording each request's headers in order and its body bytes.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "account/account.h"
#include "app/pageapi/account_page.h"
#include "app/pageapi/page_api.h"
#include "foundation/base64.h"
#include "foundation/listening.h"
#include "plateforme/plateforme_bureau.h"
#include "config/config.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "test_support/local_attacker.h"
#include "test_support/test_support.h"
#include "tools/http_fetch.h"
#include "signing/signed_manifest.h"

namespace fs = std::filesystem;
using tarv::Json;
using tarv::testing::read_file;
using tarv::testing::run_command;
using tarv::testing::TempDir;
namespace acc = tarv::account;

namespace {

// An answer as the page receives it.
template <class Answer>
Json page(const Answer& answer) {
  return tarv::app::pageapi::to_page(answer);
}

// A call through the page-API table, with the page's own arguments.
Json page_call(const char* method, const Json& args) {
  // The backend is built for this one call and lives until the reply is returned, so no job state
  // carries over from one page call to the next.
  tarv::jobs::Backend backend;
  return tarv::app::call_page_method(backend, method, args);
}

// Builds a two-level chain: a self-signed root in ca.pem, and a server certificate signed by it in
// server.pem. The client is later given only the root, so a request succeeds when the server's
// chain really verifies. Both certificates last two days, which is ample because they are made
// anew for a test run.
void make_certs(const fs::path& dir) {
  // The lambda returns nothing because ASSERT_EQ needs a void function around it. The command's
  // output is printed with the failure, so an openssl error can be read from the test log.
  auto ok = [](const std::vector<std::string>& argv) {
    auto r = run_command(argv, "", true);
    ASSERT_EQ(r.exit_code, 0) << r.output;
  };
  ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
      (dir / "ca.key").string(), "-out", (dir / "ca.pem").string(), "-days", "2", "-subj", "/CN=Tarv Test Root"});
  // The server makes a signing request here rather than a finished certificate. The root signs it
  // in the last step, so ca.key and ca.pem must exist by then.
  ok({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
      (dir / "server.key").string(), "-out", (dir / "server.csr").string(), "-subj", "/CN=server"});
  tarv::testing::write_file(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  // The extension file has to be passed at signing, because the request made above does not
  // contain the subjectAltName. -CAcreateserial lets openssl make the serial number file that a
  // fresh CA does not have yet.
  ok({"openssl", "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", (dir / "ca.pem").string(), "-CAkey",
      (dir / "ca.key").string(), "-CAcreateserial", "-out", (dir / "server.pem").string(), "-days", "2", "-extfile",
      (dir / "ext.cnf").string()});
}

// Base64 in the URL alphabet without padding, the form PKCE uses for a challenge. A 32-byte
// SHA-256 digest gives 44 characters of plain base64 ending in one '=', so 43 remain here.
std::string b64url(const unsigned char* d, size_t n) {
  std::string b = tarv::foundation::base64_encode(std::string_view(reinterpret_cast<const char*>(d), n));
  for (auto& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// One request as the service got it. The target keeps the query string, so a test can tell a
// password grant from a refresh grant on the same path.
struct Seen {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
};

// The service's REST shape: password, refresh-token (rotating: a used token answers 400) and pkce grants,
// signup, user, recover, logout, authorize. `script` answers a path first when it holds one.
class Service {
 public:
  // Registers the routes, binds a port and starts the listening thread, in that order, so the
  // address is usable once the constructor returns. The handlers capture this and run on the
  // server's threads, hence the mutex around the state they share with the test.
  explicit Service(const fs::path& certs) : server_((certs / "server.pem").c_str(), (certs / "server.key").c_str()) {
    // The three headers are looked up by name in a fixed sequence, and those present are stored in
    // that sequence. A comparison with a list therefore checks which of them were sent and their
    // values, whatever order they had on the wire.
    auto record = [this](const httplib::Request& req) {
      Seen s{req.method, req.target, {}, req.body};
      // httplib keeps headers in a multimap; the raw order is rebuilt from the names we care about.
      for (const char* h : {"apikey", "Content-Type", "Authorization"})
        if (req.has_header(h)) s.headers.emplace_back(h, req.get_header_value(h));
      // The lock is taken after the request has been copied and is released when the lambda
      // returns, so the handler can lock the same mutex again straight afterwards.
      std::lock_guard l(mu_);
      seen_.push_back(s);
    };
    // Recording comes first, so scripted answers and 404s show up in seen() as well. A scripted
    // path then wins over the built-in behaviour below.
    auto handle = [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      {
        // The lock ends with this block. The branches below lock the mutex themselves, directly or
        // through session(), and std::mutex cannot be locked twice by one thread.
        std::lock_guard l(mu_);
        auto it = script_.find(req.path);
        if (it != script_.end()) {
          res.status = it->second.first;
          // With an empty scripted body no content and no content type are set, which gives the
          // client a bare status such as 429 or 503.
          if (!it->second.second.empty()) res.set_content(it->second.second, "application/json");
          return;
        }
      }
      // A body that does not parse counts as an empty object, so the lookups below fall back to
      // their defaults and end in the ordinary refusals.
      auto body = tarv::foundation::parse_json(req.body).value_or(Json::object());
      if (req.path == "/auth/v1/token") {
        std::string grant = req.get_param_value("grant_type");
        if (grant == "password") {
          if (body.value("password", "") != "secret123")
            return reply(res, 400, {{"error_code", "invalid_credentials"}});
          // The session is issued for the address in the request, so the account a test reads back
          // shows what the client really sent, for instance after lower-casing.
          return reply(res, 200, session(body.value("email", "")));
        }
        if (grant == "refresh_token") {
          std::string t = body.value("refresh_token", "");
          // The lock covers the check, the removal and the issue of the new pair. Two requests
          // with the same token therefore run one after the other, and the second finds the token
          // gone.
          std::lock_guard l(mu_);
          ++refreshes_;
          // A token that is not live is counted as well as refused. The concurrency test reads
          // that count to show that no spent token was sent.
          if (!live_refresh_.count(t)) {
            ++reused_;
            return reply_locked(res, 400, {{"error_code", "refresh_token_already_used"}});
          }
          // Removing the token before the new pair is issued is what makes it usable once: after
          // refresh-1-QwE is spent, only the refresh token in the answer works.
          live_refresh_.erase(t);
          return reply_locked(res, 200, session_locked("alice@example.com"));
        }
        if (grant == "pkce") {
          // The challenge is recomputed from the verifier and compared with the one the authorize
          // request brought. An exchange with no authorize request before it fails, because
          // challenge_ is then still empty.
          std::string verifier = body.value("code_verifier", "");
          unsigned char d[SHA256_DIGEST_LENGTH];
          SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
          std::lock_guard l(mu_);
          if (body.value("auth_code", "") != "the-code" || b64url(d, sizeof d) != challenge_)
            return reply_locked(res, 400, {{"error_code", "bad_code_verifier"}});
          return reply_locked(res, 200, session_locked("gina@example.com"));
        }
      }
      if (req.path == "/auth/v1/signup") {
        // This address gets a user without tokens, the answer to a sign-up that still needs its
        // email confirmed. Other addresses get a full session.
        if (body.value("email", "") == "confirm@example.com") return reply(res, 200, {{"id", "u1"}});
        return reply(res, 200, session(body.value("email", "")));
      }
      // Echoes the terms version from the request, so the test can follow one value from the
      // client to the service and back into the stored account.
      if (req.path == "/auth/v1/user")
        return reply(res, 200, {{"user_metadata", {{"terms_version", body["data"].value("terms_version", "")}}}});
      // Both answer 204 with no body. Logout leaves live_refresh_ as it is, so a refresh token
      // would still be accepted after a sign-out, and the tests of sign-out depend on the client
      // giving it up.
      if (req.path == "/auth/v1/recover" || req.path == "/auth/v1/logout") {
        res.status = 204;
        return;
      }
      reply(res, 404, {{"code", "not_found"}});
    };
    // One handler takes every POST and PUT, so an unexpected path is recorded and answered 404
    // with a JSON body. GET requests have just the two routes below.
    server_.Post(R"(/.*)", handle);
    server_.Put(R"(/.*)", handle);
    // Plays the consent page without a user: it notes the PKCE challenge and sends the browser
    // straight back to the redirect address.
    server_.Get("/auth/v1/authorize", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      {
        std::lock_guard l(mu_);
        // One challenge is held, that of the latest authorize request. If two sign-ins reached
        // this route in turn, only the second one's exchange would match.
        challenge_ = req.get_param_value("code_challenge");
        method_ = req.get_param_value("code_challenge_method");
      }
      std::string to = req.get_param_value("redirect_to");
      res.status = 302;
      // The service adds its parameters to the query the redirect address already has.
      const std::string sep = to.find('?') == std::string::npos ? "?" : "&";
      res.set_header(
          "Location",
          to + sep + (error_callback_ ? "error=access_denied&error_description=User+said+no" : "code=the-code"));
    });
    // The page where a finished sign-in lands. It does not record its request, so the token
    // exchange stays the last entry in seen() even when the browser gets here after it.
    server_.Get("/signed-in",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    // The system picks a free port, and the socket is bound before the thread starts. url() is
    // therefore right as soon as the object exists, and several runs can share a machine.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarv::foundation::start_listening("test-server", server_);
  }
  // stop() makes the listening call return, and without it join() would wait for ever. Joining
  // here also ends the thread before the members its handlers use are destroyed.
  ~Service() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The key is the path without its query, so a script for /auth/v1/token answers the password,
  // refresh and pkce grants alike. It stays in force until it is replaced or cleared.
  void script(const std::string& path, int status, const std::string& body) {
    std::lock_guard l(mu_);
    script_[path] = {status, body};
  }
  void clear_script() {
    std::lock_guard l(mu_);
    script_.clear();
  }
  // Returns a copy made under the lock, so a test can walk through it while later requests are
  // still being recorded.
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  // Clears the recorded requests alone. Scripts, live refresh tokens and the reuse count stay, so
  // a session obtained earlier goes on working.
  void forget() {
    std::lock_guard l(mu_);
    seen_.clear();
  }
  int reused() {
    std::lock_guard l(mu_);
    return reused_;
  }
  std::string method() {
    std::lock_guard l(mu_);
    return method_;
  }
  // Atomics, because the test changes them while server threads may be reading them, and the reads
  // in the redirect handler are made without the mutex.
  std::atomic<bool> error_callback_{false};
  std::atomic<int> expires_in{3600};
  // Holds the access and the refresh token of each session issued so far, so a test can search a
  // file for all of them.
  std::vector<std::string> tokens_given() {
    std::lock_guard l(mu_);
    return given_;
  }

 private:
  static void reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(tarv::foundation::py_dumps(body), "application/json");
  }
  // Does the same as reply(). The separate name marks the places where the caller already holds
  // mu_.
  static void reply_locked(httplib::Response& res, int status, const Json& body) { reply(res, status, body); }
  Json session(const std::string& email) {
    std::lock_guard l(mu_);
    return session_locked(email);
  }
  // The caller must hold mu_. The serial makes every pair distinct: the first session gets
  // access-1-XyZ and refresh-1-QwE, the next access-2-XyZ and refresh-2-QwE, so a rotated token
  // cannot be confused with its successor.
  Json session_locked(const std::string& email) {
    ++serial_;
    std::string access = "access-" + std::to_string(serial_) + "-XyZ",
                refresh = "refresh-" + std::to_string(serial_) + "-QwE";
    // Only the refresh token becomes live. Access tokens are recorded but not checked on later
    // requests.
    live_refresh_.insert(refresh);
    given_.push_back(access);
    given_.push_back(refresh);
    return Json{{"access_token", access},
                {"refresh_token", refresh},
                {"expires_in", expires_in.load()},
                {"user", {{"id", "uid"}, {"email", email}, {"user_metadata", {{"name", "Alice"}}}}}};
  }
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, std::pair<int, std::string>> script_;
  // Refresh tokens issued and not yet spent. One enters when a session is made and leaves at its
  // first use.
  std::set<std::string> live_refresh_;
  std::vector<std::string> given_;
  std::string challenge_, method_;
  int serial_ = 0, refreshes_ = 0, reused_ = 0;
};

// Gives each test its own service, data directory and HOME, while the certificates are shared by
// the suite. The account code finds the service through environment variables, so the process
// environment is part of the state set up and put back here.
class Account : public ::testing::Test {
 protected:
  // The certificates take several openssl runs, so they are made once for the suite. The pointer
  // is static because gtest builds a new fixture object for each test.
  static void SetUpTestSuite() {
    certs_ = new TempDir();
    make_certs(certs_->path());
  }
  static void TearDownTestSuite() { delete certs_; }
  void SetUp() override {
    tarv::foundation::AppPaths p;
    p.documents_dir = data.path();
    p.user_data_root = data.path();
    // The paths must be set before anything asks for the account file or opens the log, or the
    // test would work on other directories than its temporary ones.
    tarv::foundation::set_app_paths(p);
    tarv::foundation::reset_app_logger();
    ASSERT_TRUE(tarv::foundation::setup_app_logger(data / "app.log"));
    // Copied into a string because setenv may invalidate the pointer getenv returned. An unset
    // HOME is kept as an empty string, since a std::string cannot be built from null.
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    // The client checks the server against this list, so the test root has to be in it before the
    // first request.
    tarv::tools::set_shipped_ca_file(certs_->path() / "ca.pem");
    service = std::make_unique<Service>(certs_->path());
    // Set after the service is built, because its port is known only then and differs from test to
    // test.
    setenv("TARV_ACCOUNT_URL", service->url().c_str(), 1);
    setenv("TARV_ACCOUNT_KEY", "publishable-key-1", 1);
  }
  // The service goes first: its thread is joined before the logger and the environment are reset.
  void TearDown() override {
    service.reset();
    tarv::foundation::reset_app_logger();
    setenv("HOME", saved_home_.c_str(), 1);
    unsetenv("TARV_ACCOUNT_URL");
  }
  std::string log() { return read_file(data / "app.log"); }
  // Reads the record as it lies on disk, with the tokens still protected. Text that does not parse
  // gives a null value, and indexing that by "session" gives null again, so a check for a null
  // session needs no special case.
  Json stored() { return tarv::foundation::parse_json(read_file(acc::account_path())).value_or(Json()); }
  static TempDir* certs_;
  TempDir data, home;
  std::string saved_home_;
  std::unique_ptr<Service> service;
};
TempDir* Account::certs_ = nullptr;

}  // namespace

// The one request function: headers in order, the body as Python writes it, every outcome a pair.
TEST_F(Account, ClientHeadersBodiesAndOutcomes) {
  // The accented address makes the body comparison below meaningful, since plain ASCII would look
  // the same under several JSON encoders.
  auto a = acc::supabase_request("POST", "/auth/v1/token?grant_type=password",
                                 Json{{"email", "\u00e9l\u00e8ve@example.com"}, {"password", "secret123"}});
  EXPECT_EQ(a.status, 200);
  auto s = service->seen().back();
  EXPECT_EQ(s.target, "/auth/v1/token?grant_type=password");
  // Exactly two headers are expected, which also shows that no Authorization header is sent when
  // no token is given.
  EXPECT_EQ(s.headers, (std::vector<std::pair<std::string, std::string>>{{"apikey", "publishable-key-1"},
                                                                         {"Content-Type", "application/json"}}));
  std::string py = tarv::testing::python(
      "import json,sys; sys.stdout.write(json.dumps({'email': '\\u00e9l\\u00e8ve@example.com', 'password': "
      "'secret123'}))");
  EXPECT_EQ(s.body, py);

  service->forget();
  // This pair separates an empty object, which is sent as "{}", from a null payload, which is sent
  // as no body at all.
  acc::supabase_request("POST", "/auth/v1/logout?scope=local", Json::object(), "tok-1");
  acc::supabase_request("POST", "/functions/v1/telemetry", nullptr, "");
  auto seen = service->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].headers.back(), (std::pair<std::string, std::string>{"Authorization", "Bearer tok-1"}));
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].headers.size(), 2u);  // no Authorization for an empty token; Content-Type all the same

  // The status passes through unchanged, while the payload is the answer's JSON object or else an
  // empty one. An empty 204, an HTML 502 and the list [1, 2] with status 200 all give {}, so
  // callers can look up keys without checking the type.
  struct Case {
    int status;
    std::string body;
    long want_status;
    Json want_payload;
  } cases[] = {
      {204, "", 204, Json::object()},
      {400, R"({"error_code": "x", "msg": "m"})", 400, Json{{"error_code", "x"}, {"msg", "m"}}},
      {429, R"({"code": 429})", 429, Json{{"code", 429}}},
      {502, "<html>bad gateway</html>", 502, Json::object()},
      {200, "[1, 2]", 200, Json::object()},
  };
  for (const auto& c : cases) {
    service->script("/functions/v1/report", c.status, c.body);
    auto r = acc::supabase_request("POST", "/functions/v1/report", Json::object());
    EXPECT_EQ(r.status, c.want_status) << c.body;
    EXPECT_EQ(r.payload, c.want_payload) << c.body;
  }
  // This check has to come before the closed-port case, which does write a line containing
  // "Supabase".
  EXPECT_EQ(log().find("Supabase"), std::string::npos) << "an answer, even an error, is never logged";

  // A closed port: (0, {}) and one WARNING naming the path.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address asks for port 0, so the system picks a free port and getsockname reads
  // which one. Closing the socket leaves a number where nothing should be listening, and the
  // connection is refused at once.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  setenv("TARV_ACCOUNT_URL", ("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str(), 1);
  auto closed = acc::supabase_request("POST", "/auth/v1/recover", Json{{"email", "a@b.c"}});
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.payload, Json::object());
  std::string l = log();
  EXPECT_NE(l.find("[WARNING] Supabase /auth/v1/recover: "), std::string::npos) << l;
  // Plain http is refused unless loopback http is allowed (tests only).
  setenv("TARV_ACCOUNT_URL", "http://127.0.0.1:9", 1);
  // Status 0 is the same outcome as a failed connection, so callers handle a refused address and
  // an unreachable service in one way.
  EXPECT_EQ(acc::supabase_request("POST", "/x").status, 0);
}

// Sign-in stores the session with its tokens protected; a record with clear tokens is re-saved protected;
// a blob that does not open reads as signed out; extra keys are kept and "accounts" dropped.
TEST_F(Account, SessionAtRestAndRecordRules) {
  // The address has spaces around it and mixed case to show that it is trimmed and lower-cased
  // before use. The password goes out exactly as typed.
  Json r = page(acc::form_sign_in(" Alice@Example.COM ", "secret123"));
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  // The service sent the id "uid", yet the page gets an empty one. The name comes from
  // user_metadata, and termsRequired is true because the service's answer held no terms version.
  EXPECT_EQ(r["account"], (Json{{"id", ""},
                                {"email", "alice@example.com"},
                                {"name", "Alice"},
                                {"avatar", nullptr},
                                {"provider", "email"},
                                {"termsRequired", true}}));
  EXPECT_EQ(tarv::foundation::parse_json(service->seen().back().body).value(),
            (Json{{"email", "alice@example.com"}, {"password", "secret123"}}));
  std::string text = read_file(acc::account_path());
  // Looks through the raw text of the file rather than its parsed form, so a token would be found
  // under any key. Both kinds of token are covered.
  for (const auto& t : service->tokens_given()) EXPECT_EQ(text.find(t), std::string::npos) << "token in clear: " << t;
  Json disk = stored();
  EXPECT_TRUE(disk["session"].contains("tokens"));
  EXPECT_EQ(disk["session"]["user"]["email"], "alice@example.com");
  EXPECT_TRUE(disk["session"]["expires_at"].is_number());
  EXPECT_EQ(page(acc::session_payload(false))["signedIn"], true);

  // An older record with tokens in clear, an extra key and the old "accounts" key.
  Json old = {{"session",
               {{"access_token", "clear-access"},
                {"refresh_token", "clear-refresh"},
                {"expires_at", 4e9},
                {"user", {{"email", "o@x.io"}, {"name", ""}, {"avatar", nullptr}, {"terms_version", ""}}}}},
              {"accounts", Json::array()},
              {"keep", 7}};
  // An expires_at of 4e9 seconds falls in 2096, so the session counts as fresh and no refresh
  // replaces its tokens. That lets the lookup further down expect clear-access itself.
  tarv::testing::write_file(acc::account_path(), old.dump());
  // This read is what triggers the rewrite: the checks that follow find the file already changed,
  // with no explicit save in between.
  EXPECT_EQ(page(acc::session_payload(false))["account"]["email"], "o@x.io");
  text = read_file(acc::account_path());
  EXPECT_EQ(text.find("clear-access"), std::string::npos);
  EXPECT_EQ(text.find("clear-refresh"), std::string::npos);
  EXPECT_FALSE(stored().contains("accounts"));
  EXPECT_EQ(stored()["keep"], 7);
  // Loads the record again from disk, so the token has to come back out of its protected form. The
  // lambda keeps the loaded record alive for the length of the lookup.
  auto [token, err] = [&] {
    Json d = acc::account_load();
    return acc::access_token(d);
  }();
  EXPECT_EQ(token.value_or(""), "clear-access");

  // A blob that does not open (another key, altered bytes): signed out.
  Json broken = stored();
  // The text is valid base64 but its content is no protected blob, so the failure comes at opening
  // and not at decoding.
  broken["session"]["tokens"] = tarv::foundation::base64_encode("TK1 not a blob of ours");
  tarv::testing::write_file(acc::account_path(), broken.dump());
  EXPECT_EQ(page(acc::session_payload(false)), (Json{{"signedIn", false}, {"account", nullptr}}));
  // Sessions without a refresh token or a user object read as signed out.
  for (const char* bad :
       {R"({"session": {"access_token": "a", "refresh_token": "", "user": {}}})",
        R"({"session": {"access_token": "a", "refresh_token": "r", "user": "x"}})", "[]", "garbage"}) {
    // The last two inputs go below the session level: "[]" is valid JSON but no object, and
    // "garbage" is no JSON at all. Both must read as signed out without an exception.
    tarv::testing::write_file(acc::account_path(), bad);
    EXPECT_EQ(page(acc::session_payload(false))["signedIn"], false) << bad;
  }
}

// The 60/61 s boundary, and what each refresh answer does to account_get.
TEST_F(Account, RefreshBoundaryAndAnswers) {
  // The number is how many seconds ahead the expiry is placed. 61.5 leaves slack for the time
  // spent saving and loading, so the remaining time stays on the fresh side. 60.0 has already
  // dropped a little below 60 when it is read and must refresh.
  struct Case {
    double ahead;
    bool refreshed;
  } cases[] = {{61.5, false}, {60.0, true}, {59.0, true}, {-5.0, true}, {3600, false}};
  for (const auto& c : cases) {
    // A new sign-in for each case gives a live refresh token, whatever the case before did to its
    // own.
    ASSERT_EQ(page(acc::form_sign_in("alice@example.com", "secret123"))["ok"], true);
    Json d = acc::account_load();
    // Moves only the stored expiry. The tokens stay real, so the service accepts a refresh when
    // one comes.
    d["session"]["expires_at"] =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + c.ahead;
    ASSERT_TRUE(acc::account_save(d).first);
    // Drops the sign-in request, so whatever seen() holds next was caused by the read being
    // tested.
    service->forget();
    Json g = page(acc::session_payload(true));
    EXPECT_EQ(g["signedIn"], true);
    bool refreshed = false;
    for (auto& s : service->seen()) refreshed = refreshed || s.target == "/auth/v1/token?grant_type=refresh_token";
    EXPECT_EQ(refreshed, c.refreshed) << c.ahead;
    // A refreshed session is on disk at once; a fresh one is not written again.
    const std::string disk = read_file(acc::account_path());
    service->forget();
    // The second read must neither send a request nor touch the file. After a refresh the new
    // session has an hour left, and in the 61.5 case the slack has to cover this read too.
    page(acc::session_payload(true));
    EXPECT_TRUE(service->seen().empty()) << c.ahead;
    EXPECT_EQ(read_file(acc::account_path()), disk) << c.ahead;
    EXPECT_EQ(acc::current_access_token().has_value(), true);
    EXPECT_EQ(read_file(acc::account_path()), disk) << c.ahead;
  }
  // Refresh refused (400/401): signed out and stored so; 429 or 503: offline, still signed in.
  struct Answer {
    int status;
    bool signed_in;
  } answers[] = {{429, true}, {503, true}, {400, false}};
  // The script is cleared before the sign-in and set after it, because sign-in and refresh share
  // the path /auth/v1/token and a left-over 503 would make the sign-in fail.
  for (const auto& a : answers) {
    service->clear_script();
    ASSERT_EQ(page(acc::form_sign_in("alice@example.com", "secret123"))["ok"], true);
    Json d = acc::account_load();
    // An expiry of 0 is long past, so the next read has to try a refresh and meets the scripted
    // status.
    d["session"]["expires_at"] = 0;
    ASSERT_TRUE(acc::account_save(d).first);
    service->script("/auth/v1/token", a.status, "{}");
    EXPECT_EQ(page(acc::session_payload(true))["signedIn"], a.signed_in) << a.status;
    // The stored session must be null exactly when the page is told it is signed out. For 429 and
    // 503 it stays on disk, so a later read can try again.
    EXPECT_EQ(stored()["session"].is_null(), !a.signed_in) << a.status;
  }
}

// A 200 answer that is not JSON or holds no tokens is no sign-in: a failure under the field, nothing stored;
// the same answer to a refresh keeps the stored session as it was.
TEST_F(Account, SuccessAnswerWithoutASession) {
  const std::string unreadable(acc::ACCOUNT_UNREADABLE_ERROR);
  // The bodies fail in different ways: no JSON, an empty object, an access token alone, a user
  // alone, empty tokens, and a list. With status 200 throughout, the refusal must come from the
  // content.
  for (const std::string body : {"<html>ok</html>", "{}", R"({"access_token": "a"})", R"({"user": {"email": "x@y.z"}})",
                                 R"({"access_token": "", "refresh_token": ""})", "[1]"}) {
    SCOPED_TRACE(body);
    service->script("/auth/v1/token", 200, body);
    EXPECT_EQ(page(acc::form_sign_in("alice@example.com", "secret123")),
              (Json{{"ok", false}, {"error", unreadable}, {"field", "password"}}));
    // Two states are accepted: no readable record at all, or a record whose session is null.
    EXPECT_TRUE(stored().is_null() || stored()["session"].is_null()) << stored().dump();
    EXPECT_EQ(page(acc::session_payload(false))["signedIn"], false);
  }
  service->clear_script();
  ASSERT_EQ(page(acc::form_sign_in("alice@example.com", "secret123"))["ok"], true);
  Json d = acc::account_load();
  // The loaded record carries the refresh token in clear, so it can be compared after the failed
  // refresh, even though the file holds it protected.
  const std::string refresh = d["session"]["refresh_token"];
  d["session"]["expires_at"] = 0;
  ASSERT_TRUE(acc::account_save(d).first);
  service->script("/auth/v1/token", 200, "{}");
  // An unusable 200 is treated like an offline service here: the account still shows as signed in,
  // although its access token has expired.
  EXPECT_EQ(page(acc::session_payload(true))["signedIn"], true);
  EXPECT_EQ(acc::account_load()["session"]["refresh_token"], refresh) << "the stored session was replaced";
  service->clear_script();
}

// Every message of the forms, each under its field, and no request for a refused input.
TEST_F(Account, FormMessages) {
  const std::string offline(tarv::config::ACCOUNT_OFFLINE_ERROR);
  // Each case sets up the service, makes one call and compares the whole reply, then whether any
  // request went out. Local checks answer without a request. A password of three spaces is not
  // empty, so it is sent and the service refuses it. An error code in the body outranks the
  // status: 429 with email_not_confirmed asks for the confirmation and does not report too many
  // attempts.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<Json()> call;
    Json want;
    bool request;
  } cases[] = {
      {"bad email", [] {}, [] { return page(acc::form_sign_in("a@b", "x")); },
       Json{{"ok", false}, {"error", "Enter a valid email address."}, {"field", "email"}}, false},
      {"non-text email", [] {},
       [] {
         // Goes through the page-API table because the direct function takes text. A number given
         // by the page must end in the ordinary email message and not in an exception.
         return page_call("account_sign_in", Json::array({42, "x"}));
       },
       Json{{"ok", false}, {"error", "Enter a valid email address."}, {"field", "email"}}, false},
      {"empty password", [] {}, [] { return page(acc::form_sign_in("a@b.co", "")); },
       Json{{"ok", false}, {"error", "Enter your password."}, {"field", "password"}}, false},
      {"wrong password", [] {}, [] { return page(acc::form_sign_in("a@b.co", "   ")); },
       Json{{"ok", false}, {"error", "Wrong email or password."}, {"field", "password"}}, true},
      {"unconfirmed", [&] { service->script("/auth/v1/token", 429, R"({"error_code": "email_not_confirmed"})"); },
       [] { return page(acc::form_sign_in("a@b.co", "x")); },
       Json{{"ok", false}, {"error", "Confirm your email first. Open the link we sent you."}, {"field", "email"}},
       true},
      {"too many", [&] { service->script("/auth/v1/token", 429, "{}"); },
       [] { return page(acc::form_sign_in("a@b.co", "x")); },
       Json{{"ok", false}, {"error", "Too many attempts. Wait a minute and try again."}, {"field", "password"}}, true},
      {"sign-in offline", [&] { service->script("/auth/v1/token", 502, "<html>"); },
       [] { return page(acc::form_sign_in("a@b.co", "x")); },
       Json{{"ok", false}, {"error", offline}, {"field", "password"}}, true},
      {"create: name first", [] {}, [] { return page(acc::form_create("   ", "bad", "weak")); },
       Json{{"ok", false}, {"error", "Enter your name."}, {"field", "name"}}, false},
      {"create: email", [] {}, [] { return page(acc::form_create("A", "bad", "weak")); },
       Json{{"ok", false}, {"error", "Enter a valid email address."}, {"field", "email"}}, false},
      {"create: short", [] {}, [] { return page(acc::form_create("A", "a@b.co", "ab1")); },
       Json{{"ok", false}, {"error", "Use at least 8 characters."}, {"field", "password"}}, false},
      {"create: pending", [] {}, [] { return page(acc::form_create("C", "confirm@example.com", "abcdefg1")); },
       Json{{"ok", true}, {"pending", "confirm"}}, true},
      {"create: weak by code", [&] { service->script("/auth/v1/signup", 422, R"({"code": "weak_password"})"); },
       [] { return page(acc::form_create("A", "a@b.co", "abcdefg1")); },
       Json{{"ok", false}, {"error", "Use at least 8 characters, with a letter and a number."}, {"field", "password"}},
       true},
      {"create: exists", [&] { service->script("/auth/v1/signup", 422, R"({"error_code": "user_already_exists"})"); },
       [] { return page(acc::form_create("A", "a@b.co", "abcdefg1")); },
       Json{{"ok", false}, {"error", "Could not create the account. Try again."}, {"field", "email"}}, true},
      {"create: too many", [&] { service->script("/auth/v1/signup", 429, "{}"); },
       [] { return page(acc::form_create("A", "a@b.co", "abcdefg1")); },
       Json{{"ok", false}, {"error", "Too many attempts. Wait a minute and try again."}, {"field", "email"}}, true},
      {"create: offline", [&] { service->script("/auth/v1/signup", 500, ""); },
       [] { return page(acc::form_create("A", "a@b.co", "abcdefg1")); },
       Json{{"ok", false}, {"error", offline}, {"field", "password"}}, true},
      {"reset: bad email", [] {}, [] { return page(acc::reset_password("x")); },
       Json{{"ok", false}, {"error", "Enter a valid email address."}, {"field", "email"}}, false},
      {"reset: any address", [] {}, [] { return page(acc::reset_password("nobody@example.com")); }, Json{{"ok", true}},
       true},
      {"reset: too many", [&] { service->script("/auth/v1/recover", 429, ""); },
       [] { return page(acc::reset_password("a@b.co")); },
       Json{{"ok", false}, {"error", "Too many attempts. Wait a minute and try again."}, {"field", "email"}}, true},
      {"reset: offline", [&] { service->script("/auth/v1/recover", 503, ""); },
       [] { return page(acc::reset_password("a@b.co")); }, Json{{"ok", false}, {"error", offline}, {"field", "email"}},
       true},
      {"terms: signed out", [] {}, [] { return page(acc::accept_terms()); },
       Json{{"ok", false}, {"error", "Sign in first."}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: old scripts go first, then the sign-out, then the requests recorded so
    // far, so that a logout request is not counted against the case. Only then is the case's own
    // script set.
    service->clear_script();
    page(acc::sign_out());
    service->forget();
    c.prepare();
    EXPECT_EQ(c.call(), c.want);
    EXPECT_EQ(!service->seen().empty(), c.request);
  }
  // A sign-up answered with a session signs in with a second request; the reset carries the page address.
  service->clear_script();
  service->forget();
  // The service's sign-up answer already holds a session, but a password grant is expected after
  // it, which makes two requests. Name and address are trimmed, and the address is lower-cased
  // too.
  Json created = page(acc::form_create(" Bob ", " BOB@Example.com ", "secret123"));
  EXPECT_EQ(created.value("ok", false), true) << created.dump();
  auto seen = service->seen();
  ASSERT_EQ(seen.size(), 2u);
  Json sent = tarv::foundation::parse_json(seen[0].body).value();
  EXPECT_EQ(sent["email"], "bob@example.com");
  EXPECT_EQ(sent["data"]["name"], "Bob");
  EXPECT_EQ(sent["data"]["terms_version"], "2026-10-19");
  EXPECT_EQ(seen[1].target, "/auth/v1/token?grant_type=password");
  service->forget();
  page(acc::reset_password("bob@example.com"));
  // The page address is percent-encoded as one query value. Unencoded, its own ':' and '/' would
  // stand bare in the target.
  EXPECT_EQ(service->seen().back().target, "/auth/v1/recover?redirect_to=https%3A%2F%2Ftarv.app%2Fauth%2Freset");
  // Terms: the version the service returns is stored; the account no longer asks.
  Json t = page(acc::accept_terms());
  ASSERT_EQ(t.value("ok", false), true) << t.dump();
  EXPECT_EQ(t["account"]["termsRequired"], false);
  service->script("/auth/v1/user", 401, "{}");
  EXPECT_EQ(page(acc::accept_terms()), (Json{{"ok", false}, {"error", "Couldn't save your answer. Try again."}}));
}

// The password rule against Python's str.isalpha / str.isdigit and len().
TEST(AccountPassword, RuleMatchesPython) {
  // The words sit where Unicode classes differ. Superscript two and circled one count as digits
  // for isdigit, while the Roman numeral eight does not. Modifier letters and the title-case
  // letter count as letters. Four emoji with "a1b2" are 8 code points but 20 UTF-8 bytes, so the
  // length has to be counted in code points.
  std::vector<std::string> words = {"abcdefg1",
                                    "abcdefgh",
                                    "12345678",
                                    "abc1",
                                    "\u00e9\u00e8\u00ea\u00eb\u00e0\u00e2\u00e4\u00e71",
                                    "\u043f\u0430\u0440\u043e\u043b\u044c\u044c\u00b2",
                                    "abcdefg\u00b2",
                                    "\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668",
                                    "\u4e2d\u6587\u5bc6\u7801\u5b57\u7b26\u4e32\u2460",
                                    "        ",
                                    "abcdefg\u2167",
                                    "\U0001F600\U0001F600\U0001F600\U0001F600a1b2",
                                    "\u02b0\u02b1\u02b2\u02b3\u02b4\u02b5\u02b61",
                                    "\u01c5bcdefg9",
                                    ""};
  // One word to a line, the empty one included. Splitting at newlines leaves one extra empty piece
  // after the last newline, which the script drops with [:-1].
  std::string input;
  for (const auto& w : words) input += w + "\n";
  std::string py = tarv::testing::python(R"PY(
import sys
for w in sys.stdin.read().split("\n")[:-1]:
    if len(w) < 8: print("Use at least 8 characters.")
    elif not any(c.isalpha() for c in w): print("Add at least one letter.")
    elif not any(c.isdigit() for c in w): print("Add at least one number.")
    else: print("")
)PY",
                                         input);
  std::string ours;
  // An accepted password gives an empty text and so a blank line, as in the script. Comparing
  // whole outputs checks the choice of message as well as the verdict.
  for (const auto& w : words) ours += acc::password_problem(w) + "\n";
  EXPECT_EQ(ours, py);
}

// account_get, token lookups and sign-out at once: a sign-out is never undone and a rotated refresh token
// is never sent twice.
TEST_F(Account, ConcurrentGetLookupAndSignOut) {
  // Sessions are issued already expired, so each lookup has to spend the refresh token. That puts
  // the most pressure on the rule that a token is sent once.
  service->expires_in = 0;  // every use refreshes
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(page(acc::form_sign_in("alice@example.com", "secret123"))["ok"], true);
    // Set only after sign_out() has returned, so a reader that sees it true knows that the
    // sign-out is complete.
    std::atomic<bool> signed_out{false};
    std::atomic<int> resurrected{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
      ts.emplace_back([&] {
        for (int k = 0; k < 4; ++k) {
          // The flag is read before the call. A read that overlaps the sign-out may still answer
          // signed in, so only reads begun after it are held to the rule.
          bool before = signed_out.load();
          Json g = page(acc::session_payload(true));
          if (before && g["signedIn"] == true) ++resurrected;
          acc::current_access_token();
        }
      });
    ts.emplace_back([&] {
      // The short pause lets some reads get under way first, so the sign-out tends to land in the
      // middle of a refresh.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      page(acc::sign_out());
      signed_out = true;
    });
    for (auto& t : ts) t.join();
    EXPECT_EQ(resurrected.load(), 0);
    // Also checks the disk: a refresh finishing late must not have written its new session over
    // the sign-out.
    EXPECT_TRUE(stored()["session"].is_null());
  }
  EXPECT_EQ(service->reused(), 0) << "a spent refresh token was sent again";
}

namespace {
// The real xdg-open with BROWSER set to a script that plays the browser with curl.
struct Browser {
  // Holds the script and its log, so the object must outlive the sign-in that runs the script.
  TempDir dir;
  explicit Browser(const fs::path& ca) {
    // curl follows the redirects from the authorize page to the loopback callback and on to the
    // final page, as a browser would. It needs the test root to accept the service's certificate,
    // and its output goes to a log that is printed on failure.
    tarv::testing::write_file(dir / "browser.sh", "#!/bin/sh\ncurl -s -o /dev/null -L --cacert '" + ca.string() +
                                                      "' \"$1\" >> '" + (dir / "log").string() + "' 2>&1\n");
    fs::permissions(dir / "browser.sh", fs::perms::owner_all);
    setenv("BROWSER", (dir / "browser.sh").c_str(), 1);
    // Without a display, xdg-open is left to use BROWSER instead of handing the address to a
    // graphical desktop.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
};

// Finds the callback's port inside the encoded redirect address, where the colon is written %3A.
// The service's own address has a plain colon and does not match. The marker is 12 characters
// long, and stoi stops at the first character that is no digit. 0 means no such address.
int port_of(const std::string& url) {
  auto p = url.find("127.0.0.1%3A");
  return p == std::string::npos ? 0 : std::stoi(url.substr(p + 12));
}

// The path and query of the callback address an authorize link carries ("/callback?state=...").
std::string callback_target(const std::string& url) {
  auto p = url.find("redirect_to=");
  // The value starts after the 12 characters of "redirect_to=" and runs to the next '&'. Any '&'
  // belonging to the value itself is encoded, so it cannot end it early.
  std::string enc = url.substr(p + 12, url.find('&', p) - p - 12), dec;
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '%' && i + 2 < enc.size()) {
      // Turns two hex digits into one byte: "%2F" gives 0x2F, a slash. The index then skips both
      // digits, and the loop's own step passes the percent sign.
      dec += static_cast<char>(std::stoi(enc.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      dec += enc[i] == '+' ? ' ' : enc[i];
    }
  }
  return dec.substr(dec.find('/', dec.find("://") + 3));
}

// Tells whether something accepts connections on the loopback port. With no listener the connect
// is refused straight away, so it needs no time limit.
bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

TEST_F(Account, GoogleEndToEndWithTheRealOpener) {
  Browser browser(certs_->path() / "ca.pem");
  // The last redirect goes to the test service, so the run does not depend on an outside site.
  setenv("TARV_ACCOUNT_DONE_URL", (service->url() + "/signed-in").c_str(), 1);
  Json r = page(acc::sign_in_google(tarv::plateforme::open_url, 60));
  ASSERT_EQ(r.value("ok", false), true) << r.dump() << read_file(browser.dir / "log");
  EXPECT_EQ(r["account"]["email"], "gina@example.com");
  EXPECT_EQ(r["account"]["provider"], "email");
  EXPECT_EQ(service->method(), "s256");
  // The service refused the exchange unless base64url(sha256(verifier)) matched the challenge it saw.
  auto seen = service->seen();
  Json exchange = tarv::foundation::parse_json(seen.back().body).value();
  EXPECT_EQ(seen.back().target, "/auth/v1/token?grant_type=pkce");
  EXPECT_EQ(exchange["auth_code"], "the-code");
  // 86 characters lie within the 43 to 128 that PKCE allows for a verifier.
  EXPECT_EQ(exchange["code_verifier"].get<std::string>().size(), 86u);
  const std::string l = log();
  // The code and the verifier together would be enough to redeem the sign-in, so neither may
  // appear in the log.
  EXPECT_EQ(l.find("the-code"), std::string::npos);
  EXPECT_EQ(l.find(exchange["code_verifier"].get<std::string>()), std::string::npos);

  // The user refuses: the browser comes back with an error; the log keeps the service's text.
  service->error_callback_ = true;
  // The second run uses the same service, which now sends an error back in place of a code. The
  // page gets a general message, and the service's decoded description goes to the log.
  Json refused = page(acc::sign_in_google(tarv::plateforme::open_url, 60));
  EXPECT_EQ(refused, (Json{{"ok", false}, {"error", "Google sign-in was cancelled. Try again."}, {"field", "google"}}));
  EXPECT_NE(log().find("[WARNING] Google sign-in: User said no"), std::string::npos);
}

// While waiting: other paths get 404 and the wait goes on; a cancel ends every running sign-in within a
// step, and their ports refuse connections afterwards.
TEST_F(Account, GoogleWaitingCancelAndPorts) {
  std::mutex mu;
  std::vector<std::string> opened;
  // Opens nothing and just keeps the address, so the test itself plays the browser and decides
  // when a callback arrives. The mutex is needed because two sign-ins call it from their own
  // threads.
  auto opener = [&](const std::string& url) {
    std::lock_guard l(mu);
    opened.push_back(url);
    return true;
  };
  // Sized before the threads start, so each thread writes to its own element and the vector does
  // not move under them.
  std::vector<Json> results(2);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) ts.emplace_back([&, i] { results[i] = page(acc::sign_in_google(opener, 60)); });
  // Waits up to two seconds, 200 steps of 10 ms, for both addresses. The lock is released during
  // each sleep, or the openers could not record theirs.
  for (int k = 0; k < 200; ++k) {
    {
      std::lock_guard l(mu);
      if (opened.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<int> ports;
  {
    std::lock_guard l(mu);
    ASSERT_EQ(opened.size(), 2u);
    for (auto& u : opened) {
      EXPECT_EQ(u.rfind(service->url() + "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A", 0),
                0u)
          << u;
      EXPECT_NE(u.find("&code_challenge_method=s256"), std::string::npos);
      ports.push_back(port_of(u));
    }
  }
  ASSERT_NE(ports[0], 0);
  EXPECT_NE(ports[0], ports[1]);
  httplib::Client cli("127.0.0.1", ports[0]);
  // The path must match exactly: a trailing slash or a capital letter is already another path.
  for (const char* path : {"/", "/favicon.ico", "/callback/", "/Callback"}) {
    auto res = cli.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  // The right path on the right port is still refused when the Host header names another host.
  auto wrong_host = cli.Get("/callback?code=x", {{"Host", "evil.example"}});
  ASSERT_TRUE(wrong_host);
  EXPECT_EQ(wrong_host->status, 403);
  // Another local program's callback (no state, or another sign-in's) is refused and the wait goes on.
  std::string target0, target1;
  {
    std::lock_guard l(mu);
    target0 = callback_target(opened[0]);
    target1 = callback_target(opened[1]);
  }
  ASSERT_EQ(target0.rfind("/callback?state=", 0), 0u) << target0;
  EXPECT_NE(target0, target1);
  // target1 carries a state that is valid for the other sign-in, so the check must be tied to the
  // sign-in that owns the port. That none of these ended the wait shows below, where both results
  // say cancelled.
  for (const std::string& forged : std::vector<std::string>{"/callback?code=evil", "/callback?state=x&code=evil",
                                                            target1 + "&code=evil", "/callback?state=&code=evil"}) {
    auto res = cli.Get(forged.c_str());
    ASSERT_TRUE(res) << forged;
    EXPECT_EQ(res->status, 403) << forged;
  }
  auto t0 = std::chrono::steady_clock::now();
  // One call ends both waits. Each was given 60 seconds, so finishing in under two shows that the
  // cancel did it and not the time-out.
  acc::cancel_google();
  for (auto& t : ts) t.join();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
  // A cancel is marked by its own key and carries no error text, unlike the refusal and time-out
  // replies.
  for (auto& r : results) EXPECT_EQ(r, (Json{{"ok", false}, {"field", "google"}, {"cancelled", true}}));
  // Checked after the joins, when both sign-ins have returned and must have closed their servers.
  for (int p : ports) EXPECT_FALSE(port_open(p)) << p;

  // A callback without a code, and the time-out.
  std::thread one([&] { results[0] = page(acc::sign_in_google(opener, 60)); });
  for (int k = 0; k < 200 && opened.size() < 3; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int p3;
  {
    std::lock_guard l(mu);
    ASSERT_EQ(opened.size(), 3u);
    p3 = port_of(opened[2]);
  }
  httplib::Client cb("127.0.0.1", p3);
  std::string target;
  {
    std::lock_guard l(mu);
    target = callback_target(opened[2]);
  }
  // The state is the right one, but no code comes with it. The callback is accepted as this
  // sign-in's own, sends the browser to the final page with ?error=1 and ends the wait.
  auto res = cb.Get(target.c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), std::string(tarv::config::account_done_url()) + "?error=1");
  // The join must come before the result is read, since the thread writes it as its last step.
  one.join();
  EXPECT_EQ(results[0]["error"], "Google sign-in was cancelled. Try again.");
  EXPECT_NE(log().find("[WARNING] Google sign-in: no code"), std::string::npos);
  // Nobody answers this opener's address, so the 0.3 second limit is what ends the sign-in.
  EXPECT_EQ(page(acc::sign_in_google(opener, 0.3)),
            (Json{{"ok", false}, {"error", "Google sign-in timed out. Try again."}, {"field", "google"}}));
}

// A sign-in that ends before the browser could come back (the opener fails at once) stops its loopback
// server and answers, every time: the server listens before any exit can ask it to stop.
TEST_F(Account, GoogleEarlyExitAlwaysAnswersAndClosesItsPort) {
  std::vector<int> ports;
  // Throws where a working opener would return true. The exception must not leave the sign-in, and
  // its text has to appear in the reply.
  auto failing = [&](const std::string& url) -> bool {
    ports.push_back(port_of(url));
    throw std::runtime_error("no browser here");
  };
  // A hundred runs, because a stop that comes just as the server starts listening depends on
  // timing and one run could miss it.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(page(acc::sign_in_google(failing, 60)),
              (Json{{"ok", false}, {"error", "Could not start Google sign-in: no browser here"}, {"field", "google"}}))
        << "attempt " << i;
  // Shows that the opener ran once per attempt, so the port check below covers all the servers
  // that were started.
  ASSERT_EQ(ports.size(), 100u);
  for (int p : ports) EXPECT_FALSE(port_open(p)) << p;
}

// The sign-in's loopback callback is bounded like every local server: another local user holding 1,100 idle
// connections neither takes its descriptors nor keeps the browser's callback out; its slow bodies (a POST, a
// GET with a body; sixteen, then sixty-four held) are refused from their heads and its flood of connections
// holds no more than its share, while sixteen other requests of the owner are all answered at once.
TEST_F(Account, GoogleCallbackGetsInPastIdleConnectionsAndSlowBodies) {
  std::mutex mu;
  std::string opened;
  auto opener = [&](const std::string& url) {
    std::lock_guard l(mu);
    opened = url;
    return true;
  };
  Json result;
  // The limit is 300 seconds, so the sign-in is still waiting after the slow checks below.
  std::thread signin([&] { result = page(acc::sign_in_google(opener, 300)); });
  std::string url;
  for (int k = 0; k < 500 && url.empty(); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard l(mu);
    url = opened;
  }
  ASSERT_FALSE(url.empty());
  const int port = port_of(url);
  // The requests carry a wrong state and get 403, so they exercise the callback without ending the
  // wait that the rest of the test needs.
  tarv::testing::expect_slow_peers_held_off("sign-in callback", port, "/callback?state=not-this-one", 403, "/callback",
                                            4);
  // 1,100 connections exceed the common limit of 1,024 open files, so the limit is raised before
  // they are made.
  tarv::testing::raise_descriptor_limit();
  // Counted before the idle connections start, as the baseline for the next check.
  const size_t fds0 = tarv::testing::open_descriptors();
  tarv::testing::LocalAttacker idle(port, "idle", 1100, 30);
  ASSERT_FALSE(idle.wait_line("ready", 200).empty());
  // Allows 24 descriptors above the baseline: from 40 the count may reach 64. Holding all 1,100
  // connections would go far past that.
  EXPECT_LE(tarv::testing::open_descriptors(), fds0 + 16 + 8);
  // The one request with the right state and a code, sent while the idle connections are still in
  // place. The 302 shows that it got in and was accepted.
  auto answer = tarv::testing::owner_get(port, callback_target(url) + "&code=the-code");
  EXPECT_EQ(answer.status, 302);
  // The callback lets the sign-in finish, and joining makes its result ready to read.
  signin.join();
  // The callback ended the wait: the exchange was tried (the stand-in saw no authorize request, so it refuses).
  EXPECT_EQ(result["error"], "Google sign-in failed. Try again.") << result.dump();
}
