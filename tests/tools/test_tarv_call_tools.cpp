// The tool-update page calls through tarv-call, the way the page reaches them, with the network cut off.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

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
  // gallery-dl's alike, as its own --version says.
  auto gallery = run_command({"gallery-dl", "--version"});
  auto g = call(home, "get_gallery_dl_version", "[]", {"TARV_GALLERY_DL_BIN="});
  ASSERT_EQ(g["ok"], true) << g.dump();
  EXPECT_EQ(g["version"], gallery.output.substr(0, gallery.output.find('\n')));
  EXPECT_EQ(g["last_check"], nullptr);
  write_exec(home / "fake-gallery-dl", fake_tool("9.9.9"));
  EXPECT_EQ(call(home, "get_gallery_dl_version", "[]",
                 {"TARV_GALLERY_DL_BIN=" + (home / "fake-gallery-dl").string()})["version"],
            "9.9.9");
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

TEST(TarvCallTools, ToolFactsProbedOncePerBinary) {
  // A yt-dlp that records each of its runs: the first start probes it (version and option list), a second
  // start with the same binary runs nothing, a touched binary is asked its version once and keeps its
  // options, a new version is probed again.
  TempDir home;
  const fs::path runs = home / "runs.txt";
  const fs::path tool = home / "bin" / "yt-dlp";
  auto wrapper = [&](const std::string& version) {
    return "#!/bin/sh\necho \"$*\" >> '" + runs.string() + "'\nfor a in \"$@\"; do [ \"$a\" = --version ] && { echo " +
           version + "; exit 0; }; done\nexec yt-dlp \"$@\"\n";
  };
  write_exec(tool, wrapper("2023.03.04"));
  const std::string env = "TARV_YTDLP_BIN=" + tool.string();
  // The runs in order of their names (the version and the help of a new binary run side by side).
  auto runs_text = [&] {
    std::vector<std::string> lines;
    std::istringstream in(fs::exists(runs) ? read_file(runs) : std::string());
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
      return a.find("--version") != std::string::npos && b.find("--version") == std::string::npos;
    });
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  };

  EXPECT_EQ(call(home, "get_ytdlp_version", "[]", {env})["version"], "2023.03.04");
  EXPECT_EQ(runs_text(), "--ignore-config --version\n--ignore-config --help\n");
  fs::remove(runs);
  EXPECT_EQ(call(home, "get_ytdlp_version", "[]", {env})["version"], "2023.03.04");
  EXPECT_EQ(runs_text(), "") << "an unchanged binary was run again";
  auto cache = tarv::foundation::parse_json(read_file(home / "data" / "cache" / "tool_options.json"));
  ASSERT_TRUE(cache && cache->is_object());
  auto entry = (*cache)["yt-dlp|" + fs::canonical(tool).string()];
  EXPECT_EQ(entry["version"], "2023.03.04");
  for (const char* k : {"size", "mtime_ns", "inode"}) EXPECT_TRUE(entry[k].is_number_integer()) << k;
  EXPECT_GT(entry["options"].size(), 100u);

  // Only the modification time changes: one version run, the options kept.
  ASSERT_EQ(run_command({"touch", "-d", "2001-02-03 04:05:06", tool.string()}).exit_code, 0);
  EXPECT_EQ(call(home, "get_ytdlp_version", "[]", {env})["version"], "2023.03.04");
  EXPECT_EQ(runs_text(), "--ignore-config --version\n");
  fs::remove(runs);
  EXPECT_EQ(call(home, "get_ytdlp_version", "[]", {env})["version"], "2023.03.04");
  EXPECT_EQ(runs_text(), "");
  // A new version: probed again, once.
  write_exec(tool, wrapper("2099.01.01"));
  EXPECT_EQ(call(home, "get_ytdlp_version", "[]", {env})["version"], "2099.01.01");
  EXPECT_EQ(runs_text(), "--ignore-config --version\n--ignore-config --help\n");
}
