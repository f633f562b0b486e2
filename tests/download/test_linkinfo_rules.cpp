// The pure side of link probes: the link card of real and hand-written yt-dlp records, run keys, the
// gallery-dl answer walker and the count-line rules.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "infocache/infocache.h"
#include "download/link_probe.h"
#include "foundation/pyjson.h"
#include "foundation/utf8.h"
#include "cookies/jars.h"
#include "test_support/backend_setup.h"
#include "test_support/test_support.h"
#include "tools/tools_support.h"

namespace tarv::download {
namespace {

namespace fs = std::filesystem;

// The path is built from TARV_SOURCE_DIR rather than the working directory, so the recorded output
// is found wherever the test binary is started.
std::string fixture(const std::string& name) {
  return testing::read_file(fs::path(TARV_SOURCE_DIR) / "tests/download/fixtures/linkinfo" / name);
}

// ---- the link card ----

TEST(LinkCard, RealJsonLdRecord) {
  Json card = summarize_video_info_output("http://127.0.0.1:8719/page.html", fixture("ld.json"), std::nullopt, false,
                                          false, nullptr);
  // This stops the test before the keys are read one by one. card is not const, so [] on a missing
  // key would insert a null and change the size being checked.
  ASSERT_EQ(card.size(), 24u) << card.dump();
  EXPECT_EQ(card["title"], "A test clip");
  // What the page's JSON-LD says of itself: its date and description (it names no author).
  EXPECT_EQ(card["upload_date"], "2024-05-01");
  EXPECT_EQ(card["description"], "Two seconds of test pattern");
  EXPECT_EQ(card["uploader"], "");
  // The height of 360 gives the one label here. The fps of 0 adds nothing, so no "0fps" appears.
  EXPECT_EQ(card["specs"], Json::array({"360p"}));
  EXPECT_EQ(card["duration"], 2.0);
  EXPECT_EQ(card["width"], 640);
  EXPECT_EQ(card["height"], 360);
  EXPECT_EQ(card["thumbnail"], "http://127.0.0.1:8719/thumb.jpg");
  EXPECT_EQ(card["platform"], "web");
  EXPECT_EQ(card["fps"], 0);
  // Null is a real value in this card: the key is among the 24 counted above. The comparison alone
  // could not tell it from a missing key.
  EXPECT_EQ(card["galleryPreview"], nullptr);
  std::vector<std::string> keys;
  for (auto it = card.begin(); it != card.end(); ++it) keys.push_back(it.key());
  // The names are compared in order, not as a set. Json keeps insertion order, so adding, renaming
  // or merely moving a key in the card builder fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok",
                                            "title",
                                            "thumbnail",
                                            "thumbnails",
                                            "is_playlist",
                                            "entries",
                                            "platform",
                                            "count",
                                            "duration",
                                            "uploader",
                                            "upload_date",
                                            "description",
                                            "total_duration",
                                            "total_duration_complete",
                                            "specs",
                                            "subtitles",
                                            "cookies_failed",
                                            "width",
                                            "height",
                                            "fps",
                                            "audio_only",
                                            "vcodec",
                                            "acodec",
                                            "galleryPreview"}));
}

TEST(LinkCard, LineChoiceAndFailures) {
  std::string three = fixture("three.json");
  // The third argument picks an output line, counted from one: 2 gives "Three (2)". A number past
  // the end (5) or below the start (0) falls back to the first record and does not fail.
  EXPECT_EQ(summarize_video_info_output("http://h/three", three, 2, false, false, nullptr)["title"], "Three (2)");
  EXPECT_EQ(summarize_video_info_output("http://h/three", three, 5, false, false, nullptr)["title"], "Three (1)");
  EXPECT_EQ(summarize_video_info_output("http://h/three", three, 0, false, false, nullptr)["title"], "Three (1)");
  // Lines holding nothing but spaces count as no output, which has its own message, apart from
  // text that cannot be parsed.
  EXPECT_EQ(summarize_video_info_output("u", " \n \n", std::nullopt, false, false, nullptr)["error"],
            "No output from yt-dlp");
  Json bad = summarize_video_info_output("u", "not json", std::nullopt, false, false, nullptr);
  EXPECT_EQ(bad["error"], "JSON parse error");
  EXPECT_EQ(bad.size(), 9u);
  // The text is compared because Json treats 0 and 0.0 as equal. Only dump() shows that the
  // failure card keeps duration a float.
  EXPECT_EQ(bad["duration"].dump(), "0.0");
  // Valid JSON that is not an object is still a failure card, not an exception.
  EXPECT_FALSE(summarize_video_info_output("u", "[1,2]", std::nullopt, false, false, nullptr)["ok"]);
  // Both fields have the wrong type, a number as title and text as width. The check asks just that
  // a card comes back without a throw; it does not settle what the title becomes.
  EXPECT_FALSE(
      summarize_video_info_output("u", R"({"title": 5, "width": "x"})", std::nullopt, false, false, nullptr).is_null());
  // The live status wins over the playlist type: the record gives an error card, not a playlist
  // card without entries.
  Json live = summarize_video_info_output("u", R"({"_type": "playlist", "live_status": "is_live"})", std::nullopt,
                                          false, false, nullptr);
  EXPECT_NE(live["error"].get<std::string>().find("currently live stream"), std::string::npos);
}

