// Link classification and playlist listings: tables of real-looking links and yt-dlp lines.
#include <gtest/gtest.h>

#include "linkrules/links.h"

using namespace tarv::linkrules;
using tarv::Json;

namespace {
std::string opt(const std::optional<std::string>& v) { return v ? *v : "<none>"; }
}  // namespace

TEST(Links, PlatformAndServiceOfHosts) {
  struct Case {
    const char* url;
    const char* platform;
    const char* service;
  };
  // Platform and service are separate answers: the patreon and b23.tv rows have a service but no
  // platform. A host matches at a dot, so a.b.c.tiktok.com counts and nottiktok.com does not.
  // Case, outer spaces, a missing scheme, a login and a port make no difference, while an unclosed
  // "[" in the host gives neither answer.
  const Case cases[] = {
      {"youtu.be/abc", "youtube", "youtube"},
      {"  https://WWW.YouTube.com/watch?v=x  ", "youtube", "youtube"},
      {"https://a.b.c.tiktok.com/@u/video/1", "tiktok", "tiktok"},
      {"https://nottiktok.com/x", "<none>", "<none>"},
      {"https://x.com/u/status/1", "twitter", "twitter"},
      {"https://www.patreon.com/posts/1", "<none>", "patreon"},
      {"https://b23.tv/xyz", "<none>", "bilibili"},
      {"https://[::1/x", "<none>", "<none>"},
      {"https://user:pw@www.reddit.com:443/r/a", "reddit", "reddit"},
      {"", "<none>", "<none>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opt(platform_from_url(c.url)), c.platform) << c.url;
    EXPECT_EQ(opt(service_from_url(c.url)), c.service) << c.url;
  }
}

TEST(Links, YoutubeRecognitionAndIds) {
  // The link may stand in the middle of other text, but it needs a path after the host and takes
  // at most one label such as "m." before youtube.com.
  EXPECT_TRUE(is_youtube_url("see https://m.youtube.com/watch?v=dQw4w9WgXcQ now"));
  EXPECT_FALSE(is_youtube_url("https://youtube.com"));
  EXPECT_FALSE(is_youtube_url("https://a.b.youtube.com/watch"));
  struct Case {
    const char* url;
    const char* id;
  };
  // An id is 11 characters. A longer path segment is cut, so "abcdefghijkl" gives "abcdefghijk",
  // while the ten characters of "abcdefghij" give nothing. When v is repeated, the last one wins.
  const Case cases[] = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://youtube.com/watch?feature=share&v=abcdefghijk", "abcdefghijk"},
      {"https://youtube.com/watch?v=AAAAAAAAAAA&x=1&v=BBBBBBBBBBB", "BBBBBBBBBBB"},
      {"https://youtube.com/shorts/abcdefghijkl", "abcdefghijk"},
      {"https://youtube.com/live/abc_efg-ijk", "abc_efg-ijk"},
      {"https://youtube.com/embed/abcdefghijk", "abcdefghijk"},
      {"https://youtu.be/abcdefghijk?t=3", "abcdefghijk"},
      {"https://youtu.be/abcdefghij", "<none>"},
      {"https://youtube.com/playlist?list=PL123456789012", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(opt(youtube_video_id(c.url)), c.id) << c.url;
}

TEST(Links, InstagramCarouselIndex) {
  struct Case {
    const char* url;
    int index;  // 0 = none
  };
  // Accepted values run from 1 to 50, without leading zeros or trailing letters, on a /p/ link
  // that has its scheme. When img_index is repeated the first one wins, the reverse of the v rule
  // for YouTube.
  const Case cases[] = {
      {"https://www.instagram.com/p/ABC/?img_index=3", 3},
      {"https://instagram.com/p/ABC/?img_index=50", 50},
      {"https://instagram.com/p/ABC/?img_index=0", 0},
      {"https://instagram.com/p/ABC/?img_index=51", 0},
      {"https://instagram.com/p/ABC/?img_index=007", 0},
      {"https://instagram.com/p/ABC/?img_index=3a", 0},
      {"https://instagram.com/p/ABC/?img_index=", 0},
      {"https://instagram.com/reel/ABC/?img_index=2", 0},
      {"instagram.com/p/ABC/?img_index=2", 0},
      {"https://instagram.com/p/ABC/?img_index=4&img_index=5", 4},
  };
  for (const auto& c : cases) {
    auto v = _instagram_carousel_index(c.url);
    EXPECT_EQ(v.value_or(0), c.index) << c.url;
  }
}

TEST(Links, SitesGalleryCapabilityAndForeignMedia) {
  // The host or a dot-separated suffix of it, never a substring of the link.
  struct {
    const char* url;
    bool capable;
  } gallery_cases[] = {
      {"https://www.INSTAGRAM.com/p/x", true},
      {"https://x.com/a/status/1", true},
      {"https://old.reddit.com/r/a", true},
      {"redd.it/abc", true},
      {"https://box.com/s/1", false},
      {"https://foo.instagram.com.evil/x", false},
      {"https://example.org/?u=reddit.com", false},
      {"https://notx.com/a", false},
      {"", false},
  };
  for (const auto& c : gallery_cases) EXPECT_EQ(is_gallery_dl_capable_domain(c.url), c.capable) << c.url;
  // The old and new host names of one site must fold to the same key; the foreign media check
  // below relies on this for a twitter.com page with x.com media.
  EXPECT_EQ(opt(_site_of("https://twitter.com/a")), opt(_site_of("https://x.com/a")));
  EXPECT_EQ(opt(_site_of("https://www.example.org/a")), "example.org");
  // Without a scheme there is no site, although the gallery check above accepts "redd.it/abc".
  EXPECT_EQ(opt(_site_of("example.org/a")), "<none>");

  Json yt = {{"webpage_url", "https://www.youtube.com/watch?v=abcdefghijk"}};
  // The page is on one site and the media found through it on another, which makes the media
  // foreign.
  EXPECT_TRUE(is_foreign_linked_media("https://x.com/u/status/1", yt));
  EXPECT_FALSE(
      is_foreign_linked_media("https://twitter.com/u/status/1", Json{{"webpage_url", "https://x.com/u/status/1"}}));
  EXPECT_FALSE(is_foreign_linked_media("https://x.com/u/status/1", Json{{"webpage_url", ""}}));
  // A differing site is not enough: the same YouTube media under an example.org page is not
  // foreign, so the page's own site matters too.
  EXPECT_FALSE(is_foreign_linked_media("https://example.org/post", yt));

  EXPECT_FALSE(is_amplify_video_only(Json::object()));
  EXPECT_TRUE(is_amplify_video_only(Json{{"formats", {{{"url", "https://v/amplify_video/1.mp4"}}}}}));
  // A single format without an amplify_video link is enough to turn the answer to false, even one
  // that has no url at all.
  EXPECT_FALSE(
      is_amplify_video_only(Json{{"formats", {{{"url", "https://v/amplify_video/1.mp4"}}, {{"format_id", "x"}}}}}));
}

TEST(Links, FlatPlaylistEntries) {
  // Lines end in \n, \r\n or a lone \r. Blank lines, plain text, a JSON array and a cut-off object
  // are skipped without stopping the read. The last two objects have just an id, one with a hyphen
  // and one of ten characters, and neither yields a link.
  std::string text =
      "{\"url\": \"https://a/1\", \"webpage_url\": \"https://b/1\", \"id\": \"x\", \"title\": \"One\", "
      "\"duration\": 12, \"thumbnails\": [{\"url\": \"t1\"}, {\"url\": \"\"}, 5]}\n"
      "\n   plain text\n[1, 2]\n{\"truncated\": \r\n"
      "{\"url\": \"\", \"webpage_url\": \"https://b/2\", \"duration\": \"12.5\", \"title\": null}\r"
      "{\"id\": \"abcdefghijk\", \"duration\": null}\n"
      "{\"id\": \"abc-efghijk\"}\n{\"id\": \"abcdefghij\"}\n";
  // The two lists run in parallel: links[i] and entries[i] describe the same video.
  auto [links, entries] = parse_flat_playlist_entries(text);
  // Has to be an ASSERT, since the lines below index up to 2.
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0], "https://a/1");
  // Compares the whole object, so an extra key such as webpage_url would fail. The thumbnails list
  // shrinks to one usable address, passing over the empty one and the number 5.
  EXPECT_EQ(entries[0],
            (Json{{"url", "https://a/1"}, {"id", "x"}, {"title", "One"}, {"duration", 12.0}, {"thumbnail", "t1"}}));
  // An empty url counts as missing, so webpage_url takes its place.
  EXPECT_EQ(links[1], "https://b/2");
  EXPECT_EQ(entries[1]["duration"], 12.5);
  EXPECT_EQ(entries[1]["title"], "");
  // With no link in the object, a watch link is built from the 11-character id.
  EXPECT_EQ(links[2], "https://www.youtube.com/watch?v=abcdefghijk");
  EXPECT_EQ(entries[2]["id"], "abcdefghijk");
  EXPECT_EQ(entries[2]["duration"], 0.0);
  EXPECT_TRUE(parse_flat_playlist_entries("").first.empty());
}
