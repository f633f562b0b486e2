// Animated JPEG XL pictures (cjxl from an APNG, as a bare codestream and in its container) and AVIF sequences
// (avifenc from a y4m sequence) are read as their first frame: the report and the conversion's log say so,
// checked against jxlinfo and avifdec --info; their stills (cjxl, avifenc from one PNG) say nothing of it.
#include <gtest/gtest.h>

#include <filesystem>

#include "convert/backend_convert.h"
#include "download/page_door.h"
#include "download/pipeline_services.h"
#include "foundation/log.h"
#include "foundation/regex.h"
#include "jobs/backend.h"
#include "mediainfo/media_report.h"
#include "mediainfo/picture_sequences.h"
#include "test_support/image_jobs.h"
#include "test_support/page_call.h"
#include "test_support/backend_setup.h"
#include "test_support/loopback_media.h"
#include "test_support/test_support.h"

using namespace tarv;
using namespace tarv::testing;
namespace fs = std::filesystem;

namespace {

struct Corpus : MadeFiles {
  Corpus() {
    tarv::testing::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=10", "-frames:v", "4", "-plays", "0", "-f", "apng",
                           at("anim.png").string()});
    tarv::testing::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1", at("still.png").string()});
    run({"cjxl", at("anim.png").string(), at("anim é.jxl").string()});
    run({"cjxl", "--container=1", at("anim.png").string(), at("boxed.jxl").string()});
    run({"cjxl", at("still.png").string(), at("still.jxl").string()});
    tarv::testing::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=10", "-frames:v", "5", "-pix_fmt", "yuv420p",
                           at("seq.y4m").string()});
    run({"avifenc", "-s", "8", at("seq.y4m").string(), at("seq 日本.avif").string()});
    run({"avifenc", "-s", "8", at("still.png").string(), at("still.avif").string()});
  }
};
const Corpus& corpus() {
  static Corpus c;
  return c;
}

// The reference readers' word: jxlinfo's "animation", avifdec's frame count (0 for a still).
bool jxlinfo_animated(const fs::path& f) {
  return run_command({"jxlinfo", f.string()}).output.find("JPEG XL animation") != std::string::npos;
}
int avifdec_frames(const fs::path& f) {
  const std::string info = run_command({"avifdec", "--info", f.string()}, "", true).output;
  if (auto m = foundation::Regex(R"(Image Sequence Frames: \((\d+) expected frames\))").search(info))
    return std::stoi(m->group(1));
  return 0;
}

std::string row_of(const Json& rows, const std::string& label) {
  for (const auto& r : rows)
    if (r.value("label", "") == label) return r.value("value", "");
  return "";
}

class picture_sequences : public ImageJobTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(corpus().errors, "");
    ImageJobTest::SetUp();
  }
  bool convert(const fs::path& input, const fs::path& output) {
    const std::string command =
        "|IMAGE_LOCAL_PIPELINE|input=" + input.string() + "|output=" + output.string() + "|container=png";
    Json r = start_page_job(command);
    if (!r.value("ok", false)) return false;
    EXPECT_TRUE(rec->wait_for("onComplete", 1, 120)) << command;
    Json done = rec->last("onComplete");
    return done.is_array() && done[0] == true;
  }
};

}  // namespace

TEST_F(picture_sequences, ReportAndLogSayOnlyTheFirstFrameIsUsed) {
  struct Case {
    std::string name;
    std::string row;  // the report's "Animation" value; "" for a still
    std::string log;  // what the conversion's log says after the name; "" for a still
  };
  const std::vector<Case> cases = {
      {"anim é.jxl", "yes, only the first frame is used", "is an animated JPEG XL: only the first frame is used."},
      {"boxed.jxl", "yes, only the first frame is used", "is an animated JPEG XL: only the first frame is used."},
      {"still.jxl", "", ""},
      {"seq 日本.avif", "5 frames, only the first is used",
       "is an AVIF sequence of 5 frames: only the first frame is used."},
      {"still.avif", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = corpus().at(c.name);
    if (src.extension() == ".jxl") {
      EXPECT_EQ(jxlinfo_animated(src), !c.row.empty());
    } else {
      EXPECT_EQ(avifdec_frames(src), c.row.empty() ? 0 : 5);
    }
    Json report = mediainfo::get_media_details(src.string());
    EXPECT_EQ(row_of(report["image"]["raw"], "Animation"), c.row) << report["image"].dump();
    const fs::path dst = out.path() / (src.stem().string() + ".png");
    ASSERT_TRUE(convert(src, dst));
    EXPECT_EQ(run_command({"identify", "-format", "%wx%h", dst.string()}).output, "64x48");
    EXPECT_EQ(rec->logged("only the first frame is used"), !c.log.empty());
    if (!c.log.empty()) {
      EXPECT_TRUE(rec->logged("[Image] " + c.name + " " + c.log));
    }
  }
}

// A cut codestream is read within its bytes: a prefix that ends before the animation flag (the fifth byte
// here) answers no, the whole one yes.
TEST_F(picture_sequences, CutCodestreamsAreReadWithinBounds) {
  const std::string cs = read_file(corpus().at("anim é.jxl"));
  ASSERT_TRUE(mediainfo::jxl_codestream_animated(cs));
  for (size_t n = 0; n < 5; ++n) EXPECT_FALSE(mediainfo::jxl_codestream_animated(std::string_view(cs).substr(0, n)));
  EXPECT_FALSE(mediainfo::jxl_codestream_animated(read_file(corpus().at("still.jxl"))));
}
