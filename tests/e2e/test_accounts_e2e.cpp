// The Accounts view in the real window under Xvfb, used as a person would through the test hook:
// - a site: Sign in opens Tarv's sign-in window, the site's page sets its login cookie, the window is closed
//   and the row says "Signed in"; Disconnect removes it again. The site is a loopback server that the window's
//   web view reaches under the site's own name: it is the web view's proxy for every name (loopback addresses
//   excepted), so nothing leaves the machine and the cookie lands under the site's domain as it would for real.
// - the Tarv account against a loopback stand-in of the account service speaking its REST protocol: a wrong
//   password shows its message under the password, the right one shows the account, the terms prompt is
//   answered, sign-out returns to the form; Google through the system browser, cancelled then completed; no
//   secret reaches app.log.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "foundation/json.h"
#include "foundation/listening.h"
#include "foundation/pyjson.h"
#include "test_support/shell_app.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::Json;
using tarv::testing::poll_until;
using tarv::testing::run_command;

namespace {

const char* HOOK_TOKEN = "e2e-accounts-token-0123456789abcd";

using tarv::testing::js;

struct Page : tarv::testing::ShellApp {
  Page(const fs::path& data, const std::vector<std::string>& args, const std::vector<std::string>& env)
      : ShellApp(data, TARV_SHELL_PATH, HOOK_TOKEN, args, env) {}
  bool ready() { return page_ready("document.querySelector('[data-tab=accounts]')"); }
  void click_modal(const std::string& label) {
    eval("(Array.from(document.querySelectorAll('.modal button')).find(function(b){ return b.textContent === " +
         js(label) + "; }).click(), 1)");
  }
  void screenshot(const std::string& name) {
    fs::create_directories(TARV_ARTIFACT_DIR);
    run_command({"import", "-window", "root", (fs::path(TARV_ARTIFACT_DIR) / name).string()});
  }
};

// The visible window titled exactly `title`: its process id, or 0.
pid_t window_pid(const std::string& title) {
  auto ids = run_command({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  std::istringstream lines(ids.output);
  std::string id;
  while (std::getline(lines, id))
    if (!id.empty()) {
      pid_t p = std::atoi(run_command({"xdotool", "getwindowpid", id}).output.c_str());
      if (p > 0) return p;
    }
  return 0;
}

class Server {
 public:
  Server() {}
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarv::foundation::start_listening("test-server", server_);
  }
  ~Server() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  httplib::Server server_;

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

TEST(AccountsE2E, SignInToASiteFromTheAccountsTabThenDisconnect) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  if (run_command({"xdotool", "version"}).exit_code != 0) GTEST_SKIP() << "needs xdotool (scripts/setup)";
  std::atomic<int> logins{0};
  Server site;
  // The sign-in page sets Google's login cookie for the whole domain, as the real one does.
  // As the proxy it is asked for the absolute address.
  site.server_.Get(R"((http://accounts\.google\.com)?/ServiceLogin)", [&](const httplib::Request& req,
                                                                          httplib::Response& res) {
    if (req.get_header_value("Host").rfind("accounts.google.com", 0) != 0) {
      res.status = 400;
      return;
    }
    logins++;
    res.set_header("Set-Cookie", "SID=e2e-signed-in; Domain=.google.com; Path=/; Max-Age=86400");
    res.set_content("<html><head><title>Sign in</title></head><body>Signed in<img src=\"/after.png\"></body></html>",
                    "text/html");
  });
  // The page's picture asked with the login cookie: the window's cookie store holds it from then on.
  std::atomic<int> cookie_back{0};
  site.server_.Get(R"((http://accounts\.google\.com)?/after\.png)",
                   [&](const httplib::Request& req, httplib::Response& res) {
                     if (req.get_header_value("Cookie").find("SID=e2e-signed-in") != std::string::npos) cookie_back++;
                     res.status = 404;
                   });
  site.start();
  const std::string p = std::to_string(site.port());

  tarv::testing::TempDir data, home;
  fs::create_directories(home / "home");
  Page app(data.path(), {},
           {"HOME=" + (home / "home").string(), "XDG_DATA_HOME=" + (home / "data").string(),
            "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --no-sandbox --proxy-server=http://127.0.0.1:" + p});
  ASSERT_TRUE(app.ready()) << app.output();
  app.tab("accounts");
  ASSERT_TRUE(poll_until([&] { return app.text("tr[data-service=youtube] .site-state") == "Not signed in"; }, 20000ms))
      << app.text("#view-accounts").dump();

  // The sign-in page the view opens is reached through the loopback server under the site's name.
  app.eval(
      "(function(){ var real = window.tarv.api; window.tarv.api = new Proxy({}, {get: function(_, n){"
      " if (n === 'open_auth_window') return function(s){ return real.open_auth_window(s, 'http://127.0.0.1:" +
      p + "/go'); }; return real[n]; }}); return 1; })()");
  site.server_.Get("/go", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://accounts.google.com/ServiceLogin?service=youtube");
  });
  app.click("tr[data-service=youtube] .site-signin");
  pid_t popup = 0;
  ASSERT_TRUE(poll_until([&] { return (popup = window_pid("Youtube Login")) > 0; }, 90000ms)) << app.app_log();
  ASSERT_TRUE(poll_until([&] { return logins > 0; }, 60000ms));
  EXPECT_EQ(app.text("tr[data-service=youtube] .site-state"), "Sign-in window open");
  app.screenshot("accounts-signin-window.png");
  // Closed only once the cookie is held, however slowly the window took the answer in.
  ASSERT_TRUE(poll_until([&] { return cookie_back > 0; }, 60000ms));
  ::kill(popup, SIGTERM);  // the user closes the window

  // The view asks again until the window is gone, then shows the login.
  ASSERT_TRUE(poll_until([&] { return app.text("tr[data-service=youtube] .site-state") == "Signed in"; }, 30000ms))
      << app.text("tr[data-service=youtube]").dump();
  EXPECT_EQ(app.text("tr[data-service=instagram] .site-state"), "Not signed in");
  app.screenshot("accounts-signed-in.png");

  app.click("tr[data-service=youtube] .site-disconnect");
  ASSERT_TRUE(poll_until([&] { return app.eval("!!document.querySelector('.modal')") == true; }, 10000ms));
  app.click_modal("Disconnect");
  EXPECT_TRUE(poll_until([&] { return app.text("tr[data-service=youtube] .site-state") == "Not signed in"; }, 20000ms));
}

TEST(AccountsE2E, TarvAccountSignInTermsAndSignOutAgainstTheService) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  const std::string key = "e2e-publishable-key", access = "e2e-access-token-7781", refresh = "e2e-refresh-token-7782",
                    password = "e2e-Secret-99";
  std::mutex mu;
  std::vector<std::string> seen;  // "METHOD path body" in order
  std::string terms_version;
  Server svc;
  auto record = [&](const httplib::Request& req) {
    std::lock_guard l(mu);
    seen.push_back(req.method + " " + req.path + " " + req.body);
    return req.get_header_value("apikey") == key;
  };
  svc.server_.Post("/auth/v1/token", [&](const httplib::Request& req, httplib::Response& res) {
    if (!record(req) || req.get_param_value("grant_type") != "password") {
      res.status = 401;
      return;
    }
    auto body = tarv::foundation::parse_json(req.body);
    if (!body || (*body)["password"] != password) {
      res.status = 400;
      res.set_content(R"({"error_code": "invalid_credentials", "msg": "Invalid login credentials"})",
                      "application/json");
      return;
    }
    Json answer = {{"access_token", access},
                   {"refresh_token", refresh},
                   {"expires_in", 3600},
                   {"user", {{"email", (*body)["email"]}, {"user_metadata", {{"name", "Alice Example"}}}}}};
    res.set_content(answer.dump(), "application/json");
  });
  svc.server_.Put("/auth/v1/user", [&](const httplib::Request& req, httplib::Response& res) {
    if (!record(req) || req.get_header_value("Authorization") != "Bearer " + access) {
      res.status = 401;
      return;
    }
    auto body = tarv::foundation::parse_json(req.body);
    {
      std::lock_guard l(mu);
      terms_version = (*body)["data"].value("terms_version", "");
    }
    res.set_content(Json({{"user_metadata", {{"name", "Alice Example"}, {"terms_version", terms_version}}}}).dump(),
                    "application/json");
  });
  svc.server_.Post("/auth/v1/logout", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = req.get_header_value("Authorization") == "Bearer " + access ? 204 : 401;
  });
  svc.start();

  tarv::testing::TempDir data, home;
  fs::create_directories(home / "home");
  // The key protecting the tokens goes to its file: a keyring program that always fails stands first on PATH.
  fs::create_directories(home / "bin");
  tarv::testing::write_file(home / "bin/secret-tool", "#!/bin/sh\nexit 2\n");
  fs::permissions(home / "bin/secret-tool", fs::perms(0755));
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  Page app(data.path(), {"--allow-loopback-http"},
           {"HOME=" + (home / "home").string(), "XDG_DATA_HOME=" + (home / "data").string(),
            "PATH=" + (home / "bin").string() + ":" + path,
            "TARV_ACCOUNT_URL=http://127.0.0.1:" + std::to_string(svc.port()), "TARV_ACCOUNT_KEY=" + key});
  ASSERT_TRUE(app.ready()) << app.output();
  app.tab("accounts");
  ASSERT_TRUE(poll_until([&] { return app.eval("!!document.getElementById('account-form')") == true; }, 20000ms));

  app.set("#account-input-email", " Alice@Example.COM ");
  app.set("#account-input-password", "wrong-password-1");
  app.click("#account-submit");
  ASSERT_TRUE(
      poll_until([&] { return app.text(".field-error[data-field=password]") == "Wrong email or password."; }, 20000ms))
      << app.text("#account-signed-out").dump();

  app.set("#account-input-password", password);
  app.click("#account-submit");
  ASSERT_TRUE(poll_until([&] { return app.text("#account-name") == "Alice Example"; }, 20000ms))
      << app.text("#view-accounts").dump();
  EXPECT_EQ(app.text("#account-email"), "alice@example.com");
  {
    std::lock_guard l(mu);
    EXPECT_NE(std::find(seen.begin(), seen.end(),
                        "POST /auth/v1/token {\"email\": \"alice@example.com\", \"password\": \"" + password + "\"}"),
              seen.end());
  }
  // This platform asks for the terms: the prompt, then its answer recorded by the service.
  ASSERT_TRUE(poll_until([&] { return app.eval("!!document.getElementById('account-terms')") == true; }, 10000ms));
  app.screenshot("account-terms.png");
  app.click("#account-accept-terms");
  ASSERT_TRUE(poll_until([&] { return app.eval("!document.getElementById('account-terms')") == true; }, 20000ms));
  {
    std::lock_guard l(mu);
    EXPECT_FALSE(terms_version.empty());
  }
  // The page comes back to the account without asking the service (the token is fresh).
  size_t before;
  {
    std::lock_guard l(mu);
    before = seen.size();
  }
  app.tab("downloads");
  app.tab("accounts");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app.text("#account-name"), "Alice Example");
  {
    std::lock_guard l(mu);
    EXPECT_EQ(seen.size(), before);
  }
  // The session on disk holds neither token in clear.
  const fs::path record_file = data / "account.json";
  ASSERT_TRUE(fs::exists(record_file));
  std::string rec = tarv::testing::read_file(record_file);
  EXPECT_EQ(rec.find(access), std::string::npos);
  EXPECT_EQ(rec.find(refresh), std::string::npos);

  app.click("#account-signout");
  ASSERT_TRUE(poll_until([&] { return app.eval("!!document.getElementById('account-form')") == true; }, 20000ms));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(seen.back().rfind("POST /auth/v1/logout", 0), 0u) << seen.back();
  }
  std::string log = app.app_log();
  for (const std::string& secret : {password, access, refresh})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Google through the system browser: the real xdg-open runs a BROWSER script that plays the browser with curl