TEST(LinkCard, SingleItemLabels) {
  // Each row is one raw record with the labels and codec fields it must give. Fields left out of a
  // record are part of the test: the row without acodec expects an empty string, and the row
  // without width and height gets no size label.
  struct Case {
    std::string record;
    // A brace list of plain strings becomes a JSON array, so label order counts: video codec,
    // size, frame rate, audio codec, bit rate, sample rate. Numbers are shortened: 129.48 gives
    // "129kb/s", 22050 gives "22kHz" and 29.97002997 gives "29.97fps". A height of 2160 reads
    // "4K", not "2160p".
    Json specs;
    // True when there is an audio codec and no sign of video. A vcodec of "none" counts as no
    // video, and so does a missing vcodec with fps 0, as in the ec-3 row. The vp09 row has a video
    // codec but no size and stays false.
    bool audio_only;
    // These hold the full codec strings, not the short labels. They are lower-cased ("avc1.64001F"
    // ends in a small f), and "none" turns into an empty string.
    std::string vcodec, acodec;
  } cases[] = {
      {R"({"vcodec": "avc1.64001F", "acodec": "mp4a.40.2", "width": 1920, "height": 1080, "fps": 30, "abr": 128, "asr": 44100})",
       {"H.264", "1080p", "30fps", "AAC", "128kb/s", "44kHz"},
       false,
       "avc1.64001f",
       "mp4a.40.2"},
      {R"({"vcodec": "none", "acodec": "opus", "abr": 129.48, "asr": 22050})",
       {"Opus", "129kb/s", "22kHz"},
       true,
       "",
       "opus"},
      {R"({"vcodec": "vp09.00.40.08", "fps": 29.97002997})", {"VP09", "29.97fps"}, false, "vp09.00.40.08", ""},
      {R"({"vcodec": "hev1.1.6", "fps": 23.976, "width": 3840, "height": 2160})",
       {"HEV1", "4K", "23.976fps"},
       false,
       "hev1.1.6",
       ""},
      {R"({"fps": 0, "acodec": "ec-3"})", {"EC-3"}, true, "", "ec-3"},
  };
  for (const auto& c : cases) {
    Json card = summarize_video_info_output("https://example.com/v", c.record, std::nullopt, false, false, nullptr);
    EXPECT_EQ(card["specs"], c.specs) << c.record;
    EXPECT_EQ(card["audio_only"], c.audio_only) << c.record;
    EXPECT_EQ(card["vcodec"], c.vcodec);
    EXPECT_EQ(card["acodec"], c.acodec);
    // A single item reports 0, not 1, so a reader of the card can't take count as the number of
    // videos. The empty playlist further down reports 1.
    EXPECT_EQ(card["count"], 0);
    EXPECT_EQ(card["total_duration_complete"], false);
  }
  Json subs =
      summarize_video_info_output("https://example.com/v", R"({"subtitles": {"pt-BR": [], "en": [], "xx-YY": []}})",
                                  std::nullopt, false, false, nullptr);
  // The list is sorted by code, not left in record order: pt-BR came first and ends up second. The
  // name drops the region for a known language, and an unknown code is shown in capitals.
  // Languages with an empty track list are still listed.
  EXPECT_EQ(subs["subtitles"], Json::parse(R"([{"code":"en","name":"English","auto":false},)"
                                           R"({"code":"pt-BR","name":"Portuguese","auto":false},)"
                                           R"({"code":"xx-YY","name":"XX-YY","auto":false}])"));
  // The host decides the platform if it is known. Here it is not, so the extractor name is used in
  // lower case; in the next check the YouTube host wins over the extractor "generic".
  EXPECT_EQ(summarize_video_info_output("https://unknown.example/v", R"({"extractor": "Twitter"})", std::nullopt, false,
                                        false, nullptr)["platform"],
            "twitter");
  EXPECT_EQ(summarize_video_info_output("https://www.youtube.com/watch?v=dQw4w9WgXcQ", R"({"extractor": "generic"})",
                                        std::nullopt, false, false, nullptr)["platform"],
            "youtube");
}

