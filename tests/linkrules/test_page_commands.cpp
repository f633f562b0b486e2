// The page builds job commands for start_download (ui/src/lib/command.ts). Both sides read one table,
// ui/tests/fixtures/command_cases.json: the page's unit tests check that it writes these commands; this test
// checks that the back end reads them back as the intended arguments and job form — a typed text never
// becomes an option or a second job step.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "linkrules/jobcommand.h"
#include "ffmpeg/output_prep.h"
#include "ffmpeg/tokenize.h"
#include "foundation/json.h"

using tarv::Json;
namespace lr = tarv::linkrules;

namespace {

Json cases() {
  std::ifstream in(std::string(TARV_SOURCE_DIR) + "/ui/tests/fixtures/command_cases.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

std::vector<std::string> words(const std::string& text) {
  auto r = tarv::ffmpeg::parse_args_posix(text);
  EXPECT_TRUE(r.ok) << text << ": " << r.error;
  return r.args;
}

std::vector<std::string> strings(const Json& a) { return a.get<std::vector<std::string>>(); }

}  // namespace

TEST(PageCommands, QuotedTextIsOneArgumentExactly) {
  Json table = cases();
  ASSERT_FALSE(table["quoting"].empty());
  for (const auto& c : table["quoting"]) {
    const std::string text = c["text"], quoted = c["posix"];
    EXPECT_EQ(words(quoted), std::vector<std::string>{text}) << quoted;
    // Beside other words it stays one argument.
    EXPECT_EQ(words("yt-dlp -o " + quoted + " x"), (std::vector<std::string>{"yt-dlp", "-o", text, "x"})) << quoted;
  }
}

TEST(PageCommands, DownloadCommandsSplitIntoTheIntendedArguments) {
  Json table = cases();
  ASSERT_FALSE(table["downloads"].empty());
  for (const auto& c : table["downloads"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::string cmd = c["command"];
    const std::string form = c["form"];
    if (form == "PlainYtdlp") {
      EXPECT_EQ(lr::job_form(cmd), lr::JobForm::PlainYtdlp);
      EXPECT_EQ(words(cmd), strings(c["args"]));
      continue;
    }
    ASSERT_EQ(form, "UrlMedia");
    EXPECT_EQ(lr::job_form(cmd), lr::JobForm::UrlMedia);
    auto [download, encode] = lr::cut_at_first(cmd, lr::URL_MEDIA_MARKER);
    EXPECT_EQ(words(download), strings(c["download"]));
    auto split = tarv::ffmpeg::split_edit_safe_marker(tarv::ffmpeg::strip_unicode_space(encode));
    EXPECT_EQ(split.edit_safe, c.value("edit_safe", false));
    EXPECT_EQ(words(split.command), strings(c["encode"]));
    // The converter finds the downloaded source by its quoted text, and renames the "video" output.
    auto source = lr::output_path_of(download);
    ASSERT_TRUE(source.has_value());
    EXPECT_NE(split.command.find("\"" + *source + "\""), std::string::npos);
    EXPECT_TRUE(tarv::ffmpeg::is_fallback_output(split.command));
  }
}
