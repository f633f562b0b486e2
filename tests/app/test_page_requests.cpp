// The one request form of the page methods: the shared readers, every request type's `from_page` fed any
// argument list (it answers a request or a sentence, never throws), and malformed calls through the table,
// which answer the reader's sentence and start nothing.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/pageapi/page_api.h"
#include "contactsheet/contact_sheet.h"
#include "convert/frames.h"
#include "convert/gif_values.h"
#include "convert/image_conversion.h"
#include "download/dispatch.h"
#include "download/page_door.h"
#include "foundation/history.h"
#include "foundation/page_request.h"
#include "foundation/settings.h"
#include "jobs/backend.h"
#include "player/page_requests.h"
#include "test_support/log_capture.h"

namespace {

using tarv::Json;
using tarv::foundation::PageArgs;
namespace fd = tarv::foundation;

// Each block gives one reader the values it accepts and then the near misses it must turn away, so
// a change that starts coercing a neighbouring type shows up here.
TEST(PageReaders, ReadEachValueOneWay) {
  const PageArgs args = {"a", 2};
  // Index 1 is the last argument and index 2 lies one past the end. Reading past the end yields
  // null, so an omitted argument and an explicit null look the same to a reader.
  EXPECT_EQ(fd::page_arg(args, 1), Json(2));
  EXPECT_TRUE(fd::page_arg(args, 2).is_null());
  EXPECT_EQ(fd::page_member(Json{{"k", "v"}}, "k"), Json("v"));
  // The first two pages contain "k" without being objects, as a text and as an array element, and
  // still give null. A reader can therefore look up a member before it knows that the page sent an
  // object.
  for (const Json& page : {Json("k"), Json::array({"k"}), Json{{"j", 1}}, Json(nullptr)})
    EXPECT_TRUE(fd::page_member(page, "k").is_null()) << page;

  EXPECT_EQ(fd::page_text(Json("é 日本")), "é 日本");
  EXPECT_EQ(fd::page_text(Json("")), "");
  for (const Json& v : {Json(nullptr), Json(3), Json(true), Json::array({"a"})}) {
    // An empty text is a valid text, while a wrong type gives no value at all. page_path folds
    // both cases into "", so code that must tell them apart has to use page_text.
    EXPECT_FALSE(fd::page_text(v)) << v;
    EXPECT_EQ(fd::page_path(v), "") << v;
  }
  EXPECT_EQ(fd::page_path(Json("/tmp/é.mp4")), "/tmp/é.mp4");

  // Truth follows emptiness, not content: null, zero and empty texts or containers are false,
  // while the text "0", the array [0] and the object {"a": 0} below are true because they hold
  // something.
  for (const Json& v : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()})
    EXPECT_FALSE(fd::page_truth(v)) << v;
  for (const Json& v : {Json(true), Json(-1), Json("0"), Json::array({0}), Json{{"a", 0}}})
    EXPECT_TRUE(fd::page_truth(v)) << v;

  EXPECT_EQ(fd::page_bool(Json(false)), false);
  // Unlike page_truth, this reader coerces nothing: 1 and "true" are truthy values but not JSON
  // booleans.
  for (const Json& v : {Json(nullptr), Json(1), Json("true")}) EXPECT_FALSE(fd::page_bool(v)) << v;

  EXPECT_EQ(fd::page_count(Json(4)), 4);
  // Fractions are cut toward zero, not floored: 2.9 gives 2 and -2.9 gives -2, where flooring
  // would give -3.
  EXPECT_EQ(fd::page_count(Json(2.9)), 2);
  EXPECT_EQ(fd::page_count(Json(-2.9)), -2);
  // 1e300 and -1e19 lie outside the signed 64-bit range, and converting such a double to an
  // integer is undefined in C++, so they have to be refused before any cast. Numeric text and
  // booleans are no counts either.
  for (const Json& v : {Json(1e300), Json(-1e19), Json("3"), Json(true), Json(nullptr)})
    EXPECT_FALSE(fd::page_count(v)) << v;

  // The match is exact and case-sensitive: "Frame" is not "frame".
  EXPECT_EQ(fd::page_enum(Json("frame"), {"global", "frame"}), "frame");
  for (const Json& v : {Json("Frame"), Json(""), Json(1), Json(nullptr)})
    EXPECT_FALSE(fd::page_enum(v, {"global", "frame"})) << v;

