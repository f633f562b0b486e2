// The session store and the cookie choice through real programs: tarv-sessions from a shell (parallel
// pushes, killed pushes, the real desktop keyring), and real yt-dlp through tarv-call against a loopback
// page that answers 403 without its cookie, with the sign-in profile's database and with a Firefox profile
// made by the sqlite3 program.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "foundation/json.h"
#include "foundation/listening.h"
#include "foundation/pyjson.h"
#include "test_support/loopback_media.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using tarv::Json;
using tarv::testing::read_file;
using tarv::testing::run_command;
using tarv::testing::TempDir;
using tarv::testing::write_file;

namespace {

// One line of a Netscape cookie jar: domain, subdomain flag, path, secure flag, expiry in Unix
// seconds, name and value, split by tabs. The expiry lies in 2033, so the cookie is live during a
// run. The closing newline lets callers build a jar by joining calls.
std::string jar_line(const std::string& domain, const std::string& name, const std::string& value) {
  return domain + "\tTRUE\t/\tTRUE\t2000000000\t" + name + "\t" + value + "\n";
}

// Text that does not parse as JSON is dropped, so log lines mixed into a program's output do no
// harm. A last line without a newline is still read. A caller that takes .at(0) gets an exception
// when nothing parsed.
std::vector<Json> json_lines(const std::string& out) {
  std::vector<Json> v;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (auto j =
            tarv::foundation::parse_json(out.substr(pos, end == std::string::npos ? std::string::npos : end - pos)))
      v.push_back(*j);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return v;
}

// A private HOME and XDG data folder for the child programs; a keyring program that always fails first
// on PATH, so the key goes to its file (unless a test runs the real keyring).
class SessionsTools : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t_ / "home");
    fs::create_directories(t_ / "bin");
    // The stub needs its execute bit, set on the next line: a PATH search passes over a file that
    // cannot be run and would go on to a real secret-tool.
    write_file(t_ / "bin/secret-tool", "#!/bin/sh\nexit 2\n");
    fs::permissions(t_ / "bin/secret-tool", fs::perms(0755));
  }
  // The front part of a command line, not an environment block: the env program sets these
  // variables and then runs whatever the caller appends. The test process keeps its own HOME and
  // PATH. With fake_keyring the stub's folder comes before the inherited PATH; without it a real
  // secret-tool can be found.
  std::vector<std::string> env(bool fake_keyring = true) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    return {"env", "HOME=" + (t_ / "home").string(), "XDG_DATA_HOME=" + (t_ / "data").string(),
            "XDG_CONFIG_HOME=" + (t_ / "home/.config").string(),
            "PATH=" + (fake_keyring ? (t_ / "bin").string() + ":" : std::string()) + path};
  }
  tarv::testing::CommandResult sessions(std::vector<std::string> args, bool fake_keyring = true) {
    auto argv = env(fake_keyring);
    argv.push_back(TARV_SESSIONS_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
  }
  fs::path root() { return t_ / "data" / "Tarv"; }
  // grep -r over the data root: true when the text appears in any file.
  bool anywhere(const std::string& text) {
    // -F takes the text literally. Only exit status 0, a match, gives true; no match and a grep
    // error, such as a missing root, both give false, so a test should first know that the store
    // was written.
    return run_command({"grep", "-r", "-q", "-F", text, root().string()}).exit_code == 0;
  }
  TempDir t_;
};

}  // namespace

