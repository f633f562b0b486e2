// Post titles: counters, uploaders, links, hashtags, emoji, the cut and the fallbacks; gallery names.
#include <gtest/gtest.h>

#include <ctime>

#include "linkrules/titles.h"

using namespace tarv::linkrules;

namespace {
std::string opt(const std::optional<std::string>& v) { return v ? *v : "<none>"; }
PostTitleOptions with_uploader(const char* u) {
  PostTitleOptions o;
  o.uploader = u;
  return o;
}
}  // namespace

TEST(PostTitles, CleaningTable) {
  struct Case {
    const char* title;
    const char* uploader;
    const char* platform;
    const char* expected;
  };
  // Counters go only when a bar separates them: "1,2K views · 35 reactions | Great goal | Club"
  // loses them and the uploader, but without the bar the whole text stays. When nothing is left,
  // the fallback is the uploader, or "video" with the platform's name if it is known: twitter
  // gives "X video", myspace just "video".
  const Case cases[] = {
      {"1,2K views · 35 reactions | Great goal | Club", "Club", nullptr, "Great goal"},
      {"1,2 k vues · 35 réactions | But incroyable", nullptr, nullptr, "But incroyable"},
      {"12 mil visualizaciones · 3 reacciones | Golazo", nullptr, nullptr, "Golazo"},
      {"1.234 Aufrufe | Tor", nullptr, nullptr, "Tor"},
      {"15 j’aime, 3 commentaires | Vacances", nullptr, nullptr, "Vacances"},
      {"1,2K views · 35 reactions Great goal", nullptr, nullptr, "1,2K views · 35 reactions Great goal"},
      {"Club - What a match", "Club", nullptr, "What a match"},
      {"Club: What a match", "Club", nullptr, "What a match"},
      {"Read [the docs](https://e.x/a) and [this] too", nullptr, nullptr, "Read the docs and [this] too"},
      {"Look at this - https://t.co/abc", nullptr, nullptr, "Look at this"},
      {"Photo pic.twitter.com/xyz here", nullptr, nullptr, "Photo here"},
      {"fun#tag stays # and @mention", nullptr, nullptr, "fun stays # and @mention"},
      {"Sunset \xF0\x9F\x8C\x85 at the \xE2\x80\x8B beach \xE2\x9D\xA4\xEF\xB8\x8F", nullptr, nullptr,
       "Sunset at the beach"},
      {"  --Hello world...  ", nullptr, nullptr, "Hello world"},
      {"#only #hashtags \xF0\x9F\x94\xA5", nullptr, "twitter", "X video"},
      {"#only #hashtags", nullptr, "myspace", "video"},
      {"#only #hashtags", nullptr, nullptr, "video"},
      {"Club - ", "Club", nullptr, "Club"},
      {"Le caf\xC3\xA9 est chaud", nullptr, nullptr, "Le caf\xC3\xA9 est chaud"},
  };
  for (const auto& c : cases) {
    PostTitleOptions o;
    // A null entry leaves the option unset; building a string from a null pointer would be
    // undefined.
    if (c.uploader) o.uploader = c.uploader;
    if (c.platform) o.platform = c.platform;
    EXPECT_EQ(opt(clean_post_title(std::string(c.title), o)), c.expected) << c.title;
  }
}

TEST(PostTitles, CutAtEightyCharacters) {
  std::string letters100(100, 'a');
  EXPECT_EQ(*clean_post_title(letters100), std::string(80, 'a') + "\xE2\x80\xA6");
  // The blank after 20 characters comes too early to cut at, so the text is cut hard at 80. In the
  // next case the blank after 30 is late enough, and the cut falls there.
  std::string early_space = std::string(20, 'b') + " " + std::string(100, 'c');
  EXPECT_EQ(*clean_post_title(early_space), early_space.substr(0, 80) + "\xE2\x80\xA6");
  std::string late_space = std::string(30, 'd') + " " + std::string(60, 'e');
  EXPECT_EQ(*clean_post_title(late_space), std::string(30, 'd') + "\xE2\x80\xA6");
  // The cut counts characters, never splitting a multi-byte one.
  std::string accents;
  for (int i = 0; i < 90; ++i) accents += "\xC3\xA9";
  std::string cut = *clean_post_title(accents);
  // 80 characters of two bytes each, plus three bytes for the ellipsis: 163 bytes.
  EXPECT_EQ(cut.size(), 80u * 2 + 3);
}

