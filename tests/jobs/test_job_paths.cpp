// The job runner's file rules on names outside ASCII (built for Linux and Windows): page arguments are
// UTF-8 text, which a Windows path made from a plain string would read in the ANSI code page.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "foundation/os_files.h"
#include "jobs/run_files.h"
#include "jobs/temp_job_files.h"
#include "test_support/test_support.h"

using namespace tarv::jobs;
using tarv::foundation::path_from_utf8;
using tarv::foundation::path_to_utf8;
namespace fs = std::filesystem;

TEST(JobPaths, OutputAndTemporaryFilesNamedOutsideAscii) {
  tarv::testing::TempDir tmp;
  const fs::path dir = tmp.path() / path_from_utf8("\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac");
  const std::string d = path_to_utf8(dir);
  fs::create_directories(dir);
  tarv::testing::write_file(dir / path_from_utf8("sortie \xc3\xa9t\xc3\xa9.mkv"), "x");

  // An output that exists is known as such, so a cancel keeps it; a new one is not.
  auto kept =
      cancel_output_target("ffmpeg", {"-i", "a", path_to_utf8(dir / path_from_utf8("sortie \xc3\xa9t\xc3\xa9.mkv"))});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->existed_before);
  auto fresh = cancel_output_target("ffmpeg", {"-i", "a", path_to_utf8(dir / path_from_utf8("neu \xc3\xbc.mkv"))});
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->existed_before);

  // Temporary pieces of a stem outside ASCII, in a folder outside ASCII, given with the platform's separator.
  const std::string stem_arg = path_to_utf8(dir / path_from_utf8("__temp_m\xc3\xa9"
                                                                 "dia_ab123.mp4"));
  auto stems = temp_job_stems({"-i", stem_arg});
  ASSERT_EQ(stems.size(), 1u);
  EXPECT_EQ(stems[0].folder, d);
  EXPECT_EQ(stems[0].stem,
            "__temp_m\xc3\xa9"
            "dia_ab123");
  tarv::testing::write_file(dir / path_from_utf8("__temp_m\xc3\xa9"
                                                 "dia_ab123.mp4"),
                            "x");
  tarv::testing::write_file(dir / path_from_utf8("__temp_m\xc3\xa9"
                                                 "dia_ab123_v.webm"),
                            "x");
  EXPECT_EQ(remove_temp_job_files(stems), 2);
  EXPECT_TRUE(fs::exists(dir / path_from_utf8("sortie \xc3\xa9t\xc3\xa9.mkv")));

  // A cancelled download's pieces next to a name outside ASCII.
  tarv::testing::write_file(dir / path_from_utf8("Fil\xc3\xa9.mp4.part"), "x");
  tarv::testing::write_file(dir / path_from_utf8("Fil\xc3\xa9.mp4.ytdl"), "x");
  EXPECT_EQ(remove_partial_download(path_to_utf8(dir / path_from_utf8("Fil\xc3\xa9.mp4")),
                                    [](const std::string&) { return true; }),
            2);

  // A tool line's path in such a folder, with the platform's separator: read as the file it names, never
  // through "..", and the run's own only when it made it.
  tarv::testing::write_file(dir / path_from_utf8("pr\xc3\xa9cieux.mp4"), "the user's");
  const auto files = RunFiles::before_run({dir}, std::chrono::system_clock::now());
  tarv::testing::write_file(dir / path_from_utf8("fait \xe6\x97\xa5.mp4"), "the run's");
  const std::string made = path_to_utf8(dir / path_from_utf8("fait \xe6\x97\xa5.mp4"));
  const std::string precious = path_to_utf8(dir / path_from_utf8("pr\xc3\xa9cieux.mp4"));
  const std::string through = path_to_utf8(dir / "nonexist" / ".." / path_from_utf8("pr\xc3\xa9cieux.mp4"));
  EXPECT_EQ(read_tool_path(made), dir / path_from_utf8("fait \xe6\x97\xa5.mp4"));
  EXPECT_TRUE(files.made_by_run(made));
  EXPECT_FALSE(files.may_be_runs(precious));
  EXPECT_FALSE(read_tool_path(through));
  EXPECT_FALSE(files.in_job(through));
  EXPECT_FALSE(files.may_be_runs(through));
}
