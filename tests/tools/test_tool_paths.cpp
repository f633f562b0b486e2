// Tool location: overrides, persistent copies, the Linux tool folder, PATH, fallbacks, the yt-dlp folder build
// (exercised with the ".exe" suffix), Node.js for yt-dlp, and the start-up assignment.
#include <gtest/gtest.h>
#include <utime.h>

#include "test_support/log_capture.h"
#include "tools/tool_paths.h"
#include "tools/tools_support.h"
#include "tools_fixtures.h"

namespace fs = std::filesystem;
using namespace tarv::tools;
using namespace tarv::testing;

namespace {
void set_age(const fs::path& p, int seconds) {
  auto t = fs::file_time_type::clock::now() - std::chrono::seconds(seconds);
  fs::last_write_time(p, t);
}
}  // namespace

TEST(ToolPaths, OverridesApplyOnlyToYtdlpAndGalleryDlAndEmptyMeansUnset) {
  AppFolders f;
  {
    EnvGuard g("TARV_YTDLP_BIN", "/nonexistent/yt-dlp-test");
    EXPECT_EQ(get_binary_path("yt-dlp"), fs::path("/nonexistent/yt-dlp-test"));
    ASSERT_TRUE(binary_override("yt-dlp"));
    // Nothing else looked at: no copy made.
    EXPECT_FALSE(fs::exists(f.persistent_bin() / "yt-dlp"));
  }
  {
    EnvGuard g("TARV_GALLERY_DL_BIN", "");
    EXPECT_FALSE(binary_override("gallery-dl"));
  }
  EXPECT_EQ(binary_override_env("ffmpeg"), nullptr);
  EXPECT_EQ(binary_override_env("node"), nullptr);
  EXPECT_STREQ(binary_override_env("gallery-dl"), "TARV_GALLERY_DL_BIN");
}

TEST(ToolPaths, SelfUpdatingToolIsCopiedOnceWithModeAndTime) {
  AppFolders f;
  EnvGuard g1("TARV_GALLERY_DL_BIN", std::nullopt);
  write_exec(f.base_bin() / "gallery-dl", fake_tool("1.0"));
  set_age(f.base_bin() / "gallery-dl", 5000);
  auto p = get_binary_path("gallery-dl");
  EXPECT_EQ(p, f.persistent_bin() / "gallery-dl");
  EXPECT_EQ(read_file(p), fake_tool("1.0"));
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::last_write_time(p), fs::last_write_time(f.base_bin() / "gallery-dl"));
  // A newer shipped program never replaces the copy.
  write_exec(f.base_bin() / "gallery-dl", fake_tool("2.0"));
  EXPECT_EQ(read_file(get_binary_path("gallery-dl")), fake_tool("1.0"));
}

TEST(ToolPaths, SearchOrderAndFallbacks) {
  AppFolders f;
  EnvGuard g1("TARV_YTDLP_BIN", std::nullopt);
  {
    EnvGuard path("PATH", "");
    // Found nowhere: self-updating tools fall back to the persistent path, others to the install folder's.
    EXPECT_EQ(get_binary_path("gallery-dl"), f.persistent_bin() / "gallery-dl");
    EXPECT_EQ(get_binary_path("ffmpeg"), f.base_bin() / "ffmpeg");
    EXPECT_FALSE(node_runtime_path());
    EXPECT_EQ(js_runtimes_value(), "node");
  }
  {
    // PATH lookup finds the system's program.
    EnvGuard path("PATH", "/usr/bin:/bin");
    EXPECT_EQ(get_binary_path("ffprobe"), fs::path("/usr/bin/ffprobe"));
    // The install folder wins over PATH.
    write_exec(f.base_bin() / "ffprobe", "#!/bin/sh\n");
    EXPECT_EQ(get_binary_path("ffprobe"), f.base_bin() / "ffprobe");
    // A program installed in the tool folder wins over both.
    write_exec(f.persistent_bin() / "ffprobe", "#!/bin/sh\n");
    EXPECT_EQ(get_binary_path("ffprobe"), f.persistent_bin() / "ffprobe");
  }
  {
    // Node.js: tool folder copy, then PATH; never the bare name.
    fs::path dir = f.root() / "pathdir";
    write_exec(dir / "node", "#!/bin/sh\n");
    EnvGuard path("PATH", dir.string());
    EXPECT_EQ(js_runtimes_value(), "node:" + (dir / "node").string());
    write_exec(f.persistent_bin() / "node", "#!/bin/sh\n");
    EXPECT_EQ(js_runtimes_value(), "node:" + (f.persistent_bin() / "node").string());
  }
}

