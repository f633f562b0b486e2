// The tool-update page calls through tarv-call, the way the page reaches them, with the network cut off.
#include <gtest/gtest.h>

#include "foundation/pyjson.h"
#include "tools_fixtures.h"

namespace fs = std::filesystem;
using namespace tarv::testing;

namespace {
// tarv-call METHOD ARGS in a fresh home and data folder, without network when the system allows it.
tarv::Json call(const TempDir& home, const std::string& method, const std::string& args,
                const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv;
  if (run_command({"unshare", "-rn", "true"}).exit_code == 0) argv = {"unshare", "-rn"};
  argv.insert(argv.end(), {"env", "HOME=" + home.path().string(), "TARV_DATA_DIR=" + (home / "data").string()});
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {TARV_CALL_PATH, method, args});
  auto r = run_command(argv);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  auto last = r.output.substr(0, r.output.find_last_not_of('\n') + 1);
  last = last.substr(last.find_last_of('\n') + 1);
  auto j = tarv::foundation::parse_json(last);
  EXPECT_TRUE(j) << r.output;
  return j ? (*j)["result"] : tarv::Json();
}
}  // namespace

TEST(TarvCallTools, VersionOfTheInstalledYtdlpWithoutNetwork) {
  TempDir home;
  auto expected = run_command({"yt-dlp", "--version"});
  auto r = call(home, "get_ytdlp_version", "[]", {"TARV_YTDLP_BIN="});
  ASSERT_EQ(r["ok"], true) << r.dump();
  std::string want = expected.output.substr(0, expected.output.find('\n'));
  EXPECT_EQ(r["version"], want);
  EXPECT_EQ(r["last_check"], nullptr);
  // An override is read like any other program, and update calls refuse it.
  write_exec(home / "fake-yt-dlp", fake_tool("2099.01.01"));
  std::string env = "TARV_YTDLP_BIN=" + (home / "fake-yt-dlp").string();
  EXPECT_EQ(call(home, "get_ytdlp_version", "[]", {env})["version"], "2099.01.01");
  EXPECT_EQ(call(home, "update_binaries", "[]", {env})["error"],
            "yt-dlp is a test binary (TARV_YTDLP_BIN): update refused");
  EXPECT_EQ(call(home, "get_update_status", "[]").dump(), R"({"ok":true,"last_check":null})");
  // The combined check takes at most one argument.
  EXPECT_EQ(call(home, "check_for_updates", "[[], 2]")["ok"], false);
}
