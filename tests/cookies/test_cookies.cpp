// Cookie jars, fingerprints (python3 as the oracle), the protected session store with its states,
// revocation and forgetting, the cookie source of a run, and the player's cookie helpers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <thread>

#include "app/pageapi/sessions_page.h"
#include "config/config.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/pyjson.h"
#include "cookies/cookie_source.h"
#include "cookies/jars.h"
#include "cookies/player_helpers.h"
#include "cookies/store.h"
#include "test_support/session_world.h"

namespace fs = std::filesystem;
using namespace tarv::cookies;
using tarv::Json;
using tarv::testing::jar_line;
using tarv::testing::read_file;
using tarv::testing::SessionWorld;

namespace {
// The states as the page receives them.
Json page(const BrowserSessionStates& states) { return tarv::app::pageapi::to_page(states); }
}  // namespace
using tarv::testing::TempDir;
using tarv::testing::write_file;

namespace {

// The login cookie together with one that is not. Both values are distinctive strings, so later
// tests can search the stored files for them byte by byte.
const std::string IG_JAR =
    jar_line(".instagram.com", "sessionid", "SECRETVALUE1") + jar_line(".instagram.com", "csrftoken", "CSRF1");

// Each inner array is domain, path, name, value. These are the four parts of a jar line that the
// reader keeps; the two flags and the expiry date have no place in a CookieRecord.
std::vector<CookieRecord> recs(std::initializer_list<std::array<const char*, 4>> l) {
  std::vector<CookieRecord> out;
  for (auto& r : l) out.push_back({r[0], r[1], r[2], r[3]});
  return out;
}

}  // namespace

// A line counts once it has at least seven tab-separated fields, of which the first, third, sixth
// and seventh are kept. Anything shorter, blank or starting with # after leading blanks is passed
// over without failing the rest of the jar.
TEST(SessionsJars, ReaderTable) {
  struct Case {
    std::string name, jar;
    std::vector<CookieRecord> want;
  };
  // Field order in a jar line is domain, flag, path, flag, expiry, name, value. Only the domain is
  // normalised: "/P", "N" and "V " keep their case and the trailing space, because a changed value
  // would no longer be the cookie the site issued.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"comments and blanks", "# Netscape HTTP Cookie File\n\n   \n  # x\t1\t2\t3\t4\t5\t6\n", {}},
      {"httponly prefix is a comment", "#HttpOnly_.x.com\tTRUE\t/\tTRUE\t0\tn\tv\n", {}},
      {"six fields", ".x.com\tTRUE\t/\tTRUE\t0\tn\n", {}},
      {"eight fields keep the seventh", ".x.com\tTRUE\t/\tTRUE\t0\tn\tv\textra\n", recs({{".x.com", "/", "n", "v"}})},
      {"domain lower-cased only", ".X.Com\tTRUE\t/P\tTRUE\t0\tN\tV \n", recs({{".x.com", "/P", "N", "V "}})},
      {"leading spaces stay", "  x.com\tTRUE\t/\tTRUE\t0\tn\tv", recs({{"  x.com", "/", "n", "v"}})},
      {"crlf", "a.com\tF\t/\tF\t0\tn\tv\r\nb.com\tF\t/\tF\t0\tm\tw\r\n",
       recs({{"a.com", "/", "n", "v"}, {"b.com", "/", "m", "w"}})},
      {"unicode breaks",
       "a.com\tF\t/\tF\t0\tn\tv\xE2\x80\xA8"
       "b.com\tF\t/\tF\t0\tm\tw\xC2\x85"
       "c.com\tF\t/\tF\t0\to\tx\x0b",
       recs({{"a.com", "/", "n", "v"}, {"b.com", "/", "m", "w"}, {"c.com", "/", "o", "x"}})},
      {"duplicates kept", "a.com\tF\t/\tF\t0\tn\tv\na.com\tF\t/\tF\t0\tn\tv\n",
       recs({{"a.com", "/", "n", "v"}, {"a.com", "/", "n", "v"}})},
      {"empty value", "a.com\tF\t/\tF\t0\tn\t\n", recs({{"a.com", "/", "n", ""}})},
  };
  // The case name is printed on a mismatch, since the jars themselves are hard to tell apart in
  // test output.
  for (const auto& c : cases) EXPECT_EQ(_parse_netscape_cookies(c.jar), c.want) << c.name;
}

// A cookie goes to a host that equals its domain or lies below it, once leading dots are dropped
// and the host is lower-cased. A domain written without a dot covers subdomains too, so b=2
// reaches IMG.example.com.
TEST(SessionsJars, CookieHeaderForHost) {
  // The name "a" occurs twice on purpose: both are sent, in jar order, with no merging. The domain
  // with two leading dots checks that all of them are stripped, not just one.
  const std::string jar = jar_line(".Example.com", "a", "1") + jar_line("example.com", "b", "2") +
                          jar_line("..img.example.com", "c", "3") + jar_line("other.com", "d", "4") +
                          jar_line("example.com", "a", "5");
  struct Case {
    const char* host;
    const char* want;
  };
  // cdn.img.example.com ends in .example.com and in .img.example.com, so it gets a, b, c and the
  // second a. badexample.com ends in the same letters but not at a dot, so it gets nothing, and
  // neither does an empty host.
  for (auto c : {Case{"example.com", "a=1; b=2; a=5"}, Case{"IMG.example.com", "a=1; b=2; c=3; a=5"},
                 Case{"cdn.img.example.com", "a=1; b=2; c=3; a=5"}, Case{"badexample.com", ""},
                 Case{"other.com", "d=4"}, Case{"", ""}})
    EXPECT_EQ(cookie_header_for(jar, c.host), c.want) << c.host;
  // A jar that holds only comments gives an empty header value, not an error.
  EXPECT_EQ(cookie_header_for("# only\n\n", "example.com"), "");
}

// The first helper picks the cookie options out of a command, and the second puts such options
// into a command that has none.
TEST(SessionsJars, CookieOptionsOfCommands) {
  Argv cmd{"yt-dlp", "--cookies", "/t/j.txt", "-f", "b", "--cookies-from-browser", "firefox", "--", "http://x"};
  // Each recognised option is copied with the token after it, in command order; everything else,
  // such as -f b and the link, is left behind.
  EXPECT_EQ(cookie_args_of(cmd), (Argv{"--cookies", "/t/j.txt", "--cookies-from-browser", "firefox"}));
  // An option at the very end has no value to copy, so it is dropped and not returned alone.
  EXPECT_EQ(cookie_args_of({"a", "--cookies"}), Argv{});
  // Only the two-token form is recognised; an option joined to its value by an equals sign is
  // passed over.
  EXPECT_EQ(cookie_args_of({"--cookies=x", "y"}), Argv{});
  // The value token is examined like any other.
  EXPECT_EQ(cookie_args_of({"--cookies", "--cookies", "x"}), (Argv{"--cookies", "--cookies", "--cookies", "x"}));
  Argv bare{"gallery-dl", "-o", "x", "--", "http://x"};
  // A command that already names a cookie source comes back unchanged, so the added options never
  // compete with its own.
  EXPECT_EQ(with_original_cookies(cmd, {"--cookies", "j"}), cmd);
  EXPECT_EQ(with_original_cookies(bare, {}), bare);
  // The options go in before "--", because everything after that marker is read as a link and not
  // as an option.
  EXPECT_EQ(with_original_cookies(bare, {"--cookies", "j"}),
            (Argv{"gallery-dl", "-o", "x", "--cookies", "j", "--", "http://x"}));
}

