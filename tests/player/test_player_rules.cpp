// The player's pure rules: the page's requests as their readers make them, which item a request opens, the
// link audio filter, subtitle placement, the classification of failed opens with its memories, cache keys
// and fingerprints, the option map, the pixel-sample zone and the median colour.
#include <gtest/gtest.h>

#include "foundation/json.h"
#include "jobs/seams.h"
#include "player/moteur_video.h"
#include "player/page_requests.h"
#include "player/player_rules.h"
#include "test_support/backend_setup.h"
#include "test_support/test_support.h"
#include "tools/tool_probe.h"

using namespace tarv;
using namespace tarv::player;
using tarv::foundation::request_of;
using tarv::foundation::sentence_of;

// Requests the page's JSON does not make, each with the sentence the page gets, first fault first.
TEST(PlayerRequests, RefusedWithTheirSentence) {
  struct Case {
    const char* method;
    Json page;
    std::string error;
  };
  // This is 2^53 + 2. Up to 2^53 = 9007199254740992 each whole number has its own double; above it
  // they step by 2. The literal is therefore stored exactly, and the refusal comes from its size,
  // not from a fraction.
  const double beyond = 9007199254740994.0;  // past the doubles' exact whole numbers
  // The move row with an empty rect and a text seq holds two faults and expects "No rect", so the
  // rectangle must be checked before the sequence number. An empty object counts as no rectangle
  // there, while the fullscreen reader accepts one, as the next test shows.
  const std::vector<Case> cases = {
      {"open", Json::array(), "Invalid parameters"},
      {"open", Json{{"source", 12}}, "Invalid parameters"},
      {"open", Json{{"source", "/a"}, {"cookies_txt", false}}, "Invalid parameters"},
      {"open", Json{{"source", "/a"}, {"marges", "0.1"}}, "Invalid parameters"},
      {"open", Json{{"source", "/a"}, {"marges", Json{{"top", 1.5}}}}, "Invalid parameters"},
      {"open", Json{{"source", "/a"}, {"marges", Json{{"other", "x"}}}}, "Invalid parameters"},
      {"command", Json("play"), "Invalid parameters"},
      {"show", Json(3), "Invalid parameters"},
      {"show", Json{{"rect", Json{{"x", "left"}}}}, "Invalid rect"},
      {"show", Json{{"rect", Json{{"x", 1}}}, {"mode", 2}}, "Invalid parameters"},
      {"switch", Json{{"cookies_txt", Json::object()}}, "Invalid parameters"},
      {"move", Json::array(), "No rect"},
      {"move", Json{{"rect", Json::object()}, {"seq", "x"}}, "No rect"},
      {"move", Json{{"rect", Json{{"x", 1}}}, {"seq", beyond}}, "Invalid seq"},
      {"move", Json{{"rect", Json{{"x", "a"}}}, {"seq", 2}}, "Invalid rect"},
      {"fullscreen", Json{{"on", false}, {"rect_cible", "full"}}, "Invalid rect"},
      {"spectrum", Json(3), "File not found"},
      {"waveform", Json{{"source", ""}}, "No source"},
  };
  // The readers return different types, so this lambda brings each result down to its sentence. A
  // method name that matches no branch falls through to the waveform reader: a new row for another
  // reader needs its own branch here.
  auto error_of = [](const Case& c) -> std::string {
    using namespace tarv::player;
    const std::string m = c.method;
    if (m == "open") return sentence_of(OpenRequest::from_page({c.page}));
    if (m == "command") return sentence_of(PlayerCommand::from_page({c.page}));
    if (m == "show") return sentence_of(ShowRequest::from_page({c.page}));
    if (m == "switch") return sentence_of(ShownSource::from_page({c.page}));
    if (m == "move") return sentence_of(MoveRequest::from_page({c.page}));
    if (m == "fullscreen") return sentence_of(FullscreenRequest::from_page({c.page}));
    if (m == "spectrum") return sentence_of(SpectrumRequest::from_page({c.page}));
    return sentence_of(WaveformRequest::from_page({c.page}));
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c), c.error) << c.method << " " << c.page.dump();
}

