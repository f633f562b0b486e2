// The sign-in side's rules without a window: the popup's title, placement (through the window shell's
// geometry hook), command line and arguments, the sign-in address rule, which services a profile's cookie
// rows sign in, the deletion patterns, and the reading of gallery-dl's answer in both shapes it has used.
#include <gtest/gtest.h>

#include "sessions/signin.h"
#include "sessions/signin_hooks.h"

using namespace tarv::sessions;

TEST(SigninPopup, TitleArgvAndArguments) {
  // The first letter is raised and the rest lowered, so "tikTOK" gives "Tiktok Login". An empty
  // service still leaves the space in front of "Login". The window tests look windows up by these
  // exact titles, so a change of case here breaks them too.
  const std::pair<const char*, const char*> titles[] = {{"youtube", "Youtube Login"},
                                                        {"tikTOK", "Tiktok Login"},
                                                        {"x", "X Login"},
                                                        {"", " Login"},
                                                        {"INSTAGRAM", "Instagram Login"}};
  for (auto& [in, out] : titles) EXPECT_EQ(popup_title(in), out) << in;

  // Service and URL go through unaltered as separate arguments: the service keeps its case and the
  // space in the URL needs no quoting. Without a position the list simply ends after the URL.
  EXPECT_EQ(popup_argv("/opt/tarv/tarv", "YouTube", "https://a.b/login?x=1 2", std::nullopt),
            (std::vector<std::string>{"/opt/tarv/tarv", "--auth", "YouTube", "https://a.b/login?x=1 2"}));
  EXPECT_EQ(popup_argv("t", "x", "https://x.com/", std::make_pair(-5, 166)),
            (std::vector<std::string>{"t", "--auth", "x", "https://x.com/", "-5", "166"}));

  // The parser gets only what follows --auth: service, URL and an optional x and y. With the URL
  // left out it returns nothing and puts the usage text in err.
  std::string err;
  EXPECT_FALSE(parse_popup_args({"youtube"}, &err));
  EXPECT_NE(err.find("usage"), std::string::npos);
  auto p = parse_popup_args({"youtube", "https://a.b/", "321", "-123"}, &err);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->service, "youtube");
  EXPECT_EQ(p->url, "https://a.b/");
  EXPECT_EQ(p->x, 321);
  EXPECT_EQ(p->y, -123);
  p = parse_popup_args({"youtube", "https://a.b/"}, &err);
  ASSERT_TRUE(p);
  // A missing position stays empty instead of becoming 0, which would be a real screen coordinate.
  EXPECT_FALSE(p->x);
  EXPECT_FALSE(p->y);
  // A coordinate must be a whole integer from first to last character, and 99999999999 is beyond a
  // 32-bit int. The y beside it is valid, so the refusal rests on x alone. Clearing err in each
  // round keeps an earlier message from passing the check.
  for (const char* bad : {"12px", "", "-", "1.5", "99999999999"}) {
    err.clear();
    EXPECT_FALSE(parse_popup_args({"youtube", "https://a.b/", bad, "5"}, &err)) << bad;
    EXPECT_FALSE(err.empty()) << bad;
  }
  // The window started by hand ("tarv --auth SERVICE URL") takes the page call's https rule.
  for (const char* url : {"http://a.b/", "http://localhost:8080/x", "file:///etc/passwd", "javascript:alert(1)",
                          "ftp://a.b/", "HTTP://evil.example/"}) {
    err.clear();
    EXPECT_FALSE(parse_popup_args({"youtube", url}, &err)) << url;
    EXPECT_EQ(err, "The sign-in page must be an https address.") << url;
  }
  // The scheme is compared without regard to case, in both directions: HTTPS in capitals passes
  // here, while HTTP in capitals was refused above.
  EXPECT_TRUE(parse_popup_args({"youtube", "HTTPS://accounts.example/"}, &err));
}

