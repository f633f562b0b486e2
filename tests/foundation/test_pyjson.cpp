// JSON text must be byte-identical to Python's json.dumps for every stored format.
#include <gtest/gtest.h>

#include "foundation/pyjson.h"
#include "test_support/test_support.h"

using tarv::Json;
using namespace tarv::foundation;

namespace {
// Parses sample texts with parse_json, writes them back with py_dumps under five option sets, and
// compares the bytes with json.dumps run by python3 on the same text. Separate tests cover string
// bytes that are not UTF-8 and text that does not parse.
const char* kCases[] = {
    R"({"a": 1, "b": [1, 2.5, -0.0, 1e-07, 123456789012345678, 1e+22, 0.1], "c": null, "d": true})",
    R"({"z": "caf\u00e9 \ud83d\ude00 \u2028 \u007f \n\t\"\\ /", "a": {}, "m": [], "n": [{}], "k": 3.0})",
    R"([1.5, 100.0, 1e16, 1.0e15, 0.0001, 0.00001, -2.5e-300, 17.0])",
    R"({"b": {"y": 1, "x": [true, false, null]}, "a": "\u0001\u001f"})",
};
}  // namespace

TEST(PyJson, MatchesPythonDumpsInEveryMode) {
  struct Mode {
    // Pasted as source into the json.dumps call, so it must name the same options as opt;
    // otherwise the two sides follow different rules.
    const char* py_kwargs;
    PyDumpOptions opt;
  };
  PyDumpOptions sorted;
  sorted.sort_keys = true;
  PyDumpOptions indented;
  indented.indent = 2;
  PyDumpOptions raw;
  raw.ensure_ascii = false;
  PyDumpOptions compact;
  compact.item_separator = ",";
  compact.key_separator = ":";
  compact.sort_keys = true;
  std::vector<Mode> modes = {{"", {}},
                             {"sort_keys=True", sorted},
                             {"indent=2", indented},
                             {"ensure_ascii=False", raw},
                             {"sort_keys=True, separators=(',', ':')", compact}};
  for (const char* text : kCases) {
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed) << text;
    for (const auto& m : modes) {
      std::string expected = tarv::testing::python(
          std::string("import json,sys; sys.stdout.buffer.write(json.dumps(json.loads(sys.stdin.read()), ") +
              m.py_kwargs + ").encode('utf-8'))",
          text);
      EXPECT_EQ(py_dumps(*parsed, m.opt), expected) << text << " with " << m.py_kwargs;
    }
  }
}

TEST(PyJson, InvalidUtf8BecomesReplacementCharacter) {
  // \xff never occurs in UTF-8, and \xc3 opens a two-byte sequence that the string ends too early.
  // Each becomes one U+FFFD, written as an escape under the default options.
  Json v = std::string("a\xff\xc3");
  EXPECT_EQ(py_dumps(v), "\"a\\ufffd\\ufffd\"");
}

TEST(PyJson, ParseRefusesBadTextWithoutThrowing) {
  EXPECT_FALSE(parse_json("{\"a\": "));
  EXPECT_FALSE(parse_json(""));
  // The check is for a parsed value, not for content, so an empty list passes.
  EXPECT_TRUE(parse_json("[]"));
}