// The text is returned only when the command names a readable UTF-8 file. Each other case gives an
// absent result and not an empty string.
TEST(SessionsJars, JarTextOfACommand) {
  TempDir t;
  write_file(t / "j.txt", IG_JAR);
  // These two bytes can never occur in valid UTF-8, so the file opens and reads but its text is
  // refused.
  write_file(t / "bad.txt", std::string("\xff\xfe", 2));
  EXPECT_EQ(_cookies_file_text({"x", "--cookies", (t / "j.txt").string()}), IG_JAR);
  // The first --cookies decides. Its file is missing, and the good jar named by the second option
  // is not tried in its place.
  EXPECT_FALSE(_cookies_file_text({"x", "--cookies", (t / "gone.txt").string(), "--cookies", (t / "j.txt").string()}));
  EXPECT_FALSE(_cookies_file_text({"x", "--cookies-from-browser", "firefox"}));
  // A folder exists at this path but cannot be read as a jar, so existence alone is not enough.
  EXPECT_FALSE(_cookies_file_text({"x", "--cookies", t.path().string()}));
  EXPECT_FALSE(_cookies_file_text({"x", "--cookies", (t / "bad.txt").string()}));
  EXPECT_FALSE(_cookies_file_text({"x", "--cookies"}));
}

// Three digests per jar are compared with an independent computation: all records, the login
// cookies of one service, and the account. Records are sorted and joined with the control
// characters 0x1e and 0x1f before hashing, so a change of order or separator on the C++ side shows
// here.
TEST(SessionsFingerprints, AgainstPython) {
  // The canonical digest written out by python3 from the same text.
  const std::string oracle = R"PY(
import sys, hashlib, json
login = {'instagram': ['sessionid'], 'twitter': ['auth_token'], 'tiktok': ['sessionid', 'sessionid_ss', 'sid_tt']}
allnames = {'sessionid','auth_token','sessionid_ss','sid_tt','c_user','xs','reddit_session','vimeo','auth-token','session_id','SESSDATA','access_token','oauth_token'}
def d(r):
    return hashlib.sha256('\x1e'.join('\x1f'.join(x) for x in sorted(r)).encode('utf-8')).hexdigest() if r else 'None'
for t in json.loads(sys.stdin.buffer.read().decode('utf-8')):
    recs = []
    for line in t.splitlines():
        if not line.strip() or line.lstrip().startswith('#'): continue
        f = line.split('\t')
        if len(f) < 7: continue
        recs.append((f[0].lower(), f[2], f[5], f[6]))
    acc = [r for r in recs if r[2] in allnames]
    print(d(recs), d([r for r in recs if r[2] in login.get('instagram', [])]), d(acc if acc else recs))
)PY";
  // The second jar has .a.com and .A.com, which become the same domain and are then ordered by
  // value, 0 before 1. The fourth has a login cookie with an empty value, which still counts, and
  // line breaks other than a plain newline. The last two hold no record at all.
  const std::vector<std::string> jars = {
      IG_JAR,
      "# c\n" + jar_line(".b.com", "z", "é ü") + jar_line(".a.com", "y", "1") + jar_line(".A.com", "y", "0"),
      jar_line("x.com", "auth_token", "t") + jar_line("x.com", "ct0", "c"),
      "a.com\tF\t/\tF\t0\tn\tv\r\nb.com\tF\t/p\tF\t0\tm\tw\xE2\x80\xA9" + jar_line(".instagram.com", "sessionid", ""),
      "",
      "a.com\tF\t/\tF\t0\tn\n",
  };
  // The jars travel to python as one JSON list, so tabs and unusual line breaks inside them arrive
  // intact. Python splits the lines itself, which also checks the reader.
  std::string want = tarv::testing::python(oracle, tarv::foundation::py_dumps(Json(jars))), got;
  for (const auto& jar : jars) {
    auto s = _session_fingerprint(jar), l = _login_fingerprint("Instagram", jar), a = _jar_account_fingerprint(jar);
    // An absent digest is written as "None" and the three are parted by single spaces, to match
    // what python's print gives for the same jar.
    got += s.value_or("None") + " " + l.value_or("None") + " " + a.value_or("None") + "\n";
  }
  EXPECT_EQ(got, want);
}