TEST_F(SessionsTools, PushStatesRevokeAndTheRefusedCredential) {
  const std::string jar = "# Netscape HTTP Cookie File\n" + jar_line(".instagram.com", "sessionid", "IGSECRET42") +
                          jar_line(".instagram.com", "csrftoken", "CSRFSECRET42");
  write_file(t_ / "jar.txt", jar);
  // The same two cookies as jar.txt, but in the other order, with a blank line and no header. The
  // bytes of the file differ while the credential is the same, which the push after the revoke
  // depends on.
  write_file(t_ / "reordered.txt", jar_line(".instagram.com", "csrftoken", "CSRFSECRET42") + "\n" +
                                       jar_line(".instagram.com", "sessionid", "IGSECRET42"));
  // Without sessionid this jar has to be refused, while the good jar in the same push is stored
  // and the exit code stays 0.
  write_file(t_ / "nosession.txt", jar_line(".instagram.com", "csrftoken", "x"));
  auto r = sessions(
      {"push", "instagram:Chrome:" + (t_ / "jar.txt").string(), "instagram:Edge:" + (t_ / "nosession.txt").string()});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Counted over all lines, so the test does not depend on the order in which the two answers are
  // printed.
  int stored = 0, refused = 0;
  for (auto& l : json_lines(r.output)) {
    if (l["stored"] == true) ++stored;
    if (l["reason"] == "missing_auth_cookie") ++refused;
  }
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(refused, 1);
  r = sessions({"states"});
  auto states = json_lines(r.output).at(0);
  EXPECT_EQ(states["browser_sessions"]["instagram"]["state"], "synced");
  EXPECT_EQ(states["browser_sessions"]["instagram"]["source"], "Chrome");
  EXPECT_EQ(states["needs_session"].size(), 11u);
  EXPECT_FALSE(anywhere("IGSECRET42"));
  EXPECT_FALSE(anywhere("CSRFSECRET42"));
  // The stub keyring failed, so the key must have gone to its file.
  EXPECT_TRUE(fs::exists(root() / "keys/session.key"));

  r = sessions({"source", "https://www.instagram.com/p/x/"});
  auto src = json_lines(r.output).at(0);
  EXPECT_EQ(src["kind"], "snapshot");
  EXPECT_EQ(src["auth_source"], "browser");
  // The pushed jar is longer than 64 characters, so this field cannot be the jar itself; the next
  // check makes sure that the session value is nowhere in the output.
  EXPECT_EQ(src["cookies_txt"].get<std::string>().size(), 64u);
  EXPECT_EQ(r.output.find("IGSECRET42"), std::string::npos);

  ASSERT_EQ(sessions({"revoke", "instagram", (t_ / "jar.txt").string()}).exit_code, 0);
  states = json_lines(sessions({"states"}).output).at(0);
  EXPECT_EQ(states["browser_sessions"]["instagram"]["state"], "revoked");
  // Another browser name and another file layout, yet the push is refused: the comparison must
  // rest on the cookies, not on the bytes of the file or where it came from.
  r = sessions({"push", "instagram:Firefox:" + (t_ / "reordered.txt").string()});
  auto l = json_lines(r.output).at(0);
  EXPECT_EQ(l["reason"], "same_revoked_credential");
  EXPECT_EQ(l["stored"], false);
  // A jar named on the command line is used even though the service's stored session is revoked.
  src = json_lines(
            sessions({"source", "https://www.instagram.com/p/x/", "--jar", (t_ / "nosession.txt").string()}).output)
            .at(0);
  EXPECT_EQ(src["kind"], "explicit");
  ASSERT_EQ(sessions({"forget", "instagram"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(root() / "sessions/instagram.chrome.bin"));
  EXPECT_EQ(sessions({"nonsense"}).exit_code, 2);
}

// Pushes killed at random moments leave an index that parses (or none at all), never a torn one.
TEST_F(SessionsTools, KilledPushesNeverTearTheIndex) {
  std::vector<std::string> pushes;
  const char* svcs[] = {"youtube", "twitter", "reddit", "vimeo", "twitch", "patreon"};
  for (int i = 0; i < 6; ++i) {
    // Each service gets its own letter repeated 4000 times, so the six jars differ and each is
    // several kilobytes long.
    write_file(t_ / ("j" + std::to_string(i)), jar_line(".example.com", "SID", std::string(4000, 'a' + i)));
    pushes.push_back(std::string(svcs[i]) + ":B" + std::to_string(i) + ":" + (t_ / ("j" + std::to_string(i))).string());
  }
  auto argv = env();
  argv.push_back(TARV_SESSIONS_PATH);
  argv.push_back("push");
  argv.insert(argv.end(), pushes.begin(), pushes.end());
  // These pointers lead into the strings of argv, so argv must not change while av is in use.
  // Building the list before the fork also spares the child any allocation before execvp, which
  // needs the closing null.
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (int round = 0; round < 25; ++round) {
    // Forked by hand because the test needs the process id while the program is still running. The
    // env program replaces itself with tarv-sessions under the same id, so the signal reaches the
    // tool.
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      execvp(av[0], av.data());
      // Reached only if execvp fails; _exit keeps the child from going on with the parent's test
      // loop or its exit handlers.
      _exit(127);
    }
    // The delay climbs in steps of 500 µs and repeats every ten rounds: round 0 waits 200 µs,
    // round 9 waits 4700 µs, round 10 waits 200 µs again. A child that has already finished stays
    // a zombie until waitpid, so its id still belongs to it when the signal is sent.
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 10) + 200));
    ::kill(pid, SIGKILL);
    int st = 0;
    // Reaps the child, and makes sure that it is gone before its index is read.
    waitpid(pid, &st, 0);
    auto idx = root() / "sessions/index.json";
    // A kill before the first index write leaves no file, which is allowed.
    if (fs::exists(idx)) {
      auto j = tarv::foundation::parse_json(read_file(idx));
      ASSERT_TRUE(j && j->is_object()) << "round " << round << ": " << read_file(idx);
    }
  }
  // The last full run still stores all six.
  auto r = run_command(argv);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto states = json_lines(sessions({"states"}).output).at(0);
  for (auto s : svcs) EXPECT_EQ(states["browser_sessions"][s]["state"], "synced") << s;
}

