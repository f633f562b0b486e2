// Opening produced files: path choice, folder fallbacks, refusal to run programs, and the desktop helpers
// started (recorded by stand-in xdg-open and gdbus scripts on PATH, since no desktop runs here).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "desktop/open_files.h"
#include "test_support/test_support.h"

using namespace tarv::desktop;
using tarv::Json;
using tarv::testing::read_file;
using tarv::testing::TempDir;
using tarv::testing::write_file;

namespace {

class OpenFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp / "bin");
    for (const char* tool : {"xdg-open", "gdbus"}) {
      auto script = tmp / "bin" / tool;
      // Each tool gets its own exit variable, so a test can make gdbus fail while xdg-open still
      // works.
      std::string own_exit = std::string(tool) == "gdbus" ? "GDBUS_EXIT" : "XDG_EXIT";
      // A call is appended as one line: the tool name, then its arguments joined by spaces, so the
      // log does not show where one argument ends. The exit code is the tool's own variable, else
      // FAKE_EXIT, else 0; with XDG_EXIT=4, xdg-open exits with 4.
      write_file(script, std::string("#!/bin/sh\nprintf '%s\\n' \"") + tool + " $*\" >> \"" + (tmp / "calls").string() +
                             "\"\nexit ${" + own_exit + ":-${FAKE_EXIT:-0}}\n");
      // Without the execute bit the PATH search would pass over the script and could reach a real
      // tool.
      chmod(script.c_str(), 0755);
    }
    // The old value has to be saved before the next line replaces it, since TearDown restores it.
    old_path = std::getenv("PATH");
    setenv("PATH", ((tmp / "bin").string() + ":" + old_path).c_str(), 1);
    std::filesystem::create_directories(tmp / "out");
    write_file(tmp / "out" / "clip one.mp4", "x");
  }
  // The environment belongs to the whole process, so a leftover exit code or PATH would reach the
  // tests that run afterwards.
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("FAKE_EXIT");
    unsetenv("GDBUS_EXIT");
    unsetenv("XDG_EXIT");
  }
  // xdg-open is not waited for: wait until its line is there.
  std::string calls(size_t lines) {
    // At most 200 rounds of 10 ms, about two seconds. After that the log is returned as it is, so
    // the caller's check fails and shows what was recorded.
    for (int i = 0; i < 200; ++i) {
      std::string c = read_file(tmp / "calls");
      if (static_cast<size_t>(std::count(c.begin(), c.end(), '\n')) >= lines) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_file(tmp / "calls");
  }
  TempDir tmp;
  std::string old_path;
};

}  // namespace

TEST_F(OpenFiles, DefaultAppChoosesFileAlternateOrFolder) {
  std::string file = (tmp / "out" / "clip one.mp4").string();
  std::string missing = (tmp / "out" / "gone.mp4").string();
  EXPECT_EQ(_open_with_default_app(file, nullptr), (Json{{"ok", true}}));
  EXPECT_EQ(calls(1), "xdg-open " + file + "\n");

  // The number, the empty text and the missing path are passed over until an existing file turns
  // up. The result then has no fallback key, as if the first path had worked.
  Json alts = Json::array({42, "", (tmp / "nope.mp4").string(), file});
  EXPECT_EQ(_open_with_default_app(missing, alts), (Json{{"ok", true}}));
  EXPECT_EQ(_open_with_default_app(missing, nullptr), (Json{{"ok", true}, {"fallback", "folder"}, {"missing", true}}));
  // A folder is not accepted as a file, so its parent is opened: tmp/out leads to tmp, which the
  // last check looks for.
  EXPECT_EQ(_open_with_default_app((tmp / "out").string(), nullptr),
            (Json{{"ok", true}, {"fallback", "folder"}, {"missing", true}}));
  Json not_found = {
      {"ok", false}, {"code", "NOT_FOUND"}, {"message", "File not found. It may have been moved or deleted."}};
  // Here the parent folder is missing too. The search does not climb further, though tmp itself
  // exists.
  EXPECT_EQ(_open_with_default_app((tmp / "x" / "y.mp4").string(), nullptr), not_found);
  EXPECT_EQ(_open_with_default_app("", nullptr), not_found);
  // Four calls have succeeded so far, each starting xdg-open once, so four lines are awaited.
  std::string c = calls(4);
  EXPECT_NE(c.find("xdg-open " + (tmp / "out").string() + "\n"), std::string::npos);
  // The line break in the search text matters: without it, the longer paths below tmp would match
  // too.
  EXPECT_NE(c.find("xdg-open " + tmp.path().string() + "\n"), std::string::npos);
}