// What the readers keep of an accepted request.
TEST(PlayerRequests, AcceptedAsTheirTypes) {
  // An open: the four sides only, the window only for a composed open, a surface of two values.
  auto open = OpenRequest::from_page({Json{{"source", "/a.mkv"},
                                           {"marges", Json{{"top", 0.25}, {"extra", 0.5}}},
                                           {"hwnd_ecran", 77},
                                           {"taille", Json::array({640, "x"})},
                                           {"garder_visuel", 1}}});
  // Stops the test on a refusal, because the lines below dereference what request_of returns.
  ASSERT_TRUE(request_of(open)) << sentence_of(open);
  EXPECT_EQ(request_of(open)->source, "/a.mkv");
  // Top sits at index 1. The unknown side "extra" is dropped without a refusal because its value
  // is a number; the refusal table above shows that an unknown side holding a text does refuse the
  // open.
  EXPECT_EQ(request_of(open)->marges,
            (std::array<std::optional<double>, 4>{std::nullopt, 0.25, std::nullopt, std::nullopt}));
  EXPECT_EQ(request_of(open)->hwnd_ecran, 0);
  // Each value of the size is read on its own: 640 is kept, and "x" gives way to the default
  // height 720. An array of one value is treated differently, giving no size at all (see the
  // composed open below).
  EXPECT_EQ(request_of(open)->taille, std::make_pair(640, 720));
  EXPECT_FALSE(request_of(open)->garder_visuel);  // only true keeps the picture
  auto composed =
      OpenRequest::from_page({Json{{"composition", "yes"}, {"hwnd_ecran", 77}, {"taille", Json::array({1})}}});
  ASSERT_TRUE(request_of(composed));
  // Composition is read by truth, so the text "yes" turns it on, whereas garder_visuel above does
  // not accept 1.
  EXPECT_TRUE(request_of(composed)->composition);
  EXPECT_EQ(request_of(composed)->hwnd_ecran, 77);
  EXPECT_EQ(request_of(composed)->taille, std::nullopt);

  // A gesture's value read every way an action may need it.
  struct ValueCase {
    Json value;
    // number is empty when the value cannot be read as one. bar_share turns empty values into 0
    // instead: null, "" and [] have no number but a share of 0.0, while the non-empty [1] has
    // neither.
    std::optional<double> number, bar_share;
    // truth follows Python's rules: null, false, "" and [] are false, and a non-empty text or
    // array is true. is_track depends on the kind of value instead: the two arrays cannot name a
    // track, while null and the empty text can.
    bool truth, is_track;
  };
  for (const auto& c : std::vector<ValueCase>{{Json(nullptr), std::nullopt, 0.0, false, true},
                                              {Json("12.5"), 12.5, 12.5, true, true},
                                              {Json(true), 1.0, 1.0, true, true},
                                              {Json(false), 0.0, 0.0, false, true},
                                              {Json(""), std::nullopt, 0.0, false, true},
                                              {Json::array({1}), std::nullopt, std::nullopt, true, false},
                                              {Json::array(), std::nullopt, 0.0, false, false}}) {
    auto g = PlayerCommand::from_page({Json{{"action", "seek"}, {"value", c.value}}});
    ASSERT_TRUE(request_of(g));
    const CommandValue& v = request_of(g)->value;
    EXPECT_EQ(v.number, c.number) << c.value.dump();
    EXPECT_EQ(v.bar_share, c.bar_share) << c.value.dump();
    EXPECT_EQ(v.truth, c.truth) << c.value.dump();
    // Compares only whether a track was read, not which one.
    EXPECT_EQ(v.track.has_value(), c.is_track) << c.value.dump();
    // number and not_a_number exclude each other: a value that cannot be read must leave a text in
    // not_a_number, and a readable one must leave it empty.
    EXPECT_EQ(v.number.has_value(), v.not_a_number.empty()) << c.value.dump();
  }
  // A missing action and a numeric one are not refused here. They become the texts "None" and "7",
  // as Python's str would write them.
  EXPECT_EQ(request_of(PlayerCommand::from_page({Json{{"value", 2}}}))->action, "None");
  EXPECT_EQ(request_of(PlayerCommand::from_page({Json{{"action", 7}}}))->action, "7");

  // A show without a rectangle reads nothing else: its "No rect" comes once the window is known.
  auto show = ShowRequest::from_page({Json{{"source", 3}}});
  ASSERT_TRUE(request_of(show));
  EXPECT_FALSE(request_of(show)->rect);
  // An empty fullscreen target is placed, and the state keeps no page rectangle.
  auto full = FullscreenRequest::from_page({Json{{"on", 1}, {"rect_cible", Json::object()}}});
  ASSERT_TRUE(request_of(full));
  // on is read by truth, so 1 is enough.
  EXPECT_TRUE(request_of(full)->on);
  // target alone reads as a default CssRect, so target_empty and target_text are what record that
  // the page sent an empty object.
  EXPECT_EQ(request_of(full)->target, CssRect{});
  EXPECT_TRUE(request_of(full)->target_empty);
  EXPECT_EQ(request_of(full)->target_text, "{}");
  // The page's samples: a sample with a value that is no number is dropped whole.
  auto read_diag = DiagRequest::from_page(
      {Json{{"echantillons", Json::array({Json::array({1, 2.9, 3, 4, 5}), Json::array({1, "x", 3, 4, 5})})},
            {"evenements", Json::array({Json::array({10, true, nullptr})})}}});
  ASSERT_TRUE(request_of(read_diag));
  const DiagRequest& diag = *request_of(read_diag);
  ASSERT_EQ(diag.moves.size(), 1u);
  // Sample values are kept as texts of whole numbers, cut and not rounded: 2.9 becomes "2", not
  // "3".
  EXPECT_EQ(diag.moves[0][1], "2");
  ASSERT_EQ(diag.events.size(), 1u);
  // Event values are written in Python's words, so true and null become "True" and "None" and the
  // event is kept, unlike a sample with a bad value.
  EXPECT_EQ(diag.events[0], (std::array<std::string, 3>{"10", "True", "None"}));
}

