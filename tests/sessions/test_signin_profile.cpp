// The sign-in profile through tarv-call on cookie databases made by the sqlite3 program in the web view's
// schema: the status answers what a query of the file predicts and leaves no copy behind, a damaged file is
// an error, the deletion removes exactly one service's rows (and refuses "%"), a database held by another
// program is reported; and private thumbnails fetched from a loopback HTTPS server whose root is only in the
// shipped CA list, with the page's stored session.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <mutex>
#include <thread>

#include "foundation/json.h"
#include "foundation/listening.h"
#include "foundation/pyjson.h"
#include "cookies/store.h"
#include "sessions/remote_image.h"
#include "test_support/session_world.h"
#include "test_support/shell_app.h"
#include "test_support/test_certs.h"
#include "test_support/test_support.h"
#include "tools/http_fetch.h"

namespace fs = std::filesystem;
using tarv::Json;
using tarv::testing::read_file;
using tarv::testing::run_command;
using tarv::testing::TempDir;
using tarv::testing::write_file;

namespace {

struct Row {
  std::string host, name;
};

// The web view's cookie table (schema 17) with these rows.
void make_cookie_db(const fs::path& db, const std::vector<Row>& rows) {
  fs::create_directories(db.parent_path());
  std::string sql =
      "CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);"
      "INSERT INTO meta VALUES('version','17');"
      "CREATE TABLE cookies(creation_utc INTEGER NOT NULL, host_key TEXT NOT NULL, top_frame_site_key TEXT NOT NULL,"
      " name TEXT NOT NULL, value TEXT NOT NULL, encrypted_value BLOB NOT NULL, path TEXT NOT NULL,"
      " expires_utc INTEGER NOT NULL, is_secure INTEGER NOT NULL, is_httponly INTEGER NOT NULL,"
      " last_access_utc INTEGER NOT NULL, has_expires INTEGER NOT NULL, is_persistent INTEGER NOT NULL,"
      " priority INTEGER NOT NULL, samesite INTEGER NOT NULL, source_scheme INTEGER NOT NULL,"
      " source_port INTEGER NOT NULL, is_same_party INTEGER NOT NULL, last_update_utc INTEGER NOT NULL);";
  int i = 0;
  for (const auto& r : rows)
    sql += "INSERT INTO cookies VALUES(" + std::to_string(13300000000000000LL + i++) + ",'" + r.host + "','','" +
           r.name + "','v',X'','/',15746918400000000,1,0,13300000000000000,1,1,1,-1,2,443,0,13300000000000000);";
  ASSERT_EQ(run_command({"sqlite3", db.string(), sql}).exit_code, 0);
}

std::string sqlite(const fs::path& db, const std::string& query) {
  auto r = run_command({"sqlite3", "-readonly", db.string(), query});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output;
}

class SigninProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t_ / "home");
    fs::create_directories(t_ / "bin");
    write_file(t_ / "bin/secret-tool", "#!/bin/sh\nexit 2\n");
    fs::permissions(t_ / "bin/secret-tool", fs::perms(0755));
  }
  fs::path root() { return t_ / "data" / "Tarv"; }
  fs::path db() { return root() / "AuthProfile/EBWebView/Default/Cookies"; }
  // The answer of one page method run by tarv-call in this private world.
  Json call(const std::string& method, const Json& args = Json::array()) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    auto r =
        run_command({"env", "HOME=" + (t_ / "home").string(), "XDG_DATA_HOME=" + (t_ / "data").string(),
                     "XDG_CONFIG_HOME=" + (t_ / "home/.config").string(), "PATH=" + (t_ / "bin").string() + ":" + path,
                     TARV_CALL_PATH, method, tarv::foundation::py_dumps(args), "--timeout", "60"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    size_t at = r.output.rfind("{\"result\"");
    if (at == std::string::npos) return Json();
    auto j = tarv::foundation::parse_json(r.output.substr(at, r.output.find('\n', at) - at));
    return j ? (*j)["result"] : Json();
  }
  // Files anywhere under the private world whose name begins with `prefix`.
  std::vector<std::string> files_named(const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(t_.path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().rfind(prefix, 0) == 0) out.push_back(it->path().string());
    return out;
  }
  TempDir t_;
};

