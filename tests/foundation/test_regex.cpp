// The regular-expression wrapper: Unicode classes, groups, substitution and bounded work.
#include <gtest/gtest.h>

#include "foundation/regex.h"

using namespace tarv::foundation;

// Checks Regex on searching, anchored matching, substitution and splitting, with accented text, a
// pattern that does not compile and one that backtracks heavily.
TEST(Regex, SearchGroupsAndNames) {
  Regex re(R"((?P<num>\d+(?:\.\d+)?)%\s+of\s+(\S+))");
  ASSERT_TRUE(re.valid()) << re.error();
  auto m = re.search("[download]  42.5% of 10.00MiB");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("num"), "42.5");
  EXPECT_EQ(m->group(2), "10.00MiB");
  EXPECT_FALSE(re.search("nothing here"));
}

TEST(Regex, UnicodeAwareClassesAndCase) {
  Regex word(R"(^\w+$)");
  EXPECT_TRUE(word.search("Épisode"));
  Regex ci("ÉPISODE", Regex::IGNORECASE);
  EXPECT_TRUE(ci.search("un épisode"));
}

TEST(Regex, MatchFullmatchSubSplit) {
  Regex re(R"(\d+)");
  EXPECT_FALSE(re.match("a1"));
  EXPECT_TRUE(re.match("1a"));
  EXPECT_FALSE(re.fullmatch("1a"));
  EXPECT_TRUE(re.fullmatch("123"));
  EXPECT_EQ(re.sub("a1b22c", "<\\g<0>>"), "a<1>b<22>c");
  // In x1, group 1 is x and group 2 is 1, so the swap gives 1x; the space between matches is kept.
  EXPECT_EQ(Regex(R"((\w)(\d))").sub("x1 y2", "\\2\\1"), "1x 2y");
  EXPECT_EQ(Regex(",\\s*").split("a, b,c"), (std::vector<std::string>{"a", "b", "c"}));
  // x* matches the empty text before a, b and c and at the end, hence four dashes.
  EXPECT_EQ(Regex("x*").sub("abc", "-"), "-a-b-c-");
}

TEST(Regex, BadPatternAndHostileSubjectFailSafely) {
  Regex bad("(unclosed");
  EXPECT_FALSE(bad.valid());
  EXPECT_FALSE(bad.search("anything"));
  Regex catastrophic("^(a+)+$");
  // The nested repeats can divide forty a's in 2^39 ways, and the final b defeats each of them.
  std::string subject(40, 'a');
  subject += "b";
  EXPECT_FALSE(catastrophic.search(subject));                // stops at the match limit instead of hanging
  EXPECT_FALSE(Regex("a").search(std::string("\xff\xfe")));  // invalid UTF-8 is not an error
}