// Both helpers count videos from 1. Among these rows only the integer 7 is kept as given; the rest
// give 1 without an error, even the whole double 2.0, the text "2" and parameters that are not an
// object.
TEST(PlayerRules, VideoIndexAndSelectionItem) {
  struct Case {
    Json params;
    int want;
  };
  for (auto& c : std::vector<Case>{{Json::object(), 1},
                                   {Json{{"video_index", nullptr}}, 1},
                                   {Json{{"video_index", true}}, 1},
                                   {Json{{"video_index", "2"}}, 1},
                                   {Json{{"video_index", 2.0}}, 1},
                                   {Json{{"video_index", 0}}, 1},
                                   {Json{{"video_index", -3}}, 1},
                                   {Json{{"video_index", 7}}, 7},
                                   {Json{{"video_index", 1e300}}, 1},
                                   {Json("x"), 1}})
    EXPECT_EQ(_index_video(c.params), c.want) << c.params.dump();
  // Without a separator the source is a single file, and the index 5 is ignored rather than found
  // out of range.
  EXPECT_EQ(_fichier_de_selection("/a/b.mp4", 5), "/a/b.mp4");
  // The blank middle item is dropped before counting and spaces around names are trimmed, so b.mp4
  // is item 2 and index 3 is past the end.
  std::string sel = "a.mp4|MULTI|   |MULTI|  b.mp4 ";
  EXPECT_EQ(_fichier_de_selection(sel, 1), "a.mp4");
  EXPECT_EQ(_fichier_de_selection(sel, 2), "b.mp4");
  EXPECT_EQ(_fichier_de_selection(sel, 3), std::nullopt);
  // A source made of the separator alone has no item, which gives no file rather than an empty
  // name.
  EXPECT_EQ(_fichier_de_selection("|MULTI|", 1), std::nullopt);
}