// Which services a query of the file says are signed in: the status's own rule written as SQL.
Json predicted_services(const fs::path& db) {
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> rules = {
      {"youtube", {"youtube.com", "google.com"}, "'SID','HSID','SSID','SAPISID'"},
      {"instagram", {"instagram.com"}, "'sessionid'"},
      {"twitter", {"x.com", "twitter.com"}, "'auth_token'"},
      {"tiktok", {"tiktok.com"}, "'sessionid','sessionid_ss','sid_tt'"},
      {"facebook", {"facebook.com"}, "'c_user','xs'"},
      {"reddit", {"reddit.com"}, "'reddit_session'"},
      {"vimeo", {"vimeo.com"}, "'vimeo'"},
      {"twitch", {"twitch.tv"}, "'auth-token'"},
      {"patreon", {"patreon.com"}, "'session_id'"},
      {"bilibili", {"bilibili.com", "b23.tv"}, "'SESSDATA'"},
      {"dailymotion", {"dailymotion.com", "dai.ly"}, "'access_token'"},
      {"soundcloud", {"soundcloud.com"}, "'oauth_token'"},
  };
  Json out = Json::object();
  for (const auto& [svc, domains, names] : rules) {
    std::string hosts;
    for (const auto& d : domains)
      hosts += (hosts.empty() ? "" : " OR ") + std::string("instr(lower(host_key),'") + d + "')";
    std::string n = sqlite(db, "SELECT count(*) FROM cookies WHERE (" + hosts + ") AND name IN (" + names + ");");
    out[svc] = std::stoi(n) > 0;
  }
  return out;
}

}  // namespace

TEST_F(SigninProfile, StatusAnswersWhatTheFileHoldsAndLeavesNoCopy) {
  // No profile at all: every service false, the extension's part present, no verdict keys.
  Json r = call("check_auth_status");
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["ok"], true);
  EXPECT_FALSE(r.contains("locked"));
  EXPECT_EQ(r["status"]["authenticated"], false);
  EXPECT_FALSE(r["status"].contains("session_states"));
  EXPECT_FALSE(r["status"].contains("verifiable"));
  for (const char* k : {"browser_sessions", "needs_session", "extension_outdated"})
    EXPECT_TRUE(r["status"].contains(k)) << k;

  make_cookie_db(db(), {{".google.com", "SID"},
                        {".youtube.com", "LOGIN_INFO"},
                        {"youtu.be", "PREF"},
                        {".tiktok.com", "sessionid"},
                        {"api.x.com", "auth_token"},
                        {".instagram.com", "csrftoken"},
                        {"127.0.0.1", "tarv_auth"},
                        {".reddit.com", "Reddit_Session"}});
  // A folder named Cookies and a lower-case file beside it are not the database.
  fs::create_directories(root() / "AuthProfile/A/Cookies");
  write_file(root() / "AuthProfile/A/cookies", "not a database");
  r = call("check_auth_status");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["status"]["services"], predicted_services(db()));
  EXPECT_EQ(r["status"]["services"]["youtube"], true);
  EXPECT_EQ(r["status"]["services"]["instagram"], false);
  EXPECT_EQ(r["status"]["services"]["reddit"], false);  // names are exact
  EXPECT_EQ(r["status"]["authenticated"], true);
  EXPECT_EQ(r["status"]["session_states"]["youtube"], "unknown");
  EXPECT_EQ(r["status"]["session_states"]["instagram"], "disconnected");
  EXPECT_EQ(r["status"]["verifiable"], Json::array({"instagram"}));
  std::vector<std::string> keys;
  for (auto& [k, v] : r["status"].items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 7u);
  EXPECT_TRUE(files_named("temp_cookies").empty());

  // A Cookies file that is not SQLite: an error, and still no copy left.
  write_file(db(), std::string(4096, 'x'));
  r = call("check_auth_status");
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_FALSE(r["error"].get<std::string>().empty());
  EXPECT_EQ(r["status"]["authenticated"], false);
  EXPECT_TRUE(files_named("temp_cookies").empty());
}

