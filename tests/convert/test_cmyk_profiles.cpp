// CMYK JPEGs with a print profile, converted to RGB pictures: their colours are the profile's (read back
// against ImageMagick's own conversion through the same profile), the outputs carry no CMYK profile and no
// alpha channel, with or without "Keep metadata". The print profile is made by ArgyllCMS (colprof, from the
// FOGRA39 measurements Debian ships in icc-profiles-free) and spans several APP2 segments; the JPEGs are
// written by ImageMagick and by lcms2's jpgicc (both YCCK, with an Adobe marker); exiftool, identify and
// ImageMagick's compare read the outputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "convert/backend_convert.h"
#include "download/page_door.h"
#include "download/pipeline_services.h"
#include "foundation/log.h"
#include "jobs/backend.h"
#include "mediainfo/image_readers.h"
#include "test_support/image_jobs.h"
#include "test_support/page_call.h"
#include "test_support/backend_setup.h"
#include "test_support/loopback_media.h"
#include "test_support/test_support.h"

using namespace tarv;
using namespace tarv::testing;
namespace fs = std::filesystem;

namespace {

const char* const SRGB_ICC = "/usr/share/color/icc/sRGB.icc";

Json exiftool(const fs::path& f) {
  auto r = run_command({"exiftool", "-j", "-n", f.string()});
  Json doc = Json::parse(r.output, nullptr, false);
  return doc.is_array() && !doc.empty() ? doc[0] : Json::object();
}
std::string identify(const fs::path& f, const std::string& format) {
  return run_command({"identify", "-format", format, f.string() + "[0]"}).output;
}
// ImageMagick's compare of two pictures by a metric, normalized to 0..1 (-1 when it gave nothing).
double difference(const fs::path& a, const fs::path& b, const std::string& metric) {
  auto r = run_command({"compare", "-quiet", "-metric", metric, a.string(), b.string(), "null:"}, "", true);
  auto open = r.output.find('(');
  return open == std::string::npos ? -1 : std::atof(r.output.c_str() + open + 1);
}

// A print profile (colprof from FOGRA39's measurements), a picture in it written by two encoders, and each
// one's reference rendering into sRGB by ImageMagick.
struct Corpus : MadeFiles {
  Corpus() {
    fs::copy_file("/usr/share/color/icc/FOGRA39L.ti3", at("fogra.ti3"));
    run({"colprof", "-ql", "-D", "Tarv FOGRA39 print", "-O", at("fogra.icc").string(), at("fogra").string()});
    // Strong colours, edges softened so that the lossy outputs' chroma subsampling costs little.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=96x64", "-frames:v", "1", at("sharp.png").string()});
    run({"convert", at("sharp.png").string(), "-blur", "0x2", at("rgb.png").string()});
    run({"convert", at("rgb.png").string(), "-quality", "95", at("rgb.jpg").string()});
    run({"convert", at("rgb.png").string(), "-profile", SRGB_ICC, "-profile", at("fogra.icc").string(), "-quality",
         "95", at("print é日本.jpg").string()});
    run({"jpgicc", "-o" + at("fogra.icc").string(), "-e", "-q95", at("rgb.jpg").string(), at("lcms.jpg").string()});
    // A camera's EXIF on the first: "Keep metadata" carries it, turned upright.
    run({"exiftool", "-q", "-overwrite_original", "-n", "-Orientation=6", "-Make=TestCam",
         at("print é日本.jpg").string()});
    // A CMYK profile that holds only its description (the print profile's header and "desc" tag, laid out as
    // the format says) names itself but converts nothing.
    {
      const std::string icc = read_file(at("fogra.icc"));
      auto be32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(icc.at(at))) << 24 |
               static_cast<uint32_t>(static_cast<unsigned char>(icc.at(at + 1))) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(icc.at(at + 2))) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(icc.at(at + 3)));
      };
      auto put32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
      std::string desc;
      for (uint32_t k = 0; k < be32(128); ++k)
        if (icc.compare(132 + 12 * k, 4, "desc") == 0) desc = icc.substr(be32(136 + 12 * k), be32(140 + 12 * k));
      while (desc.size() % 4) desc += '\0';
      const std::string bare = put32(static_cast<uint32_t>(144 + desc.size())) + icc.substr(4, 124) + put32(1) +
                               "desc" + put32(144) + put32(static_cast<uint32_t>(desc.size())) + desc;
      write_file(at("bare.icc"), bare);
    }
    fs::copy_file(at("lcms.jpg"), at("bare.jpg"));
    run({"exiftool", "-q", "-overwrite_original", "-icc_profile<=" + at("bare.icc").string(), at("bare.jpg").string()});
    for (const std::string name : {"print é日本", "lcms"})
      run({"convert", at(name + ".jpg").string(), "-profile", SRGB_ICC, at(name + "_ref.png").string()});
    run({"convert", at("print é日本_ref.png").string(), "-rotate", "90", at("print é日本_ref.png").string()});
  }
};
const Corpus& corpus() {
  static Corpus c;
  return c;
}