// The fingerprints have to survive a browser exporting the same cookies again, and still tell two
// credentials apart. Order, flags, expiry, comments, line endings and domain case must not count,
// while names, values and repeated lines must.
TEST(SessionsFingerprints, WhatCountsAndWhatDoesNot) {
  const std::string base = jar_line(".x.com", "auth_token", "T") + jar_line(".x.com", "ct0", "C");
  const std::string same_variants[] = {
      jar_line(".x.com", "ct0", "C") + jar_line(".x.com", "auth_token", "T"),                      // order
      jar_line(".x.com", "auth_token", "T", "1") + jar_line(".x.com", "ct0", "C", "99"),           // expiry
      ".X.COM\tFALSE\t/\tFALSE\t5\tauth_token\tT\r\n# c\n\n.x.com\tTRUE\t/\tTRUE\t7\tct0\tC\r\n",  // flags, case, crlf
  };
  for (const auto& v : same_variants) {
    EXPECT_EQ(_session_fingerprint(v), _session_fingerprint(base)) << v;
    EXPECT_EQ(_login_fingerprint("twitter", v), _login_fingerprint("twitter", base));
    EXPECT_EQ(_jar_account_fingerprint(v), _jar_account_fingerprint(base));
  }
  // Cookie names are case-sensitive, unlike domains: AUTH_TOKEN is another cookie than auth_token.
  EXPECT_NE(_session_fingerprint(base),
            _session_fingerprint(jar_line(".x.com", "AUTH_TOKEN", "T") + jar_line(".x.com", "ct0", "C")));
  // Records are sorted but not reduced to unique ones, so the same line given twice yields another
  // digest.
  EXPECT_NE(_session_fingerprint(base), _session_fingerprint(base + jar_line(".x.com", "ct0", "C")));
  // A non-login cookie changes the credential, not the account.
  const std::string more = base + jar_line(".x.com", "guest", "G");
  EXPECT_NE(_session_fingerprint(more), _session_fingerprint(base));
  // The service name is matched without regard to case, and the extra guest cookie stays outside
  // the login digest.
  EXPECT_EQ(_login_fingerprint("Twitter", more), _login_fingerprint("twitter", base));
  EXPECT_EQ(_jar_account_fingerprint(more), _jar_account_fingerprint(base));
  // No login cookie: absent login, account = credential.
  const std::string anon = jar_line(".x.com", "ct0", "C");
  EXPECT_FALSE(_login_fingerprint("twitter", anon));
  // With no known login cookie to pick out, the account digest falls back to all the records. Two
  // anonymous jars then differ as soon as any cookie does.
  EXPECT_EQ(_jar_account_fingerprint(anon), _session_fingerprint(anon));
  // A service with no login cookie to find in this jar, an unknown service and an empty name all
  // give an absent digest.
  for (const char* svc : {"youtube", "nosuch", ""}) EXPECT_FALSE(_login_fingerprint(svc, base)) << svc;
  // No records means no digest, not the digest of an empty text. Otherwise two empty jars would
  // compare as the same credential.
  for (auto f : {_session_fingerprint("# x\n"), _login_fingerprint("twitter", ""), _jar_account_fingerprint("\n")})
    EXPECT_FALSE(f);
  // SHA-256 gives 32 bytes, written as 64 lower-case hexadecimal digits. The stored index compares
  // these as plain strings, so the case matters.
  auto fp = *_session_fingerprint(base);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SessionsPlayerHelpers, LoginWallKvAndJarRemoval) {
  struct Case {
    std::string text;
    bool wall;
  };
  // A text is a login wall when it speaks of private or protected content, whatever the letter
  // case. The second case mentions a private video too, but its 429 wins: too many requests is not
  // cured by signing in. The bot check asks for a sign-in as well and is still not counted.
  for (const auto& c :
       {Case{"ERROR: Private video. Sign in if you\xE2\x80\x99ve been granted access", true},
        Case{"VIDEO IS PRIVATE\nHTTP Error 429: Too Many", false}, Case{"Sign in to confirm you're not a bot", false},
        Case{"", false}, Case{"ERROR: 404", false}, Case{"This is a protected tweet", true}})
    EXPECT_EQ(classify_ytdlp_player_error(c.text).has_value(), c.wall) << c.text;
  // The prefix is the length of the value between percent signs, the form in which mpv takes a
  // value literally, so separators inside it are not parsed.
  EXPECT_EQ(_mpv_kv_value("abc"), "%3%abc");
  // The length counts bytes, not characters: this one letter takes two bytes in UTF-8, hence 2.
  EXPECT_EQ(_mpv_kv_value("\xC3\xA9"), "%2%\xC3\xA9");
  EXPECT_EQ(_mpv_kv_value(""), "%0%");
  // A number is turned into text first and then measured, so 42 has length 2.
  EXPECT_EQ(_mpv_kv_value(int64_t{42}), "%2%42");

  TempDir t;
  // The log goes to a file in the temporary folder, so that the warning can be read back below.
  tarv::foundation::setup_app_logger(t / "app.log");
  // A jar that is already gone counts as removed, so calling this twice does no harm.
  EXPECT_TRUE(_supprimer_jar_cookies(t / "missing_temp_cookies_x.txt"));
  write_file(t / "temp_cookies_a.txt", "x");
  EXPECT_TRUE(_supprimer_jar_cookies(t / "temp_cookies_a.txt"));
  EXPECT_FALSE(fs::exists(t / "temp_cookies_a.txt"));
  // A folder of that name cannot be unlinked: another error, no retries, one warning naming the file only.
  fs::create_directories(t / "sub" / "temp_cookies_dir.txt" / "x");
  EXPECT_FALSE(_supprimer_jar_cookies(t / "sub" / "temp_cookies_dir.txt"));
  // The logger is taken off the file before it is read and before the temporary folder disappears.
  tarv::foundation::reset_app_logger();
  auto log = read_file(t / "app.log");
  EXPECT_NE(log.find("jar de cookies du lecteur non supprime : temp_cookies_dir.txt"), std::string::npos) << log;
  // The folder path must stay out of the log; only the file name may appear in the warning.
  EXPECT_EQ(log.find((t / "sub").string()), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Session store.

class SessionsStore : public SessionWorld {
 protected:
  fs::path dir() { return sessionsDir(); }
  static fs::path sessionsDir() { return sessions_dir(); }
  // Reads the raw file and not the store's own reader, so a test sees what is really on disk,
  // without any repair or conversion.
  Json index() { return Json::parse(read_file(dir() / "index.json")); }
  // Plants an index behind the store's back, for old layouts and backdated entries. The folder is
  // made first because it does not exist until something has been stored.
  void write_index(const Json& j) {
    fs::create_directories(dir());
    write_file(dir() / "index.json", j.dump());
  }
};

TEST_F(SessionsStore, KeysFilesAndTheIndexView) {
  struct K {
    std::optional<std::string> label;
    const char* key;
  };
  // The key becomes part of a file name, so only letters and digits survive, lower-cased:
  // "../../etc" turns into "etc" and cannot leave the folder. A long label is shortened, and a
  // label with nothing left falls back to "browser". "Brave 1.2" becomes "brave12".
  for (auto k :
       {K{"Chrome", "chrome"}, K{"Edge", "edge"}, K{"Brave 1.2", "brave12"}, K{"../../etc", "etc"}, K{"", "browser"},
        K{std::nullopt, "browser"}, K{"-- !!", "browser"}, K{std::string(40, 'Q'), "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"}})
    EXPECT_EQ(_browser_key(k.label), k.key);
  EXPECT_EQ(sessions_dir(), root_ / "sessions");
  // A snapshot is named service.key.bin. The legacy flag selects the older name without a browser,
  // which could hold just one session per service.
  EXPECT_EQ(_session_file("instagram", "chrome"), dir() / "instagram.chrome.bin");
  EXPECT_EQ(_session_file("instagram", "chrome", true), dir() / "instagram.bin");
  EXPECT_EQ(_session_file("instagram", "chrome", false), dir() / "instagram.chrome.bin");

  // Two shapes appear here: "a" and "b" are flat entries with the fields directly under the
  // service, while "f" holds one entry per browser key. The others are damaged or empty and must
  // read as no session.
  Json idx = {{"a", {{"source", "Chrome"}, {"revoked", false}}},
              {"b", {{"revoked", true}}},
              {"c", Json::object()},
              {"d", Json::array()},
              {"e", "text"},
              {"f", {{"edge", {{"source", "Edge"}}}, {"x", "y"}}}};
  // A flat entry is lifted under the key made from its source, Chrome to chrome, and marked legacy
  // so that its file is looked for under the older name.
  EXPECT_EQ(_service_sessions(idx, "a"),
            (Json{{"chrome", {{"source", "Chrome"}, {"revoked", false}, {"legacy", true}}}}));
  // Without a source there is no label to make a key from, so the entry lands under "browser".
  EXPECT_EQ(_service_sessions(idx, "b"), (Json{{"browser", {{"revoked", true}, {"legacy", true}}}}));
  for (auto k : {"c", "d", "e", "zz"}) EXPECT_EQ(_service_sessions(idx, k), Json::object()) << k;
  // The valid browser entry is kept and the malformed one beside it is dropped, so one bad member
  // does not cost the service its sessions.
  EXPECT_EQ(_service_sessions(idx, "f"), (Json{{"edge", {{"source", "Edge"}}}}));
  // The view is a copy. Changing it leaves the index alone until the caller writes the change
  // back.
  Json view = _service_sessions(idx, "f");
  view["edge"]["source"] = "changed";
  EXPECT_EQ(idx["f"]["edge"]["source"], "Edge");

  // Garbage index text reads as empty.
  for (std::string text : {"", "[]", "{\"a\": ", "\xff{}", "null", "{}"}) {
    // This first write only makes sure the folder exists; the next line replaces the content with
    // the damaged text.
    write_index(Json::object());
    write_file(dir() / "index.json", text);
    EXPECT_EQ(_read_sessions_index(), Json::object()) << text;
  }
  fs::remove_all(dir());
  EXPECT_EQ(_read_sessions_index(), Json::object());
  // Writing creates the folder; non-ASCII stays unescaped; 0600 in 0700.
  EXPECT_TRUE(_write_sessions_index({{"youtube", {{"chrome", {{"source", "Navigateur é"}}}}}}, false));
  EXPECT_NE(read_file(dir() / "index.json").find("Navigateur é"), std::string::npos);
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(dir() / "index.json"), 0600u);
  // The file must be byte for byte the two-space indented form of what the store reads back from
  // it.
  EXPECT_EQ(read_file(dir() / "index.json"),
            tarv::foundation::py_dumps(_read_sessions_index(), {.indent = 2, .ensure_ascii = false}));
}

// A damaged index (truncated, nested past the depth bound, not an object) is set aside like every state
// file, and the sessions whose snapshots are still there are listed again: none is orphaned.
TEST_F(SessionsStore, DamagedIndexIsSetAsideAndRebuilt) {
  const std::string yt = jar_line(".youtube.com", "SID", "Y1");
  const std::string truncated = "{\"instagram\": {\"chrome\": {\"source\": \"Chrome\", \"syn";
  // The brackets balance, so this is well-formed JSON and can only be refused for its depth.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  for (const std::string& damage : {truncated, deep, std::string("[1, 2]")}) {
    SCOPED_TRACE(damage.substr(0, 40));
    // Each round starts from an empty folder; a file set aside in the previous round would spoil
    // the count of one below.
    fs::remove_all(dir());
    ASSERT_TRUE(store_browser_session("instagram", IG_JAR, "Chrome"));
    ASSERT_TRUE(store_browser_session("youtube", yt, "Firefox"));
    const Json before = index();
    write_file(dir() / "index.json", damage);
    // Merely loading triggers the repair. The index no longer names any session, so the service
    // and browser have to come from the snapshot files that are still there.
    EXPECT_EQ(load_browser_session("instagram"), IG_JAR);
    EXPECT_EQ(load_browser_session("youtube"), yt);
    std::vector<std::string> aside;
    for (auto& e : fs::directory_iterator(dir()))
      if (e.path().filename().string().rfind("index.corrupted-", 0) == 0) aside.push_back(read_file(e.path()));
    // Two loads ran, yet only one file was set aside: the first load left a valid index behind, so
    // the second had nothing to repair.
    ASSERT_EQ(aside.size(), 1u) << "the damaged index is kept beside the new one";
    EXPECT_EQ(aside[0], damage);
    const Json now = index();
    for (const auto& [service, key] : {std::pair{"instagram", "chrome"}, std::pair{"youtube", "firefox"}}) {
      ASSERT_TRUE(now.contains(service) && now[service].contains(key)) << now.dump();
      // Both digests must equal those from before the damage. A rebuilt entry without them could
      // not be matched when the same credential is pushed or revoked later.
      EXPECT_EQ(now[service][key]["fingerprint"], before[service][key]["fingerprint"]);
      EXPECT_EQ(now[service][key]["login"], before[service][key]["login"]);
      EXPECT_EQ(now[service][key]["revoked"], false);
    }
    // The rebuilt index describes the snapshots, and no cookie value from them may end up in it in
    // clear.
    EXPECT_EQ(read_file(dir() / "index.json").find("SECRETVALUE1"), std::string::npos);
  }
}

