// Pure rules of the job runner: progress and produced-file rules, temporary job files, UTF-8 options.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "foundation/paths.h"
#include "jobs/progress_rules.h"
#include "jobs/run_files.h"
#include "jobs/temp_job_files.h"
#include "test_support/test_support.h"

namespace tarv::jobs {
std::vector<std::string> with_utf8_output(const std::vector<std::string>& cmd);
}

using namespace tarv::jobs;
namespace fs = std::filesystem;

namespace {
struct Events {
  std::vector<std::tuple<double, std::string, std::string>> progress;
  std::vector<std::string> outputs;
  ProgressSink sink() {
    return {[this](double p, const std::string& s, const std::string& e) { progress.emplace_back(p, s, e); },
            [this](const std::string& o) { outputs.push_back(o); }};
  }
};
}  // namespace

TEST(ProgressRules, YtdlpSplitDownloadMergeAndDelete) {
  Events ev;
  OutputState st;
  ProgressRange r{0, 100};
  auto feed = [&](const std::string& l) { apply_output_rules(true, l, st, r, ev.sink()); };
  feed("[download] Destination: /d/v.f137.mp4");
  feed("[download]  50.0% of 10MiB at 1.00MiB/s ETA 00:05");
  feed("[download] Destination: /d/v.en.vtt");
  feed("[download]  10.0% of 1KiB at 1.00KiB/s ETA 00:01");  // side file: nothing
  feed("[download] Destination: /d/v.f140.m4a");
  feed("[download]  50.0% of 3MiB at 1.00MiB/s ETA 00:02");
  feed("[Merger] Merging formats into \"/d/v.mp4\"");
  feed("[download]  60.0% of 3MiB at 1.00MiB/s ETA 00:02");  // after post-processing began: nothing
  feed("Deleting original file /d/v.f137.mp4 (pass -k to keep)");
  ASSERT_EQ(ev.progress.size(), 4u);
  EXPECT_DOUBLE_EQ(std::get<0>(ev.progress[0]), 22.5);
  EXPECT_EQ(std::get<1>(ev.progress[0]), "1.00MiB/s");
  EXPECT_DOUBLE_EQ(std::get<0>(ev.progress[1]), 65.0);
  EXPECT_DOUBLE_EQ(std::get<0>(ev.progress[2]), 90.0);
  EXPECT_DOUBLE_EQ(std::get<0>(ev.progress[3]), 98.0);
  EXPECT_EQ(ev.outputs, std::vector<std::string>{"/d/v.mp4"});
  EXPECT_TRUE(st.ytdlp_output_detected);
  EXPECT_EQ(st.ytdlp_last_download_dest, "/d/v.f140.m4a");
}

// A page's one embedded video merged from its formats is not reported under yt-dlp's numbered name: it is left
// as the run's download, which the runner names after the page and then reports. Several videos keep theirs.
TEST(ProgressRules, APagesOneMergedEmbedIsLeftForItsName) {
  for (const bool several : {false, true}) {
    SCOPED_TRACE(several);
    Events ev;
    OutputState st;
    ProgressRange r{0, 100};
    auto feed = [&](const std::string& l) { apply_output_rules(true, l, st, r, ev.sink()); };
    feed("[generic] dwalk: Extracting information");
    feed("[info] dwalk-1: Downloading 1 format(s): 0+1");
    if (several) feed("[info] dwalk-2: Downloading 1 format(s): 0+1");
    feed("[download] Destination: /d/Dash Walk (1).f0.mp4");
    feed("[download] Destination: /d/Dash Walk (1).f1.m4a");
    feed("[Merger] Merging formats into \"/d/Dash Walk (1).mp4\"");
    EXPECT_EQ(st.ytdlp_single_page_embed(), !several);
    EXPECT_EQ(st.ytdlp_output_detected, several);
    EXPECT_EQ(ev.outputs, several ? std::vector<std::string>{"/d/Dash Walk (1).mp4"} : std::vector<std::string>{});
    EXPECT_EQ(st.ytdlp_last_download_dest, several ? "/d/Dash Walk (1).f1.m4a" : "/d/Dash Walk (1).mp4");
  }
}

