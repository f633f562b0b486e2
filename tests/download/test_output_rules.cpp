/*
 * Checks the rules that turn yt-dlp's printed text into facts: progress figures, whether a written
 * file is media, why a download was blocked or denied, and a short readable error. Each function
 * is called directly on sample lines, so nothing is downloaded and the tests share no state. Many
 * samples are near misses, which fix where one rule ends and the next begins.
 */
#include <gtest/gtest.h>

#include "linkrules/output_rules.h"

using namespace tarv::download;

TEST(OutputRules, ProgressLines) {
  // When some is false the other fields are not compared. An unknown speed or ETA, or a lowercase
  // "eta", gives an empty string and keeps the percentage, but a malformed number such as 1.2.3
  // rejects the whole line.
  struct Case {
    const char* line;
    bool some;
    double pct;
    const char* speed;
    const char* eta;
  } cases[] = {
      {"[download]   9.0% of ~ 10MiB at 2.00MiB/s ETA 00:05", true, 9.0, "2.00MiB/s", "00:05"},
      {"[download] 100% of  130.67KiB in 00:00:00 at 11.93MiB/s", true, 100.0, "11.93MiB/s", ""},
      {"[download]   0.8% of  130.67KiB at  Unknown B/s ETA Unknown", true, 0.8, "", ""},
      {"[download]  50.0% of 10MiB at 1.00MiB/s ETA 00:05 (frag 3/10)", true, 50.0, "1.00MiB/s", "00:05"},
      {"[download] Destination: /tmp/x.mp4", false, 0, "", ""},
      {"[download]  5.0% of 10MiB at 1.00MiB/s eta 00:05", true, 5.0, "1.00MiB/s", ""},
      {"[download] 1.2.3% of 10MiB", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto p = parse_ytdlp_progress(c.line);
    // ASSERT leaves the test on a mismatch, so the reads through p below happen only when a value
    // was both expected and found.
    ASSERT_EQ(p.has_value(), c.some) << c.line;
    if (!p) continue;
    EXPECT_DOUBLE_EQ(p->percent, c.pct) << c.line;
    EXPECT_EQ(p->speed, c.speed) << c.line;
    EXPECT_EQ(p->eta, c.eta) << c.line;
  }
}

// The last extension decides, whatever its case, after surrounding spaces and quotes are dropped:
// clip.f140.m4a is media, clip.en.vtt is not.
TEST(OutputRules, MediaDestinations) {
  EXPECT_FALSE(is_ytdlp_media_destination("\"/d/clip.en.vtt\""));
  EXPECT_FALSE(is_ytdlp_media_destination("/d/thumb.JPG"));
  EXPECT_FALSE(is_ytdlp_media_destination("/d/clip.info.json"));
  EXPECT_FALSE(is_ytdlp_media_destination("/d/clip.description"));
  EXPECT_TRUE(is_ytdlp_media_destination("/d/clip.mp4"));
  EXPECT_TRUE(is_ytdlp_media_destination(" \"/d/clip.f140.m4a\" "));
  EXPECT_TRUE(is_ytdlp_media_destination("/d/clip.webm"));
}

TEST(OutputRules, BlocksAndAccessErrors) {
  EXPECT_EQ(ytdlp_block_reason("WARNING: [youtube] Too Many Requests (HTTP 429)"), "rate_limited");
  // The three bytes are a curly apostrophe in UTF-8. The straight one and none at all must match
  // too, as the samples below show.
  EXPECT_EQ(ytdlp_block_reason("   error: sign in to confirm you\xE2\x80\x99re not a bot"), "bot_check");
  // The text fits both reasons, and the bot check takes precedence over the rate limit.
  EXPECT_EQ(ytdlp_block_reason("ERROR: confirm that you are not a bot; HTTP Error 429"), "bot_check");
  EXPECT_EQ(ytdlp_block_reason("[download] 429 ways to cook.mp4"), std::nullopt);
  EXPECT_EQ(ytdlp_block_reason("[info] x\nfoo\nERROR: Sign in to confirm youre not a bot"), "bot_check");
  EXPECT_TRUE(is_ytdlp_access_error_line("ERROR: [youtube] x: Private video. Sign in if you've been granted access"));
  EXPECT_FALSE(is_ytdlp_access_error_line("WARNING: Private video. Sign in"));
  EXPECT_FALSE(is_ytdlp_access_error_line("[info] My vlog in Paris"));
  // A bot check also says "Sign in" but must not count as an access error, so the two rules stay
  // apart.
  EXPECT_FALSE(is_ytdlp_access_error_line("ERROR: Sign in to confirm you're not a bot"));
  EXPECT_TRUE(is_login_wall_text("AbortExtraction: Redirect to login page"));
  EXPECT_TRUE(is_session_rejected_text("HTTP 401 UNAUTHORIZED"));
  EXPECT_FALSE(is_login_wall_text("HTTP 401 Unauthorized"));
  EXPECT_FALSE(is_session_rejected_text("Read timed out"));
}

// An unsupported link counts only if the caller also passes the link and its site fits: the same
// Instagram message without the second argument gives false.
TEST(OutputRules, ImageOnlyPosts) {
  EXPECT_TRUE(is_image_only_post_error("ERROR: No video could be found in this tweet"));
  EXPECT_TRUE(is_image_only_post_error("ERROR: Unsupported URL: https://www.instagram.com/p/x", "https://www.instagram.com/p/x"));
  EXPECT_FALSE(is_image_only_post_error("ERROR: Unsupported URL: https://example.org/p", "https://example.org/p"));
  EXPECT_FALSE(is_image_only_post_error("ERROR: Unsupported URL: https://www.instagram.com/p/x"));
}

// The last line starting with ERROR: wins, without its extractor and id prefix. With no such line
// the last non-blank line is used, and blank output counts as none.
TEST(OutputRules, ReadableError) {
  EXPECT_EQ(extract_ytdlp_error("", ""), "yt-dlp produced no output -- the process may have been killed or crashed silently.");
  EXPECT_EQ(extract_ytdlp_error("", "ERROR: [generic] abc-1: Unable to download webpage: HTTP Error 404: Not Found"),
            "Unable to download webpage: HTTP Error 404: Not Found");
  EXPECT_EQ(extract_ytdlp_error("WARNING: w\nERROR: first\nERROR: [youtube] id_x: second\n"), "second");
  EXPECT_EQ(extract_ytdlp_error("note ERROR: not at start\nlast line  \n\n"), "last line");
  // Long messages are cut to 300 characters.
  EXPECT_EQ(extract_ytdlp_error("ERROR: " + std::string(400, 'x')).size(), 300u);
  EXPECT_EQ(extract_ytdlp_error(" \n \n"), "yt-dlp produced no output -- the process may have been killed or crashed silently.");
}

TEST(OutputRules, YoutubeLinkInCommandText) {
  EXPECT_TRUE(contains_youtube_url("-f b \"https://www.youtube.com/watch?v=abc\""));
  EXPECT_TRUE(contains_youtube_url("-o x HTTP://youtu.be/abc"));
  // The host is compared as a whole, so neither a deeper subdomain nor a name merely ending in
  // youtube.com matches.
  EXPECT_FALSE(contains_youtube_url("https://a.b.youtube.com/watch"));
  EXPECT_FALSE(contains_youtube_url("https://notyoutube.com/x"));
}