// The second argument gives the direction, true to seal and false to open. Opening must fail with
// an absent result, not with altered text, when a single bit has changed or the input was never
// sealed.
TEST_F(SessionsStore, ProtectionRoundTrip) {
  auto blob = _dpapi_crypt("a=1", true);
  ASSERT_TRUE(blob);
  EXPECT_EQ(_dpapi_crypt(*blob, false), "a=1");
  std::string bad = *blob;
  bad.back() ^= 1;
  EXPECT_FALSE(_dpapi_crypt(bad, false));
  EXPECT_FALSE(_dpapi_crypt("a=1", false));
}

TEST_F(SessionsStore, PushRefusalsAndWhatIsWritten) {
  std::vector<std::string> released;
  // The hook notes each request to release the player as reason and service. It refers to a local
  // vector, so it has to be taken out again before the test ends.
  set_player_release([&](const std::string& motif, const std::optional<std::string>& svc) {
    released.push_back(motif + ":" + svc.value_or("-"));
  });
  const std::string no_session = jar_line(".instagram.com", "csrftoken", "x");
  EXPECT_EQ(browser_session_refusal_reason("instagram", no_session), "missing_auth_cookie");
  EXPECT_EQ(browser_session_refusal_reason("instagram", ""), "missing_auth_cookie");
  // The check looks only for the name of the login cookie: a foreign domain and an empty value
  // still pass it.
  EXPECT_FALSE(browser_session_refusal_reason("instagram", jar_line("other.org", "sessionid", "")));
  // A jar for twitter without its login cookie is not refused for that reason, so the requirement
  // shown for instagram does not hold for each service.
  EXPECT_FALSE(browser_session_refusal_reason("twitter", no_session));
  EXPECT_FALSE(store_browser_session("instagram", no_session, "Chrome"));
  EXPECT_FALSE(store_browser_session("myspace", IG_JAR, "Chrome"));
  EXPECT_FALSE(store_browser_session("instagram", "", "Chrome"));
  // One byte above the limit, the smallest size that must be refused.
  EXPECT_FALSE(store_browser_session("twitter", std::string(tarv::config::SESSION_JAR_MAX_BYTES + 1, 'x'), "Chrome"));
  // The refusals come before any disk work, so not even the folder has been created.
  EXPECT_FALSE(fs::exists(dir()));

  ASSERT_TRUE(store_browser_session("Instagram", IG_JAR, "Chrome"));
  // A first push counts as a change of account, so the player is asked to release exactly once.
  EXPECT_EQ(released, std::vector<std::string>{"compte:instagram"});
  Json e = index()["instagram"]["chrome"];
  // The order of the fields is checked along with their names, so a field added or moved shows up
  // here.
  std::vector<std::string> keys;
  for (auto& [k, v] : e.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "syncedAt", "connectedAt", "revoked", "fingerprint", "login"}));
  EXPECT_EQ(e["source"], "Chrome");
  // On a first connection both times are the same; they part only when the same account is pushed
  // again.
  EXPECT_EQ(e["connectedAt"], e["syncedAt"]);
  EXPECT_EQ(e["fingerprint"], *_session_fingerprint(IG_JAR));
  EXPECT_EQ(e["login"], *_login_fingerprint("instagram", IG_JAR));
  EXPECT_EQ(mode_of(dir() / "instagram.chrome.bin"), 0600u);
  // No cookie value anywhere in clear.
  for (auto& f : fs::directory_iterator(dir())) {
    auto bytes = read_file(f.path());
    EXPECT_EQ(bytes.find("SECRETVALUE1"), std::string::npos) << f.path();
    EXPECT_EQ(bytes.find("CSRF1"), std::string::npos) << f.path();
  }
  EXPECT_EQ(load_browser_session("INSTAGRAM"), IG_JAR);
  EXPECT_EQ(browser_session_cookies_for("https://www.instagram.com/p/abc/"), IG_JAR);
  EXPECT_FALSE(browser_session_cookies_for("https://example.org/"));
  // The host ends in the letters of instagram.com but not after a dot, so it belongs to no
  // service.
  EXPECT_FALSE(browser_session_cookies_for("https://notinstagram.com/"));

  // Same account again (other cookie renewed): connectedAt kept, no release.
  Json before = index()["instagram"]["chrome"];
  // The date is moved far back, because a time written anew within the same second would look the
  // same as one that was kept.
  before["connectedAt"] = "2020-01-01T00:00:00";
  Json idx = index();
  idx["instagram"]["chrome"] = before;
  write_index(idx);
  ASSERT_TRUE(store_browser_session(
      "instagram",
      jar_line(".instagram.com", "sessionid", "SECRETVALUE1") + jar_line(".instagram.com", "csrftoken", "NEW"),
      "Chrome"));
  // The login digest covers sessionid alone. A new csrftoken changes the fingerprint but not the
  // login, so the connection date stays and no release is requested.
  EXPECT_EQ(index()["instagram"]["chrome"]["connectedAt"], "2020-01-01T00:00:00");
  EXPECT_EQ(released.size(), 1u);
  // Another account: connectedAt moves, release.
  ASSERT_TRUE(store_browser_session("instagram", jar_line(".instagram.com", "sessionid", "OTHER"), "Chrome"));
  // The value of sessionid differs now, and with it the login digest: the push is treated as a new
  // connection.
  EXPECT_NE(index()["instagram"]["chrome"]["connectedAt"], "2020-01-01T00:00:00");
  EXPECT_EQ(released.size(), 2u);
  set_player_release(nullptr);
}