TEST(SigninPopup, CentredOnTheMainWindowThroughTheHook) {
  struct Case {
    std::optional<WindowGeometry> main;
    std::optional<std::pair<int, int>> expected;
  };
  // The popup is 500 by 700, so x is main.x + (width - 500) / 2 and y is main.y + (height - 700) /
  // 2. The first row gives 100 + 390 = 490 and 50 + 50 = 100. The halves are rounded down: 499 -
  // 500 halves to -0.5 and then -1, giving 199, where plain integer division would cut to 0 and
  // give 200.
  const Case cases[] = {
      {WindowGeometry{100, 50, 1280, 800}, std::make_pair(490, 100)},
      {WindowGeometry{-8, -8, 1936, 1048}, std::make_pair(710, 166)},
      {WindowGeometry{-390, 50, 1280, 800}, std::nullopt},            // centred x is exactly 0: no position at all
      {WindowGeometry{200, 100, 499, 699}, std::make_pair(199, 99)},  // narrower than the popup: floor of -0.5
      {std::nullopt, std::nullopt},                                   // no main window yet
  };
  for (const auto& c : cases) {
    // The hook is shared by the whole process and this lambda refers to the local case table, so
    // it has to be replaced before the test returns.
    set_main_window_geometry_hook([&] { return c.main; });
    EXPECT_EQ(popup_position(main_window_geometry()), c.expected) << (c.main ? c.main->x : -1);
  }
  // A hook that fails counts as no main window.
  set_main_window_geometry_hook([]() -> std::optional<WindowGeometry> { throw std::runtime_error("gone"); });
  EXPECT_FALSE(main_window_geometry());
  // Passing nullptr takes the hook out. Asking for the geometry then gives an empty result, and
  // later tests start without a hook.
  set_main_window_geometry_hook(nullptr);
  EXPECT_FALSE(main_window_geometry());
}

TEST(SigninPopup, OnlyHttpsOrLoopbackHttpPages) {
  const std::pair<const char*, bool> cases[] = {
      {"https://accounts.google.com/ServiceLogin", true},
      {"HTTPS://www.instagram.com/accounts/login/", true},
      {"http://127.0.0.1:8080/login", true},
      {"http://localhost/login", false},
      {"http://accounts.google.com/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"https://", false},
  };
  for (auto& [url, ok] : cases) EXPECT_EQ(signin_url_allowed(url), ok) << url;
}

TEST(SigninProfile, WhichServicesARowSignsIn) {
  // Reduces the answer to the names marked as signed in, in the order services_signed_in lists
  // them. That is why the row for b23.tv comes first below, yet "reddit" is expected before
  // "bilibili".
  auto on = [](const std::vector<std::pair<std::string, std::string>>& rows) {
    std::vector<std::string> v;
    for (auto& [s, b] : services_signed_in(rows))
      if (b) v.push_back(s);
    return v;
  };
  using V = std::vector<std::string>;
  // Even without rows the result has an entry for all 12 services, in a fixed order that starts
  // with youtube and ends with soundcloud.
  EXPECT_EQ(services_signed_in({}).size(), 12u);
  EXPECT_EQ(services_signed_in({}).front().first, "youtube");
  EXPECT_EQ(services_signed_in({}).back().first, "soundcloud");
  EXPECT_EQ(on({{".google.com", "SID"}}), V{"youtube"});
  EXPECT_EQ(on({{".YouTube.com", "SAPISID"}}), V{"youtube"});
  EXPECT_EQ(on({{".google.com", "sid"}}), V{});  // names are exact
  EXPECT_EQ(on({{".tiktok.com", "sessionid"}}), V{"tiktok"});
  EXPECT_EQ(on({{".instagram.com", "sessionid"}}), V{"instagram"});
  // The host "fox.com" contains "x.com", which is enough for twitter.
  EXPECT_EQ(on({{"fox.com", "auth_token"}}), V{"twitter"});  // containment, not a suffix test
  EXPECT_EQ(on({{"b23.tv", "SESSDATA"}, {".reddit.com", "reddit_session"}}), (V{"reddit", "bilibili"}));
  // A known cookie name is not sufficient: the host has to belong to a service as well.
  EXPECT_EQ(on({{"127.0.0.1", "SID"}}), V{});
}

// The sign-in window waits at its close until the profile's database shows what its cookie store reported.
TEST(SigninProfile, RowsShowTheWindowsCookieReports) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // A report maps host and cookie name to true for a cookie now held, or false for one removed.
  // The rows agree when held cookies have a row and removed ones have none. Hosts are equal after
  // dropping a leading dot and the case, so accounts.google.com does not stand in for .google.com,
  // and cookie names must match exactly.
  const struct {
    Rows rows;
    CookieReports reports;
    bool shown;
  } cases[] = {
      {{}, {}, true},
      {{}, {{{".google.com", "SID"}, true}}, false},  // not written yet
      {{{".google.com", "SID"}}, {{{".google.com", "SID"}, true}}, true},
      {{{"google.com", "SID"}}, {{{".Google.com", "SID"}, true}}, true},  // leading dot and case
      {{{".google.com", "sid"}}, {{{".google.com", "SID"}, true}}, false},
      {{{"accounts.google.com", "SID"}}, {{{".google.com", "SID"}, true}}, false},
      {{{".google.com", "SID"}}, {{{".google.com", "SID"}, false}}, false},  // a removal not written yet
      {{{".x.com", "a"}}, {{{".google.com", "SID"}, false}, {{".x.com", "a"}, true}}, true},
  };
  for (const auto& c : cases) {
    std::string what;
    // Builds the failure text, for example ".google.com/SID+ " for a held cookie, with a minus
    // sign for a removed one.
    for (const auto& [k, held] : c.reports) what += k.first + "/" + k.second + (held ? "+ " : "- ");
    EXPECT_EQ(cookie_rows_show(c.rows, c.reports), c.shown) << what << c.rows.size();
  }
}

