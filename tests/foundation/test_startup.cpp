// The start-up sequence as the program and tarv-call run it: folders, legacy takeover, working folder, log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "app/startup.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "foundation/startup_marks.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using tarv::Json;
using tarv::testing::read_file;
using tarv::testing::run_command;
using tarv::testing::TempDir;
using tarv::testing::write_file;

namespace {

// Points HOME, XDG_DATA_HOME and TARV_DATA_DIR of this process (and so of its children) at a sandbox.
struct Sandbox : ::testing::Test {
  // home and data are built from root, so it must be declared first. SetUp creates home but not
  // data.
  TempDir root;
  fs::path home = root / "home";
  fs::path data = root / "data";
  void SetUp() override {
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    setenv("TARV_DATA_DIR", data.c_str(), 1);
  }
  fs::path user_root() const { return home / ".local/share/Tarv"; }
};

mode_t mode_of(const fs::path& p) {
  // Zeroed first, so a path that stat cannot read gives mode 0 and fails the comparisons with 0700
  // and 0600. The mask drops the file type bits.
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

Json result_of(const std::string& output) {
  // Other output may come before the answer, so the last match is taken. If there is none, the
  // expectation fails and the whole output is parsed, since substr would throw on npos.
  auto nl = output.rfind("{\"result\"");
  EXPECT_NE(nl, std::string::npos) << output;
  auto v = tarv::foundation::parse_json(output.substr(nl == std::string::npos ? 0 : nl));
  return v ? (*v)["result"] : Json();
}

}  // namespace

TEST_F(Sandbox, StagedProgramSettlesFoldersAndLogThenEnds) {
  fs::create_directories(data);
  // Windowless: the run ends where the window would open.
  setenv("TARV_HEADLESS_HANDOFF_S", "0", 1);
  // The child inherits the variables set above, so the staged program works inside the sandbox.
  auto r = run_command({std::string(TARV_STAGE_DIR) + "/tarv"}, "", true);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(fs::is_directory(user_root() / "bin"));
  EXPECT_EQ(mode_of(user_root() / "bin"), 0700u);
  EXPECT_EQ(mode_of(user_root()), 0700u);
  const std::string log = read_file(data / "app.log");
  EXPECT_NE(log.find("[INFO] Tarv "), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] Data folder: " + data.string()), std::string::npos) << log;
  EXPECT_EQ(mode_of(data / "app.log"), 0600u);
  EXPECT_FALSE(fs::exists(user_root() / "app.log"));  // the log follows TARV_DATA_DIR, bin does not

  // A data folder that cannot be created stops the start with status 1.
  write_file(root / "file", "x");
  // A regular file stands in the middle of this path, so the data folder cannot be created.
  setenv("TARV_DATA_DIR", (root / "file/data").c_str(), 1);
  auto bad = run_command({std::string(TARV_STAGE_DIR) + "/tarv"}, "", true);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.output.find("could not start"), std::string::npos) << bad.output;

  // An empty TARV_DATA_DIR counts as unset: the data folder is the default one.
  setenv("TARV_DATA_DIR", "", 1);
  EXPECT_EQ(run_command({std::string(TARV_STAGE_DIR) + "/tarv"}).exit_code, 0);
  EXPECT_TRUE(fs::exists(user_root() / "app.log"));
}