TEST_F(SessionsStore, RevokedCredentialIsRefusedUntilItsFileGoes) {
  ASSERT_TRUE(store_browser_session("instagram", IG_JAR, "Chrome"));
  // The entry to revoke is found by comparing the fingerprint of the given jar with the stored
  // ones.
  mark_browser_session_revoked("instagram", IG_JAR);
  EXPECT_EQ(index()["instagram"]["chrome"]["revoked"], true);
  // Reordered lines with other expiry dates: the same credential.
  const std::string reordered = jar_line(".instagram.com", "csrftoken", "CSRF1", "5") +
                                jar_line(".instagram.com", "sessionid", "SECRETVALUE1", "7");
  EXPECT_EQ(browser_session_refusal_reason("instagram", reordered), "same_revoked_credential");
  // The refusal follows the credential and not the browser: the same cookies pushed from Edge are
  // turned away and leave no entry.
  EXPECT_FALSE(store_browser_session("instagram", reordered, "Edge"));
  EXPECT_FALSE(index()["instagram"].contains("edge"));
  // A jar without any cookie line never matches a revoked one.
  EXPECT_FALSE(browser_session_refusal_reason("twitter", "# nothing\n"));
  // Once the snapshot file is gone, the revoked entry left in the index no longer blocks its
  // credential, which can be pushed again and clears the mark.
  fs::remove(dir() / "instagram.chrome.bin");
  EXPECT_FALSE(browser_session_refusal_reason("instagram", reordered));
  EXPECT_TRUE(store_browser_session("instagram", reordered, "Chrome"));
  EXPECT_EQ(index()["instagram"]["chrome"]["revoked"], false);
}

TEST_F(SessionsStore, LegacyEntriesAndTheUsableOrder) {
  fs::create_directories(dir());
  // The older layout is built by hand: one sealed file without a browser in its name and a flat
  // index entry. The fingerprint "x" in that entry does not match the jar, and loading works
  // regardless.
  auto sealed = *_dpapi_crypt(IG_JAR, true);
  write_file(dir() / "instagram.bin", sealed);
  write_index(
      {{"instagram",
        {{"source", "Chrome"}, {"syncedAt", "2020-01-01T00:00:00"}, {"revoked", false}, {"fingerprint", "x"}}}});
  EXPECT_EQ(load_browser_session("instagram"), IG_JAR);
  // A push from another browser carries the legacy entry over under its key.
  const std::string other = jar_line(".instagram.com", "sessionid", "E");
  ASSERT_TRUE(store_browser_session("instagram", other, "Edge"));
  // The mark has to survive the move to the nested shape, as it is what ties the chrome entry to
  // instagram.bin and not to instagram.chrome.bin.
  EXPECT_EQ(index()["instagram"]["chrome"]["legacy"], true);
  EXPECT_TRUE(fs::exists(dir() / "instagram.bin"));
  EXPECT_EQ(load_browser_session("instagram"), other) << "the later connection wins";
  // The same browser replaces it: the legacy file goes.
  ASSERT_TRUE(store_browser_session("instagram", IG_JAR, "Chrome"));
  EXPECT_FALSE(index()["instagram"]["chrome"].contains("legacy"));
  EXPECT_FALSE(fs::exists(dir() / "instagram.bin"));

  // Order: connectedAt, then syncedAt, then index order.
  Json view = {{"a", {{"connectedAt", "2024-01-02T00:00:00"}, {"syncedAt", "2024-01-02T00:00:00"}}},
               {"b", {{"connectedAt", "2024-01-03T00:00:00"}, {"syncedAt", "2024-01-01T00:00:00"}}},
               {"c", {{"syncedAt", "2024-01-02T00:00:00"}}},
               {"d", {{"connectedAt", "2024-01-02T00:00:00"}, {"syncedAt", "2024-01-02T00:00:00"}}},
               {"e", {{"connectedAt", "2025-01-01T00:00:00"}, {"revoked", true}}},
               {"f", {{"connectedAt", "2026-01-01T00:00:00"}}}};
  // Files exist for a to e but not for f, so f is passed over although it has the latest date of
  // all.
  for (auto k : {"a", "b", "c", "d", "e"}) write_file(dir() / (std::string("twitter.") + k + ".bin"), "x");
  // b comes first with the latest connection, 3 January. c has no connection date and is ranked by
  // its sync date, which ties it with a and d on 2 January, so these three keep their index order.
  // e is revoked.
  EXPECT_EQ(_usable_sessions("twitter", view), (std::vector<std::string>{"b", "a", "c", "d"}));
}