TEST_F(SigninProfile, DisconnectRemovesExactlyOneServicesRows) {
  make_cookie_db(db(), {{".google.com", "SID"},
                        {"accounts.google.com", "LSID"},
                        {".youtube.com", "LOGIN_INFO"},
                        {"youtu.be", "PREF"},
                        {".instagram.com", "sessionid"},
                        {".tiktok.com", "sid_tt"},
                        {"127.0.0.1", "tarv_auth"}});
  const std::string all = "SELECT host_key || '|' || name FROM cookies ORDER BY creation_utc;";
  EXPECT_EQ(call("delete_service_cookies", {"%"}), Json({{"ok", false}, {"error", "Unknown service: %"}}));
  EXPECT_EQ(call("delete_service_cookies", {""})["ok"], false);
  EXPECT_EQ(call("delete_service_cookies", {"myspace"})["ok"], false);
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM cookies;"), "7\n");

  EXPECT_EQ(call("delete_service_cookies", {"YouTube"}), Json({{"ok", true}}));
  EXPECT_EQ(sqlite(db(), all), ".instagram.com|sessionid\n.tiktok.com|sid_tt\n127.0.0.1|tarv_auth\n");
  EXPECT_EQ(call("delete_service_cookies", {"instagram"}), Json({{"ok", true}}));
  EXPECT_EQ(sqlite(db(), all), ".tiktok.com|sid_tt\n127.0.0.1|tarv_auth\n");

  // Another program holds the database past the 5 s wait: refused with SQLite's text, rows kept.
  fs::path ready = t_ / "locked";
  pid_t holder = tarv::testing::spawn({"python3", "-c",
                                       "import sqlite3, sys, time\n"
                                       "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                       "c.execute('BEGIN EXCLUSIVE')\n"
                                       "open(sys.argv[2], 'w').close()\n"
                                       "time.sleep(120)\n",
                                       db().string(), ready.string()},
                                      {}, t_ / "holder.txt");
  ASSERT_TRUE(tarv::testing::poll_until([&] { return fs::exists(ready); }, std::chrono::milliseconds(30000)));
  Json r = call("delete_service_cookies", {"tiktok"});
  ::kill(holder, SIGKILL);
  tarv::testing::wait_exit(holder, std::chrono::milliseconds(5000));
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_NE(r.value("error", "").find("locked"), std::string::npos) << r.dump();
  EXPECT_EQ(sqlite(db(), all), ".tiktok.com|sid_tt\n127.0.0.1|tarv_auth\n");

  // No profile: nothing to remove, and that is fine; Sign out everywhere deletes the whole folder.
  EXPECT_EQ(call("clean_auth_profile"), Json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(root() / "AuthProfile"));
  EXPECT_EQ(call("delete_service_cookies", {"tiktok"}), Json({{"ok", true}}));
  EXPECT_EQ(call("clean_auth_profile"), Json({{"ok", true}}));
}

// ---- Private thumbnails ----

namespace {

struct Seen {
  std::string path, cookie;
};

class ImageHost {
 public:
  explicit ImageHost(const fs::path& certs) : tls_((certs / "server.pem").c_str(), (certs / "server.key").c_str()) {
    routes(tls_);
    routes(plain_);
    tls_port_ = tls_.bind_to_any_port("127.0.0.1");
    plain_port_ = plain_.bind_to_any_port("127.0.0.1");
    threads_.push_back(tarv::foundation::start_listening("test-server", tls_));
    threads_.push_back(tarv::foundation::start_listening("test-server", plain_));
  }
  ~ImageHost() {
    tls_.stop();
    plain_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string https(const std::string& p) const { return "https://127.0.0.1:" + std::to_string(tls_port_) + p; }
  std::string http(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(plain_port_) + p; }
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard l(mu_);
    seen_.clear();
  }

