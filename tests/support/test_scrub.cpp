// The scrubber: the edge table of its rules, the settings walk, and a differential against python3's re
// running the same rules on a generated corpus.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "foundation/masking.h"
#include "foundation/pyjson.h"
#include "support/scrub.h"
#include "support/telemetry.h"
#include "test_support/test_support.h"

namespace {
using tarv::Json;
using tarv::support::diag_scrub;
using tarv::support::diag_scrub_obj;

// One row: the text, the home directory handed to diag_scrub, and the exact text expected back. An
// empty home means that no particular user is known, yet a profile path such as D:\Users\guest is
// still shortened by the general rule.
struct Case {
  const char* in;
  const char* home;
  const char* out;
};

// Many rows come in pairs, a hit and its near miss, so a change to a rule must satisfy both.
// sid=def is masked but mysid=abc is not; demo becomes %USERNAME% as a whole word, while demos,
// mydemo, demo_x and %demo% stay; a two-letter user name such as ab is left alone.
TEST(scrub, EdgeTable) {
  // The home rows fix how paths match: case is ignored, either slash or a doubled backslash will
  // do, and a trailing separator on home changes nothing. A Windows home is replaced by
  // %USERPROFILE% and a /home one by ~, with the separators after it kept as they were written.
  const Case cases[] = {
      {"", "", ""},
      {"yt-dlp --password   hunter2 URL", "", "yt-dlp --password   *** URL"},
      {"yt-dlp --password=hunter2 URL", "", "yt-dlp --password=*** URL"},
      {"x --password \"two words\" y", "", "x --password *** y"},
      {"x --username\nalice rest", "", "x --username\n*** rest"},
      {"x --PASSWORD hunter2", "", "x --PASSWORD hunter2"},
      {"x --cookies-from-browser chrome:Profile 2", "", "x --cookies-from-browser *** 2"},
      // The short forms the one masking function adds.
      {"yt-dlp -p hunter2 -u bob URL", "", "yt-dlp -p *** -u *** URL"},
      {"Cookie: a=b; c=d\nnext line", "", "Cookie: ***\nnext line"},
      {"set-cookie=abc\"tail", "", "set-cookie=***\"tail"},
      {"mycookie=secret123", "", "mycookie=***"},
      {"Authorization: Bearer abc.def", "", "Authorization: ***"},
      {"{\"Authorization\": \"Bearer abc.def\"}", "", "{\"Authorization\": \"Bearer ***\"}"},
      {"https://h/x?access_token=abc&keep=1&api_key=zz&keyword=q#sig=s", "",
       "https://h/x?access_token=***&keep=1&api_key=***&keyword=***#sig=***"},
      {"sessionid=\"abc\" next", "", "sessionid=***\" next"},
      {"mysid=abc sid=def", "", "mysid=abc sid=***"},
      {"C:\\Users\\Demo\\Videos", "C:\\Users\\Demo", "%USERPROFILE%\\Videos"},
      {"c:/users/demo/x", "C:\\Users\\Demo\\", "%USERPROFILE%/x"},
      {"C:\\\\Users\\\\Demo\\\\x", "C:\\Users\\Demo", "%USERPROFILE%\\\\x"},
      {"D:\\Users\\guest\\x", "", "%USERPROFILE%\\x"},
      {"C:\\Users\\Public\\x C:\\Users\\Default\\x", "", "C:\\Users\\Public\\x C:\\Users\\Default\\x"},
      {"C:\\Users\\Publicity\\x", "", "%USERPROFILE%\\x"},
      {"/home/demo/x and /HOME/DEMO/y and /home/other/z", "/home/demo", "~/x and ~/y and /home/other/z"},
      {"demo DEMO demos mydemo demo_x %demo%", "/home/demo", "%USERNAME% %USERNAME% demos mydemo demo_x %demo%"},
      {"ab Ab", "/home/ab", "ab Ab"},
      {"Ünïcödé user Ünïcödé", "/home/ünïcödé", "%USERNAME% user %USERNAME%"},
      // Free-text forms: a page log line, a value inside a settings string, JSON text in a log line.
      {"[front] sign-in ok, token a1b2c3d4e5f6 kept", "", "[front] sign-in ok, token *** kept"},
      {"{\"note\": \"proxy password=hunter2 here\"}", "", "{\"note\": \"proxy password=*** here\"}"},
      {"apiKey=abc123 rest", "", "apiKey=*** rest"},
      {"sent {\"refreshToken\": \"r-9z\", \"x\": 1}", "", "sent {\"refreshToken\": ***, \"x\": 1}"},
      {"Secret  s3cr3t; client_secret=zz", "", "Secret  ***; client_secret=***"},
      // A site's error text in a history entry: the value after "cookie" goes; "Cookies are..." is prose.
      {"ERROR: rejected cookie 8f3kQ29x for this account", "", "ERROR: rejected cookie *** for this account"},
      {"Cookies are no longer valid", "", "Cookies are no longer valid"},
  };
  // The trace prints the input of a failing row, and EXPECT rather than ASSERT lets the remaining
  // rows run after a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(diag_scrub(c.in, c.home), c.out);
  }
}

