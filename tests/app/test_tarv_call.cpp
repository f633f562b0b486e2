// tarv-call from a shell's point of view: one JSON object per line, the answer as {"result": ...}, and its
// exit status (0 answered, 2 usage error).
#include <gtest/gtest.h>

#include "test_support/child.h"
#include "foundation/pyjson.h"
#include "test_support/test_support.h"

namespace {

using tarv::testing::Child;

struct Call {
  int code;
  std::string out;
};

// The program path becomes argv[0], so args holds just what a user would type after it; the data
// folder goes in through the environment.
Call tarv_call(const std::vector<std::string>& args, const std::string& data_dir) {
  std::vector<std::string> argv{TARV_CALL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, {{"TARV_DATA_DIR", data_dir}}, "");
  // Waiting for the exit before reading the output gives the text of a finished run, not a part of
  // it.
  int code = c.wait_exit();
  return {code, c.output()};
}

TEST(TarvCall, AnswersAsJsonLinesAndRefusesBadUsage) {
  tarv::testing::TempDir data;
  auto fresh = tarv_call({"get_settings", "[]"}, data.path().string());
  EXPECT_EQ(fresh.code, 0);
  auto line = tarv::foundation::parse_json(fresh.out);
  // Stops the test here, because the next line dereferences the parsed value.
  ASSERT_TRUE(line && line->is_object()) << fresh.out;
  EXPECT_TRUE(line->contains("result")) << fresh.out;
  EXPECT_EQ(fresh.out.back(), '\n');

  // A readable settings file is put in place first, so the refused save has something to spoil;
  // its text is compared byte for byte below.
  tarv::testing::write_file(data / "app_settings.json", "{\"defaultOutput\": \"/x\"}");
  auto bad = tarv_call({"save_app_settings", "[\"not json\"]"}, data.path().string());
  EXPECT_EQ(bad.code, 0);
  auto answer = tarv::foundation::parse_json(bad.out);
  ASSERT_TRUE(answer) << bad.out;
  EXPECT_EQ((*answer)["result"]["ok"], false);
  EXPECT_TRUE((*answer)["result"]["error"].is_string());
  EXPECT_EQ(tarv::testing::read_file(data / "app_settings.json"), "{\"defaultOutput\": \"/x\"}")
      << "the previous file stays whole";

  auto count = tarv_call({"get_settings", "[1]"}, data.path().string());
  EXPECT_EQ(count.code, 0) << "a wrong argument count is an answer, not a usage error";
  EXPECT_NE(count.out.find("\"ok\": false"), std::string::npos) << count.out;

  // Each row breaks one rule: no method, arguments that are no array, unclosed JSON, an unknown
  // name, an underscore-led name, a timeout without a value, a zero timeout, a surplus word.
  const std::vector<std::vector<std::string>> usage = {
      {},
      {"get_settings", "{}"},
      {"get_settings", "[1"},
      {"no_such_method", "[]"},
      {"_call_react_callback", "[]"},
      {"get_settings", "[]", "--timeout"},
      {"get_settings", "[]", "--timeout", "0"},
      {"get_settings", "[]", "extra"},
  };
  for (const auto& args : usage) {
    auto r = tarv_call(args, data.path().string());
    // The first row is empty, so args[0] may be read only after this check.
    EXPECT_EQ(r.code, 2) << (args.empty() ? "<none>" : args[0]);
    EXPECT_EQ(r.out, "") << "nothing on stdout for a usage error";
  }
}

}  // namespace