TEST_F(SessionsStore, ChooserPassesOverUnreadableSnapshots) {
  ASSERT_TRUE(store_browser_session("twitter", jar_line("x.com", "auth_token", "OLD"), "Chrome"));
  // The stored times count whole seconds. Without a wait of more than one second both pushes could
  // tie, and index order would put Chrome first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string newer = jar_line("x.com", "auth_token", "NEW");
  ASSERT_TRUE(store_browser_session("twitter", newer, "Edge"));
  EXPECT_EQ(load_browser_session("twitter"), newer);
  auto blob = read_file(dir() / "twitter.edge.bin");
  // One flipped bit in the middle makes the snapshot impossible to open, while its index entry
  // still looks current.
  blob[blob.size() / 2] ^= 0x40;
  write_file(dir() / "twitter.edge.bin", blob);
  // The latest session fails to open, so the chooser moves on to the next one instead of giving
  // up.
  EXPECT_EQ(load_browser_session("twitter"), jar_line("x.com", "auth_token", "OLD"));
  fs::remove(dir() / "twitter.chrome.bin");
  // Only the damaged snapshot is left now: the result is absent, without an error.
  EXPECT_FALSE(_load_chosen_browser_session("twitter").has_value());
  EXPECT_FALSE(load_browser_session("nosuch"));
}

TEST_F(SessionsStore, StatesNeedsMetadataRevokeAndForget) {
  Json states = page(browser_session_states());
  ASSERT_EQ(states.size(), 12u);
  size_t i = 0;
  for (auto& [k, v] : states.items()) {
    // The page gets the services in the order of the configuration table, so the index i walks
    // both together.
    EXPECT_EQ(k, tarv::config::SESSION_SERVICES[i++].key);
    // A service without a session still has each field, with nulls and an empty list, so the page
    // need not test for missing ones.
    EXPECT_EQ(v, (Json{{"state", "none"}, {"source", nullptr}, {"syncedAt", nullptr}, {"browsers", Json::array()}}));
  }
  auto needs = services_needing_session();
  ASSERT_EQ(needs.size(), 12u);
  EXPECT_EQ(needs.front(), "bilibili");
  EXPECT_EQ(needs.back(), "youtube");

  const std::string chrome = jar_line("x.com", "auth_token", "C"), edge = jar_line("x.com", "auth_token", "E");
  ASSERT_TRUE(store_browser_session("twitter", chrome, "Chrome"));
  // More than one second apart, so that Edge is surely the later connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(store_browser_session("twitter", edge, "Edge"));
  // Revoking with a jar hits the session that jar belongs to, here Chrome, although Edge is the
  // one in service.
  mark_browser_session_revoked("twitter", chrome);
  Json t = page(browser_session_states())["twitter"];
  EXPECT_EQ(t["state"], "synced");
  EXPECT_EQ(t["source"], "Edge");
  ASSERT_EQ(t["browsers"].size(), 2u);
  // The session in use is listed first and gives the service its state and source; the revoked
  // Chrome entry follows it.
  EXPECT_EQ(t["browsers"][0]["source"], "Edge");
  EXPECT_EQ(t["browsers"][0]["inUse"], true);
  EXPECT_EQ(t["browsers"][1]["state"], "revoked");
  EXPECT_EQ(t["browsers"][1]["inUse"], false);
  needs = services_needing_session();
  EXPECT_EQ(std::count(needs.begin(), needs.end(), "twitter"), 0);
  auto meta = browser_session_metadata("twitter", "Edge");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->source, "Edge");
  EXPECT_TRUE(meta->synced_at.has_value());
  EXPECT_FALSE(browser_session_metadata("twitter", "Opera").has_value());
  auto in_use = [] {
    for (const auto& [service, labels] : browser_sessions_metadata())
      if (service == "twitter") return labels.source;
    return std::optional<std::string>();
  };
  EXPECT_EQ(in_use(), "Edge");

  // A jar matching nothing changes nothing and writes nothing.
  auto stamp = fs::last_write_time(dir() / "index.json");
  int released = 0;
  set_player_release([&](const std::string&, const std::optional<std::string>&) { ++released; });
  // Three calls that find no target: an unknown credential, a jar without a cookie line, and a
  // service with no session. The second must not be taken as a call without a jar, which would
  // revoke the session in service.
  mark_browser_session_revoked("twitter", jar_line("x.com", "auth_token", "ZZZ"));
  mark_browser_session_revoked("twitter", "# none\n");
  mark_browser_session_revoked("youtube");
  // An unchanged modification time shows that the index was not rewritten, not even with the same
  // content.
  EXPECT_EQ(fs::last_write_time(dir() / "index.json"), stamp);
  EXPECT_EQ(released, 0);
  // Without a jar: the session in service.
  mark_browser_session_revoked("twitter");
  // Both sessions are revoked after this call, and the player is asked once to let go of the one
  // it may be using.
  EXPECT_EQ(released, 1);
  t = page(browser_session_states())["twitter"];
  EXPECT_EQ(t["state"], "revoked");
  // With nothing usable left, the latest session still names the source, so the page can say which
  // browser to sign in with again.
  EXPECT_EQ(t["source"], "Edge");
  EXPECT_EQ(t["browsers"][0]["inUse"], false);
  EXPECT_EQ(in_use(), "Edge");
  needs = services_needing_session();
  EXPECT_EQ(std::count(needs.begin(), needs.end(), "twitter"), 1);
  // The hook refers to the local counter, so it is removed before the pushes below and before the
  // counter goes out of scope.
  set_player_release(nullptr);

  // A deleted file counts as absent, even when refused.
  fs::remove(dir() / "twitter.edge.bin");
  fs::remove(dir() / "twitter.chrome.bin");
  EXPECT_EQ(page(browser_session_states())["twitter"]["state"], "none");

  // Forget: own files, legacy and strays go; others stay; wildcards and paths touch nothing.
  ASSERT_TRUE(store_browser_session("twitter", chrome, "Chrome"));
  ASSERT_TRUE(store_browser_session("instagram", IG_JAR, "Chrome"));
  // An older file and a stray one without an index entry belong to twitter and must go.
  // twitterx.bin merely shares the beginning of the name, and the file one level up lies outside
  // the folder, so both must stay.
  write_file(dir() / "twitter.bin", "l");
  write_file(dir() / "twitter.stray.bin", "s");
  write_file(dir() / "twitterx.bin", "keep");
  write_file(root_ / "twitter.out.bin", "outside");
  // None of these is a known service. If such a name reached the file matching as it stands, it
  // could take in the files of other services or leave the folder.
  for (auto bad : {"*", "../twitter", "twitter/..", "%", ""}) forget_browser_session(bad);
  EXPECT_EQ(fs::directory_iterator(dir()) == fs::directory_iterator(), false);
  EXPECT_TRUE(fs::exists(dir() / "twitter.chrome.bin"));
  forget_browser_session("Twitter");
  for (auto gone : {"twitter.chrome.bin", "twitter.edge.bin", "twitter.bin", "twitter.stray.bin"})
    EXPECT_FALSE(fs::exists(dir() / gone)) << gone;
  for (auto kept : {"twitterx.bin", "instagram.chrome.bin"}) EXPECT_TRUE(fs::exists(dir() / kept)) << kept;
  EXPECT_TRUE(fs::exists(root_ / "twitter.out.bin"));
  EXPECT_FALSE(index().contains("twitter"));
  EXPECT_TRUE(index().contains("instagram"));
  // Forgetting a service that has no session must leave the index file untouched, which the
  // unchanged time shows.
  stamp = fs::last_write_time(dir() / "index.json");
  forget_browser_session("reddit");
  EXPECT_EQ(fs::last_write_time(dir() / "index.json"), stamp);
}