TEST(scrub, MultiLineHeaderStopsAtTheLineEnd) {
  // The measured fault: a Cookie value ran to the end of the whole text.
  EXPECT_EQ(diag_scrub("line1 Cookie: a=b\nline2 keep me\nline3 yt-dlp -p hunter2 URL\n", ""),
            "line1 Cookie: ***\nline2 keep me\nline3 yt-dlp -p *** URL\n");
}

// A secret key is removed together with its value, whatever the value's type: the number 1, an
// empty array and a string all go. The match is on part of the name, so "author" is lost along
// with "authSource".
TEST(scrub, SettingsObjectsLoseSecretKeysAtEveryDepth) {
  Json in = Json::parse(R"({"cookiesFromBrowser": "chrome", "authSource": "x", "author": "me", "apiKey": 1,
    "api-key": 2, "sessions": [], "token": "t", "nested": {"list": [{"sessionCookies": "a", "path": "/home/demo/v"}]},
    "/home/demo/key": "/home/demo/value", "n": 2.5, "b": false, "z": null})");
  // Values that remain are scrubbed as text, at depth too, but key names are not: "/home/demo/key"
  // keeps its name while its value becomes "~/value".
  Json out = diag_scrub_obj(in, "/home/demo");
  // Comparing the dump also fixes the order of the keys, which stays that of the input, and shows
  // that numbers, booleans and null pass through with their types.
  EXPECT_EQ(out.dump(),
            R"({"nested":{"list":[{"path":"~/v"}]},"/home/demo/key":"~/value","n":2.5,"b":false,"z":null})");
  EXPECT_EQ(in["token"], "t") << "the input is not changed";
}

// The same rules in python3's re (scrub_reference.py, with the one masking function's output fed in,
// since step 2 is ours): every later step must agree byte for byte.
TEST(scrub, DifferentialAgainstPython) {
  // The fixed seed gives the same corpus on each run of a build, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  // Fragments that trigger a rule are mixed with near misses such as mysid=8, демос and the Public
  // folder, and with loose quotes, blanks and newlines that cut values at odd places. The Cyrillic
  // user name in both cases checks that the two regex engines fold case alike beyond ASCII.
  const std::vector<std::string> parts = {"Cookie: a=b",
                                          "cookie=x",
                                          "Set-Cookie : q",
                                          "Authorization: Bearer tok",
                                          "Bearer abc.DEF~+/=",
                                          "?token=1",
                                          "&api_key=2",
                                          "#sig=3",
                                          "&keep=4",
                                          "sessionid=5",
                                          "csrftoken: '6'",
                                          "sid=7",
                                          "mysid=8",
                                          "__Secure-next-auth=9",
                                          "C:\\Users\\Демо\\x",
                                          "C:\\\\Users\\\\Демо\\\\y",
                                          "c:/users/демо/z",
                                          "D:/Users/Guest/a",
                                          "C:\\Users\\Public\\b",
                                          "демо",
                                          "ДЕМО",
                                          "демос",
                                          "%демо%",
                                          " ",
                                          "\n",
                                          "\"",
                                          "'",
                                          "é",
                                          "日本",
                                          "https://h/p?x=1&auth_code=zz",
                                          "ct0=aa;",
                                          "/home/demo/x",
                                          "word",
                                          "cookie",
                                          "cookie v4lue"};
  std::string corpus;
  for (int line = 0; line < 300; ++line) {
    // One to six fragments per line; a "\n" fragment may split the line further.
    int n = 1 + static_cast<int>(rng() % 6);
    // Two times in three a space follows the fragment; otherwise it is glued to the next one,
    // which makes joined forms such as mysid=8cookie=x that no table row holds.
    for (int i = 0; i < n; ++i) corpus += parts[rng() % parts.size()] + (rng() % 3 ? " " : "");
    corpus += "\n";
  }
  const std::string home = "C:\\Users\\Демо";
  std::string ours = diag_scrub(corpus, home);
  Json rules = Json::array();
  // Both sides read their patterns from this one table, so the test compares the engines and the
  // order of the steps. A pattern that is itself wrong would agree on both sides; the edge table
  // is what catches that.
  for (const auto& [p, r] : tarv::config::DIAG_SECRET_RES)
    rules.push_back(Json::array({std::string(p), std::string(r)}));
  const std::string script = tarv::testing::read_file(TARV_SCRUB_REFERENCE);
  // diag_scrub gets the raw corpus and masks it itself, whereas the script must be given text that
  // has already been through mask_secrets.
  Json input{{"text", tarv::foundation::mask_secrets(corpus)},
             {"home", home},
             {"rules", rules},
             {"users", std::string(tarv::config::DIAG_USERS_DIR_RE)}};
  std::string py = tarv::testing::python(script, input.dump());
  // The script prints its result as a JSON string, which keeps newlines and non-ASCII text intact
  // on the way back; it is decoded before the comparison.
  EXPECT_EQ(ours, Json::parse(py).get<std::string>());
}

}  // namespace
