// The job worker's attempt loop on its own: for each case a small stand-in program (named like the tool,
// so the loop treats it as one) prints a scripted line sequence per attempt and exits with a scripted code;
// the loop starts, reads, stops and retries it through the real process layer. What is checked is what the
// loop makes of the lines: the commands it started, in order, and what the run ends with.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "jobs/attempt_loop.h"
#include "jobs/backend.h"
#include "jobs/job_slot.h"
#include "test_support/backend_setup.h"
#include "test_support/loopback_media.h"
#include "test_support/test_support.h"

using namespace tarv::jobs;
namespace fs = std::filesystem;
using tarv::testing::read_file;
using tarv::testing::write_file;

namespace {

// Attempt n prints lines.n and exits with code.n; it writes the arguments it was given to argv.n.
const char* const STAND_IN =
    "#!/bin/sh\n"
    "d=$(dirname \"$0\")\n"
    "n=$(cat \"$d/count\" 2>/dev/null || echo 0)\n"
    "n=$((n + 1))\n"
    "echo $n > \"$d/count\"\n"
    "echo \"$*\" > \"$d/argv.$n\"\n"
    "[ -f \"$d/lines.$n\" ] && cat \"$d/lines.$n\"\n"
    "exit $(cat \"$d/code.$n\" 2>/dev/null || echo 0)\n";

struct Attempt {
  std::vector<std::string> lines;
  int code = 0;
};

// What every yt-dlp attempt gets in front of the policy's command: no configuration files, UTF-8 output,
// titles without leading dots (the replacement is the empty word, hence the two spaces).
const std::string Y = "--ignore-config --encoding utf-8 --replace-in-metadata title ^[\\s.]+  ";
// This line makes the loop drop --cookies and its value and try again, a retry that counts against
// max_attempts. Several cases use it as the plainest way to ask for another attempt.
const std::string COOKIE_LOCKED = "ERROR: Could not copy Chrome cookie database";
const std::string YOUTUBE = "https://www.youtube.com/watch?v=abcdefghijk";

// Where a case scripts more attempts than it expects to be started, the spare one prints nothing
// and exits with 0. It is there to be left alone: a loop that retried once too often would run it,
// and its arguments would then appear among the started commands.
struct Case {
  const char* name;
  const char* tool;
  std::vector<std::string> args;
  std::function<void(RunFacts&, RetryState&, JobSlot&)> setup;
  std::vector<Attempt> attempts;
  // The arguments of every attempt started, in order.
  std::vector<std::string> started;
  // Lines missing from this list do not fail the case; an empty list means that nothing is checked
  // about the log.
  std::vector<std::string> logged;  // lines the job log holds, among others
  std::optional<std::string> blocked;
  // The cases are filled by position, so the fields with defaults have to stay at the end and in
  // this order. A case that sets one of them must also spell out those before it, such as
  // std::nullopt for blocked.
  bool instagram_rate_limited = false;
  bool output_already_exists = false;
};

// Every case's setup is called without a test for emptiness, and calling an empty std::function
// throws, so cases with nothing to change name this one.
void no_setup(RunFacts&, RetryState&, JobSlot&) {}

TEST(AttemptLoop, WhatEachLineSequenceMakesOfTheRun) {
  const Case cases[] = {
      {"a clean run is one attempt",
       "yt-dlp",
       {"-o", "/out/%(title)s.%(ext)s", "--", "https://e.org/v"},
       no_setup,
       {{{"[download] Destination: /out/v.mp4", "[download] 100% of 1.00MiB"}, 0}},
       {Y + "-o /out/%(title)s.%(ext)s -- https://e.org/v"},
       {"[download] Destination: /out/v.mp4"}},
      {"a failure no rule knows ends the run",
       "yt-dlp",
       {"--", "https://e.org/v"},
       no_setup,
       {{{"ERROR: Unsupported URL: https://e.org/v"}, 1}, {{}, 0}},
       {Y + "-- https://e.org/v"},
       {"ERROR: Unsupported URL: https://e.org/v"}},
      {"refused cookies: the next attempt runs without them",
       "yt-dlp",
       {"--cookies", "/j/c.txt", "--", "https://e.org/v"},
       no_setup,
       {{{COOKIE_LOCKED, "never read: the attempt was stopped"}, 1}, {{}, 0}},
       {Y + "--cookies /j/c.txt -- https://e.org/v", Y + "-- https://e.org/v"},
       {"[Smart Fallback] Cookie database locked. Retrying without cookies...",
        "[Smart Fallback] Preparing retry without cookies..."}},
      {"a retry that counts needs an attempt left",
       "yt-dlp",
       {"--cookies", "/j/c.txt", "--", "https://e.org/v"},
       [](RunFacts& r, RetryState&, JobSlot&) { r.max_attempts = 1; },
       {{{COOKIE_LOCKED}, 1}, {{}, 0}},
       {Y + "--cookies /j/c.txt -- https://e.org/v"},
       {}},
      {"three attempts that count at most",
       "yt-dlp",
       {"--cookies", "/j/c.txt", "--", YOUTUBE},
       [](RunFacts& r, RetryState& st, JobSlot&) {
         // The run's facts and the retry state each carry this flag, and both are set so that they
         // agree.
         r.targets_youtube = st.targets_youtube = true;
         // The path gives the second retry its cookies. The first attempt drops /j/c.txt, the
         // private video message brings in /kept/yt.txt, and the third attempt's cookie error
         // would ask for one more, but three attempts are used up.
         st.youtube_session_path = "/kept/yt.txt";
       },
       {{{COOKIE_LOCKED}, 1},
        {{"ERROR: [youtube] abcdefghijk: Private video. Sign in if you've been granted access to this video"}, 1},
        {{COOKIE_LOCKED}, 1},
        {{}, 0}},
       {Y + "--cookies /j/c.txt -- " + YOUTUBE, Y + "-- " + YOUTUBE, Y + "--cookies /kept/yt.txt -- " + YOUTUBE},
       {"[Smart Auth] YouTube requires an account for this video. Retrying with your browser session..."}},
      {"YouTube's one 403 restart does not use up an attempt",
       "yt-dlp",
       {"--", YOUTUBE},
       [](RunFacts& r, RetryState& st, JobSlot&) {
         r.targets_youtube = st.targets_youtube = true;
         // With a limit of one, a restart that counted could not happen at all. The second 403
         // shows the other bound: the same error does not restart the download twice.
         r.max_attempts = 1;
       },
       {{{"ERROR: unable to download video data: HTTP Error 403: Forbidden"}, 1},
        {{"ERROR: unable to download video data: HTTP Error 403: Forbidden"}, 1},
        {{}, 0}},
       {Y + "-- " + YOUTUBE, Y + "-- " + YOUTUBE},
       {"[Retry] YouTube refused the video data partway (HTTP 403) - starting the download again (once)."}},
      {"YouTube's bot check stops the run",
       "yt-dlp",
       {"--", YOUTUBE},
       [](RunFacts& r, RetryState& st, JobSlot&) { r.targets_youtube = st.targets_youtube = true; },
       {{{"ERROR: [youtube] abcdefghijk: Sign in to confirm you're not a bot"}, 1}, {{}, 0}},
       {Y + "-- " + YOUTUBE},
       {"[Blocked] YouTube asked to confirm you're not a bot. Stopped without retrying - wait before trying again."},
       "bot_check"},
      {"Instagram's rate limit stops the run",
       "yt-dlp",
       {"--", "https://www.instagram.com/p/abc/"},
       [](RunFacts& r, RetryState&, JobSlot&) { r.targets_instagram = true; },
       {{{"ERROR: [Instagram] abc: HTTP Error 429: Too Many Requests"}, 1}, {{}, 0}},
       {Y + "-- https://www.instagram.com/p/abc/"},
       {},
       std::nullopt,
       true},
      {"a stale info JSON is extracted again, once",
       "yt-dlp",
       {"--load-info-json", "/cache/k.info.json", "-f", "b"},
       [](RunFacts&, RetryState& st, JobSlot&) {
         // On the retry this address takes the place of --load-info-json and its file, while the
         // remaining arguments, here -f b, stay as they were. The second 410 then ends the run.
         st.info_json_retry_url = "https://e.org/v";
         st.info_json_key = "k";
       },
       {{{"ERROR: unable to download video data: HTTP Error 410: Gone"}, 1},
        {{"ERROR: unable to download video data: HTTP Error 410: Gone"}, 1},
        {{}, 0}},
       {Y + "--load-info-json /cache/k.info.json -f b", Y + "https://e.org/v -f b"},
       {"[Info cache] The reused metadata has expired - extracting this video again (once)."}},
      {"a cancel ends the run after its attempt",
       "yt-dlp",
       {"--cookies", "/j/c.txt", "--", "https://e.org/v"},
       [](RunFacts&, RetryState&, JobSlot& s) { s.cancelled_by_user = true; },
       {{{COOKIE_LOCKED}, 1}, {{}, 0}},
       {Y + "--cookies /j/c.txt -- https://e.org/v"},
       {}},
      {"ffmpeg refusing to overwrite ends the run",
       "ffmpeg",
       {"-n", "-i", "/in.mp4", "/out.mp4"},
       no_setup,
       {{{"File '/out.mp4' already exists. Exiting."}, 1}, {{}, 0}},
       {"-n -i /in.mp4 /out.mp4"},
       {},
       std::nullopt,
       false,
       true},
      {"ffmpeg's mended command does not use up an attempt",
       "ffmpeg",
       {"-i", "/a.mkv", "-c", "copy", "/b.mp4"},
       [](RunFacts& r, RetryState&, JobSlot&) { r.max_attempts = 1; },
       {{{"Could not find tag for codec pcm_s16le in stream #1, codec not currently supported in container"}, 1},
        {{}, 0}},
       {"-i /a.mkv -c copy /b.mp4", "-i /a.mkv -c copy -c:v libx264 -pix_fmt yuv420p -c:a aac /b.mp4"},
       {"[Stream copy] The output container can't hold the source codec as-is - re-encoding that stream instead."}},
  };
  // Each case gets its own folder, and with it its own count file, so the numbering of attempts
  // starts at 1 again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarv::testing::TempDir tmp;
    tarv::testing::use_data_folder(tmp.path() / "data");
    const fs::path tool = tmp.path() / c.tool;
    write_file(tool, STAND_IN);
    fs::permissions(tool, fs::perms::owner_all);
    for (size_t i = 0; i < c.attempts.size(); ++i) {
      std::string lines;
      // Each line gets its own newline, and an attempt without lines leaves an empty file, which
      // prints nothing.
      for (const auto& l : c.attempts[i].lines) lines += l + "\n";
      write_file(tmp.path() / ("lines." + std::to_string(i + 1)), lines);
      write_file(tmp.path() / ("code." + std::to_string(i + 1)), std::to_string(c.attempts[i].code));
    }
    auto sink = std::make_shared<tarv::testing::RecordingSink>();
    Backend b(sink);
    JobSlot& s = b._job_slot();
    RunFacts run;
    run.is_ytdlp = std::string(c.tool) == "yt-dlp";
    // Three is the limit unless the case's setup lowers it; two cases that set it to 1 show which
    // retries are free of charge.
    run.max_attempts = 3;
    RetryState st;
    // The command holds only the program and the case's own arguments. The words in Y are not put
    // in here, so their presence in the started commands shows that the loop added them.
    st.cmd = {tool.string()};
    st.cmd.insert(st.cmd.end(), c.args.begin(), c.args.end());
    st.is_ytdlp = run.is_ytdlp;
    // The setup comes after the defaults, so what a case sets is not overwritten.
    c.setup(run, st, s);
    AttemptsOutcome o;
    std::vector<std::string> outputs;
    ProgressSink progress{[](double, const std::string&, const std::string&) {},
                          [&outputs](const std::string& p) { outputs.push_back(p); }, nullptr};
    // An empty answer says that the tool could be started, not that it succeeded: the cases that
    // end on exit code 1 return it too. How the run ended is read from the slot and the outcome
    // instead.
    EXPECT_EQ(run_attempts(b, s, run, st, o, {}, progress, {}), std::nullopt);

    std::vector<std::string> started;
    for (int n = 1; fs::exists(tmp.path() / ("argv." + std::to_string(n))); ++n) {
      std::string text = read_file(tmp.path() / ("argv." + std::to_string(n)));
      started.push_back(text.substr(0, text.find_last_not_of('\n') + 1));
    }
    // The whole lists are compared, so an extra start, a missing one or a changed order fails.
    EXPECT_EQ(started, c.started);
    for (const auto& line : c.logged) EXPECT_TRUE(sink->logged(line)) << line;
    EXPECT_EQ(s.get_blocked(), c.blocked);
    EXPECT_EQ(o.instagram_rate_limited, c.instagram_rate_limited);
    EXPECT_EQ(o.output_already_exists, c.output_already_exists);
    // The slot holds the last attempt's process, ended; the outcome holds its lines up to the one that
    // stopped it, if one did (what came after was never read).
    ASSERT_TRUE(s.get_proc());
    EXPECT_TRUE(s.get_proc()->exited());
    // The index comes from the expected list, which holds at least one command in every case, so
    // it stays within the scripted attempts even when the check above has failed.
    const auto& last = c.attempts[c.started.size() - 1].lines;
    // This has to stop the test on failure, because the next check steps that many lines into the
    // script and would run past its end.
    ASSERT_LE(o.last_lines.size(), last.size());
    EXPECT_EQ(o.last_lines, std::vector<std::string>(last.begin(), last.begin() + o.last_lines.size()));
    // An empty list is a prefix of anything, so the check above alone would pass if the loop had
    // kept no lines at all.
    EXPECT_EQ(o.last_lines.empty(), last.empty());
    EXPECT_FALSE(sink->logged("never read"));
  }
}