TEST(LinkCard, PlaylistCards) {
  // The record mixes a complete entry, a null one and one with an unusable duration. Its title is
  // empty on purpose, so playlist_title has to step in, and channel stands in for the missing
  // uploader.
  Json rec = Json::parse(R"({"_type": "playlist", "title": "", "playlist_title": "Mix", "channel": "Chan",
    "entries": [{"duration": 60, "thumbnail": "https://t/1.jpg"}, null, {"duration": "n/a",
    "thumbnails": [{"url": "https://t/3.jpg"}]}]})");
  Json card = summarize_video_info_output("https://example.com/list", rec.dump(), std::nullopt, false, false, nullptr);
  EXPECT_EQ(card["is_playlist"], true);
  EXPECT_EQ(card["title"], "Mix");
  EXPECT_EQ(card["uploader"], "Chan");
  // The null entry still counts as an item, though it adds no time and no picture.
  EXPECT_EQ(card["count"], 3);
  // Only the 60 can be added; "n/a" is skipped rather than raising an error. The total is then a
  // lower bound, which total_duration_complete = false tells the reader.
  EXPECT_EQ(card["total_duration"], 60.0);
  EXPECT_EQ(card["total_duration_complete"], false);
  // The first picture comes from thumbnail and the second from the thumbnails list, so both forms
  // are read.
  EXPECT_EQ(card["thumbnails"], Json::array({"https://t/1.jpg", "https://t/3.jpg"}));
  EXPECT_EQ(card["specs"], Json::array());
  EXPECT_EQ(card["duration"], 0.0);
  // The other playlist form: one JSON object per line, with no enclosing record. The playlist
  // title is then repeated in each line, and the card must take it from there.
  std::string flat;
  // The total is 10 + 20 + 0 + 30 = 60. The 0 counts as an unknown length, so the total is marked
  // incomplete.
  int d[] = {10, 20, 0, 30};
  for (int i = 0; i < 4; ++i)
    flat += Json{{"url", "https://e/" + std::to_string(i)},
                 {"id", std::to_string(i)},
                 {"title", "T"},
                 {"duration", d[i]},
                 {"playlist_title", "PL"},
                 {"thumbnails", Json::array({Json{{"url", "https://t/x.jpg"}}})}}
                .dump() +
            "\n";
  Json fc =
      summarize_video_info_output("https://example.com/playlist?list=1", flat, std::nullopt, true, false, nullptr);
  EXPECT_EQ(fc["count"], 4);
  EXPECT_EQ(fc["title"], "PL");
  EXPECT_EQ(fc["total_duration"], 60.0);
  EXPECT_EQ(fc["total_duration_complete"], false);
  EXPECT_EQ(fc["entries"].size(), 4u);
  // Four entries carry the same picture address and three come out, so the list is cut short and
  // repeats are not removed.
  EXPECT_EQ(fc["thumbnails"].size(), 3u);
  Json one = summarize_video_info_output("https://e/p", R"({"_type": "playlist", "entries": []})", std::nullopt, false,
                                         false, nullptr);
  // An empty playlist reports 1 while entries stays empty, so count must not be used as the length
  // of entries.
  EXPECT_EQ(one["count"], 1);
  EXPECT_EQ(one["entries"], Json::array());
}