TEST_F(SessionsTools, RealDesktopKeyringHoldsTheKey) {
  for (auto tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  write_file(t_ / "jar.txt", jar_line(".reddit.com", "reddit_session", "REDDITSECRET"));
  // Each call starts a fresh D-Bus session with its own keyring daemon, unlocked by the same
  // password. In sh -c the tool's path becomes $0 and the arguments become $@, so exec passes them
  // on unchanged. HOME and the data folder stay the same between calls, which lets the second
  // session find what the first one saved.
  auto in_session = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = env(false);
    argv.insert(argv.end(), {"dbus-run-session", "--", "sh", "-c",
                             "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "
                             "\"$0\" \"$@\" 2>/dev/null",
                             TARV_SESSIONS_PATH});
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
  };
  auto r = in_session({"push", "reddit:Chrome:" + (t_ / "jar.txt").string()});
  ASSERT_NE(r.output.find("\"stored\": true"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(root() / "keys/session.key")) << "the key lives in the keyring";
  // A second desktop session opens the same snapshot.
  r = in_session({"source", "https://www.reddit.com/r/x"});
  EXPECT_NE(r.output.find("\"kind\": \"snapshot\""), std::string::npos) << r.output;
  EXPECT_FALSE(anywhere("REDDITSECRET"));
}

// ---------------------------------------------------------------------------------------------
// Real yt-dlp through tarv-call.

namespace {

// A page that answers 403 unless the request carries tarv_auth=<expected>, and the clip it links to.
class PrivateHost {
 public:
  PrivateHost(std::string expected, std::string clip) : expected_(std::move(expected)), clip_(std::move(clip)) {
    server_.Get("/private.html", [this](const httplib::Request& req, httplib::Response& res) {
      std::string cookie = req.get_header_value("Cookie");
      {
        std::lock_guard l(mu_);
        // Recorded before the check, so refused requests are listed too.
        cookies_.push_back(cookie);
      }
      // A substring search, because the header may hold other cookies as well: "a=1;
      // tarv_auth=FOX456" passes when FOX456 is expected.
      if (cookie.find("tarv_auth=" + expected_) == std::string::npos) {
        res.status = 403;
        res.set_content("forbidden", "text/plain");
        return;
      }
      res.set_content("<html><head><title>private</title></head><body><video src=\"/clip.mp4\"></video></body></html>",
                      "text/html");
    });
    // The clip needs no cookie; only the page tests the session.
    server_.Get("/clip.mp4",
                [this](const httplib::Request&, httplib::Response& res) { res.set_content(clip_, "video/mp4"); });
    // Binding comes before the listening thread starts, so url() has the real port as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarv::foundation::start_listening("test-server", server_);
  }
  ~PrivateHost() {
    // stop() ends the listening loop so that join can return; the thread must be joined before its
    // std::thread is destroyed, or the program terminates.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(port_) + p; }
  std::vector<std::string> cookies() {
    // The handlers run on the server's threads, so the list is copied under the lock.
    std::lock_guard l(mu_);
    return cookies_;
  }

 private:
  httplib::Server server_;
  std::string expected_, clip_;
  std::mutex mu_;
  std::vector<std::string> cookies_;
  int port_ = 0;
  std::thread thread_;
};

tarv::testing::MadeMedia& media() {
  // Made on the first call and then shared by the tests of this program.
  static tarv::testing::MadeMedia m;
  return m;
}

// Chromium's cookie table as the web view writes it (schema 17), the value in clear.
void make_chromium_db(const fs::path& db, const std::string& host, const std::string& name, const std::string& value) {
  // The texts are pasted into the SQL as they are, so they must not contain a single quote. The
  // row is not marked secure because the page is served over plain http. Chromium counts
  // microseconds from 1601: 15746918400 s less 11644473600 s is 4102444800 in Unix time, the start
  // of 2100 and the same expiry as in the Firefox table.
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
      "INSERT INTO cookies VALUES(13300000000000000,'" +
      host + "','','" + name + "','" + value +
      "',X'','/',15746918400000000,0,0,13300000000000000,1,1,1,-1,1,80,0,13300000000000000);";
  // A failed ASSERT leaves only this helper; the calling test is marked failed but goes on.
  ASSERT_EQ(run_command({"sqlite3", db.string(), sql}).exit_code, 0);
}

void make_firefox_db(const fs::path& db, const std::string& host, const std::string& name, const std::string& value) {
  fs::create_directories(db.parent_path());
  std::string sql =
      "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '', name TEXT,"
      " value TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER,"
      " isSecure INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0, sameSite INTEGER DEFAULT 0,"
      " rawSameSite INTEGER DEFAULT 0, schemeMap INTEGER DEFAULT 0);"
      "INSERT INTO moz_cookies(name,value,host,path,expiry,lastAccessed,creationTime,isSecure,isHttpOnly)"
      " VALUES('" +
      name + "','" + value + "','" + host + "','/',4102444800,1700000000000000,1700000000000000,0,0);";
  ASSERT_EQ(run_command({"sqlite3", db.string(), sql}).exit_code, 0);
}

}  // namespace

class SessionsYtdlp : public SessionsTools {
 protected:
  // Runs tarv-call run_ytdlp on the private page; the lines it printed.
  std::vector<Json> download(PrivateHost& host, const Json& extra = Json::array()) {
    // tarv-call takes the yt-dlp arguments as one JSON text. yt-dlp fills the %(title)s and
    // %(ext)s fields itself, so the file lands in the out folder of the private world.
    std::string args = tarv::foundation::py_dumps(
        Json::array({"-o", (t_ / "out" / "%(title)s.%(ext)s").string(), host.url("/private.html")}));
    auto argv = env();
    argv.insert(argv.end(), {TARV_CALL_PATH, "run_ytdlp", args});
    for (auto& e : extra) argv.push_back(e.get<std::string>());
    argv.insert(argv.end(), {"--timeout", "120"});
    auto r = run_command(argv);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return json_lines(r.output);
  }
  // The first onComplete line decides, by its first argument; output without such a line counts as
  // failure.
  static bool succeeded(const std::vector<Json>& lines) {
    for (auto& l : lines)
      if (l.value("callback", "") == "onComplete") return l["args"][0] == true;
    return false;
  }
  bool no_temp_jar_left() {
    std::error_code ec;
    // rfind with position 0 tests only the start of the name. The error_code forms keep the walk
    // from throwing.
    for (fs::recursive_directory_iterator it(t_.path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().rfind("temp_cookies_", 0) == 0) return false;
    return true;
  }
};

TEST_F(SessionsYtdlp, SignInProfileCookieReachesThePrivatePage) {
  PrivateHost host("PROFILE123", read_file(media().clip()));
  make_chromium_db(root() / "AuthProfile/EBWebView/Default/Network/Cookies", "127.0.0.1", "tarv_auth", "PROFILE123");
  auto lines = download(host);
  EXPECT_TRUE(succeeded(lines)) << tarv::foundation::py_dumps(Json(lines));
  size_t media_files = 0;
  std::string names;
  std::error_code ec;
  for (fs::directory_iterator it(t_ / "out", ec), end; !ec && it != end; it.increment(ec)) {
    names += it->path().filename().string() + " ";
    // The comparison adds 0 or 1. The size limit keeps an empty or stub file from counting as the
    // clip, and a missing out folder simply leaves the count at 0.
    media_files += it->path().extension() == ".mp4" && fs::file_size(it->path()) > 1000;
  }
  EXPECT_EQ(media_files, 1u) << names;
  auto seen = host.cookies();
  ASSERT_FALSE(seen.empty());
  // The last recorded page request is the one checked, since earlier ones may have gone out
  // without the cookie.
  EXPECT_NE(seen.back().find("tarv_auth=PROFILE123"), std::string::npos);
  EXPECT_TRUE(no_temp_jar_left());
}

TEST_F(SessionsYtdlp, FirefoxProfileWhenNoSignInProfile) {
  PrivateHost host("FOX456", read_file(media().clip()));
  // No AuthProfile database is made here, so the cookie can come only from this profile under the
  // private HOME.
  make_firefox_db(t_ / "home/.mozilla/firefox/x.default/cookies.sqlite", "127.0.0.1", "tarv_auth", "FOX456");
  auto lines = download(host);
  EXPECT_TRUE(succeeded(lines)) << tarv::foundation::py_dumps(Json(lines));
  auto seen = host.cookies();
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().find("tarv_auth=FOX456"), std::string::npos);
  EXPECT_TRUE(no_temp_jar_left());
}

TEST_F(SessionsYtdlp, NoCookieSourceGetsTheRefusal) {
  PrivateHost host("NOBODY", read_file(media().clip()));
  auto lines = download(host);
  EXPECT_FALSE(succeeded(lines));
  // Not even a wrong tarv_auth value may be sent, so the search is for the bare name.
  for (auto& c : host.cookies()) EXPECT_EQ(c.find("tarv_auth"), std::string::npos);
}