// Lines are read as written but for trailing white space; blank ones are dropped. A yt-dlp destination is
// the file a cancel removes the partial of, and the file the run reports.
TEST(AttemptLoop, LinesAsTheRulesReadThem) {
  tarv::testing::TempDir tmp;
  tarv::testing::use_data_folder(tmp.path() / "data");
  const fs::path tool = tmp.path() / "yt-dlp";
  write_file(tool, STAND_IN);
  fs::permissions(tool, fs::perms::owner_all);
  write_file(tmp.path() / "lines.1", "[download] Destination: /out/v.mp4 \r\n\n   \n  [info] indented\t\n");
  auto sink = std::make_shared<tarv::testing::RecordingSink>();
  Backend b(sink);
  JobSlot& s = b._job_slot();
  RunFacts run;
  run.is_ytdlp = true;
  run.max_attempts = 3;
  RetryState st;
  st.cmd = {tool.string(), "--", "https://e.org/v"};
  st.is_ytdlp = true;
  AttemptsOutcome o;
  ProgressSink progress{[](double, const std::string&, const std::string&) {}, [](const std::string&) {}, nullptr};
  ASSERT_EQ(run_attempts(b, s, run, st, o, {}, progress, {}), std::nullopt);
  // The two spaces before [info] are kept, while the tab after it and the space and carriage
  // return after the first path are gone.
  EXPECT_EQ(o.last_lines, (std::vector<std::string>{"[download] Destination: /out/v.mp4", "  [info] indented"}));
  // The path must come without its trailing characters, or it would name a different file from the
  // one on disk.
  EXPECT_EQ(o.out.ytdlp_last_download_dest, "/out/v.mp4");
  // The slot's mutex is held while cancel_partial is read.
  std::lock_guard l(s.mu);
  EXPECT_EQ(s.cancel_partial, "/out/v.mp4");
}

TEST(AttemptLoop, AToolThatCannotStartIsSaidAndStartsNothingElse) {
  tarv::testing::TempDir tmp;
  tarv::testing::use_data_folder(tmp.path() / "data");
  Backend b(std::make_shared<tarv::testing::RecordingSink>());
  JobSlot& s = b._job_slot();
  RunFacts run;
  run.is_ytdlp = true;
  run.max_attempts = 3;
  RetryState st;
  // Not even the folder exists, so the start itself fails, unlike the other tests, where a program
  // runs and then reports an error.
  st.cmd = {(tmp.path() / "missing" / "yt-dlp").string(), "--", "https://e.org/v"};
  AttemptsOutcome o;
  ProgressSink progress{[](double, const std::string&, const std::string&) {}, [](const std::string&) {}, nullptr};
  // Here the answer holds a value: the text of the failure, which must not be empty, so that the
  // caller has something to show.
  auto failed = run_attempts(b, s, run, st, o, {}, progress, {});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->empty());
  // No process was created, so the slot holds none, and the command that could not start is not
  // listed among the run's commands either.
  EXPECT_FALSE(s.get_proc());
  EXPECT_TRUE(b.get_last_run_commands()["commands"].empty());
}

}  // namespace
