// A camera RAW file (a DNG of our own writing, tagged by exiftool) converted through the local image job and
// read back by ImageMagick and exiftool: the picture as libraw's own converter renders it with the camera's
// white balance (dcraw_emu -w, mean difference per channel within a few levels), a neutral grey patch still
// neutral, upright, and the source's EXIF and GPS kept without the mosaic's DNG tags. The file sits in a
// folder named outside ASCII.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "convert/backend_convert.h"
#include "download/dispatch.h"
#include "download/pipeline_services.h"
#include "foundation/log.h"
#include "foundation/pyjson.h"
#include "jobs/backend.h"
#include "test_support/image_jobs.h"
#include "test_support/backend_setup.h"
#include "test_support/camera_raw_fixture.h"
#include "test_support/loopback_media.h"
#include "test_support/test_support.h"

using namespace tarv;
using namespace tarv::testing;
namespace fs = std::filesystem;

namespace {

// Three numbers ImageMagick prints for a picture ("%[fx:...]" per channel), in 8-bit levels.
std::vector<double> levels(const std::vector<std::string>& argv) {
  std::istringstream in(run_command(argv).output);
  std::vector<double> out;
  for (double v; in >> v;) out.push_back(v);
  return out;
}
const char* MEANS = "%[fx:mean.r*255] %[fx:mean.g*255] %[fx:mean.b*255]\n";

// The mean absolute difference per channel between two pictures of one size, as 8-bit RGB.
std::vector<double> mean_difference(const fs::path& a, const fs::path& b) {
  return levels({"convert", a.string(), "-depth", "8", "-colorspace", "sRGB", b.string(), "-depth", "8", "-compose",
                 "difference", "-composite", "-format", MEANS, "info:"});
}

// The mean of a region (WxH+X+Y) per channel.
std::vector<double> region_means(const fs::path& f, const std::string& region) {
  return levels({"convert", f.string(), "-crop", region, "+repage", "-format", MEANS, "info:"});
}

Json exiftool(const fs::path& f) {
  auto doc = foundation::parse_json(run_command({"exiftool", "-j", "-n", "-G1", f.string()}).output);
  return doc && doc->is_array() && !doc->empty() ? (*doc)[0] : Json::object();
}

class camera_raw_conversion : public ImageJobTest {};

}  // namespace

TEST_F(camera_raw_conversion, RendersAsDcrawEmuWithTheCameraWhiteBalanceAndKeepsExif) {
  const fs::path folder = out / "caméra 日本";
  fs::create_directories(folder);
  const fs::path dng = folder / "photo.dng";
  ASSERT_TRUE(make_camera_raw(dng));
  const fs::path reference = dng.string() + ".ppm";
  struct Case {
    std::string container, ext, settings;
    double within;  // levels of mean difference per channel
  };
  const std::vector<Case> cases = {
      {"png", "png", "|metadata=keep", 1.5},
      {"tiff", "tiff", "|metadata=keep", 1.5},
      {"jpeg", "jpg", "|metadata=keep|quality=2|chroma_subsampling=444", 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.container);
    const fs::path dst = folder / ("photo." + c.ext);
    Json r = local(dng, dst, "|container=" + c.container + c.settings);
    ASSERT_EQ(r, Json({{"ok", true}}));
    // Upright at the picture's size: dcraw_emu's 176 x 256, not the 264 x 184 mosaic.
    EXPECT_EQ(run_command({"identify", "-format", "%w %h", dst.string()}).output, "176 256");
    const auto diff = mean_difference(dst, reference);
    ASSERT_EQ(diff.size(), 3u);
    for (double d : diff) EXPECT_LE(d, c.within) << diff[0] << " " << diff[1] << " " << diff[2];
    // The grey patch (x 8..63, y 60..159 of the stored picture; x 16..115, y 8..63 once turned) is neutral
    // after the camera's white balance.
    const auto grey = region_means(dst, "40x30+24+20");
    ASSERT_EQ(grey.size(), 3u);
    EXPECT_NEAR(grey[0], grey[1], 3.0);
    EXPECT_NEAR(grey[2], grey[1], 3.0);
    EXPECT_GT(grey[1], 60.0);
    // The source's EXIF and GPS, upright, without the mosaic's tags.
    const Json tags = exiftool(dst);
    SCOPED_TRACE(tags.dump(2));
    EXPECT_EQ(tags.value("IFD0:Make", ""), CameraRawFacts::MAKE);
    EXPECT_EQ(tags.value("IFD0:Model", ""), CameraRawFacts::MODEL);
    EXPECT_EQ(tags.value("IFD0:Orientation", 1), 1);
    EXPECT_DOUBLE_EQ(tags.value("ExifIFD:ExposureTime", 0.0), 0.004);
    EXPECT_EQ(tags.value("ExifIFD:ISO", 0), 400);
    EXPECT_NEAR(tags.value("GPS:GPSLatitude", 0.0), CameraRawFacts::LATITUDE, 1e-4);
    EXPECT_NEAR(tags.value("GPS:GPSLongitude", 0.0), CameraRawFacts::LONGITUDE, 1e-4);
    for (const char* mosaic : {"IFD0:DNGVersion", "IFD0:ColorMatrix1", "IFD0:AsShotNeutral", "IFD0:ActiveArea",
                               "IFD0:CFAPattern2", "IFD0:BlackLevel"})
      EXPECT_FALSE(tags.contains(mosaic)) << mosaic;
  }
}