TEST(LinkCard, InstagramTitles) {
  const std::string post = "https://www.instagram.com/p/ABC/";
  std::string caption(200, 'a');
  // The space gives a word break just inside the limit of 120, after 118 letters.
  caption[118] = ' ';
  Json c1 = summarize_video_info_output(post, Json{{"description", caption}, {"title", "x"}}.dump(), std::nullopt,
                                        false, false, nullptr);
  // The limit is in characters, not bytes, so the title is turned into code points before it is
  // measured.
  EXPECT_LE(foundation::utf8_to_u32(c1["title"].get<std::string>()).size(), 120u);
  Json c2 = summarize_video_info_output(
      post, Json{{"title", "Video by someone"}, {"uploader", "someone"}, {"upload_date", "20240501"}}.dump(),
      std::nullopt, false, false, nullptr);
  // "Video by someone" says nothing about the post, so the title is built from uploader and date,
  // with 20240501 written as 2024-05-01.
  EXPECT_EQ(c2["title"], "someone - 2024-05-01");
  Json c3 = summarize_video_info_output("https://www.instagram.com/stories/someone/1/",
                                        Json{{"title", "Video by someone"}, {"uploader", "someone"}}.dump(),
                                        std::nullopt, false, false, nullptr);
  // A stories link without a date gets the uploader and the word Story.
  EXPECT_EQ(c3["title"], "someone Story");
  // img_index picks the line of the carousel item.
  std::string lines =
      Json{{"title", "one"}}.dump() + "\n" + Json{{"title", "two"}}.dump() + "\n" + Json{{"title", "three"}}.dump();
  // No line is passed as an argument, so the 3 comes from the link itself. It counts from one,
  // like the argument.
  EXPECT_EQ(summarize_video_info_output(post + "?img_index=3", lines, std::nullopt, false, false, nullptr)["title"],
            "three");
}

TEST(LinkCard, XVideoOfAnotherPost) {
  const std::string rec = R"({"title": "t", "formats": [{"url": "https://video.twimg.com/amplify_video/1/v.mp4"}]})";
  Json preview = empty_gallery_preview();
  int calls = 0;
  // The callback's bool decides the outcome for one and the same record: false gives a refusal,
  // true an ordinary card. The counter shows when the callback is asked at all.
  auto borrowed = [&] {
    ++calls;
    return std::make_pair(false, preview);
  };
  Json refused = summarize_video_info_output("https://x.com/a/status/1", rec, std::nullopt, false, false, borrowed);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["looksLikeImageGallery"], true);
  EXPECT_EQ(refused["galleryPreview"], preview);
  // A refusal has its own shape: 11 keys, against 9 for a parse failure and 24 for a full card.
  EXPECT_EQ(refused.size(), 11u);
  EXPECT_EQ(calls, 1);
  // With an explicit line number the callback is not asked, so calls stays at 1 and the card has
  // no preview.
  Json indexed = summarize_video_info_output("https://x.com/a/status/1", rec, 1, false, false, borrowed);
  EXPECT_EQ(indexed["ok"], true);
  EXPECT_EQ(indexed["galleryPreview"], nullptr);
  EXPECT_EQ(calls, 1);
  Json own_preview = preview;
  // The copy is made to differ from the empty preview, so the comparison below proves that the
  // callback's own preview reaches the card.
  own_preview["ok"] = true;
  own_preview["videoCount"] = 1;
  Json own = summarize_video_info_output("https://x.com/a/status/1", rec, std::nullopt, false, false,
                                         [&] { return std::make_pair(true, own_preview); });
  EXPECT_EQ(own["ok"], true);
  EXPECT_EQ(own["galleryPreview"], own_preview);
}

// ---- run keys, links, targets ----

