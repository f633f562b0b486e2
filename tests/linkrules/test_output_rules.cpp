/*
 * Checks the readers of yt-dlp's output text and the rules for file paths that a page names. The
 * first half feeds single lines or whole outputs to functions that pick out progress, media file
 * names, block reasons and one readable error. The second half tests whether a path lies inside a
 * folder, whether it belongs to this machine's drives, and whether its file may be removed. Most
 * path checks are pure text and take a flag for the system, so Windows rules also run on Linux.
 * The last test makes real files in a temporary folder, and there the expected answers depend on
 * the system it runs on.
 */
#include <cctype>
#include <gtest/gtest.h>

#include "foundation/folders.h"
#include "foundation/os_files.h"
#include "linkrules/output_rules.h"
#include "linkrules/page_paths.h"
#include "test_support/test_support.h"

using namespace tarv::linkrules;

TEST(OutputRules, ProgressLines) {
  struct Case {
    const char* line;
    // False means the line is no progress line and the parser returns nothing; the remaining
    // fields of such a row are not compared.
    bool some;
    double pct;
    // Empty when yt-dlp prints "Unknown B/s", so callers never see that word as a speed.
    const char* speed;
    // Filled from the text after a capital "ETA". The "in 00:00:00" of a finished download is
    // elapsed time and leaves this empty, as do "ETA Unknown" and a lowercase "eta".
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
    // Stops the test at the first row that disagrees, so a row expecting values cannot slip
    // through the skip below.
    ASSERT_EQ(p.has_value(), c.some) << c.line;
    if (!p) continue;
    EXPECT_DOUBLE_EQ(p->percent, c.pct) << c.line;
    EXPECT_EQ(p->speed, c.speed) << c.line;
    EXPECT_EQ(p->eta, c.eta) << c.line;
  }
}

TEST(OutputRules, MediaDestinations) {
  // The quotes around the name must not hide its extension: subtitles, thumbnails, .info.json and
  // .description files are side files, not the media.
  EXPECT_FALSE(is_ytdlp_media_destination("\"/d/clip.en.vtt\""));
  EXPECT_FALSE(is_ytdlp_media_destination("/d/thumb.JPG"));
  EXPECT_FALSE(is_ytdlp_media_destination("/d/clip.info.json"));
  EXPECT_FALSE(is_ytdlp_media_destination("/d/clip.description"));
  EXPECT_TRUE(is_ytdlp_media_destination("/d/clip.mp4"));
  // A single format's file, here f140, still counts as media.
  EXPECT_TRUE(is_ytdlp_media_destination(" \"/d/clip.f140.m4a\" "));
  EXPECT_TRUE(is_ytdlp_media_destination("/d/clip.webm"));
}

TEST(OutputRules, BlocksAndAccessErrors) {
  EXPECT_EQ(ytdlp_block_reason("WARNING: [youtube] Too Many Requests (HTTP 429)"), "rate_limited");
  // The bytes E2 80 99 are a curly apostrophe in UTF-8. The wording matches with it, with a
  // straight one or with none, in any case and after leading spaces.
  EXPECT_EQ(ytdlp_block_reason("   error: sign in to confirm you\xE2\x80\x99re not a bot"), "bot_check");
  // When both signs appear, the bot check wins over the rate limit.
  EXPECT_EQ(ytdlp_block_reason("ERROR: confirm that you are not a bot; HTTP Error 429"), "bot_check");
  // A bare 429 in a file title is no block.
  EXPECT_EQ(ytdlp_block_reason("[download] 429 ways to cook.mp4"), std::nullopt);
  EXPECT_EQ(ytdlp_block_reason("[info] x\nfoo\nERROR: Sign in to confirm youre not a bot"), "bot_check");
  EXPECT_TRUE(is_ytdlp_access_error_line("ERROR: [youtube] x: Private video. Sign in if you've been granted access"));
  // Access errors need an ERROR line, whereas the block reason above is also read from a WARNING.
  EXPECT_FALSE(is_ytdlp_access_error_line("WARNING: Private video. Sign in"));
  EXPECT_FALSE(is_ytdlp_access_error_line("[info] My vlog in Paris"));
  // This text says "Sign in" too, but it belongs to the bot check and must not be reported as a
  // private or restricted video.
  EXPECT_FALSE(is_ytdlp_access_error_line("ERROR: Sign in to confirm you're not a bot"));
  EXPECT_TRUE(is_login_wall_text("AbortExtraction: Redirect to login page"));
  EXPECT_TRUE(is_session_rejected_text("HTTP 401 UNAUTHORIZED"));
  // The two answers stay apart: a 401 means the session was rejected, a redirect to the login page
  // means a login wall.
  EXPECT_FALSE(is_login_wall_text("HTTP 401 Unauthorized"));
  EXPECT_FALSE(is_session_rejected_text("Read timed out"));
}