TEST(ProgressRules, YtdlpConversionRemuxAndPassThroughFfmpeg) {
  Events ev;
  OutputState st;
  ProgressRange r{30, 100};
  auto feed = [&](const std::string& l) { apply_output_rules(true, l, st, r, ev.sink()); };
  feed("[download] Destination: /d/a.webm");
  feed("[download] Destination: /d/b.webm");  // another media name without format number: file 1
  EXPECT_EQ(st.ytdlp_current_file, 1);
  feed("frame=  10 fps=0.0 q=-1.0 size=N/A time=00:01:30.00 bitrate=N/A speed=2.5x");
  feed("frame=  10 fps=0.0 q=-1.0 size=N/A time=00:02:00.00 bitrate=N/A");
  feed("[VideoRemuxer] Remuxing video from webm to mp4; Destination: /d/b.mp4 ");
  feed("[VideoConvertor] Converting video from webm to mp4; Destination: \"/d/c.mp4\"");
  ASSERT_EQ(ev.progress.size(), 3u);
  EXPECT_DOUBLE_EQ(std::get<0>(ev.progress[0]), 65.0);  // raw 50 mapped into (30, 100)
  EXPECT_EQ(std::get<1>(ev.progress[0]), "2.5x");
  EXPECT_EQ(std::get<2>(ev.progress[0]), "Encoding...");
  EXPECT_DOUBLE_EQ(std::get<0>(ev.progress[1]), 30.0);
  EXPECT_DOUBLE_EQ(std::get<0>(ev.progress[2]), 30 + 0.92 * 70);
  EXPECT_EQ(ev.outputs, (std::vector<std::string>{"/d/b.mp4", "/d/c.mp4"}));
}

// A single-file format takes the bar up to the post-processing; a merged format's first piece only half of
// it. A file kept from an earlier run is what the run produced.
TEST(ProgressRules, YtdlpSingleFileAndKeptFile) {
  struct Case {
    const char* dest;
    double at_half;
  } cases[] = {{"/d/Holiday Trip.mp4", 45.0}, {"/d/v.f137.mp4", 22.5}, {"/d/__temp_media_x.m4a", 45.0}};
  for (const auto& c : cases) {
    Events ev;
    OutputState st;
    ProgressRange r{0, 100};
    apply_output_rules(true, std::string("[download] Destination: ") + c.dest, st, r, ev.sink());
    apply_output_rules(true, "[download]  50.0% of 10MiB at 1.00MiB/s ETA 00:05", st, r, ev.sink());
    apply_output_rules(true, "[download] 100.0% of 10MiB at 1.00MiB/s ETA 00:00", st, r, ev.sink());
    ASSERT_EQ(ev.progress.size(), 2u) << c.dest;
    EXPECT_DOUBLE_EQ(std::get<0>(ev.progress[0]), c.at_half) << c.dest;
    EXPECT_LE(std::get<0>(ev.progress[1]), 90.0) << c.dest;
  }
  Events ev;
  OutputState st;
  ProgressRange r{0, 40};
  apply_output_rules(true, "[download] /d/Song.m4a has already been downloaded", st, r, ev.sink());
  EXPECT_EQ(st.ytdlp_last_download_dest, "/d/Song.m4a");
  apply_output_rules(true, "[download] /d/Song.en.vtt has already been downloaded", st, r, ev.sink());
  EXPECT_EQ(st.ytdlp_last_download_dest, "/d/Song.m4a") << "a side file is not the media";
  // Kept apart: the worker decides whether a file found in place is this job's.
  EXPECT_EQ(st.ytdlp_kept, std::vector<std::string>{"/d/Song.m4a"});
  EXPECT_FALSE(st.ytdlp_first_media_dest) << "found in place, not downloaded";
  st.reset_attempt();
  EXPECT_TRUE(st.ytdlp_kept.empty());
}