 private:
  void routes(httplib::Server& s) {
    s.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard l(mu_);
        seen_.push_back({req.path, req.get_header_value("Cookie")});
      }
      if (req.path == "/a.png") res.set_content(std::string("\x89PNG\r\n\x1a\n", 8) + "pixels", "IMAGE/PNG; charset=x");
      else if (req.path == "/exact.jpg")
        res.set_content(std::string(tarv::sessions::REMOTE_IMAGE_MAX_BYTES, 'j'), "image/jpeg");
      else if (req.path == "/over.jpg")
        res.set_content(std::string(tarv::sessions::REMOTE_IMAGE_MAX_BYTES + 1, 'j'), "image/jpeg");
      else if (req.path == "/page.html") res.set_content("<html></html>", "text/html");
      else if (req.path == "/hop") res.set_redirect(https("/a.png"));
      else res.status = 404;
    });
  }
  httplib::SSLServer tls_;
  httplib::Server plain_;
  int tls_port_ = 0, plain_port_ = 0;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace

class SigninThumbnails : public tarv::testing::SessionWorld {};

TEST_F(SigninThumbnails, FetchedWithThePagesSessionOnlyWhereItBelongs) {
  namespace se = tarv::sessions;
  TempDir certs;
  tarv::testing::make_test_certs(certs.path());
  tarv::tools::set_shipped_ca_file(certs / "ca.pem");
  ImageHost host(certs.path());
  const std::string page = "https://www.instagram.com/p/abc/";

  // Public addresses only: the loopback server is refused until the test switch allows it.
  se::_remote_image_allow_loopback(false);
  se::RemoteImageAnswer r = se::remote_image_data_uri(host.https("/a.png"), page);
  EXPECT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_TRUE(host.seen().empty());
  se::_remote_image_allow_loopback(true);

  // The stored Instagram session carries a cookie for the image's host and one for Instagram itself.
  const std::string jar = "# Netscape HTTP Cookie File\n" +
                          tarv::testing::jar_line(".instagram.com", "sessionid", "IGSESSION") +
                          tarv::testing::jar_line("127.0.0.1", "tarv_img", "IMGCOOKIE");
  ASSERT_TRUE(tarv::cookies::store_browser_session("instagram", jar, "Chrome"));

  r = se::remote_image_data_uri(host.https("/a.png"), page);
  ASSERT_TRUE(std::holds_alternative<se::RemoteImage>(r)) << std::get<std::string>(r);
  EXPECT_EQ(std::get<se::RemoteImage>(r).data_uri, "data:image/png;base64,iVBORw0KGgpwaXhlbHM=");
  ASSERT_EQ(host.seen().size(), 1u);
  EXPECT_EQ(host.seen()[0].cookie, "tarv_img=IMGCOOKIE");  // filtered by host: no Instagram cookie

  // Over plain http, no cookie at all; through a redirect, only the first hop has it.
  host.clear();
  EXPECT_TRUE(std::holds_alternative<se::RemoteImage>(se::remote_image_data_uri(host.http("/a.png"), page)));
  host.clear();
  r = se::remote_image_data_uri(host.https("/hop"), page);
  EXPECT_TRUE(std::holds_alternative<se::RemoteImage>(r));
  auto seen = host.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].cookie, "tarv_img=IMGCOOKIE");
  EXPECT_EQ(seen[1].cookie, "");
  host.clear();
  se::remote_image_data_uri(host.http("/a.png"), page);
  EXPECT_EQ(host.seen().at(0).cookie, "");

  // The size limit: exactly 5,000,000 bytes is an image, one more is not; a page is not an image.
  r = se::remote_image_data_uri(host.https("/exact.jpg"), page);
  ASSERT_TRUE(std::holds_alternative<se::RemoteImage>(r));
  EXPECT_EQ(std::get<se::RemoteImage>(r).data_uri.rfind("data:image/jpeg;base64,", 0), 0u);
  EXPECT_EQ(std::get<se::RemoteImage>(r).data_uri.size(),
            std::string("data:image/jpeg;base64,").size() + 5000000 / 3 * 4 + 4);
  EXPECT_EQ(se::remote_image_data_uri(host.https("/over.jpg"), page),
            se::RemoteImageAnswer(std::string("not a usable image")));
  EXPECT_EQ(se::remote_image_data_uri(host.https("/page.html"), page),
            se::RemoteImageAnswer(std::string("not a usable image")));
  EXPECT_TRUE(std::holds_alternative<std::string>(se::remote_image_data_uri(host.https("/none.png"), page)));
  EXPECT_EQ(se::remote_image_data_uri(std::string("ftp://127.0.0.1/a.png"), page),
            se::RemoteImageAnswer(std::string("not an http(s) URL")));
  EXPECT_EQ(se::remote_image_data_uri(std::nullopt, std::nullopt),
            se::RemoteImageAnswer(std::string("not an http(s) URL")));
  se::_remote_image_allow_loopback(false);
}