TEST(PostTitles, FallbackDates) {
  // No title at all gives no result, even with an uploader. An empty title, as below, gets the
  // fallback name instead.
  EXPECT_FALSE(clean_post_title(std::nullopt, with_uploader("Club")));
  PostTitleOptions o = with_uploader("Club");
  o.upload_date = "20240131";
  EXPECT_EQ(*clean_post_title(std::string(""), o), "Club - 2024-01-31");
  o.timestamp = 1700000000;
  // The expected name is worked out in local time, so the test holds in any time zone. A timestamp
  // wins over upload_date.
  std::time_t t = 1700000000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H-%M-%S", &tm);
  EXPECT_EQ(*clean_post_title(std::string(""), o), std::string("Club - ") + buf);
  // Far beyond any date, so the timestamp is passed over and upload_date is used again. With that
  // cut to seven digits as well, only the uploader remains.
  o.timestamp = 1e300;
  EXPECT_EQ(*clean_post_title(std::string(""), o), "Club - 2024-01-31");
  o.upload_date = "2024013";
  EXPECT_EQ(*clean_post_title(std::string(""), o), "Club");
  PostTitleOptions quiet;
  // With repli off, a title that cleans to nothing comes back as an empty string, not a fallback.
  quiet.repli = false;
  EXPECT_EQ(*clean_post_title(std::string("#x"), quiet), "");
}

TEST(GalleryNames, TitleFromOutputAndTemplate) {
  struct Case {
    const char* output;
    const char* title;
  };
  // Only the last extension is removed, so "My.post.mp4" gives "My.post". Template fields are
  // taken out and "%%" becomes "%"; a name with nothing left, or one starting with "__temp_",
  // gives no title.
  const Case cases[] = {
      {"C:\\Users\\me\\Videos\\My post.%(ext)s", "My post"},
      {"/home/me/My.post.mp4", "My.post"},
      {"/home/me/NoDot", "NoDot"},
      {"/x/.%(ext)s", "<none>"},
      {"/x/%(title)s.%(ext)s", "<none>"},
      {"/x/__temp_abc.%(ext)s", "<none>"},
      {"/x/%(playlist_index&{} - |)s100%% real .%(ext)s", "100% real "},
      {"", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(opt(gallery_title_from_output(c.output)), c.title) << c.output;

  EXPECT_FALSE(gallery_dl_filename(std::string(" . . "), false));
  EXPECT_EQ(opt(gallery_dl_filename(std::string("a:b/c\td\ne."), false)), "a_b_c d e.{extension}");
  // The flag adds the number field, and braces in the title are doubled so gallery-dl reads them
  // as text.
  EXPECT_EQ(opt(gallery_dl_filename(std::string("{x}"), true)), "{{x}}{num:? #//}.{extension}");
  std::string braces(120, '{');
  // 200 bytes are 100 braces, each doubled, so the cut leaves no half of a pair.
  EXPECT_EQ(gallery_dl_filename(braces, false)->size(), 200u + std::string(".{extension}").size());
}

TEST(FileTitles, SafeFileTitleTable) {
  struct Case {
    std::string in, out;
  };
  const std::string e_acute = "\xC3\xA9", emoji = "\xF0\x9F\x8E\x89";
  // Device names get an underscore even with an extension or a trailing blank, but COM10 and
  // CONSOLE are ordinary. Literals are split after some hex escapes because a following letter
  // such as "a" would be read as another hex digit.
  const Case cases[] = {
      {"  My  clip:\tpart 1?  ", "My clip_ part 1_"},
      {"bell\x07"
       "and\x1B[31mred\x7F",
       "belland[31mred"},
      {"C1\xC2\x85"
       "x\xC2\x9B"
       "y",
       "C1 xy"},  // NEL is a blank, CSI a control
      {"rtl\xE2\x80\xAE"
       "gpj.exe",
       "rtlgpj.exe"},  // bidi override dropped
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"Com1", "_Com1"},
      {"LPT9 ", "_LPT9"},
      {"CONSOLE", "CONSOLE"},
      {"COM10", "COM10"},
      {"aux-cable", "aux-cable"},
      {"ends with dots...", "ends with dots"},
      {"\xFF"
       "bad",
       "\xEF\xBF\xBD"
       "bad"},
      {" \t\n ", ""},
      // A name never begins with a dot: the output would be hidden.
      {"..hidden", "hidden"},
      {" . .bashrc", "bashrc"},
      {".NET tips", "NET tips"},
      {"...", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_title(c.in), c.out) << c.in;
  EXPECT_EQ(opt(gallery_dl_filename(std::string("..hidden"), false)), "hidden.{extension}");
  // The cut counts characters and never splits one.
  std::string long_title;
  // 120 characters in 60 pairs. The default limit keeps 100, that is 50 pairs of 2 + 4 bytes.
  for (int i = 0; i < 60; ++i) long_title += e_acute + emoji;
  std::string cut = safe_file_title(long_title);
  EXPECT_EQ(cut.size(), 50u * (2 + 4));
  EXPECT_EQ(safe_file_title(long_title, 3), e_acute + emoji + e_acute);
  EXPECT_EQ(opt(gallery_dl_filename(std::string("nul"), false)), "_nul.{extension}");
  EXPECT_EQ(opt(gallery_dl_filename(std::string("a\x01"
                                                "b"),
                                    false)),
            "ab.{extension}");
}