// The page a run read, from yt-dlp's own lines (as 2023.03.04 prints them): one embedded <video> comes
// numbered ("walk-1") with nothing to tell apart; a playlist of several, a site's own video, or a line a
// title forged are not that.
TEST(ProgressRules, YtdlpTellsAPagesOneEmbeddedVideoFromAPlaylist) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    bool single;
  } cases[] = {
      {"one <video>",
       {"[generic] Extracting URL: http://127.0.0.1:1/walk.html", "[generic] walk: Downloading webpage",
        "[generic] walk: Extracting information", "[info] walk-1: Downloading 1 format(s): 0",
        "[download] Destination: /d/Evening Walk (1).mp4"},
       true},
      {"two <video>",
       {"[generic] two: Extracting information", "[download] Downloading playlist: Two Walks",
        "[generic] Playlist Two Walks: Downloading 2 items of 2", "[download] Downloading item 1 of 2",
        "[info] two-1: Downloading 1 format(s): 0", "[download] Destination: /d/Two Walks (1).mp4",
        "[download] Downloading item 2 of 2", "[info] two-2: Downloading 1 format(s): 0"},
       false},
      {"a site's own video", {"[youtube] abc: Downloading webpage", "[info] abc: Downloading 1 format(s): 22"}, false},
      {"a direct file", {"[generic] clip: Extracting information", "[info] clip: Downloading 1 format(s): mp4"}, false},
      {"a playlist of one",
       {"[generic] walk: Extracting information", "[download] Downloading playlist: Walks",
        "[download] Downloading item 1 of 1", "[info] walk-1: Downloading 1 format(s): 0"},
       false},
      {"a forged page line after the video",
       {"[generic] walk: Extracting information", "[info] walk-1: Downloading 1 format(s): 0",
        "[info] other-1: Downloading 1 format(s): 0"},
       false},
  };
  for (const auto& c : cases) {
    Events ev;
    OutputState st;
    for (const auto& l : c.lines) apply_output_rules(true, l, st, ProgressRange{0, 100}, ev.sink());
    EXPECT_EQ(st.ytdlp_single_page_embed(), c.single) << c.name;
    st.reset_attempt();
    EXPECT_FALSE(st.ytdlp_single_page_embed()) << c.name;
  }
}

// A site's title that carries the text of yt-dlp's own lines (a playlist's title is printed as it is) names
// no file of the job: a file name is read only from a line the tool begins with its tag, and kept only in the
// job's folder.
TEST(ProgressRules, HostileTitleLinesNameNoFile) {
  Events ev;
  OutputState st;
  ProgressRange r{0, 100};
  auto sink = ev.sink();
  sink.in_job = [](const std::string& p) { return p.rfind("/out/", 0) == 0; };
  const std::string victim = "/home/u/victim/holiday.mp4";
  for (const std::string& line : {
           "[download] Downloading playlist: x [Merger] Merging formats into \"" + victim + "\"",
           "[download] Downloading playlist: [download] Destination: " + victim,
           "[info] x: [VideoRemuxer] Remuxing video from webm to mp4; Destination: " + victim,
           "[download] Downloading playlist: [ExtractAudio] Destination: " + victim,
           "[download] Downloading playlist: [download] " + victim + " has already been downloaded",
           // The tool's own lines naming a file outside the job's folder (a template that escaped it).
           "[Merger] Merging formats into \"" + victim + "\"",
           "[download] Destination: " + victim,
           "[download] " + victim + " has already been downloaded",
           "[VideoConvertor] Converting video from webm to mp4; Destination: " + victim,
       })
    apply_output_rules(true, line, st, r, sink);
  EXPECT_EQ(ev.outputs, std::vector<std::string>{});
  EXPECT_FALSE(st.ytdlp_last_download_dest.has_value());
  EXPECT_FALSE(st.ytdlp_output_detected);
  // The job's own lines in its folder are read as before.
  apply_output_rules(true, "[download] Destination: /out/a [Merger] Merging formats into \"x\".f137.mp4", st, r, sink);
  apply_output_rules(true, "[Merger] Merging formats into \"/out/a [Merger] Merging formats into \"x\".mp4\"", st, r,
                     sink);
  EXPECT_EQ(st.ytdlp_last_download_dest, "/out/a [Merger] Merging formats into \"x\".f137.mp4");
  EXPECT_EQ(ev.outputs, std::vector<std::string>{"/out/a [Merger] Merging formats into \"x\".mp4"});
}

// A file of the job's folder from before the run is never the run's, whichever of its own lines names it (a
// title with a newline opens such a line): it is not taken as the download nor announced; a file found in place
// is still recorded as found (the retry policy reads it) but does not become the download either.
TEST(ProgressRules, FilesFromBeforeTheRunAreNeverItsOwn) {
  Events ev;
  OutputState st;
  ProgressRange r{0, 100};
  auto sink = ev.sink();
  sink.in_job = [](const std::string& p) { return p.rfind("/out/", 0) == 0; };
  sink.runs_own = [](const std::string& p) { return p != "/out/backup.bak" && p != "/out/wedding.mp4"; };
  for (const std::string line :
       {"[download] Destination: /out/new.mp4", "[download] Destination: /out/backup.bak",
        "[Merger] Merging formats into \"/out/wedding.mp4\"", "[ExtractAudio] Destination: /out/wedding.mp4",
        "[download] /out/wedding.mp4 has already been downloaded"})
    apply_output_rules(true, line, st, r, sink);
  EXPECT_EQ(st.ytdlp_last_download_dest, "/out/new.mp4");
  EXPECT_EQ(st.ytdlp_first_media_dest, "/out/new.mp4");
  EXPECT_EQ(st.ytdlp_kept, std::vector<std::string>{"/out/wedding.mp4"});
  EXPECT_EQ(ev.outputs, std::vector<std::string>{});
  EXPECT_FALSE(st.ytdlp_output_detected);
}