// ---- Asking the site: real gallery-dl against a page on port 80 ----
// gallery-dl's generic extractor drops the port, and every run of gallery-dl reads no configuration, so the
// probe address (the setting that replaces Instagram's) asks for that extractor by its "generic:" prefix and the
// page listens on 127.0.0.1:80 inside a network namespace of its own (unshare -rn), where the probe runs too.

class SigninCheck : public SigninProfile {
 protected:
  void SetUp() override {
    SigninProfile::SetUp();
    if (run_command({"unshare", "-rn", "ip", "link", "set", "lo", "up"}).exit_code != 0)
      GTEST_SKIP() << "needs unshare -rn and ip (iproute2)";
    write_file(t_ / "srv.py",
               "import http.server, sys\n"
               "mode = sys.argv[1]\n"
               "class H(http.server.BaseHTTPRequestHandler):\n"
               "    def do_GET(self):\n"
               "        if mode == '401':\n"
               "            self.send_response(401); self.end_headers(); self.wfile.write(b'sign in first'); return\n"
               "        jpg = self.path.endswith('.jpg')\n"
               "        body = b'\\xff\\xd8\\xff' + b'0' * 64 if jpg else b'<html><head><title>t</title></head><body>"
               "<img src=\"http://127.0.0.1/a.jpg\"></body></html>'\n"
               "        self.send_response(200)\n"
               "        self.send_header('Content-Type', 'image/jpeg' if jpg else 'text/html')\n"
               "        self.end_headers(); self.wfile.write(body)\n"
               "    def log_message(self, *a): pass\n"
               "http.server.HTTPServer(('127.0.0.1', 80), H).serve_forever()\n");
    write_file(
        t_ / "run.sh",
        "ip link set lo up\n"
        "if [ \"$1\" != none ]; then\n"
        "  python3 \"$T/srv.py\" \"$1\" & SP=$!\n"
        "  i=0; while [ $i -lt 100 ] && ! python3 -c \"import socket; socket.create_connection(('127.0.0.1', 80), "
        "0.2)\" 2>/dev/null;"
        " do sleep 0.05; i=$((i+1)); done\n"
        "fi\n"
        "env HOME=\"$T/home\" XDG_DATA_HOME=\"$T/data\" XDG_CONFIG_HOME=\"$T/home/.config\" PATH=\"$T/bin:$PATH\""
        " TARV_INSTAGRAM_PROBE_URL=generic:http://127.0.0.1/explore/tags/photography/ \"$CALL\" --seq \"$T/steps.txt\" "
        "--timeout 90\n"
        "[ -n \"$SP\" ] && kill $SP\n"
        "exit 0\n");
  }
  // The answers of `steps` (one "METHOD JSON-ARGS" a line) run in one tarv-call inside the namespace, with
  // the page in `mode` ("media", "401" or "none" for no server).
  std::vector<Json> run(const std::string& mode, const std::string& steps) {
    write_file(t_ / "steps.txt", steps);
    auto r = run_command({"env", "T=" + t_.path().string(), std::string("CALL=") + TARV_CALL_PATH, "unshare", "-rn",
                          "sh", (t_ / "run.sh").string(), mode});
    std::vector<Json> out;
    size_t pos = 0;
    while ((pos = r.output.find("{\"result\"", pos)) != std::string::npos) {
      size_t end = r.output.find('\n', pos);
      if (auto j = tarv::foundation::parse_json(r.output.substr(pos, end - pos))) out.push_back((*j)["result"]);
      pos = end == std::string::npos ? r.output.size() : end;
    }
    if (out.empty()) ADD_FAILURE() << r.output;
    return out;
  }
  tarv::testing::CommandResult push_snapshot(const std::string& jar) {
    write_file(t_ / "snapshot.txt", jar);
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    return run_command({"env", "HOME=" + (t_ / "home").string(), "XDG_DATA_HOME=" + (t_ / "data").string(),
                        "PATH=" + (t_ / "bin").string() + ":" + path, TARV_SESSIONS_PATH, "push",
                        "instagram:Chrome:" + (t_ / "snapshot.txt").string()});
  }
};