// A link can offer the same sound in several formats, and the filter keeps the tracks of one
// format group. The cases below pin how it chooses: the group of the default track goes before
// that of the selected one, and with neither marked a group is still chosen.
TEST(PlayerRules, LinkAudioTracksKeepOneFormatGroup) {
  // Each track gets the same id, so the filter has only labels and flags to tell them apart.
  auto track = [](std::string label, bool sel = false, bool def = false) {
    return Json{{"id", "1"}, {"label", label}, {"lang", ""}, {"codec", ""}, {"default", def}, {"selected", sel}};
  };
  // The group is the format id before " - audio only", without its last number: "251-drc-21" gives
  // "251-drc". A label without that form, such as "French", is its own group.
  EXPECT_EQ(_groupe_piste_audio_url("251-drc-21 - audio only (x)"), "251-drc");
  EXPECT_EQ(_groupe_piste_audio_url("French"), "French");
  auto lists = [](std::vector<Json> audio) {
    return Json{{"video", Json::array()}, {"audio", audio}, {"sub", Json::array()}};
  };
  auto labels = [](const Json& t) {
    std::vector<std::string> out;
    for (auto& e : t["audio"]) out.push_back(e["label"]);
    return out;
  };
  // Only 140-1 is selected and nothing is default, so both 140 tracks stay, in their order,
  // although 251 comes first in the list.
  Json t1 = lists({track("251-0 - audio only (English)"), track("140-0 - audio only"), track("251-1 - audio only"),
                   track("140-1 - audio only", true)});
  EXPECT_EQ(labels(_filtrer_pistes_audio_url(t1, "https://x.test/v")),
            (std::vector<std::string>{"140-0 - audio only", "140-1 - audio only"}));
  // The two marks disagree: 251-0 is default and 140-0 selected. The default wins.
  Json t2 = lists({track("251-0 - audio only", false, true), track("140-0 - audio only", true)});
  EXPECT_EQ(labels(_filtrer_pistes_audio_url(t2, "https://x.test/v")), std::vector<std::string>{"251-0 - audio only"});
  // Nothing is marked. Groups 251 and 140 have three tracks each and 234 has one; the three tracks
  // of 251, the first listed, are expected.
  Json t3 = lists({track("251-0 - audio only"), track("140-0 - audio only"), track("251-1 - audio only"),
                   track("140-1 - audio only"), track("234-0 - audio only"), track("251-2 - audio only"),
                   track("140-2 - audio only")});
  EXPECT_EQ(labels(_filtrer_pistes_audio_url(t3, "https://x.test/v")).size(), 3u);
  EXPECT_EQ(labels(_filtrer_pistes_audio_url(t3, "https://x.test/v"))[0], "251-0 - audio only");
  // Local files, ytdl:// and capitalised schemes are never filtered.
  for (auto src : {"/m/a.mkv", "ytdl://https://x.test/v", "HTTPS://x.test/v"})
    EXPECT_EQ(_filtrer_pistes_audio_url(t3, src), t3) << src;
}

TEST(PlayerRules, SubtitleScaleAndPosition) {
  Json m = {{"left", 0.1}, {"top", 0.05}, {"right", 0.1}, {"bottom", 0.15}};
  Json dims = {{"w", 2000}, {"h", 1000}, {"dw", 1920}, {"dh", 800}};
  // The expected 86 agrees with measuring from the picture's lower edge. A 2.4:1 picture in a 2:1
  // area fills 0.8333 of the height and leaves 0.0833 below it, so (0.2 - 0.0833) / 0.8333 = 0.14,
  // and 100 - 14 = 86. The 0.05 of the next line lies under the picture and gives 100.
  EXPECT_EQ(_position_sous_titres(0.2, m, dims), "86");
  EXPECT_EQ(_position_sous_titres(0.05, m, dims), "100");
  // Without dimensions the bars are unknown and the value counts directly: 100 - 20 = 80.
  EXPECT_EQ(_position_sous_titres(0.2, m), "80");
  EXPECT_EQ(_position_sous_titres(0.0, m, dims), "100");
  // A direct reading would give 10; the position goes no higher up the picture than 40. The
  // unreadable text on the next line gives the bottom, 100.
  EXPECT_EQ(_position_sous_titres(0.9), "40");
  EXPECT_EQ(_position_sous_titres("abc"), "100");
  EXPECT_EQ(_position_sous_titres(0.375), "62");  // 62.5 goes to the even neighbour
  // The scale is the share of height left between the margins: 1 - 0.05 - 0.15 = 0.8, and below 1
  // - 0.5 - 0.45 = 0.05. A negative margin does not enlarge the text: it stays at 1.
  EXPECT_EQ(six_decimals(_echelle_sous_titres(m)), "0.800000");
  EXPECT_EQ(six_decimals(_echelle_sous_titres(Json{{"top", 0.5}, {"bottom", 0.45}})), "0.050000");
  EXPECT_EQ(six_decimals(_echelle_sous_titres(Json{{"top", -0.5}})), "1.000000");
  EXPECT_EQ(six_decimals(_echelle_sous_titres(nullptr)), "1.000000");
}