// What the job's folder held before the run: a file there unchanged is not the run's, one made or rewritten
// since is, one not there yet may become it; in a subfolder not recorded, the file's last change decides (a
// tool can set a file's modification time back, never its change time).
TEST(RunFiles, OnlyWhatTheRunMadeOrChangedIsItsOwn) {
  namespace fs = std::filesystem;
  tarv::testing::TempDir d;
  fs::create_directories(d / "sub");
  tarv::testing::write_file(d / "old.mp4", "the user's film");
  tarv::testing::write_file(d / "rewritten.mp4", "before");
  tarv::testing::write_file(d / "sub" / "old.mp4", "older still");
  const auto started = std::chrono::system_clock::now();
  const auto files = tarv::jobs::RunFiles::before_run({d.path()}, started);
  tarv::testing::write_file(d / "new.mp4", "made by the run");
  tarv::testing::write_file(d / "rewritten.mp4", "after the run began");
  tarv::testing::write_file(d / "sub" / "fresh.mp4", "made by the run");
  struct Case {
    fs::path path;
    bool may_be, made;
  } cases[] = {
      {d / "old.mp4", false, false},    {d / "rewritten.mp4", true, true},     {d / "new.mp4", true, true},
      {d / "not-yet.mp4", true, false}, {d / "sub" / "fresh.mp4", true, true}, {d / "." / "old.mp4", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files.may_be_runs(c.path.string()), c.may_be) << c.path;
    EXPECT_EQ(files.made_by_run(c.path.string()), c.made) << c.path;
  }
  // A file in a folder not recorded, last changed long before the run.
  const auto later = tarv::jobs::RunFiles::before_run({d.path()}, started + std::chrono::hours(1));
  EXPECT_FALSE(later.may_be_runs((d / "sub" / "old.mp4").string()));
  // Nothing recorded (the rules alone): every path may be the run's.
  EXPECT_TRUE(tarv::jobs::RunFiles().may_be_runs((d / "old.mp4").string()));
}

// A path a tool's line names is read one way for every check: absolute, normal, and never through "..", which
// the text and the file system read differently when a folder on the way is missing. Only the job's folders
// hold the run's files, a link out of them included.
TEST(RunFiles, OneReadingOfAToolLinePath) {
  namespace fs = std::filesystem;
  tarv::testing::TempDir d, elsewhere;
  const fs::path job = d / "job";
  fs::create_directories(job / "sub");
  tarv::testing::write_file(job / "precious.mp4", "the user's film");
  fs::create_directory_symlink(elsewhere.path(), job / "out");
  const auto started = std::chrono::system_clock::now();
  const auto files = tarv::jobs::RunFiles::before_run({job}, started);
  tarv::testing::write_file(job / "made.mp4", "made by the run");
  struct Case {
    std::string text;
    bool in_job, may_be, made;
  } cases[] = {
      {(job / "made.mp4").string(), true, true, true},
      {(job / "precious.mp4").string(), true, false, false},
      {(job / "nonexist" / ".." / "precious.mp4").string(), false, false, false},
      {(job / "sub" / ".." / "made.mp4").string(), false, false, false},
      {(job / "." / "made.mp4").string(), true, true, true},
      {(job / "new.mp4").string(), true, true, false},
      {(job / "out" / "new.mp4").string(), false, false, false},
      {(d / "other.mp4").string(), false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files.in_job(c.text).has_value(), c.in_job) << c.text;
    EXPECT_EQ(files.may_be_runs(c.text), c.may_be) << c.text;
    EXPECT_EQ(files.made_by_run(c.text), c.made) << c.text;
  }
  EXPECT_EQ(tarv::jobs::read_tool_path((job / "a" / "." / "b.mp4").string()), job / "a" / "b.mp4");
  EXPECT_FALSE(tarv::jobs::read_tool_path((job / "a" / ".." / "b.mp4").string()));
  EXPECT_EQ(tarv::jobs::read_tool_path("b.mp4"), fs::current_path() / "b.mp4");
}