  struct Range {
    Json raw;
    // Empty when the raw value must be answered with the sentence instead of a range.
    std::optional<std::pair<double, double>> want;
  };
  // Null stands for the whole range, 0 to 100. Anything else must be an array of exactly two
  // numbers, whole or fractional; the values are not clamped, so -5 to 1000 passes through
  // unchanged.
  for (const auto& c : std::vector<Range>{{nullptr, std::pair{0.0, 100.0}},
                                          {Json::array({30, 60.5}), std::pair{30.0, 60.5}},
                                          {Json::array({-5, 1e3}), std::pair{-5.0, 1000.0}},
                                          {Json::array({30}), std::nullopt},
                                          {Json::array({1, 2, 3}), std::nullopt},
                                          {Json::array({"0", 100}), std::nullopt},
                                          {Json::array({true, 100}), std::nullopt},
                                          {Json("0-100"), std::nullopt},
                                          {Json::object(), std::nullopt}}) {
    const auto read = fd::page_range(c.raw);
    // This has to be an ASSERT: it ends the test on a mismatch, before the next line dereferences
    // the pointer that request_of returns, which is null for a sentence.
    ASSERT_EQ(fd::request_of(read) != nullptr, c.want.has_value()) << c.raw;
    if (c.want) EXPECT_EQ(std::pair(fd::request_of(read)->start, fd::request_of(read)->end), *c.want);
    else EXPECT_EQ(fd::sentence_of(read), "The progress range must be two numbers");
  }
}

// A value of any JSON kind, nested a little, drawn from a seeded generator: the same lists on every run.
Json random_value(std::mt19937& rng, int depth) {
  // The leaves sit at awkward edges: integers a double cannot hold exactly, doubles near the
  // largest finite value, texts that look like numbers, and a text with a NUL inside, which needs
  // its explicit length of 3 or it would end after "a".
  static const std::vector<Json> leaves = {nullptr,
                                           true,
                                           false,
                                           0,
                                           -1,
                                           9007199254740993ULL,
                                           -9223372036854775807LL,
                                           0.5,
                                           -1e308,
                                           1e308,
                                           "",
                                           "x",
                                           "/tmp/é 日本.mp4",
                                           "0",
                                           "15.5",
                                           "inf",
                                           "nan",
                                           "frame",
                                           "seek",
                                           "|MULTI|",
                                           std::string(4096, 'a'),
                                           std::string("a\0b", 3)};
  // With depth left, half the draws are leaves, a quarter arrays and a quarter objects. At depth 0
  // only leaves remain, which ends the recursion. Plain remainders of the generator keep the lists
  // the same across standard libraries, which the standard distributions do not promise.
  const int kind = static_cast<int>(rng() % (depth > 0 ? 4 : 2));
  if (kind < 2) return leaves[rng() % leaves.size()];
  const size_t n = rng() % 5;
  if (kind == 2) {
    Json a = Json::array();
    for (size_t i = 0; i < n; ++i) a.push_back(random_value(rng, depth - 1));
    return a;
  }
  // Keys come from a fixed list of field names, so that an object has a fair chance of carrying a
  // member a reader looks up; random names would nearly always read as missing.
  static const char* const keys[] = {
      "source",       "action",     "value",       "rect",      "seq",         "on",     "keep",   "path",
      "time",         "filePath",   "outputPath",  "dataUrl",   "theme",       "fps",    "height", "output_path",
      "crop",         "speed",      "input_paths", "container", "frame_time",  "marges", "taille", "defaultOutput",
      "echantillons", "evenements", "rect_cible",  "clip",      "cookies_txt", "mode"};
  Json o = Json::object();
  // A key drawn twice overwrites its earlier value, so the object may end up with fewer than n
  // members.
  for (size_t i = 0; i < n; ++i) o[keys[rng() % std::size(keys)]] = random_value(rng, depth - 1);
  return o;
}

// Every request type with a page form, by the name of the method that reads it.
struct Reader {
  // Only labels failures in the trace; it is not looked up in the method table.
  const char* method;
  std::function<bool(const PageArgs&)> read;  // true: a request; false: a sentence (never empty)
};

// Each from_page returns its own result type. Wrapping it in a function that answers only true or
// false lets all the request types share one vector.
template <class Request>
Reader reader(const char* method) {
  return {method, [](const PageArgs& args) {
            auto read = Request::from_page(args);
            if (fd::request_of(read)) return true;
            EXPECT_FALSE(fd::sentence_of(read).empty());
            return false;
          }};
}