// A link that did not open is said in the words Downloads gives the same failure of yt-dlp; lines that say
// neither give no cause beyond the open's own "Could not resolve this link".
TEST(PlayerRules, AFailedLinkSaysItsCause) {
  const std::string unreachable = "The site could not be reached: check the link and the connection.";
  const std::string no_video = "There is no video at this link.";
  struct Case {
    std::vector<std::string> lines;
    // Empty when the lines support neither sentence. The HTTP 403 row starts with the same "Unable
    // to download webpage" as the unreachable ones, but there the site did answer, so the shared
    // prefix must not decide the cause.
    std::optional<std::string> said;
  } cases[] = {
      {{"ERROR: [generic] Unable to download webpage: <urlopen error [Errno 111] Connection refused>"}, unreachable},
      {{"ERROR: [generic] Unable to download webpage: <urlopen error [Errno -2] Name or service not known>"},
       unreachable},
      {{"ERROR: Unsupported URL: http://127.0.0.1:8000/gallery.html"}, no_video},
      {{"ERROR: [generic] x: No video formats found!"}, no_video},
      {{"ERROR: [generic] Unable to download webpage: HTTP Error 403: Forbidden"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(link_open_failure(c.lines, "http://127.0.0.1:8000/page.html"), c.said)
        << ::testing::PrintToString(c.lines);
}

TEST(PlayerRules, ClassificationFormsAndMemories) {
  // The memories outlive a single test, so a site or link remembered earlier in the same process
  // could upset the checks below.
  clear_player_memories();
  double now = 1000;
  // The clock reads now by reference, so adding to now moves the player's time without waiting.
  // The reset at the end of the test is needed because the lambda must not be called once this
  // local variable is gone.
  set_horloge_lecteur([&] { return now; });
  // Both inputs speak of a rate limit and of a bot check. With the 429 error on an earlier line
  // the answer is rate_limited; with both phrases in a single line it is bot_check.
  EXPECT_EQ(_blocage_ytdl({"ERROR: HTTP Error 429: Too Many Requests", "Please confirm you're not a bot"}),
            "rate_limited");
  EXPECT_EQ(_blocage_ytdl({"Sign in to confirm you are not a bot. too many requests"}), "bot_check");
  EXPECT_EQ(_blocage_ytdl({"ERROR: Unsupported URL"}), std::nullopt);
  EXPECT_EQ(_resultat_bloque("bot_check")["error"],
            "The site asks to confirm you're not a bot. Wait a few minutes before opening another video.");
  // The message says "Private Video" with capitals, so the match must ignore case.
  auto mur =
      _mur_de_connexion({"ERROR: [instagram] abc: This is a Private Video. Sign in if you've been granted access"},
                        "https://www.instagram.com/p/abc/");
  ASSERT_TRUE(mur);
  EXPECT_EQ((*mur)["error"], "This video is private");
  EXPECT_EQ((*mur)["service"], "instagram");
  EXPECT_EQ((*mur)["listed"], true);
  // A site the player does not know still meets a login wall; only the service name is missing.
  // Needing authentication does not by itself make the video private.
  auto wall2 = _mur_de_connexion({"ERROR: requires authentication"}, "https://unknown.test/v");
  ASSERT_TRUE(wall2);
  EXPECT_EQ((*wall2)["private"], false);
  EXPECT_EQ((*wall2)["service"], nullptr);
  EXPECT_EQ((*wall2)["listed"], false);
  // "private video" alone would read as a wall, but the 429 line takes precedence: a site that
  // limits requests must not be reported as asking for a login.
  EXPECT_FALSE(_mur_de_connexion({"private video", "HTTP Error 429"}, "https://x.test"));

  EXPECT_EQ(_cle_site("ytdl://https://Sub.Example.TEST/v"), "sub.example.test");
  EXPECT_EQ(_cle_site("https://m.youtube.com/watch?v=abcdefghijk"), "youtube");
  EXPECT_EQ(_cle_site(std::string("")), std::nullopt);
  EXPECT_EQ(_cle_site(std::nullopt), std::nullopt);

  EXPECT_FALSE(_site_retenu("a.test"));
  // Building this answer also remembers the site: a.test is unknown on the line before and held
  // two lines below.
  Json p = _resultat_prive("https://a.test/x");
  EXPECT_EQ(p["reason"], "private_preview_unsupported");
  EXPECT_TRUE(_site_retenu("a.test"));
  now += 3600;
  EXPECT_TRUE(_site_retenu("a.test"));  // exactly one hour still counts
  now += 1;
  EXPECT_FALSE(_site_retenu("a.test"));
  // Links are remembered separately from sites and timed from this call: held at an age of 3599
  // seconds, gone at 3601.
  remember_link("https://b.test/v");
  now += 3599;
  EXPECT_TRUE(_lien_retenu("https://b.test/v"));
  now += 2;
  EXPECT_FALSE(_lien_retenu("https://b.test/v"));
  now += 1;
  EXPECT_FALSE(_lien_retenu("https://b.test/v"));  // the old entry was removed
  Json none = _resultat_prive("not a link at all");
  EXPECT_EQ(none["service"], nullptr);
  EXPECT_EQ(_resultat_flux_refuse()["reason"], "stream_refused");
  set_horloge_lecteur(nullptr);
}

TEST(PlayerRules, CacheKeysFingerprintsAndQuoting) {
  using namespace tarv::jobs::seams;
  EXPECT_EQ(_mpv_kv_value("node"), "%4%node");
  // mpv's %n% quoting counts bytes, not characters: seven ASCII characters plus two UTF-8 bytes
  // for é make 9. The count lets the comma and colon stand inside the value.
  EXPECT_EQ(_mpv_kv_value("/a b,c:é"), "%9%/a b,c:é");
  // A post is known by its status number alone, so the account name and the query leave no trace
  // and x.com and twitter.com share the prefix. The suffix tells where an index came from: -v2
  // from the link's path, -e3 from the argument.
  EXPECT_EQ(url_info_json_key("https://x.com/someone/status/123?s=20"), "x-123");
  EXPECT_EQ(url_info_json_key("https://mobile.twitter.com/a/status/9/video/2"), "x-9-v2");
  EXPECT_EQ(url_info_json_key("https://x.com/a/status/9", 3), "x-9-e3");
  EXPECT_EQ(url_info_json_key("https://www.youtube.com/watch?v=dQw4w9WgXcQ"), std::nullopt);
  EXPECT_EQ(url_info_json_key("  "), std::nullopt);
  // The expected key is computed by Python's hashlib, so the C++ digest is checked against a
  // separate implementation. It is "u-" and the first 24 hex digits of the SHA-256.
  std::string expect = tarv::testing::python(
      "import hashlib;print('u-'+hashlib.sha256('https://a.test/p?q=1'.encode()).hexdigest()[:24],end='')");
  // Spaces and the fragment are removed before hashing, but the query stays, since it may select
  // another video.
  EXPECT_EQ(url_info_json_key(" https://a.test/p?q=1#frag "), expect);
  // A profile path gives its last folder in lower case as the tag. A browser without a profile
  // gives "browser:" and 16 more characters.
  EXPECT_EQ(info_json_auth_tag_for({"--cookies-from-browser", "chromium:/x/AuthProfile"}), "authprofile");
  EXPECT_EQ(info_json_auth_tag_for({"--cookies-from-browser", "firefox"}).substr(0, 8), "browser:");
  EXPECT_EQ(info_json_auth_tag_for({"--cookies-from-browser", "firefox"}).size(), 8u + 16u);
  // The two jars differ in line order, in the comment header and in the csrf value, but carry the
  // same sessionid. A fingerprint that included csrf would change while the login stayed the same.
  std::string jar_a = "# Netscape\n.x.test\tTRUE\t/\tTRUE\t0\tsessionid\tS1\n.x.test\tTRUE\t/\tFALSE\t0\tcsrf\tA\n";
  std::string jar_b = ".x.test\tTRUE\t/\tFALSE\t0\tcsrf\tB\n.x.test\tTRUE\t/\tTRUE\t0\tsessionid\tS1\n";
  // Needed before the comparison: two empty results would also be equal.
  ASSERT_TRUE(_jar_account_fingerprint(jar_a));
  EXPECT_EQ(_jar_account_fingerprint(jar_a), _jar_account_fingerprint(jar_b));  // same login, other cookies
  // With no session cookie in the jar, the ordinary cookie is used. Domain, path, name and value
  // go into the digest, joined by the byte 0x1F; the flags and the expiry do not.
  std::string plain = "a.test\tFALSE\t/\tFALSE\t0\tk\tv\n";
  // The backslashes are doubled so that Python, not the C++ compiler, turns \x1f into the
  // separator byte.
  std::string digest = tarv::testing::python(
      "import hashlib;print(hashlib.sha256('a.test\\x1f/\\x1fk\\x1fv'.encode()).hexdigest(),end='')");
  EXPECT_EQ(_jar_account_fingerprint(plain), digest);
  EXPECT_EQ(_jar_account_fingerprint("# only a comment\n\nshort\tline\n"), std::nullopt);
}

TEST(PlayerRules, OptionMapOfAnOpen) {
  tarv::testing::TempDir tmp;
  tarv::testing::use_data_folder(tmp.path());
  // A yt-dlp path with a comma and a colon stays one value of script-opts.
  tarv::testing::use_system_tools((tmp.path() / "dir, with: comma" / "yt-dlp").string());
  // The tool path has just changed, so a probe result kept from an earlier test must not answer
  // for it.
  tools::clear_probe_memory();
  OptionsRequest r;
  r.est_url = true;
  r.cible = "https://a.test/v";
  r.index_lien = 2;
  // Index 1 is the top margin. With 0.1 at index 3 as well, the subtitle scale checked below is 1
  // - 0.1 - 0.1 = 0.8.
  r.marges = {std::nullopt, 0.1, std::nullopt, 0.1};
  MpvOptions o = base_options(r);
  std::string ytdlp = (tmp.path() / "dir, with: comma" / "yt-dlp").string();
  EXPECT_EQ(*o.get("script-opts"), "ytdl_hook-ytdl_path=%" + std::to_string(ytdlp.size()) + "%" + ytdlp);
  EXPECT_EQ(*o.get("vo"), "null");
  EXPECT_EQ(*o.get("target-peak"), "203");
  EXPECT_EQ(*o.get("video-margin-ratio-top"), "0.100000");
  EXPECT_EQ(*o.get("sub-scale"), "0.800000");
  EXPECT_EQ(*o.get("sub-pos"), "100");
  EXPECT_FALSE(o.contains("background"));
  // The map keeps an order, and vo must come first in it.
  EXPECT_EQ(o.entries().front().first, "vo");
  EXPECT_EQ(*o.get("ao"), std::string(AO_LINUX));
  // The yt-dlp of this path cannot be probed: the hook is not given js-runtimes, which it might not know.
  EXPECT_NE(o.get("ytdl-raw-options")->find("playlist-items=2"), std::string::npos);
  EXPECT_EQ(o.get("ytdl-raw-options")->find("js-runtimes"), std::string::npos);
  // Both flags change together before the request is mapped again, so the checks below do not tell
  // which of the two removes target-peak.
  r.composition = true;
  r.est_hdr = true;
  MpvOptions c = base_options(r);
  EXPECT_EQ(*c.get("vo"), "libmpv");
  EXPECT_EQ(*c.get("background"), "#0B0C0E");
  EXPECT_EQ(*c.get("video-timing-offset"), "0");
  EXPECT_FALSE(c.contains("target-peak"));
  // Sizes are cut to whole numbers and held between 1 and 16384: 0 becomes 1 and 1920.9 becomes
  // 1920. The limits matter for 1e308, since converting a double outside int's range is undefined
  // in C++.
  EXPECT_EQ(surface_size_of(Json::array({0, 0})), std::make_pair(1, 1));
  EXPECT_EQ(surface_size_of(Json::array({1920.9, 1080.2})), std::make_pair(1920, 1080));
  EXPECT_EQ(surface_size_of(nullptr), std::make_pair(1280, 720));
  EXPECT_EQ(surface_size_of(Json::array({1e308, -1e308})), std::make_pair(16384, 1));
  // A cookie text goes to a private 0600 file named in the raw options.
  std::optional<std::string> jar;
  jobs::seams::CookieSource src;
  src.kind = "explicit";
  src.cookies_txt = "a.test\tFALSE\t/\tFALSE\t0\tk\tv\n";
  // jar is filled by the call with the path of the cookie file it wrote. The file outlives the
  // call, because yt-dlp reads it later, so the caller must remove it with _supprimer_jar_cookies.
  std::string raw = raw_ytdl_options(true, 1, src, jar);
  ASSERT_TRUE(jar);
  EXPECT_NE(raw.find("cookies=%" + std::to_string(jar->size()) + "%" + *jar), std::string::npos);
  // An exact comparison: one extra permission bit for the group or others fails it.
  EXPECT_EQ(std::filesystem::status(*jar).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(jar->find(tmp.path().string() + "/base"), std::string::npos);  // never in the install folder
  _supprimer_jar_cookies(*jar);
  EXPECT_FALSE(std::filesystem::exists(*jar));
  // The text is cleared first, so that the browser is the only cookie source left to name in the
  // options.
  src.cookies_txt.reset();
  src.browser_spec = "firefox";
  EXPECT_NE(raw_ytdl_options(true, 1, src, jar).find("cookies-from-browser=%7%firefox"), std::string::npos);
}

TEST(PlayerRules, SourcesInTheLogAreMasked) {
  EXPECT_EQ(source_for_log("https://a.test/v.mp4?token=secret#t=3"), "https://a.test/v.mp4");
  // Each item of a selection is masked on its own: the local path and the separator stay, and only
  // the link loses its query.
  EXPECT_EQ(source_for_log("/m/a.mkv|MULTI|https://b.test/x?sig=1"), "/m/a.mkv|MULTI|https://b.test/x");
}

TEST(PlayerRules, PixelZoneAndMedianColour) {
  auto z = sample_area(0, 0, 1920, 1080, 5);
  EXPECT_EQ(z.x0, 0);
  EXPECT_EQ(z.y0, 0);
  // A square centred on the far corner would run off the picture, so it is moved back inside: 1920
  // - 5 = 1915 and 1080 - 5 = 1075.
  z = sample_area(1, 1, 1920, 1080, 5);
  EXPECT_EQ(z.x0, 1915);
  EXPECT_EQ(z.y0, 1075);
  EXPECT_EQ(z.lignes, 5);
  // A square of 5 fits a width of 6 only at 0 or 1; the middle takes the lower.
  z = sample_area(0.5, 0.5, 6, 6, 5);
  EXPECT_EQ(z.x0, 0);
  // The picture is smaller than the square, so the area shrinks to its 3 x 2 = 6 pixels.
  z = sample_area(0.5, 0.5, 3, 2, 5);
  EXPECT_EQ(z.n * z.lignes, 6);
  EXPECT_EQ(median_hex({{18, 52, 86}}), "#123456");
  // With an even count the upper of the two middle values is taken, channel by channel: red sorts
  // to 10, 40, 70, 100 and gives 70, which is 46 in hex.
  EXPECT_EQ(median_hex({{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {100, 110, 120}}), "#46505A");
  // Since each channel has its own median, the result can be a colour that no pixel has: 0, 0, 255
  // gives 0 three times, hence black.
  EXPECT_EQ(median_hex({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}), "#000000");
  EXPECT_EQ(median_hex({}), std::nullopt);
}