// (through the service's authorize redirect to Tarv's loopback callback). First the user gives up (the script
// does nothing) and presses Cancel; then the browser goes through and the account appears.
TEST(AccountsE2E, GoogleThroughTheSystemBrowserWithCancel) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  std::mutex mu;
  std::string challenge, verifier_seen;
  int exchanges = 0;
  Server svc;
  svc.server_.Get("/auth/v1/authorize", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard l(mu);
      challenge = req.get_param_value("code_challenge");
    }
    if (req.get_param_value("provider") != "google" || req.get_param_value("code_challenge_method") != "s256") {
      res.status = 400;
      return;
    }
    // As the service does: the code joins the callback address's own query (its state) instead of replacing it.
    const std::string back = req.get_param_value("redirect_to");
    res.set_redirect(back + (back.find('?') == std::string::npos ? "?" : "&") + "code=e2e-google-code");
  });
  svc.server_.Get("/signed-in",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  svc.server_.Post("/auth/v1/token", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = tarv::foundation::parse_json(req.body);
    std::string verifier = body ? (*body).value("code_verifier", "") : "";
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
    std::string b64;
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (size_t i = 0; i < sizeof d; i += 3) {
      unsigned v = d[i] << 16 | (i + 1 < sizeof d ? d[i + 1] << 8 : 0) | (i + 2 < sizeof d ? d[i + 2] : 0);
      b64 += t[v >> 18];
      b64 += t[(v >> 12) & 63];
      if (i + 1 < sizeof d) b64 += t[(v >> 6) & 63];
      if (i + 2 < sizeof d) b64 += t[v & 63];
    }
    std::lock_guard l(mu);
    exchanges++;
    verifier_seen = verifier;
    if (req.get_param_value("grant_type") != "pkce" || !body || (*body).value("auth_code", "") != "e2e-google-code" ||
        b64 != challenge) {
      res.status = 400;
      res.set_content(R"({"error_code": "bad_code_verifier"})", "application/json");
      return;
    }
    Json answer = {
        {"access_token", "e2e-google-access-1"},
        {"refresh_token", "e2e-google-refresh-1"},
        {"expires_in", 3600},
        {"user",
         {{"email", "gina@example.com"}, {"user_metadata", {{"name", "Gina"}, {"terms_version", "2026-10-19"}}}}}};
    res.set_content(answer.dump(), "application/json");
  });
  svc.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(svc.port());

  tarv::testing::TempDir data, home;
  fs::create_directories(home / "home");
  fs::create_directories(home / "bin");
  fs::create_directories(home / "none");
  tarv::testing::write_file(home / "bin/secret-tool", "#!/bin/sh\nexit 2\n");
  fs::permissions(home / "bin/secret-tool", fs::perms(0755));
  // The browser: does nothing until the test writes "go" into its mode file.
  tarv::testing::write_file(home / "mode", "wait");
  tarv::testing::write_file(home / "browser.sh", "#!/bin/sh\necho \"$1\" >> '" + (home / "opened").string() +
                                                     "'\n"
                                                     "[ \"$(cat '" +
                                                     (home / "mode").string() +
                                                     "')\" = go ] || exit 0\n"
                                                     "curl -s -o /dev/null -L \"$1\"\n");
  fs::permissions(home / "browser.sh", fs::perms(0755));
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // No desktop's handlers (XDG_*_DIRS empty): xdg-open takes BROWSER, never a browser installed here.
  Page app(data.path(), {"--allow-loopback-http"},
           {"HOME=" + (home / "home").string(), "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_DATA_DIRS=" + (home / "none").string(), "XDG_CONFIG_DIRS=" + (home / "none").string(),
            "XDG_CURRENT_DESKTOP=", "BROWSER=" + (home / "browser.sh").string(),
            "PATH=" + (home / "bin").string() + ":" + path, "TARV_ACCOUNT_URL=" + base,
            "TARV_ACCOUNT_DONE_URL=" + base + "/signed-in"});
  ASSERT_TRUE(app.ready()) << app.output();
  app.tab("accounts");
  ASSERT_TRUE(poll_until([&] { return app.eval("!!document.getElementById('account-google')") == true; }, 20000ms));

  app.click("#account-google");
  ASSERT_TRUE(poll_until([&] { return fs::exists(home / "opened"); }, 20000ms)) << app.app_log();
  EXPECT_EQ(tarv::testing::read_file(home / "opened")
                .rfind(base + "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A", 0),
            0u);
  ASSERT_TRUE(
      poll_until([&] { return app.eval("!!document.getElementById('account-google-cancel')") == true; }, 10000ms));
  app.click("#account-google-cancel");
  ASSERT_TRUE(poll_until([&] { return app.eval("!!document.getElementById('account-google')") == true; }, 10000ms));
  EXPECT_EQ(app.eval("document.querySelectorAll('.field-error').length"), 0);

  tarv::testing::write_file(home / "mode", "go");
  app.click("#account-google");
  ASSERT_TRUE(poll_until([&] { return app.text("#account-name") == "Gina"; }, 30000ms))
      << app.text("#view-accounts").dump();
  EXPECT_EQ(app.text("#account-email"), "gina@example.com");
  EXPECT_EQ(app.eval("!!document.getElementById('account-terms')"), false);  // the current terms were accepted
  std::string log = app.app_log(), verifier;
  {
    std::lock_guard l(mu);
    EXPECT_EQ(exchanges, 1);
    verifier = verifier_seen;
  }
  ASSERT_FALSE(verifier.empty());
  for (const std::string& secret : {std::string("e2e-google-code"), verifier, std::string("e2e-google-access-1")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}
