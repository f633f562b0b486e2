// The job worker's line rules and retry policy without a process: what each kind of tool line makes of the
// attempt, and which retry follows an attempt's end (with the command it runs, and what it uses up).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "jobs/attempt_rules.h"
#include "test_support/test_support.h"

using namespace tarv::jobs;
namespace fs = std::filesystem;

namespace {

using Argv = std::vector<std::string>;

// Baseline for the line tests: a yt-dlp attempt with the anonymous and sign-in profile retries
// still unused, but a profile that holds no cookies. A row that wants the profile retry must
// therefore replace the callback, and flags not set here keep the struct's own defaults.
AttemptFacts ytdlp_facts() {
  AttemptFacts f;
  f.is_ytdlp = true;
  f.youtube_anonymous_left = true;
  f.auth_profile_left = true;
  f.auth_profile_has_cookies = [] { return false; };
  return f;
}

// Compared character for character with the verdict's log, so a change of wording in the rules
// must be made here too.
const char* const BLOCKED_SHOWN =
    "[Blocked] YouTube asked to confirm you're not a bot. Stopped without retrying - "
    "wait before trying again.";

// Each row alters the baseline facts, classifies one line and compares the whole verdict. Rows
// often come in pairs that share a line and differ in one fact, which shows that the fact decides
// and not the text.
TEST(LineRules, EachKindOfLineAndWhatItMakesOfTheAttempt) {
  struct Case {
    const char* name;
    // Runs on facts already filled by ytdlp_facts(), so a row names only what differs from them.
    std::function<void(AttemptFacts&)> facts;
    std::string line;
    // Separate from retry: the bot check stops with LineRetry::none, which ends the attempt with
    // nothing to follow. A row that does ask for a retry also stops, and logs its message in place
    // of the tool's line.
    bool stop;
    LineRetry retry;
    std::vector<std::string> log;  // "=" stands for the line itself
    // In these rows it is the opposite of stop: a line that ends the attempt is not read for
    // progress or files.
    bool to_output_rules;
  };
  // Used by two rows. The [youtube] tag in the text does not decide: without targets_youtube the
  // same line is merely shown.
  const std::string bot = "ERROR: [youtube] abc: Sign in to confirm you're not a bot";
  // With using_cookies this asks for an anonymous retry. Without it there is nothing left to drop,
  // so the line is explained, shown and the attempt goes on.
  const std::string throttled = "ERROR: [youtube] abc: HTTP Error 429: Too Many Requests";
  const Case cases[] = {
      {"a plain line is shown and read for progress",
       [](AttemptFacts&) {},
       "[download]  50.0% of 1MiB",
       false,
       LineRetry::none,
       {"="},
       true},
      {"YouTube's bot check stops without a retry",
       [](AttemptFacts& f) { f.targets_youtube = true; },
       bot,
       true,
       LineRetry::none,
       {"=", BLOCKED_SHOWN},
       false},
      {"the bot check of another site is only shown", [](AttemptFacts&) {}, bot, false, LineRetry::none, {"="}, true},
      {"Instagram's rate limit stops without a retry",
       [](AttemptFacts& f) { f.targets_instagram = true; },
       "ERROR: [Instagram] p: HTTP Error 429: Too Many Requests",
       true,
       LineRetry::none,
       {"=",
        "[Rate limit] Instagram is rate-limiting requests (HTTP 429). Stopped without retrying - wait before "
        "trying again."},
       false},
      {"refused cookies: retry without them",
       [](AttemptFacts& f) { f.using_cookies = true; },
       "ERROR: unable to download video data: HTTP Error 403: Forbidden",
       true,
       LineRetry::without_cookies,
       {"[Smart Fallback] Cookies invalid, rotated or blocked (HTTP 403). Retrying without cookies..."},
       false},
      {"a locked cookie database: retry without cookies",
       [](AttemptFacts& f) { f.using_cookies = true; },
       "ERROR: Could not copy Chrome cookie database",
       true,
       LineRetry::without_cookies,
       {"[Smart Fallback] Cookie database locked. Retrying without cookies..."},
       false},
      {"rate-limited with the session: retry anonymously",
       [](AttemptFacts& f) { f.using_cookies = true; },
       throttled,
       true,
       LineRetry::without_cookies,
       {"[Smart Fallback] Rate-limited by YouTube (HTTP 429) on the signed-in session. Retrying "
        "anonymously (without cookies)..."},
       false},
      {"rate-limited anonymously: said, then shown",
       [](AttemptFacts&) {},
       throttled,
       false,
       LineRetry::none,
       {"[Rate limit] YouTube is throttling this connection (HTTP 429), even anonymously. Nothing "
        "left to fall back to - wait a few minutes before retrying, and prefer smaller batches.",
        "="},
       true},
      {"yt-dlp too old for the site",
       [](AttemptFacts&) {},
       "ERROR: The page needs to be reloaded.",
       true,
       LineRetry::none,
       {"=", "[YTDLP_OUTDATED] yt-dlp needs to be updated. Go to Settings > Update to fix this."},
       false},
      {"a throttled YouTube stream with the session: retry anonymously",
       [](AttemptFacts& f) {
         // The line below is no error, only a sign of the stream yt-dlp picked. It stops the
         // attempt because the target is YouTube, cookies were asked for and the anonymous retry
         // is unused.
         f.targets_youtube = true;
         f.cookies_option = true;
       },
       "[hlsnative] Downloading m3u8 manifest",
       true,
       LineRetry::youtube_anonymous,
       {"[Smart Auth] YouTube only offers a throttled stream with your session. Retrying without cookies..."},
       false},
      {"the anonymous retry is tried once",
       [](AttemptFacts& f) {
         f.targets_youtube = true;
         f.cookies_option = true;
         // The one change from the row above. If the spent retry were ignored, an anonymous
         // attempt given the same stream would be stopped again instead of being left to finish.
         f.youtube_anonymous_left = false;
       },
       "[hlsnative] Downloading m3u8 manifest",
       false,
       LineRetry::none,
       {"="},
       true},
      {"YouTube wants an account: retry with the kept-aside session",
       [](AttemptFacts& f) {
         f.targets_youtube = true;
         // The baseline does not set this flag, so the row must, or there would be no kept-aside
         // session to offer.
         f.youtube_session_left = true;
       },
       "ERROR: [youtube] abc: Private video. Sign in if you've been granted access to this video",
       true,
       LineRetry::youtube_session,
       {"[Smart Auth] YouTube requires an account for this video. Retrying with your browser session..."},
       false},
      {"access denied: retry with the sign-in profile that holds cookies",
       [](AttemptFacts& f) { f.auth_profile_has_cookies = [] { return true; }; },
       "ERROR: [site] x: This video is restricted",
       true,
       LineRetry::auth_profile,
       {"[Smart Auth] Access denied. Retrying with Authenticated Profile..."},
       false},
      {"access denied without a profile holding cookies is shown",
       [](AttemptFacts&) {},
       "ERROR: [site] x: This video is restricted",
       false,
       LineRetry::none,
       {"="},
       true},
      {"access denied once the profile was used is shown",
       [](AttemptFacts& f) {
         f.auth_profile_left = false;
         // Cookies are present on purpose: with the baseline's empty profile this row would pass
         // for the reason of the row above, and the spent flag would go untested.
         f.auth_profile_has_cookies = [] { return true; };
       },
       "ERROR: [site] x: This video is restricted",
       false,
       LineRetry::none,
       {"="},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that one row's changes cannot leak into the next.
    AttemptFacts f = ytdlp_facts();
    c.facts(f);
    // The last argument says whether an earlier line of the attempt already showed the info JSON
    // to be stale; no row here starts that way.
    LineVerdict v = classify_line(c.line, f, false);
    EXPECT_EQ(v.stop, c.stop);
    EXPECT_EQ(v.retry, c.retry);
    std::vector<std::string> log;
    // Puts the line itself in place of "=". The lists are then compared whole, so order counts:
    // the bot check's message follows the line, the anonymous rate limit's comes before it.
    for (const auto& l : c.log) log.push_back(l == "=" ? c.line : l);
    EXPECT_EQ(v.log, log);
    EXPECT_EQ(v.to_output_rules, c.to_output_rules);
  }
}

TEST(LineRules, MarksWithoutStopping) {
  AttemptFacts f = ytdlp_facts();
  f.targets_youtube = true;
  LineVerdict blocked = classify_line("ERROR: [youtube] abc: HTTP Error 429: Too Many Requests", f, false);
  EXPECT_EQ(blocked.blocked, "rate_limited");

  // A reused info JSON that expired is noted, and its 403 then no longer blames the cookies.
  f.targets_youtube = false;
  // Cookies are in use on purpose: in the table this same 403 asks for a retry without them, so a
  // verdict that does not stop shows that staleness is considered first.
  f.using_cookies = true;
  f.can_refresh_info_json = true;
  LineVerdict stale = classify_line("ERROR: unable to download video data: HTTP Error 403: Forbidden", f, false);
  EXPECT_TRUE(stale.info_json_stale);
  EXPECT_FALSE(stale.stop);
  // Here the last argument is true: the staleness found on one line has to be carried by the
  // caller to the lines after it.
  EXPECT_FALSE(classify_line("ERROR: Requested format is not available", f, true).stop) << "stale earlier";
  f.can_refresh_info_json = false;
  EXPECT_FALSE(
      classify_line("ERROR: unable to download video data: HTTP Error 403: Forbidden", f, false).info_json_stale);

  AttemptFacts ff;  // ffmpeg
  int asked = 0;
  // The comma expression counts the call and then answers true, so a lookup made for the wrong
  // tool or line shows up in the count.
  ff.auth_profile_has_cookies = [&] { return ++asked, true; };
  LineVerdict exists = classify_line("File '/out/a.mp4' already exists. Exiting.", ff, false);
  EXPECT_TRUE(exists.output_already_exists);
  EXPECT_TRUE(exists.to_output_rules);
  EXPECT_FALSE(classify_line("ERROR: [site] x: This video is restricted", ff, false).stop);
  EXPECT_EQ(asked, 0) << "the profile's cookies are looked up only for a yt-dlp access error";
}

// The retry tests' starting state: a yt-dlp command with no retry used yet. Tests add the session,
// profile or URL they need.
RetryState ytdlp_state(Argv cmd) {
  RetryState st;
  st.cmd = std::move(cmd);
  st.is_ytdlp = true;
  return st;
}

// Describes a failed attempt. The lines must be passed in lower case already, as the field's name
// says, because nothing here converts them.
AttemptEnd failed_with(LineRetry retry, std::vector<std::string> lines = {}) {
  AttemptEnd e;
  e.failed = true;
  e.line_retry = retry;
  e.lines_lower = std::move(lines);
  return e;
}

TEST(RetryPolicy, TheRetryALineAskedForRewritesTheCommand) {
  tarv::testing::TempDir tmp;
  struct Case {
    const char* name;
    Argv cmd;
    LineRetry retry;
    Argv next;
    std::vector<std::string> log;
  };
  const fs::path profile = tmp.path() / "profile";
  fs::create_directories(profile);
  // An option leaves together with its value, and new options go in before "--", since yt-dlp
  // reads whatever follows that mark as a link. With "-- u" at the end, the player clients must
  // land ahead of it.
  const Case cases[] = {
      {"without cookies",
       {"yt-dlp", "--cookies", "/j.txt", "-f", "b", "--", "u"},
       LineRetry::without_cookies,
       {"yt-dlp", "-f", "b", "--", "u"},
       {"[Smart Fallback] Preparing retry without cookies..."}},
      {"YouTube anonymous adds the player clients",
       {"yt-dlp", "--cookies", "/j.txt", "--", "u"},
       LineRetry::youtube_anonymous,
       {"yt-dlp", "--extractor-args", "youtube:player_client=default,visionos", "--", "u"},
       {}},
      {"YouTube session",
       {"yt-dlp", "--cookies-from-browser", "firefox", "--", "u"},
       LineRetry::youtube_session,
       {"yt-dlp", "--cookies", "/kept/yt.txt", "--", "u"},
       {}},
      {"sign-in profile, before the link",
       {"yt-dlp", "--cookies", "/j.txt", "--", "u"},
       LineRetry::auth_profile,
       {"yt-dlp", "--cookies-from-browser", "edge:" + (profile / "EBWebView").string(), "--", "u"},
       {"[Smart Fallback] Preparing retry with Auth Profile..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetryState st = ytdlp_state(c.cmd);
    // The session and the profile are set for every row, so the retry asked for is what tells the
    // rows apart.
    st.youtube_session_path = "/kept/yt.txt";
    st.auth_profile_dir = profile;
    auto choice = choose_retry(st, failed_with(c.retry));
    ASSERT_TRUE(choice);
    EXPECT_EQ(st.cmd, c.next);
    EXPECT_EQ(choice->log, c.log);
    // These retries use up an attempt, unlike the YouTube 403 restart and the download beside a
    // foreign file further down.
    EXPECT_TRUE(choice->counts_as_attempt);
  }
  // No auth_profile_dir is set here: the AuthProfile folder in the cookie path is the sign that
  // these cookies are the profile's.
  RetryState st = ytdlp_state({"yt-dlp", "--cookies", "/AuthProfile/c.txt", "--", "u"});
  ASSERT_TRUE(choose_retry(st, failed_with(LineRetry::without_cookies)));
  EXPECT_TRUE(st.used_auth_profile) << "dropping the profile's own cookies uses it up";
  EXPECT_FALSE(choose_retry(st, failed_with(LineRetry::none))) << "a failure nobody can repair ends the run";
}

// A hardware encoder that failed is rerun on a software encoder the run's own ffmpeg holds (its encoder
// listing, read from the program), and with a build that holds none the run ends saying why. The programs
// are stand-ins that print a Windows build's listing: one without x265, one without x265 and x264.
TEST(RetryPolicy, AFailedHardwareEncoderTakesASoftwareEncoderTheProgramHolds) {
  tarv::testing::TempDir tmp;
  auto program = [&](const std::string& name, const std::string& rows) {
    const fs::path p = tmp.path() / name;
    // The doubled backslashes leave \n in the script for printf to turn into line ends. The rows
    // become part of printf's quoted format, so they must hold no percent sign and no single
    // quote.
    tarv::testing::write_file(p, "#!/bin/sh\nprintf 'Encoders:\\n V..... = Video\\n ------\\n" + rows + "'\n");
    // The file must be executable, because the encoder listing is read by running it.
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  const std::string light = program("ffmpeg-light", " V....D libx264 x264\\n V....D hevc_mf HEVC\\n");
  // mpeg4 is a software encoder too, yet it is not accepted as a replacement: only libx265 and
  // libx264 are.
  const std::string bare = program("ffmpeg-bare", " V....D mpeg4 MPEG-4\\n V....D hevc_mf HEVC\\n");
  // No line asked for a retry, so the choice rests on the error text alone.
  AttemptEnd end = failed_with(LineRetry::none, {"[hevc_mf @ 0x1] could not find any mft for the given media type"});

  RetryState st;
  st.cmd = {light, "-i", "in.mov", "-c:v", "hevc_mf", "-quality", "58", "out.mp4"};
  auto choice = choose_retry(st, end);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->rule, "GPU to CPU");
  // The encoder and its quality option change together, as -quality means nothing to libx264:
  // "hevc_mf -quality 58" becomes "libx264 -crf 21" in the same place, with input and output
  // untouched.
  EXPECT_EQ(st.cmd, (Argv{light, "-i", "in.mov", "-c:v", "libx264", "-crf", "21", "out.mp4"}));
  ASSERT_TRUE(choice->gpu_fallback);
  EXPECT_EQ(choice->gpu_fallback->replacement, "libx264");

  RetryState none;
  none.cmd = {bare, "-i", "in.mov", "-c:v", "hevc_mf", "-quality", "58", "out.mp4"};
  // Copied before the call, since choose_retry may change the command in place.
  const Argv before = none.cmd;
  choice = choose_retry(none, end);
  ASSERT_TRUE(choice);
  // A choice is not always a rerun: with ends_run set it only carries the message, and the command
  // stays as it was.
  EXPECT_TRUE(choice->ends_run);
  EXPECT_FALSE(choice->gpu_fallback);
  EXPECT_EQ(none.cmd, before);
  EXPECT_EQ(choice->log, (std::vector<std::string>{
                             "[Error] The graphics card could not encode this video (hevc_mf), and this build of "
                             "ffmpeg has no software encoder to take its place (libx265 or libx264): choose another "
                             "video codec."}));
  EXPECT_FALSE(choose_retry(none, end)) << "said once";
}

TEST(RetryPolicy, AStaleInfoJsonIsExtractedAgainOnce) {
  RetryState st = ytdlp_state({"yt-dlp", "--load-info-json", "/c/k.info.json", "-f", "b"});
  st.info_json_retry_url = "https://www.youtube.com/watch?v=abcdefghijk";
  st.info_json_key = "k";
  // The end carries both a cookie retry and a stale info JSON, to show which one wins.
  AttemptEnd end = failed_with(LineRetry::without_cookies);
  end.info_json_stale = true;
  auto choice = choose_retry(st, end);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->rule, "fresh extraction") << "before the cookie retry the line asked for";
  // The link takes the place of the option and its file, so "-f b" keeps its position.
  EXPECT_EQ(st.cmd, (Argv{"yt-dlp", "https://www.youtube.com/watch?v=abcdefghijk", "-f", "b"}));
  EXPECT_EQ(choice->forget_info_json_key, "k");
  // Clearing the URL is what limits this to one time: the second call, given the same end, falls
  // through to the cookie retry.
  EXPECT_FALSE(st.info_json_retry_url);
  EXPECT_EQ(choose_retry(st, end)->rule, "without cookies") << "once";

  RetryState blocked = ytdlp_state({"yt-dlp", "--load-info-json", "/c/k.info.json"});
  blocked.info_json_retry_url = "https://example.org/v";
  // The end still counts as stale from above and the state has a URL, so the block is what
  // prevents the extraction. The line's retry is cleared as well, so that no other rule can
  // answer.
  end.blocked = true;
  end.line_retry = LineRetry::none;
  EXPECT_FALSE(choose_retry(blocked, end)) << "a blocked run is not extracted again";
}

TEST(RetryPolicy, YouTubeCutsAnAnonymousDownloadOnceWithoutUsingAnAttempt) {
  RetryState st = ytdlp_state({"yt-dlp", "--", "https://youtu.be/abcdefghijk"});
  st.targets_youtube = true;
  AttemptEnd end =
      failed_with(LineRetry::none, {"[download] 10%", "error: unable to download: http error 403: forbidden"});
  auto choice = choose_retry(st, end);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->rule, "YouTube 403 restart");
  EXPECT_FALSE(choice->counts_as_attempt);
  // The command is repeated unchanged. The state remembers the restart, and the same end a second
  // time gives no choice.
  EXPECT_EQ(st.cmd, (Argv{"yt-dlp", "--", "https://youtu.be/abcdefghijk"}));
  EXPECT_FALSE(choose_retry(st, end));

  RetryState with_cookies = ytdlp_state({"yt-dlp", "--cookies", "/j.txt", "--", "https://youtu.be/abcdefghijk"});
  with_cookies.targets_youtube = true;
  EXPECT_FALSE(choose_retry(with_cookies, end)) << "with cookies the line rules decide";
}

// This rule works on an attempt that did not fail: yt-dlp found a file of that name and kept it,
// so the job has no download of its own yet.
TEST(RetryPolicy, AFileFoundInPlaceThatTheJobDidNotMakeSendsTheDownloadBesideIt) {
  tarv::testing::TempDir out;
  const std::string clip = (out.path() / "clip.mp4").string();
  { std::ofstream(clip) << "older download"; }
  RetryState st = ytdlp_state({"yt-dlp", "-o", (out.path() / "%(title)s.%(ext)s").string(), "--", "https://e.org/v"});
  AttemptEnd found;
  found.kept = {clip};
  auto choice = choose_retry(st, found);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->rule, "beside a foreign file");
  EXPECT_FALSE(choice->counts_as_attempt);
  // The title is fixed from the file found, with a number added, while the extension stays open:
  // clip.mp4 leads to "clip (1).%(ext)s".
  EXPECT_EQ(st.cmd, (Argv{"yt-dlp", "-o", (out.path() / "clip (1).%(ext)s").string(), "--", "https://e.org/v"}));

  // A file an earlier attempt of this job wrote is its own: nothing to do.
  RetryState own = ytdlp_state({"yt-dlp", "-o", "/out/%(title)s.%(ext)s", "--", "u"});
  AttemptEnd wrote;
  wrote.failed = true;
  wrote.line_retry = LineRetry::without_cookies;
  wrote.first_media_dest = clip;
  // Needed for its side effect: whichever retry is chosen, the attempt's first media file is
  // recorded in made_by_job. Without this call the kept file below would count as someone else's.
  ASSERT_TRUE(choose_retry(own, wrote));
  EXPECT_TRUE(own.made_by_job.count(clip));
  EXPECT_FALSE(choose_retry(own, found));
  EXPECT_FALSE(own.taken_by_other);

  // Without a plain output template the download cannot go beside it: the run ends on the other's file.
  RetryState typed = ytdlp_state({"yt-dlp", "-o", "thumbnail:/out/t.%(ext)s", "--", "u"});
  // A "thumbnail:" template names only thumbnails, so there is no video name to change. No choice
  // comes back, and taken_by_other is what tells this end from an ordinary one.
  EXPECT_FALSE(choose_retry(typed, found));
  EXPECT_EQ(typed.taken_by_other, clip);
}

TEST(RetryPolicy, NothingIsRetriedAfterASuccess) {
  RetryState st;
  st.cmd = {"ffmpeg", "-i", "a.mkv", "-c", "copy", "b.mp4"};
  AttemptEnd ok;
  // The text reads like a container error, but failed is not set, so it must not lead to a rerun.
  ok.lines_lower = {"could not find tag for codec pcm_s16le in stream #1, codec not currently supported in container"};
  EXPECT_FALSE(choose_retry(st, ok));
}

}  // namespace