class cmyk_profiles : public ImageJobTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(corpus().errors, "");
    ImageJobTest::SetUp();
  }
  bool convert(const fs::path& input, const fs::path& output, const std::string& container, bool keep) {
    const std::string command = "|IMAGE_LOCAL_PIPELINE|input=" + input.string() + "|output=" + output.string() +
                                "|container=" + container + "|metadata=" + (keep ? "keep" : "strip");
    Json r = start_page_job(command);
    if (!r.value("ok", false)) {
      ADD_FAILURE() << command << " -> " << r.dump();
      return false;
    }
    EXPECT_TRUE(rec->wait_for("onComplete", 1, 120)) << command;
    Json done = rec->last("onComplete");
    return done.is_array() && done[0] == true;
  }
};

}  // namespace

// The fixtures are what the cases need: a profile of several APP2 segments, its frame header past 64 KiB.
TEST_F(cmyk_profiles, FixturesHoldALargeCmykProfile) {
  for (const std::string name : {"print é日本.jpg", "lcms.jpg"}) {
    SCOPED_TRACE(name);
    Json e = exiftool(corpus().at(name));
    EXPECT_EQ(e.value("ColorSpaceData", ""), "CMYK");
    EXPECT_EQ(e.value("ProfileDescription", ""), "Tarv FOGRA39 print");
    EXPECT_EQ(e.value("ColorComponents", 0), 4);
    EXPECT_GT(fs::file_size(corpus().at("fogra.icc")), 128u * 1024);
    auto head = mediainfo::read_file_head(corpus().at(name).string(), 64 * 1024);
    ASSERT_TRUE(head);
    EXPECT_FALSE(mediainfo::jpeg_info_bytes(*head)->components) << "the frame header lies past 64 KiB";
  }
}

// Into every RGB container, stripped and kept: the colours of the profile within a few levels of
// ImageMagick's conversion (lossless outputs) or near it (lossy ones, where ffmpeg's formula is far off), no
// CMYK profile, three channels; with "Keep metadata" the camera's EXIF, upright.
TEST_F(cmyk_profiles, ConvertedThroughTheirProfile) {
  struct Case {
    std::string container, ext;
    double most;  // the largest difference allowed: peak for lossless outputs, RMSE for lossy ones
  };
  const std::vector<Case> cases = {
      {"png", "png", 2.0 / 255}, {"tiff", "tiff", 2.0 / 255}, {"jpeg", "jpg", 0.03}, {"webp", "webp", 0.03}};
  for (const std::string src : {"print é日本", "lcms"}) {
    for (const auto& c : cases) {
      for (bool keep : {false, true}) {
        SCOPED_TRACE(src + " -> " + c.container + (keep ? " keep" : " strip"));
        const fs::path dst = out.path() / (src + "_" + (keep ? "keep." : "strip.") + c.ext);
        ASSERT_TRUE(convert(corpus().at(src + ".jpg"), dst, c.container, keep));
        EXPECT_TRUE(rec->logged("is CMYK: converted to sRGB through its colour profile (Tarv FOGRA39 print)"));
        Json e = exiftool(dst);
        EXPECT_NE(e.value("ColorSpaceData", ""), "CMYK");
        EXPECT_EQ(e.value("ProfileDescription", "").find("FOGRA"), std::string::npos);
        EXPECT_EQ(identify(dst, "%[channels]"), "srgb") << "three channels, no alpha";
        if (c.container == "png") {
          EXPECT_EQ(e.value("ColorType", -1), 2);
        } else if (c.container == "tiff") {
          EXPECT_EQ(e.value("SamplesPerPixel", 0), 3);
        }
        const bool lossless = c.container == "png" || c.container == "tiff";
        const double d = difference(dst, corpus().at(src + "_ref.png"), lossless ? "PAE" : "RMSE");
        EXPECT_GE(d, 0);
        EXPECT_LE(d, c.most);
        if (src == "print é日本") {
          EXPECT_EQ(identify(dst, "%wx%h"), "64x96") << "turned upright by its EXIF orientation";
          if (keep) {
            EXPECT_EQ(e.value("Make", ""), "TestCam");
          } else {
            EXPECT_FALSE(e.contains("Make"));
          }
        }
      }
    }
  }
}

// A CMYK profile that cannot convert leaves the picture to ffmpeg's own formula, said in the log; the output
// still carries no CMYK profile and no alpha channel.
TEST_F(cmyk_profiles, UnusableProfileIsNotCarried) {
  ASSERT_EQ(exiftool(corpus().at("bare.jpg")).value("ColorSpaceData", ""), "CMYK");
  for (const std::string container : {"png", "jpeg"}) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(container + (keep ? " keep" : " strip"));
      const fs::path dst = out.path() / ("bare_" + std::string(keep ? "keep." : "strip.") + container);
      ASSERT_TRUE(convert(corpus().at("bare.jpg"), dst, container, keep));
      EXPECT_TRUE(
          rec->logged("bare.jpg is CMYK and its colour profile is not used (its colour profile cannot "
                      "convert to sRGB): its colours are approximate."));
      Json e = exiftool(dst);
      EXPECT_FALSE(e.contains("ColorSpaceData")) << e.value("ColorSpaceData", "");
      EXPECT_EQ(identify(dst, "%[channels]"), "srgb");
    }
  }
}