TEST(ProbeRules, RunKeysReplaceTheJarPath) {
  // Jars a and b hold the same two cookies in opposite order; c has another value for a and lacks
  // b. The key must follow the cookies, not the file path or the line order.
  const std::string a =
      "# Netscape HTTP Cookie File\n.e.com\tTRUE\t/\tFALSE\t0\ta\t1\n.e.com\tTRUE\t/\tFALSE\t0\tb\t2\n";
  const std::string b =
      "# Netscape HTTP Cookie File\n.e.com\tTRUE\t/\tFALSE\t0\tb\t2\n.e.com\tTRUE\t/\tFALSE\t0\ta\t1\n";
  const std::string c = "# Netscape HTTP Cookie File\n.e.com\tTRUE\t/\tFALSE\t0\ta\t9\n";
  auto k1 = run_memo_key({"yt-dlp", "--cookies", "/p/one.txt", "u"}, "/p/one.txt", a);
  auto k2 = run_memo_key({"yt-dlp", "--cookies", "/p/two.txt", "u"}, "/p/two.txt", b);
  auto k3 = run_memo_key({"yt-dlp", "--cookies", "/p/one.txt", "u"}, "/p/one.txt", c);
  // Equal even though both the paths and the line order differ. Otherwise each newly written jar
  // file would miss the remembered run.
  EXPECT_EQ(k1, k2);
  EXPECT_NE(k1, k3);
  // The jar path sat at index 2, after its option. Its place is taken by a "jar:" text and the
  // other arguments keep their positions.
  EXPECT_EQ(k1[2].rfind("jar:", 0), 0u);
  // Text without a single cookie line has no cookies to compare, so the hash is taken over the raw
  // text.
  auto raw = run_memo_key({"g", "/p/x"}, "/p/x", std::string("# nothing here"));
  EXPECT_EQ(raw[1], "jar:" + tools::sha256_hex("# nothing here"));
  EXPECT_EQ(run_memo_key({"yt-dlp", "u"}), (std::vector<std::string>{"yt-dlp", "u"}));
}

TEST(ProbeRules, LinksAndTargets) {
  EXPECT_EQ(probe_link(Json("  https://a.example/x \n")), "https://a.example/x");
  // A leading dash would be read as an option on a command line. The rest fail on scheme, type,
  // missing host or a line break inside the link; spaces and breaks at the ends are merely
  // trimmed, as above.
  for (Json bad : {Json("-x"), Json("--exec=rm"), Json("file:///etc/passwd"), Json(5), Json(nullptr), Json("http://"),
                   Json("https://a/\nb")})
    EXPECT_FALSE(probe_link(bad)) << bad.dump();
  // A list in the link is not enough: a watch link that also names a video counts as that video.
  // The /sets/ path counts on SoundCloud but not on another host.
  EXPECT_TRUE(is_playlist_link("https://www.youtube.com/playlist?list=PL1"));
  EXPECT_TRUE(is_playlist_link("https://www.youtube.com/watch?list=PL1"));
  EXPECT_FALSE(is_playlist_link("https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=PL1"));
  EXPECT_TRUE(is_playlist_link("https://soundcloud.com/a/sets/b"));
  EXPECT_FALSE(is_playlist_link("https://example.com/sets/b"));
  // Of eight items three remain. The 5 is not an object, the ids 0 and false count as no id, and
  // "x" and "y" have an empty or missing url. The second item with id 1 is kept, so ids need not
  // be unique, and input order is preserved.
  auto t = accepted_batch_targets(Json::parse(
      R"([{"id": 1, "url": "https://a/"}, 5, {"id": 0, "url": "https://b/"}, {"id": "x", "url": ""},
          {"id": "y"}, {"id": false, "url": "u"}, {"id": "z", "url": 7}, {"id": 1, "url": "https://c/"}])"));
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].second, "https://a/");
  EXPECT_EQ(t[1].second, "");  // a url that is not text: a failure card, never a tool argument
  EXPECT_EQ(t[2].second, "https://c/");
  EXPECT_TRUE(accepted_batch_targets(nullptr).empty());
  // User, password and fragment are dropped; port, path and parameter names stay. Each query value
  // is masked, even the harmless b=1, so no list of secret names is needed.
  EXPECT_EQ(mask_link_for_log("https://user:pw@h.example:8/p/a?token=s3cret&b=1#frag"),
            "https://h.example:8/p/a?token=***&b=***");
}

// ---- gallery-dl answers and count lines ----