TEST_F(SessionsStore, FailuresStoreNothing) {
  // Index cannot be written (a folder stands in its place): false, and the new snapshot file is removed.
  fs::create_directories(dir() / "index.json" / "x");
  // The snapshot cannot stay without its index entry, or a push reported as failed would still
  // leave a credential on disk.
  EXPECT_FALSE(store_browser_session("twitter", jar_line("x.com", "auth_token", "A"), "Chrome"));
  EXPECT_FALSE(fs::exists(dir() / "twitter.chrome.bin"));
  fs::remove_all(dir() / "index.json");
  // A previous snapshot survives a failed replacement.
  ASSERT_TRUE(store_browser_session("twitter", jar_line("x.com", "auth_token", "A"), "Chrome"));
  // The index text is kept aside, so that after the failure it can be put back and the surviving
  // snapshot read through it.
  auto idx = read_file(dir() / "index.json");
  fs::remove(dir() / "index.json");
  fs::create_directories(dir() / "index.json" / "x");
  EXPECT_FALSE(store_browser_session("twitter", jar_line("x.com", "auth_token", "B"), "Chrome"));
  fs::remove_all(dir() / "index.json");
  write_file(dir() / "index.json", idx);
  // Value A and not B: the failed push must not leave the new cookies under the entry of the old
  // ones.
  EXPECT_EQ(load_browser_session("twitter"), jar_line("x.com", "auth_token", "A"));
  // No key at all (data root unwritable for the key file, keyring failing): nothing stored.
  tarv::plateforme::_proteger_reset_for_tests();
  fs::remove_all(root_ / "keys");
  // A plain file in the place of the folder makes creating it fail even for a privileged user,
  // which permission bits would not.
  write_file(root_ / "keys", "a file where the key folder should be");
  EXPECT_FALSE(store_browser_session("reddit", jar_line("reddit.com", "reddit_session", "R"), "Chrome"));
  EXPECT_FALSE(fs::exists(dir() / "reddit.chrome.bin"));
}