TEST_F(Sandbox, HarnessAnswersThroughTheRealStartUp) {
  // Each call is a process of its own, so whatever one saves and a later one reads has passed
  // through the files in data.
  auto got = run_command({TARV_CALL_PATH, "get_settings", "[]"});
  EXPECT_EQ(got.exit_code, 0);
  Json settings = result_of(got.output);
  // The sandbox home has no Desktop folder, so the default output falls back to home itself.
  EXPECT_EQ(settings["defaultOutput"], home.string());
  EXPECT_TRUE(fs::exists(data / "app.log"));
  EXPECT_TRUE(fs::is_directory(user_root() / "bin"));
  // With no settings file yet, data is the text {} and not an object.
  EXPECT_EQ(result_of(run_command({TARV_CALL_PATH, "load_app_settings", "[]"}).output),
            Json({{"ok", true}, {"data", "{}"}}));

  // The argument is a JSON list whose single element is itself JSON text. Decoding the list
  // removes one level of escaping, so the file ends up holding {"theme": "dark"}.
  EXPECT_EQ(result_of(run_command({TARV_CALL_PATH, "save_app_settings", R"(["{\"theme\": \"dark\"}"])"}).output),
            Json({{"ok", true}}));
  Json refused = result_of(run_command({TARV_CALL_PATH, "save_app_settings", R"(["not json"])"}).output);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"].get<std::string>().rfind("Invalid JSON: ", 0), 0u);
  // Read after the refused save, so this also shows that the earlier settings survived it.
  EXPECT_EQ(read_file(data / "app_settings.json"), R"({"theme": "dark"})");

  // Defaults of the table apply: is_image_mode may be left out; without a window the export fails cleanly.
  Json exported = result_of(run_command({TARV_CALL_PATH, "export_presets_dialog", "[true]"}).output);
  EXPECT_EQ(exported["ok"], false);
  EXPECT_TRUE(exported.contains("error"));
  EXPECT_EQ(result_of(run_command({TARV_CALL_PATH, "log_frontend", R"(["error", "boom -p pw"])"}).output),
            Json({{"ok", true}}));
  // The word after -p is masked before the line reaches the log.
  EXPECT_NE(read_file(data / "app.log").find("[ERROR] [front] boom -p ***"), std::string::npos);
  EXPECT_EQ(result_of(run_command({TARV_CALL_PATH, "add_to_history", R"([{"id": "abc", "title": "t"}])"}).output),
            Json({{"ok", true}}));
  // The entry was added without a date and is still listed.
  EXPECT_EQ(result_of(run_command({TARV_CALL_PATH, "get_history", "[]"}).output)["items"][0]["title"], "t");
}

TEST_F(Sandbox, PackagedStartTakesOverTheFormerFolder) {
  fs::path legacy = home / "Documents/Quarnel Downloader";
  fs::create_directories(legacy);
  write_file(legacy / "history.json", "[]");
  // SetUp pointed this variable at data; without it the default folder under home is used, which
  // is where the takeover must lead.
  unsetenv("TARV_DATA_DIR");
  char arg0[] = "tarv";
  char* argv[] = {arg0, nullptr};
  tarv::app::StartupOptions o;
  o.frozen = true;
  o.adjust_streams = false;
  // Called inside the test process rather than in a child, so app_paths and startup_marks can be
  // inspected afterwards.
  auto r = tarv::app::run_startup(1, argv, o);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.migrated_from_legacy);
  EXPECT_EQ(tarv::foundation::app_paths().user_data_root, user_root());
  EXPECT_EQ(tarv::foundation::app_paths().documents_dir, user_root());
  EXPECT_TRUE(fs::exists(user_root() / ".migrated_from_legacy_name"));
  EXPECT_TRUE(fs::exists(user_root() / "history.json"));
  // The former folder must be gone: its content is moved, not copied.
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_NE(read_file(user_root() / "app.log").find("Data folder taken over from"), std::string::npos);

  std::vector<std::string> order;
  // Only the labels and their order are compared, as the times differ from run to run.
  for (const auto& [label, ms] : tarv::foundation::startup_marks()) order.push_back(label);
  EXPECT_EQ(order, (std::vector<std::string>{"process_start", "imports_stdlib", "import_webview", "dirs_created"}));
  // run_startup opened the log inside root and Sandbox has no TearDown, so the logger is reset
  // here, before the folder goes.
  tarv::foundation::reset_app_logger();
}

TEST_F(Sandbox, FailedTakeoverRunsFromTheFormerFolderAndRetriesNextTime) {
  fs::path legacy = home / "Documents/Quarnel Downloader";
  fs::create_directories(legacy);
  unsetenv("TARV_DATA_DIR");
  char arg0[] = "tarv";
  char* argv[] = {arg0, nullptr};
  tarv::app::StartupOptions o;
  o.frozen = true;
  o.adjust_streams = false;
  // EXDEV is the error a rename across file systems gives, so the takeover fails without needing a
  // second mount.
  o.rename = [](const fs::path&, const fs::path&) { return std::error_code(EXDEV, std::generic_category()); };
  auto r = tarv::app::run_startup(1, argv, o);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.migration_failed);
  // The start still counts as ok, with the former folder as the data folder, so bin and app.log
  // land there.
  EXPECT_EQ(tarv::foundation::app_paths().documents_dir, legacy);
  EXPECT_TRUE(fs::is_directory(legacy / "bin"));
  EXPECT_TRUE(fs::exists(legacy / "app.log"));
  // Neither folder may get the marker that a completed takeover leaves, or the move would be
  // recorded as done.
  EXPECT_FALSE(fs::exists(legacy / ".migrated_from_legacy_name"));
  EXPECT_FALSE(fs::exists(user_root() / ".migrated_from_legacy_name"));
  tarv::foundation::reset_app_logger();
}