TEST(ProgressRules, FfmpegDurationFpsAndBadLines) {
  Events ev;
  OutputState st;
  ProgressRange r{0, 100};
  auto feed = [&](const std::string& l) { apply_output_rules(false, l, st, r, ev.sink()); };
  feed("frame=  1 time=00:00:01.00 speed=1x");  // no duration yet: nothing
  feed("  Duration: 00:01:40.00, start: 0.000000, bitrate: 1 kb/s");
  feed("  Stream #0:0: Video: h264, yuv420p, 320x240, 0 fps, 25 tbr");  // 0 fps does not count
  feed("  Stream #0:1: Video: h264, yuv420p, 320x240, 25 fps, 25 tbr");
  feed("frame= 1250 fps=50 q=28.0 size=1kB time=00:00:50.00 bitrate=1kbits/s speed=2.5x");
  feed("frame=  500 fps=50 q=28.0 size=1kB time=N/A bitrate=N/A");
  feed("frame=  9999 time=01:00:00.00");       // capped at 99
  feed("frame= 1 time=00:00:1.2.3 speed=1x");  // bad seconds: that line is skipped
  feed("frame= 2 time=00:00:10.00");
  ASSERT_EQ(ev.progress.size(), 4u);
  EXPECT_DOUBLE_EQ(std::get<0>(ev.progress[0]), 50.0);
  EXPECT_EQ(std::get<1>(ev.progress[0]), "2.5x");
  EXPECT_EQ(std::get<2>(ev.progress[0]), "");
  EXPECT_DOUBLE_EQ(std::get<0>(ev.progress[1]), 20.0);
  EXPECT_DOUBLE_EQ(std::get<0>(ev.progress[2]), 99.0);
  EXPECT_DOUBLE_EQ(std::get<0>(ev.progress[3]), 10.0);
}

TEST(TempJobFiles, StemsTargetsAndRemoval) {
  tarv::testing::TempDir dir;
  std::string d = dir.path().string();
  auto stems = temp_job_stems({"-o", d + "/__temp_media_ab12.%(ext)s", "-i", d + "/__temp_media_ab12.mp4",
                               d + "/__temp_", "__temp__.mp4", "/other/__temp_media_ab12.mp4", d + "/clip.mp4"});
  ASSERT_EQ(stems.size(), 2u);
  EXPECT_EQ(stems[0].folder, d);
  EXPECT_EQ(stems[0].stem, "__temp_media_ab12");
  EXPECT_EQ(stems[1].folder, "/other");

  for (const char* n : {"__temp_media_ab12", "__temp_media_ab12.f313.webm.part", "__temp_media_ab12_Title.mp4",
                        "__temp_media_ab123.mp4", "keep.mp4"})
    tarv::testing::write_file(dir / n, "x");
  fs::create_directory(dir / "__temp_media_ab12.dir");
  EXPECT_EQ(remove_temp_job_files({stems[0]}), 3);
  EXPECT_TRUE(fs::exists(dir / "__temp_media_ab123.mp4"));
  EXPECT_TRUE(fs::exists(dir / "keep.mp4"));
  EXPECT_TRUE(fs::exists(dir / "__temp_media_ab12.dir"));

  // A stem with wildcard characters matches only itself.
  tarv::testing::write_file(dir / "__temp_[ab]*", "x");
  tarv::testing::write_file(dir / "__temp_a", "x");
  EXPECT_EQ(remove_temp_job_files({TempStem{d, "__temp_[ab]*"}}), 1);
  EXPECT_TRUE(fs::exists(dir / "__temp_a"));

  EXPECT_FALSE(cancel_output_target("/usr/bin/yt-dlp", {"-o", "x.mp4"}));
  EXPECT_FALSE(cancel_output_target("/usr/bin/ffmpeg", {"-i", "a", "-f", "null", "-"}));
  EXPECT_FALSE(cancel_output_target("ffmpeg", {"-i", "a", "NUL"}));
  EXPECT_FALSE(cancel_output_target("ffmpeg", {"-i", "a", "/dev/NULL"}));
  EXPECT_FALSE(cancel_output_target("ffmpeg", {"-i", "a", "rtmp://h/x"}));
  auto t = cancel_output_target("/usr/bin/FFmpeg", {"-i", "a", d + "/keep.mp4"});
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->existed_before);
  EXPECT_FALSE(cancel_output_target("ffmpeg", {"-i", "a", d + "/new.mp4"})->existed_before);
  // Subtitle files written beside the video: the video is the run's output.
  auto side = cancel_output_target("ffmpeg", {"-i", "a", d + "/keep.mp4", "-map", "0:2", "-c:s", "srt",
                                              d + "/keep.eng.srt", "-map", "0:3", "-c:s", "srt", d + "/keep.fre.srt"});
  ASSERT_TRUE(side);
  EXPECT_EQ(side->path, d + "/keep.mp4");
}