TEST(OutputRules, ImageOnlyPosts) {
  EXPECT_TRUE(is_image_only_post_error("ERROR: No video could be found in this tweet"));
  // "Unsupported URL" is ambiguous, so it counts just when the caller also passes the link and
  // that link is on a fitting site. The same message for example.org, or without the second
  // argument, is not taken as an image post.
  EXPECT_TRUE(is_image_only_post_error("ERROR: Unsupported URL: https://www.instagram.com/p/x",
                                       "https://www.instagram.com/p/x"));
  EXPECT_FALSE(is_image_only_post_error("ERROR: Unsupported URL: https://example.org/p", "https://example.org/p"));
  EXPECT_FALSE(is_image_only_post_error("ERROR: Unsupported URL: https://www.instagram.com/p/x"));
}

TEST(OutputRules, ReadableError) {
  EXPECT_EQ(extract_ytdlp_error("", ""),
            "yt-dlp produced no output -- the process may have been killed or crashed silently.");
  // The second text is used when the first is empty. The "ERROR:" mark, the bracketed extractor
  // name and the video id are all cut from the front.
  EXPECT_EQ(extract_ytdlp_error("", "ERROR: [generic] abc-1: Unable to download webpage: HTTP Error 404: Not Found"),
            "Unable to download webpage: HTTP Error 404: Not Found");
  // The last ERROR line wins over earlier ones.
  EXPECT_EQ(extract_ytdlp_error("WARNING: w\nERROR: first\nERROR: [youtube] id_x: second\n"), "second");
  // "ERROR:" in mid-line does not count, so the result falls back to the last line that is not
  // blank, with its spaces trimmed.
  EXPECT_EQ(extract_ytdlp_error("note ERROR: not at start\nlast line  \n\n"), "last line");
  // Messages are capped at 300 characters; here 400 go in.
  EXPECT_EQ(extract_ytdlp_error("ERROR: " + std::string(400, 'x')).size(), 300u);
  EXPECT_EQ(extract_ytdlp_error(" \n \n"),
            "yt-dlp produced no output -- the process may have been killed or crashed silently.");
}

TEST(OutputRules, YoutubeLinkInCommandText) {
  EXPECT_TRUE(contains_youtube_url("-f b \"https://www.youtube.com/watch?v=abc\""));
  EXPECT_TRUE(contains_youtube_url("-o x HTTP://youtu.be/abc"));
  // Same limit as for a single link: at most one label before youtube.com.
  EXPECT_FALSE(contains_youtube_url("https://a.b.youtube.com/watch"));
  EXPECT_FALSE(contains_youtube_url("https://notyoutube.com/x"));
}

