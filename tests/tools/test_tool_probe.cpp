// Version probe against the real Debian tools, and the per-version cache.
#include <gtest/gtest.h>

#include "tools/tool_paths.h"
#include "tools/tool_probe.h"
#include "tools/tools_support.h"
#include "tools_fixtures.h"

namespace fs = std::filesystem;
using namespace tarv::tools;
using namespace tarv::testing;

namespace {
bool version_tuple_less(const std::string& a, const std::string& b) {
  auto parse = [](std::string s) {
    std::vector<long> v;
    size_t i = 0;
    while (i < s.size()) {
      size_t j = s.find('.', i);
      if (j == std::string::npos) j = s.size();
      v.push_back(std::stol(s.substr(i, j - i)));
      i = j + 1;
    }
    return v;
  };
  return parse(a) < parse(b);
}
}  // namespace

TEST(ToolProbe, RealToolsListTheirOptions) {
  AppFolders f;
  clear_probe_memory();
  ToolPaths p;
  p.ytdlp = "/usr/bin/yt-dlp";
  p.gallery_dl = "/usr/bin/gallery-dl";
  p.ffprobe = "/usr/bin/ffprobe";
  set_tool_paths(p);
  auto y = probe_tool(Tool::YtDlp);
  ASSERT_TRUE(y);
  EXPECT_TRUE(y->options.count("--format"));
  EXPECT_TRUE(y->options.count("-f"));
  EXPECT_TRUE(y->options.count("--no-ignore-errors"));  // listed only as an alias
  auto g = probe_tool(Tool::GalleryDl);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->options.count("--cookies-from-browser"));
  EXPECT_TRUE(g->options.count("-D"));
  auto fp = probe_tool(Tool::Ffprobe);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->version.rfind("ffprobe version ", 0), 0u);
  EXPECT_TRUE(tool_supports(Tool::Ffprobe, "-show_streams"));
  // The answer follows the installed version: --js-runtimes is known only by recent yt-dlp builds.
  auto newer = version_tuple_less(y->version, "2025.10.22");
  EXPECT_EQ(tool_supports(Tool::YtDlp, "--js-runtimes"), !newer);
  EXPECT_TRUE(fs::exists(f.data() / "cache" / "tool_options.json"));
  set_tool_paths({});
}

TEST(ToolProbe, CachePerVersionAndUnknownTool) {
  AppFolders f;
  clear_probe_memory();
  fs::path tool = f.root() / "yt-dlp";
  write_exec(tool, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 1.0; exit 0; fi\necho '  -x, --extract-audio  Convert'\n");
  auto a = probe_tool(Tool::YtDlp, tool);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->options, (std::set<std::string>{"-x", "--extract-audio"}));
  // Same version, different help: the disk cache answers (no second help run).
  clear_probe_memory();
  write_exec(tool, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 1.0; exit 0; fi\necho '  --other'\n");
  EXPECT_EQ(probe_tool(Tool::YtDlp, tool)->options, a->options);
  // A new version is probed again.
  write_exec(tool, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 2.0; exit 0; fi\necho '  --other'\n");
  EXPECT_EQ(probe_tool(Tool::YtDlp, tool)->options, (std::set<std::string>{"--other"}));
  EXPECT_FALSE(probe_tool(Tool::YtDlp, f.root() / "missing"));
}

TEST(ToolProbe, HelpParsing) {
  auto o = parse_help_options(
      "usage: x\n  -h, --help   Print\n-show_entries entry_list  show\n    --abort-on-error  Abort (Alias: "
      "--no-ignore-errors)\n  --sleep=SECONDS  wait\n  text - not an option\n");
  EXPECT_EQ(o, (std::set<std::string>{"-h", "--help", "-show_entries", "--abort-on-error", "--no-ignore-errors",
                                      "--sleep"}));
}