TEST_F(SigninCheck, ValidInvalidAndNoConclusionWithTheSignInProfile) {
  const std::string verify = "verify_service_session [\"INSTAGRAM\"]\n";
  // Nothing to send: no profile, no snapshot, no browser in this private home.
  auto a = run("media", verify);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], Json({{"ok", true},
                        {"service", "instagram"},
                        {"state", "unavailable"},
                        {"source", "AuthProfile"},
                        {"reason", "no_cookie_source"}}));

  make_cookie_db(db(), {{".instagram.com", "sessionid"}, {"127.0.0.1", "sessionid"}});
  a = run("media", verify + "check_auth_status []\n");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], Json({{"ok", true}, {"service", "instagram"}, {"state", "valid"}, {"source", "AuthProfile"}}));
  EXPECT_EQ(a[1]["status"]["session_states"]["instagram"], "unknown");

  // A 401 is a refusal: the status then says so without asking again.
  a = run("401", verify + "check_auth_status []\n");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], Json({{"ok", true}, {"service", "instagram"}, {"state", "invalid"}, {"source", "AuthProfile"}}));
  EXPECT_EQ(a[1]["status"]["session_states"]["instagram"], "invalid");
  EXPECT_EQ(a[1]["status"]["services"]["instagram"], true);

  // The site down proves nothing either way.
  a = run("none", verify);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["state"], "unavailable");
  EXPECT_EQ(a[0]["reason"], "inconclusive");
  EXPECT_EQ(run("none", "verify_service_session [\"youtube\"]\n").at(0)["reason"], "no_probe_for_service");
  EXPECT_TRUE(files_named("temp_cookies").empty());
}

TEST_F(SigninCheck, ARefusedSnapshotIsRevokedOnlyWhenItsJarWasSent) {
  make_cookie_db(db(), {{".instagram.com", "sessionid"}});
  auto pushed = push_snapshot("# Netscape HTTP Cookie File\n" +
                              tarv::testing::jar_line(".instagram.com", "sessionid", "IGSNAP1") +
                              tarv::testing::jar_line(".instagram.com", "csrftoken", "CSRF1"));
  ASSERT_EQ(pushed.exit_code, 0) << pushed.output;
  // The site accepts: the snapshot (not the profile) was sent and stays in use.
  auto a = run("media", "verify_service_session [\"instagram\"]\ncheck_auth_status []\n");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], Json({{"ok", true}, {"service", "instagram"}, {"state", "valid"}, {"source", "Chrome"}}));
  EXPECT_EQ(a[1]["status"]["browser_sessions"]["instagram"]["state"], "synced");

  // The site refuses that jar: the snapshot is revoked, the service marked refused.
  a = run("401", "verify_service_session [\"instagram\"]\ncheck_auth_status []\n");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], Json({{"ok", true}, {"service", "instagram"}, {"state", "invalid"}, {"source", "Chrome"}}));
  EXPECT_EQ(a[1]["status"]["browser_sessions"]["instagram"]["browsers"][0]["state"], "revoked");
  EXPECT_EQ(a[1]["status"]["session_states"]["instagram"], "invalid");

  // With the snapshot revoked the profile is what is sent; its refusal revokes nothing more.
  a = run("401", "verify_service_session [\"instagram\"]\n");
  EXPECT_EQ(a.at(0), Json({{"ok", true}, {"service", "instagram"}, {"state", "invalid"}, {"source", "AuthProfile"}}));
  EXPECT_TRUE(files_named("temp_cookies").empty());
}