// The page path rule's folder test: exact on Linux; on Windows case-blind and either slash alike, so another
// spelling of the program's data folder is still inside it.
TEST(PagePathRule, FolderComparison) {
  struct Case {
    const char* file;
    const char* folder;
    // True selects the Windows comparison on either system, which ignores case and treats both
    // slashes alike.
    bool case_blind;
    // Inside means strictly below the folder: the folder itself does not count, nor does a path
    // that climbs out through "..". An empty folder contains nothing, and a trailing slash on the
    // folder changes nothing.
    bool inside;
  } cases[] = {
      {"/home/a/data/app.log", "/home/a/data", false, true},
      {"/home/a/Data/app.log", "/home/a/data", false, false},  // Linux names are exact
      {"/home/a/data2/x.mp4", "/home/a/data", false, false},   // a neighbour sharing the prefix
      {"/home/a/data", "/home/a/data", false, false},          // the folder itself
      {"/home/a/data/../x.mp4", "/home/a/data", false, false},
      {"C:\\Users\\X\\AppData\\Roaming\\Tarv\\history.json", "c:\\users\\x\\appdata\\roaming\\tarv", true, true},
      {"c:/users/x/appdata/roaming/tarv/cache/t.jpg", "C:\\Users\\X\\AppData\\Roaming\\Tarv", true, true},
      {"C:\\Users\\X\\Videos\\clip.mp4", "c:\\users\\x\\videos\\", true, true},
      {"C:\\Users\\X\\AppData2\\clip.mp4", "c:\\users\\x\\appdata", true, false},
      {"C:\\Users\\X\\AppData\\..\\clip.mp4", "c:\\users\\x\\appdata", true, false},
      {"C:\\Users\\X\\AppData", "c:\\users\\x\\appdata", true, false},
      {"D:\\Users\\X\\AppData\\h.json", "c:\\users\\x\\appdata", true, false},
      {"C:\\Users\\X\\AppData\\h.json", "", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lies_inside_folder(c.file, c.folder, c.case_blind), c.inside) << c.file << " in " << c.folder;
#ifdef _WIN32
  // Without the third argument the comparison follows the system the code runs on.
  EXPECT_TRUE(lies_inside_folder("C:\\Users\\X\\AppData\\h.json", "c:/users/x/appdata"));
#else
  EXPECT_FALSE(lies_inside_folder("/home/A/data/h.json", "/home/a/data"));
#endif
}

// The one rule of every page path on Windows, read as text on both systems: a share in any spelling, the "\\?\",
// "\\.\" and "\??\" forms, a stream and a device name (any case, with an extension, as any part) are no place
// of this machine's drives; drive paths and relative names are. Linux paths all pass (no such forms there).
TEST(PagePathRule, SharesDevicesAndStreamsAreNoPlaceOfThisMachine) {
  // Some rows are less obvious: "C:relative" depends on the drive's current folder, "aux.tar.gz"
  // is a device name up to its first dot, and the bytes C2 B9 are a superscript one, which Windows
  // reads as COM1. Wildcards are refused as well.
  const char* const refused[] = {
      R"(\\127.0.0.1\share)",
      R"(\\127.0.0.1\share\Videos\a.mp4)",
      "//127.0.0.1/share/a.mp4",
      R"(\/127.0.0.1/share/a.mp4)",
      R"(/\host\share)",
      R"(\\?\UNC\127.0.0.1\share\a.mp4)",
      R"(\\?\C:\Users\u\a.mp4)",
      R"(\\.\C:\Users\u\a.mp4)",
      R"(\\.\pipe\tarv)",
      R"(\??\C:\Users\u\a.mp4)",
      R"(\??\UNC\host\share\a.mp4)",
      "CON",
      "nul",
      "NUL.mp4",
      R"(Videos\com1.mkv)",
      R"(C:\Users\u\LPT9\a.mp4)",
      R"(C:\Users\u\aux.tar.gz)",
      R"(C:\Users\u\CONOUT$)",
      "C:\\Users\\u\\COM\xC2\xB9.mp4",
      R"(C:\Users\u\Videos\a.mp4:hidden)",
      R"(C:relative\a.mp4)",
      "a.mp4:stream",
      R"(C:\Users\u\*.mp4)",
      R"(\Users\u\prn.png)",
  };
  for (const char* p : refused) {
    EXPECT_EQ(tarv::foundation::page_path_problem(p, true),
              std::optional<std::string>("not a path on this machine's drives"))
        << p;
    EXPECT_EQ(tarv::foundation::page_path_problem(p, false), std::nullopt) << p;
  }
  // Near misses that must pass: "console" merely starts like CON, COM10 has two digits and LPT has
  // none. An empty path is no problem for this rule either.
  for (const char* p : {R"(C:\Users\u\Videos\a.mp4)", "d:/Films/é 日本.mkv", R"(Videos\console.mp4)",
                        R"(\Users\u\a.mp4)", R"(C:\Users\u\COM10\a.mp4)", R"(C:\Users\u\LPT\a.mp4)", "a.mp4", ""})
    EXPECT_EQ(tarv::foundation::page_path_problem(p, true), std::nullopt) << p;
  // The system's own rule: removing a share's file is refused before anything opens it.
  PathRuleContext any;
  // Both roots are chosen so that being outside the chosen folders cannot be the reason for the
  // refusal.
  any.chosen_folders = {"/", "C:\\"};
#ifdef _WIN32
  EXPECT_EQ(removal_refusal(tarv::foundation::path_from_utf8("\\\\127.0.0.1\\share\\a.mp4"), any),
            std::optional<std::string>("File not found"));
#endif
}

// The same on real folders: the data and a chosen folder named in another case. Windows finds the same
// folders (the data stays refused, the output folder's file may go); Linux names other, absent ones.
TEST(PagePathRule, FoldersNamedInAnotherCase) {
  tarv::testing::TempDir out;
  // The data folder lies inside the output folder, so on Windows clip.mp4 is in both and the
  // private folder has to win.
  const std::filesystem::path data = out / "AppData";
  std::filesystem::create_directories(data);
  tarv::testing::write_file(data / "clip.mp4", "x");
  tarv::testing::write_file(out / "other.mp4", "x");
  const auto respelt = [](const std::filesystem::path& p) {
    std::string s = p.string();
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes above 127 become where char is signed.
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return std::filesystem::path(s);
  };
  PathRuleContext c;
  // The rules get the respelt folders while the files below keep their real spelling, so a match
  // depends on how the system treats case.
  c.private_folders = {respelt(data)};
  c.chosen_folders = {respelt(out.path())};
  const std::optional<std::string> data_file = removal_refusal(data / "clip.mp4", c);
  const std::optional<std::string> output_file = removal_refusal(out / "other.mp4", c);
#ifdef _WIN32
  EXPECT_EQ(data_file, std::optional<std::string>("Not a media or output file"));
  EXPECT_EQ(output_file, std::nullopt);
#else
  // On Linux the respelt output folder is a different one, so both files fall outside it and get
  // the same answer.
  EXPECT_EQ(data_file, std::optional<std::string>("Not in the output folder"));
  EXPECT_EQ(output_file, std::optional<std::string>("Not in the output folder"));
#endif
}