// Each push reads, changes and rewrites the same index file. Were two to overlap unguarded, the
// later write would drop the entry of the other and the final count would fall below twelve.
TEST_F(SessionsStore, TwelveParallelPushesAllRemain) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (const auto& s : tarv::config::SESSION_SERVICES) {
    std::string svc(s.key);
    std::string jar = jar_line("." + svc + ".example",
                               s.login_cookies[0].empty() ? "SID" : std::string(s.login_cookies[0]), "v-" + svc);
    // The service and jar are captured by value because they end with the loop turn, while the
    // thread may still run. The counter outlives the joins and can be shared by reference.
    threads.emplace_back([svc, jar, &ok] { ok += store_browser_session(svc, jar, "Chrome"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
  // All pushes returning true is not enough: the index itself must hold every entry.
  EXPECT_EQ(index().size(), 12u);
  EXPECT_TRUE(services_needing_session().empty());
}

// ---------------------------------------------------------------------------------------------
// Cookie source.

class SessionsCookieSource : public SessionWorld {
 protected:
  // The content is not a real database. One that cannot be read is not used to filter links by
  // site, so this profile serves any link the rules let through.
  void make_profile(const std::string& rel = "EBWebView/Default/Network/Cookies") {
    fs::create_directories((root_ / "AuthProfile" / rel).parent_path());
    write_file(root_ / "AuthProfile" / rel, "sqlite");
  }
  void make_firefox() {
    fs::create_directories(tmp_ / "home/.mozilla/firefox/x.default");
    write_file(tmp_ / "home/.mozilla/firefox/x.default/cookies.sqlite", "db");
  }
  // The spec names the folder above the Default profile, not the cookie file itself.
  std::string profile_spec() { return "edge:" + (root_ / "AuthProfile" / "EBWebView").string(); }
};

TEST_F(SessionsCookieSource, RanksAndTheYouTubeRule) {
  const std::string jar = jar_line(".youtube.com", "SID", "J");
  const std::string ig = "https://www.instagram.com/p/x/", yt = "https://www.youtube.com/watch?v=aaaaaaaaaaa";
  ASSERT_TRUE(store_browser_session("instagram", IG_JAR, "Chrome"));
  ASSERT_TRUE(store_browser_session("youtube", jar_line(".youtube.com", "SID", "SNAP"), "Chrome"));
  make_profile();
  make_firefox();
  // The arguments are the link, the jar given with the request, whether stored snapshots may be
  // used, and whether the request is anonymous. The given jar outranks the snapshot and the
  // profile, which are both present here.
  auto s = select_cookie_source(ig, jar, true, false);
  EXPECT_EQ(s.kind, "explicit");
  EXPECT_EQ(s.cookies_txt, jar);
  EXPECT_EQ(s.auth_source, "explicit");
  s = select_cookie_source(ig);
  EXPECT_EQ(s.kind, "snapshot");
  EXPECT_EQ(s.cookies_txt, IG_JAR);
  EXPECT_EQ(s.auth_source, "browser");
  // An empty jar counts as none, and with snapshots switched off the choice falls through to the
  // sign-in profile.
  s = select_cookie_source(ig, std::string(""), false);
  EXPECT_EQ(s.kind, "profile");
  EXPECT_EQ(s.browser_spec, profile_spec());
  EXPECT_EQ(s.auth_source, "authprofile");
  EXPECT_FALSE(s.cookies_txt);
  // YouTube, not anonymous: only the profile, whatever the jar and snapshot.
  s = select_cookie_source(yt, jar);
  EXPECT_EQ(s.kind, "profile");
  // YouTube anonymous: jar, else snapshot, else nothing (the profile is not consulted).
  EXPECT_EQ(select_cookie_source(yt, jar, true, true).kind, "explicit");
  s = select_cookie_source(yt, std::nullopt, true, true);
  EXPECT_EQ(s.kind, "snapshot");
  EXPECT_EQ(s.auth_source, "browser");
  // Profile and Firefox both exist at this point, yet an anonymous YouTube request uses neither.
  s = select_cookie_source(yt, std::nullopt, false, true);
  EXPECT_EQ(s.kind, "none");
  EXPECT_EQ(s.auth_source, "none");

  // Without the profile: a detected browser for other links, never for YouTube.
  fs::remove_all(root_ / "AuthProfile");
  s = select_cookie_source("https://example.org/v", std::nullopt);
  EXPECT_EQ(s.kind, "browser");
  EXPECT_EQ(s.browser_spec, "firefox");
  EXPECT_EQ(s.auth_source, "authprofile");
  s = select_cookie_source(yt, jar);
  EXPECT_EQ(s.kind, "none");
  // The jar is not handed on, as cookies_txt stays absent, but the source of the sign-in is still
  // recorded as the jar that came with the request.
  EXPECT_EQ(s.auth_source, "explicit");
  EXPECT_FALSE(s.cookies_txt);
  // A YouTube link inside longer text counts; the snapshot needs the link first.
  EXPECT_EQ(select_cookie_source("see " + yt, std::nullopt, true, true).kind, "none");
  // The YouTube rule goes by the form of the link. A deeper subdomain, a port or a missing path
  // does not match it, so these are handled like any other site and get the detected browser.
  for (auto not_yt : {"https://a.b.youtube.com/x", "https://youtube.com:443/x", "https://youtube.com"})
    EXPECT_EQ(select_cookie_source(not_yt, std::nullopt, false).kind, "browser") << not_yt;
}

// The sign-in profile and a browser found here each serve only the links of sites their cookie database (real
// SQLite files here) holds cookies of: a loopback link, or one of a site signed in nowhere, reads none.
TEST_F(SessionsCookieSource, EachSourceServesOnlyTheSitesItHoldsCookiesOf) {
  // A fatal assertion inside a lambda only leaves the lambda, so each call is wrapped in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  auto make_db = [](const fs::path& db, const char* sql) {
    fs::create_directories(db.parent_path());
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.string().c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
  };
  // Chromium and Firefox name their tables and host columns differently, cookies.host_key here and
  // moz_cookies.host below, and both have to be understood.
  ASSERT_NO_FATAL_FAILURE(make_db(root_ / "AuthProfile/EBWebView/Default/Network/Cookies",
                                  "CREATE TABLE cookies (host_key TEXT, name TEXT, value TEXT);"
                                  "INSERT INTO cookies VALUES ('.instagram.com', 's', ''), ('x.com', 'a', '');"));
  ASSERT_NO_FATAL_FAILURE(make_db(tmp_ / "home/.mozilla/firefox/x.default/cookies.sqlite",
                                  "CREATE TABLE moz_cookies (host TEXT, name TEXT, value TEXT);"
                                  "INSERT INTO moz_cookies VALUES ('.example.org', 'k', 'v');"));
  struct Case {
    const char* link;
    const char* kind;
  };
  // instagram.com and its www host both fall under .instagram.com in the profile, and
  // media.example.org under .example.org in Firefox. notinstagram.com shares only letters. YouTube
  // and the loopback hosts appear in neither database, so they get no cookies.
  for (auto c : {Case{"https://www.instagram.com/p/x/", "profile"}, Case{"https://instagram.com/p/x/", "profile"},
                 Case{"https://x.com/a/status/1", "profile"}, Case{"https://example.org/v", "browser"},
                 Case{"https://media.example.org/v", "browser"}, Case{"https://notinstagram.com/p", "none"},
                 Case{"https://www.youtube.com/watch?v=aaaaaaaaaaa", "none"},
                 Case{"http://127.0.0.1:8080/files/a.mp4", "none"}, Case{"http://localhost/x", "none"}}) {
    auto s = select_cookie_source(c.link, std::nullopt, false);
    EXPECT_EQ(s.kind, c.kind) << c.link;
    // A kind of "none" must not carry a browser spec along, or a caller that looks only at the
    // spec would still read cookies.
    if (std::string(c.kind) == "none") {
      EXPECT_FALSE(s.browser_spec) << c.link;
    }
  }
  // A jar given with the request still goes; a database that cannot be read is left to yt-dlp.
  EXPECT_EQ(select_cookie_source("http://127.0.0.1:8080/a.mp4", std::string("# jar"), false).kind, "explicit");
  // With unreadable content the sites cannot be listed, so the profile is chosen even for the
  // loopback link refused above.
  write_file(root_ / "AuthProfile/EBWebView/Default/Network/Cookies", "not a database");
  EXPECT_EQ(select_cookie_source("http://127.0.0.1:8080/a.mp4", std::nullopt, false).kind, "profile");
}

TEST_F(SessionsCookieSource, ProfileLookupAndDetectionCache) {
  EXPECT_FALSE(auth_profile_cookies_file());
  fs::create_directories(root_ / "AuthProfile/EBWebView/Default/Cookies");  // a folder of that name
  EXPECT_FALSE(auth_profile_cookies_file());
  // The search goes down the whole profile folder, and only a regular file named Cookies counts.
  make_profile("EBWebView/deep/er/still/Cookies");
  EXPECT_EQ(auth_profile_cookies_file(), root_ / "AuthProfile/EBWebView/deep/er/still/Cookies");
  // The flag in the pair tells that cookie arguments were found; it is false with an empty list
  // further down.
  EXPECT_EQ(get_default_cookie_args(),
            (std::pair<std::vector<std::string>, bool>{{"--cookies-from-browser", profile_spec()}, true}));
  fs::remove_all(root_ / "AuthProfile");
  // Nothing installed: the absent answer is kept even after a browser appears.
  EXPECT_FALSE(_get_detected_browser());
  make_firefox();
  // This call looks at the disk each time and sees Firefox at once, while the cached getter on the
  // next line still gives its first answer, and the default arguments follow the cache.
  EXPECT_EQ(detect_browser_for_cookies(), "firefox");
  EXPECT_FALSE(_get_detected_browser());
  EXPECT_EQ(get_default_cookie_args(), (std::pair<std::vector<std::string>, bool>{{}, false}));
  // Only clearing the cache makes the getter look again. A running program thus keeps its first
  // answer, even one of no browser.
  tarv::cookies::_reset_detected_browser_for_tests();
  EXPECT_EQ(_get_detected_browser(), "firefox");
}

TEST_F(SessionsCookieSource, LinuxBrowserFolders) {
  struct Case {
    const char* folder;
    const char* name;
  };
  // The database may sit at different depths: opera has no profile folder, brave has one called
  // Profile 1, and vivaldi keeps the file under Network.
  for (auto c : {Case{"google-chrome/Default/Cookies", "chrome"}, Case{"microsoft-edge/Default/Cookies", "edge"},
                 Case{"BraveSoftware/Brave-Browser/Profile 1/Cookies", "brave"}, Case{"opera/Cookies", "opera"},
                 Case{"vivaldi/Default/Network/Cookies", "vivaldi"}, Case{"chromium/Default/Cookies", "chromium"}}) {
    // A new configuration folder each round, so that the browser of an earlier case cannot be
    // found first.
    tarv::testing::TempDir cfg;
    env_.set("XDG_CONFIG_HOME", cfg.path().string());
    fs::create_directories((cfg / c.folder).parent_path());
    write_file(cfg / c.folder, "db");
    EXPECT_EQ(detect_browser_for_cookies(), c.name) << c.folder;
  }
  tarv::testing::TempDir cfg;
  env_.set("XDG_CONFIG_HOME", cfg.path().string());
  fs::create_directories(cfg / "google-chrome/Default");  // installed but no database yet
  fs::create_directories(tmp_ / "home/.mozilla/firefox/empty.default");
  // Folders alone are not enough: neither Chrome nor Firefox has a cookie database here, so no
  // browser is reported.
  EXPECT_FALSE(detect_browser_for_cookies());
  // With the variable unset, the search falls back to .config in the home folder, where only
  // chromium has a database.
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  fs::create_directories(tmp_ / "home/.config/chromium/Default");
  write_file(tmp_ / "home/.config/chromium/Default/Cookies", "db");
  EXPECT_EQ(detect_browser_for_cookies(), "chromium");
}