// A cancelled download's unfinished pieces go; the finished file of that name and other files stay.
TEST(TempJobFiles, PartialDownloadPieces) {
  tarv::testing::TempDir dir;
  for (const char* n :
       {"Film.mp4.part", "Film.mp4.ytdl", "Film.mp4.part-Frag3", "Film.mp4", "Film.mp4.partial.txt", "Other.mp4.part"})
    tarv::testing::write_file(dir / n, "x");
  const auto any = [](const std::string&) { return true; };
  EXPECT_EQ(remove_partial_download((dir / "Film.mp4").string(), any), 3);
  for (const char* n : {"Film.mp4", "Film.mp4.partial.txt", "Other.mp4.part"}) EXPECT_TRUE(fs::exists(dir / n)) << n;
  EXPECT_FALSE(fs::exists(dir / "Film.mp4.part"));
  EXPECT_EQ(remove_partial_download((dir / "nothing.mp4").string(), any), 0);
}

// Only the pieces the run made go: those the user kept from an earlier, paused download of the same name stay.
TEST(TempJobFiles, PartialPiecesOfTheUserStay) {
  tarv::testing::TempDir dir;
  for (const char* n : {"movie.mkv.part", "movie.mkv.ytdl"}) tarv::testing::write_file(dir / n, "the user's");
  const auto files = tarv::jobs::RunFiles::before_run({dir.path()}, std::chrono::system_clock::now());
  tarv::testing::write_file(dir / "movie.mkv.part-Frag1", "the run's");
  const auto made = [&files](const std::string& piece) { return files.made_by_run(piece); };
  EXPECT_EQ(remove_partial_download((dir / "movie.mkv").string(), made), 1);
  EXPECT_TRUE(fs::exists(dir / "movie.mkv.part"));
  EXPECT_TRUE(fs::exists(dir / "movie.mkv.ytdl"));
  EXPECT_FALSE(fs::exists(dir / "movie.mkv.part-Frag1"));
}

TEST(TempJobFiles, PrivateCookieFilesAndSweep) {
  tarv::testing::TempDir dir;
  tarv::foundation::AppPaths p;
  p.documents_dir = dir.path();
  tarv::foundation::set_app_paths(p);
  auto f = write_temp_cookie_file("ext", "# Netscape HTTP Cookie File\n");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->filename().string().rfind("temp_cookies_ext_", 0) == 0);
  EXPECT_EQ(f->filename().string().size(), std::string("temp_cookies_ext_").size() + 32 + 4);
  struct stat st {};
  ASSERT_EQ(stat(f->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(f->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(f->string().rfind(dir.path().string(), 0) == 0);  // under the data folder, not the install folder
  EXPECT_EQ(sweep_temp_cookie_files(), 1);
  EXPECT_FALSE(fs::exists(*f));
}

TEST(Utf8Output, ToolOptions) {
  using V = std::vector<std::string>;
  EXPECT_EQ(with_utf8_output({"/usr/bin/YT-DLP", "x"}), (V{"/usr/bin/YT-DLP", "--encoding", "utf-8", "x"}));
  EXPECT_EQ(with_utf8_output({"yt-dlp", "--encoding", "cp1252"}), (V{"yt-dlp", "--encoding", "cp1252"}));
  EXPECT_EQ(with_utf8_output({"gallery-dl", "-o", "output.stdout.encoding=utf-8", "u"}),
            (V{"gallery-dl", "-o", "output.stderr.encoding=utf-8", "-o", "output.stdout.encoding=utf-8", "u"}));
  EXPECT_EQ(with_utf8_output({"ffmpeg", "-i", "a"}), (V{"ffmpeg", "-i", "a"}));
  EXPECT_EQ(with_utf8_output({}), V{});
}