TEST_F(OpenFiles, ProgramsAreShownNotRun) {
  // Two different reasons to hold back: the first file by its type, the second by its execute bit
  // despite the .mp4 name.
  write_file(tmp / "out" / "evil.desktop", "[Desktop Entry]\nExec=rm -rf ~\n");
  write_file(tmp / "out" / "payload.mp4", "#!/bin/sh\n");
  chmod((tmp / "out" / "payload.mp4").c_str(), 0755);
  for (const char* name : {"evil.desktop", "payload.mp4"}) {
    auto r = _open_with_default_app((tmp / "out" / name).string(), nullptr);
    // No missing key here: the file exists and was deliberately not opened.
    EXPECT_EQ(r, (Json{{"ok", true}, {"fallback", "folder"}})) << name;
  }
  std::string c = read_file(tmp / "calls");
  EXPECT_EQ(c.find("xdg-open"), std::string::npos) << c;
  EXPECT_NE(c.find("ShowItems ['file://" + (tmp / "out").string() + "/evil.desktop']"), std::string::npos) << c;
}

TEST_F(OpenFiles, LocationRevealsFilesAndOpensFolders) {
  std::string file = (tmp / "out" / "clip one.mp4").string();
  EXPECT_EQ(open_file_location(""), (Json{{"ok", false}, {"error", "Empty path"}}));
  EXPECT_EQ(open_file_location(nullptr), (Json{{"ok", false}, {"error", "Empty path"}}));
  EXPECT_EQ(open_file_location((tmp / "a" / "b").string()), (Json{{"ok", false}, {"error", "Path does not exist"}}));
  // Nothing may have been started by the three refusals. A log that was not created reads as empty
  // text.
  EXPECT_EQ(read_file(tmp / "calls"), "");

  EXPECT_EQ(open_file_location(file), (Json{{"ok", true}}));
  // The space in the name is percent-encoded inside one argument.
  EXPECT_NE(read_file(tmp / "calls").find("ShowItems ['file://" + (tmp / "out").string() + "/clip%20one.mp4']"),
            std::string::npos);
  // The file is gone but its folder is there, so the folder is opened. That makes the second log
  // line, after the gdbus one.
  EXPECT_EQ(open_file_location((tmp / "out" / "deleted.mp4").string()), (Json{{"ok", true}}));
  EXPECT_NE(calls(2).find("xdg-open " + (tmp / "out").string()), std::string::npos);

  // Without a file manager on the bus, the folder is opened.
  setenv("GDBUS_EXIT", "1", 1);
  // Starting a new log makes the count of two mean this call alone: the failed gdbus attempt, then
  // xdg-open.
  std::filesystem::remove(tmp / "calls");
  EXPECT_EQ(open_file_location(file), (Json{{"ok", true}}));
  EXPECT_NE(calls(2).find("xdg-open " + (tmp / "out").string()), std::string::npos);

  // An opener that fails at once is a failure, for a file's folder and for a folder alike.
  setenv("XDG_EXIT", "4", 1);
  // GDBUS_EXIT is still 1, so both ways fail. The default of true makes a result without an ok key
  // fail the check.
  EXPECT_EQ(open_file_location(file).value("ok", true), false);
  EXPECT_EQ(open_file_location((tmp / "out").string()).value("ok", true), false);
  EXPECT_EQ(open_file_location((tmp / "out" / "deleted.mp4").string()).value("ok", true), false);
}

// Only media and pictures reach the default application; anything else is shown in its folder.
TEST_F(OpenFiles, OnlyMediaAndPicturesAreOpened) {
  struct Case {
    const char* name;
    bool opened;
  } cases[] = {
      {"clip.MP4", true},   {"song.mp3", true},  {"pic.jpeg", true},        {"photo.heic", true},
      {"page.html", false}, {"tool.pyz", false}, {"app.flatpakref", false}, {"id_ed25519", false},
      {"notes.txt", false}, {"sub.srt", false},  {"x.desktop", false},
  };
  for (const auto& c : cases) {
    // The log is dropped for each row, or calls(1) would return at once with the line of the row
    // before.
    std::filesystem::remove(tmp / "calls");
    write_file(tmp / "out" / c.name, "x");
    auto r = _open_with_default_app((tmp / "out" / c.name).string(), nullptr);
    EXPECT_EQ(r.value("ok", false), true) << c.name;
    // Showing the folder still counts as ok; the fallback key is what tells the two outcomes
    // apart.
    EXPECT_EQ(r.contains("fallback"), !c.opened) << c.name;
    std::string log = calls(1);
    // The whole file path is searched for, so an xdg-open of the folder would not pass as opening
    // the file.
    EXPECT_EQ(log.find("xdg-open " + (tmp / "out" / c.name).string()) != std::string::npos, c.opened) << c.name << log;
  }
}