TEST(ToolPaths, FolderBuildInstallCleanupAndFormerSingleFile) {
  AppFolders f;
  EnvGuard g1("TARV_YTDLP_BIN", std::nullopt);
  // Off Windows there is no folder build at all.
  EXPECT_FALSE(resolve_ytdlp_dir(""));
  // With the ".exe" suffix: first start installs the shipped archive.
  make_zip(f.base_bin() / "yt-dlp_win.zip",
           {{"yt-dlp.exe", fake_tool("2025.01.01"), 0755}, {"_internal/lib.txt", "x"}});
  fs::create_directories(f.persistent_bin());
  write_exec(f.persistent_bin() / "yt-dlp.exe", fake_tool("old single"));
  fs::create_directories(f.persistent_bin() / "yt-dlp.new-1a2b3c4d");
  fs::create_directories(f.persistent_bin() / "yt-dlp.old-0000aaaa");
  set_age(f.persistent_bin() / "yt-dlp.new-1a2b3c4d", 601);
  set_age(f.persistent_bin() / "yt-dlp.old-0000aaaa", 599);
  auto p = get_binary_path_with_suffix("yt-dlp", ".exe");
  EXPECT_EQ(p, f.persistent_bin() / "yt-dlp" / "yt-dlp.exe");
  EXPECT_TRUE(fs::exists(f.persistent_bin() / "yt-dlp" / "_internal" / "lib.txt"));
  EXPECT_FALSE(fs::exists(f.persistent_bin() / "yt-dlp.exe"));
  EXPECT_FALSE(fs::exists(f.persistent_bin() / "yt-dlp.new-1a2b3c4d"));
  EXPECT_TRUE(fs::exists(f.persistent_bin() / "yt-dlp.old-0000aaaa"));
  // No staging folder of our own left behind.
  int staged = 0;
  for (auto& e : fs::directory_iterator(f.persistent_bin()))
    if (e.path().filename().string().rfind("yt-dlp.new-", 0) == 0) ++staged;
  EXPECT_EQ(staged, 0);
}

TEST(ToolPaths, BrokenShippedArchiveMeansNoFolderBuild) {
  AppFolders f;
  EnvGuard g1("TARV_YTDLP_BIN", std::nullopt);
  write_file(f.base_bin() / "yt-dlp_win.zip", "not a zip");
  write_exec(f.base_bin() / "yt-dlp.exe", fake_tool("1"));
  std::vector<std::string> logged;
  {
    LogCapture capture;
    EXPECT_EQ(get_binary_path_with_suffix("yt-dlp", ".exe"), f.persistent_bin() / "yt-dlp.exe");
    logged = capture.messages();
  }
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(
      logged[0].rfind("Failed to install yt-dlp dir from " + (f.base_bin() / "yt-dlp_win.zip").string() + ": ", 0), 0u);
}

TEST(ToolPaths, StartupAssignmentPutsFfmpegFolderFirstOnPath) {
  AppFolders f;
  EnvGuard g1("TARV_YTDLP_BIN", std::nullopt);
  EnvGuard g2("TARV_GALLERY_DL_BIN", "/opt/test/gallery-dl");
  EnvGuard path("PATH", "/usr/bin:/bin");
  write_exec(f.base_bin() / "ffmpeg", "#!/bin/sh\n");
  auto p = resolve_tool_paths();
  EXPECT_EQ(p.ffmpeg, f.base_bin() / "ffmpeg");
  EXPECT_EQ(p.ffprobe, fs::path("/usr/bin/ffprobe"));
  EXPECT_EQ(p.gallery_dl, fs::path("/opt/test/gallery-dl"));
  EXPECT_EQ(p.gifsicle, fs::path("/usr/bin/gifsicle"));
  EXPECT_EQ(std::string(std::getenv("PATH")), f.base_bin().string() + ":/usr/bin:/bin");
  EXPECT_EQ(tool_paths().ffmpeg, p.ffmpeg);
}