TEST(PageReaders, AnyArgumentListReadsToARequestOrASentence) {
  LogCapture logs;  // the sheet's refusals log their reason
  namespace cs = tarv::contactsheet;
  namespace pl = tarv::player;
  // Only the types listed here are fed random lists, so a new request type needs its own line.
  const std::vector<Reader> readers = {
      reader<tarv::download::DownloadRequest>("start_download"),
      reader<tarv::download::YtdlpRunRequest>("run_ytdlp"),
      reader<tarv::download::FfmpegRunRequest>("run_ffmpeg"),
      reader<tarv::convert::GifRequest>("run_gif_conversion"),
      reader<tarv::convert::ImageConversionRequest>("run_image_conversion"),
      reader<tarv::convert::ThumbnailRequest>("frame_thumbnail"),
      reader<cs::PreviewRequest>("contact_sheet_frames"),
      reader<cs::SheetRequest>("generate_contact_sheet"),
      reader<cs::SaveSheetRequest>("save_contact_sheet_image"),
      reader<fd::SettingsSave>("save_settings"),
      reader<fd::HistoryAddition>("add_to_history"),
      reader<pl::OpenRequest>("player_open"),
      reader<pl::PlayerCommand>("player_command"),
      reader<pl::SpectrumRequest>("audio_spectrum"),
      reader<pl::WaveformRequest>("audio_waveform"),
      reader<pl::DiagRequest>("player_diag"),
      reader<pl::FullscreenRequest>("player_fullscreen"),
      reader<pl::ShownSource>("player_switch"),
      reader<pl::ShowRequest>("player_show"),
      reader<pl::MoveRequest>("player_move"),
      reader<pl::HideRequest>("player_hide"),
  };
  // One generator runs through all the readers, so adding or moving a reader changes the lists
  // that the later ones receive.
  std::mt19937 rng(79);
  for (const auto& r : readers) {
    SCOPED_TRACE(r.method);
    for (int round = 0; round < 1500; ++round) {
      PageArgs args;
      const size_t n = rng() % 11;  // past the longest list too: the table never sends more, a caller may
      for (size_t i = 0; i < n; ++i) args.push_back(random_value(rng, 3));
      // An exception caught here is reported with the arguments that caused it, cut to 400
      // characters, and the loop moves on to the next reader. Uncaught, it would end the whole
      // test.
      try {
        r.read(args);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "threw " << e.what() << " on " << Json(args).dump().substr(0, 400);
        break;
      }
    }
  }
}

// Malformed calls through the table answer the reader's sentence and start no job.
TEST(PageReaders, MalformedCallsAnswerTheSentenceAndStartNothing) {
  LogCapture logs;
  struct Case {
    const char* method;
    Json args;
    std::string error;
  };
  // In a case that targets a later argument, the earlier ones are well formed, so that the reader
  // gets as far as the bad one: run_ytdlp needs a valid text and flag before "0-100" is refused as
  // a range. Arrays are spelled Json::array because a braced list of pairs that start with a text
  // would become an object.
  const std::vector<Case> cases = {
      {"start_download", Json::array({42}), "the job command must be text"},
      {"start_download", Json::array({Json::array({"yt-dlp", "URL"})}), "the job command must be text"},
      {"run_ytdlp", Json::array({"-f mp4 URL", 5}),
       "Invalid argument for run_ytdlp: signal_completion must be true or false."},
      {"run_ytdlp", Json::array({"-f mp4 URL", true, "0-100"}), "The progress range must be two numbers"},
      {"run_ytdlp", Json::array({7}), "Invalid argument for run_ytdlp: args must be a text or a list of texts."},
      {"run_ffmpeg", Json::array({Json::array({"-i", "a"})}), "Invalid argument for run_ffmpeg: args must be text."},
      {"run_ffmpeg", Json::array({"-i a b", true, Json::array({1})}), "The progress range must be two numbers"},
      {"run_gif_conversion", Json::array({"x"}), "GIF parameters must be an object"},
      {"run_gif_conversion", Json::array({Json::object(), "x"}), "The progress range must be two numbers"},
      {"run_image_conversion", Json::array({Json::object(), Json::array({20, "60"})}),
       "The progress range must be two numbers"},
      {"frame_thumbnail", Json::array({Json{{"path", "/a.mp4"}}}), "Invalid time"},
      {"save_contact_sheet_image", Json::array({"x"}), "Unable to save contact sheet"},
      {"player_command", Json::array({"x"}), "Invalid parameters"},
      {"player_move", Json::array({Json::object()}), "No rect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    // A fresh backend for each case keeps a job started by one call from showing up in the check
    // of the next.
    tarv::jobs::Backend backend;
    const Json answer = tarv::app::call_page_method(backend, c.method, c.args);
    // The whole answer is compared, so an extra member fails the case just as a different sentence
    // does.
    EXPECT_EQ(answer, Json({{"ok", false}, {"error", c.error}}));
    EXPECT_FALSE(backend._job_running());
  }
}

}  // namespace