TEST(SigninProfile, DeletionPatternsOnlyForKnownServices) {
  // The percent signs are SQL LIKE wildcards. Deleting youtube's cookies therefore also matches
  // google.com rows, the same hosts that count as a youtube sign-in above.
  EXPECT_EQ(service_cookie_patterns("youtube"),
            (std::vector<std::string>{"%youtube.com%", "%google.com%", "%youtu.be%"}));
  EXPECT_EQ(service_cookie_patterns("instagram")->size(), 1u);
  EXPECT_EQ(service_cookie_patterns("twitter")->size(), 2u);
  // Unknown names give an empty result, so "%" cannot become a pattern that matches all rows. The
  // lookup is exact in case, unlike the popup title, so "YouTube" is refused too.
  for (const char* bad : {"%", "", "myspace", "YouTube"}) EXPECT_FALSE(service_cookie_patterns(bad)) << bad;
}

TEST(SigninCheck, GalleryDlAnswersByShape) {
  // Errors come either as [-1, {...}] or as ["HttpError", "text"]. A 401 outweighs a media entry
  // in the same answer, and its wording is matched in either case. A 500 says nothing about the
  // sign-in, so it is inconclusive, as is a list without a usable entry. Text that is not a JSON
  // list is unreadable, even when it is a valid object.
  const std::pair<const char*, ProbeVerdict> cases[] = {
      {R"([[-1, {"error": "AuthorizationError", "message": "Redirect to login page"}]])", ProbeVerdict::Rejected},
      {R"([["HttpError", "'401 Unauthorized' for 'http://127.0.0.1/explore/tags/photography/'"]])",
       ProbeVerdict::Rejected},
      {R"([[3, "https://127.0.0.1/a.jpg", {}], [-1, {"error": "x", "message": "401 UNAUTHORIZED"}]])",
       ProbeVerdict::Rejected},
      {R"([[3, "https://127.0.0.1/a.jpg", {}]])", ProbeVerdict::Media},
      {R"([[3, "ytdl:https://127.0.0.1/v", {}]])", ProbeVerdict::Media},
      {R"([["HttpError", "'500 Internal Server Error' for 'x'"]])", ProbeVerdict::Inconclusive},
      {R"([])", ProbeVerdict::Inconclusive},
      {R"([1, [2], "x", {}])", ProbeVerdict::Inconclusive},
      {R"({"a": 1})", ProbeVerdict::Unreadable},
      {"", ProbeVerdict::Unreadable},
      {"[[", ProbeVerdict::Unreadable},
  };
  for (auto& [text, verdict] : cases) EXPECT_EQ(read_probe_answer(text), verdict) << text;
}