TEST(GalleryWalk, ShapesOfEntries) {
  // Entries starting with 3 are files, and there are seven. The entry starting with 2 supplies the
  // caption; its mp4 is not counted as a file. ["x"] and 5 have no usable shape and are skipped
  // without spoiling the answer.
  const std::string out = R"([
    [2, {"content": "  Caption here  ", "extension": "mp4"}],
    [3, "ytdl:https://v.example/1", {"num": 1, "extension": "mov"}],
    [3, "https://i.example/2.jpg", {"num": 2, "extension": " jpg ", "width": 640, "height": 0, "type": "photo"}],
    [3, "https://i.example/3.png", {"num": 3, "extension": "png", "width": "x", "height": 480}],
    [3, "https://i.example/4.MOV", {"extension": "MOV"}],
    [3, "https://i.example/5.mp4", {"type": "photo", "extension": "mp4"}],
    [3, "https://i.example/6.webp", {"num": 6}],
    [3, "https://i.example/7.webp", {"num": 7}],
    ["x"], 5, [1, {"error": "NotFound", "message": "gone"}]
  ])";
  auto walk = walk_gallery_json(out);
  ASSERT_TRUE(walk.parsed);
  // The NotFound entry in the answer is an error too, but not one about signing in.
  ASSERT_FALSE(walk.login_wall);
  const Json& p = walk.preview;
  EXPECT_EQ(p["count"], 7);
  EXPECT_EQ(p["caption"], "Caption here");
  // The "ytdl:" prefix is removed, and the ending is matched whatever its case. The .mp4 is
  // missing because its type "photo" outweighs its extension.
  EXPECT_EQ(p["videoUrls"], Json::array({"https://v.example/1", "https://i.example/4.MOV"}));
  // 4.MOV has no num, so this list can be shorter than videoUrls and the two cannot be paired by
  // index. The image numbers likewise lack 5.mp4.
  EXPECT_EQ(p["videoNums"], Json::array({1}));
  EXPECT_EQ(p["imageNums"], Json::array({2, 3, 6, 7}));
  EXPECT_EQ(p["imageCount"], 5);
  // Shorter than both the seven files and the five images, so it cannot be used to count either.
  EXPECT_EQ(p["mediaUrls"].size(), 4u);
  // This matches the first image, with " jpg " trimmed and capitalised, not the mov that comes
  // before it.
  EXPECT_EQ(p["container"], "JPG");
  EXPECT_EQ(p["isMixed"], true);
  // A size of 0 or one that is not a number becomes null, each side on its own: the other side
  // keeps its value.
  EXPECT_EQ(p["imageSpecs"][0], Json::parse(R"({"ext": "JPG", "width": 640, "height": null})"));
  EXPECT_EQ(p["imageSpecs"][1], Json::parse(R"({"ext": "PNG", "width": null, "height": 480})"));
  auto wall = walk_gallery_json(
      R"([[3, "https://i/1.jpg", {}], [1, {"error": "AuthRequired", "message": "Redirect to LOGIN page"}]])");
  // The wall is reported even though a file came before the error, and the tool's message is
  // passed on unchanged.
  EXPECT_EQ(wall.login_wall, "Redirect to LOGIN page");
  auto obj = walk_gallery_json(R"({"a": 1})");
  // parsed says whether the text was JSON, not whether it held files: an object gives true with a
  // count of 0, empty text gives false.
  EXPECT_TRUE(obj.parsed);
  EXPECT_EQ(obj.preview["count"], 0);
  EXPECT_FALSE(walk_gallery_json("").parsed);
  EXPECT_FALSE(empty_gallery_preview().contains("imageSpecs"));
  EXPECT_EQ(empty_gallery_preview().size(), 12u);
}

TEST(CountProbes, LinesAndSignInWords) {
  // Three of six lines count: the two with "#" and " [c] d". Empty and blank lines are dropped,
  // and so is the line starting with "[", which is a log message.
  EXPECT_EQ(counted_lines("# a.jpg\n\n[generic][info] x\n  \n# b.jpg\r\n [c] d\n").size(), 3u);
  EXPECT_EQ(counted_lines(" [c]\n")[0], "[c]");  // the "[" test is made on the untrimmed line
  // The codes 401 and 403 count as whole numbers: 14031 contains 403 but is no sign-in error. The
  // other rows match on words, without any code.
  struct Case {
    const char* err;
    bool sign_in;
  } cases[] = {{"[twitter][error] Login required", true},
               {"HTTP 401 Unauthorized", true},
               {"error 403 forbidden", true},
               {"code 14031", false},
               {"Please sign in", true},
               {"cookies needed", true},
               {"nothing found", false},
               {"Authentication failed", true}};
  for (const auto& c : cases) EXPECT_EQ(gallery_sign_in_error(c.err), c.sign_in) << c.err;
}

}  // namespace
}  // namespace tarv::download
