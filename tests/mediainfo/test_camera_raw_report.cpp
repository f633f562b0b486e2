// The media report of a camera RAW file (a DNG of our own writing, tagged by exiftool) against libraw's
// raw-identify and exiftool: the picture's size (not the mosaic's), its turn, the sensor's depth, and the
// camera, exposure and GPS rows. The file sits in a folder named outside ASCII.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "foundation/json.h"
#include "foundation/pyfmt.h"
#include "foundation/pyjson.h"
#include "foundation/regex.h"
#include "mediainfo/media_report.h"
#include "test_support/camera_raw_fixture.h"
#include "test_support/test_support.h"

using namespace tarv;
using namespace tarv::testing;
namespace fs = std::filesystem;

namespace {

struct Fixture {
  TempDir dir;
  fs::path folder = dir / "caméra 日本";
  fs::path dng = folder / "photo.dng";
  bool ok = false;
  Fixture() {
    fs::create_directories(folder);
    ok = make_camera_raw(dng);
  }
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

Json exiftool(const fs::path& f) {
  auto doc = foundation::parse_json(run_command({"exiftool", "-j", "-n", f.string()}).output);
  return doc && doc->is_array() && !doc->empty() ? (*doc)[0] : Json::object();
}

// raw-identify's "Output size: W x H" (the rendered picture, turned).
std::pair<int, int> identify_output_size(const fs::path& f) {
  const std::string text = run_command({"raw-identify", "-v", f.string()}).output;
  auto m = foundation::Regex(R"(Output size:\s+(\d+) x (\d+))").search(text);
  if (!m) return {0, 0};
  return {std::stoi(m->group(1)), std::stoi(m->group(2))};
}

std::string row_value(const Json& rows, const std::string& label) {
  for (const auto& r : rows)
    if (r.value("label", "") == label) return r.value("value", "");
  return "";
}

}  // namespace

TEST(CameraRawReport, PictureSizeAndCameraRowsAgreeWithLibrawAndExiftool) {
  auto& f = fixture();
  ASSERT_TRUE(f.ok);
  const Json md = mediainfo::get_media_details(f.dng.string());
  ASSERT_EQ(md["ok"], true) << md.dump(2);
  const Json& img = md["image"];
  ASSERT_TRUE(img.is_object()) << md.dump(2);
  SCOPED_TRACE(img.dump(2));
  const Json tool = exiftool(f.dng);

  EXPECT_EQ(img["format"], "Adobe DNG (RAW)");
  EXPECT_EQ(img["compression"], "RAW");
  // The picture as libraw renders it, turned: not the mosaic that exiftool (and a TIFF reader) sees.
  const auto [w, h] = identify_output_size(f.dng);
  ASSERT_GT(w, 0);
  EXPECT_EQ(img["width"], w);
  EXPECT_EQ(img["height"], h);
  EXPECT_NE(img["width"], tool["ImageWidth"]);
  // Orientation 6, which exiftool reads as "Rotate 90 CW".
  EXPECT_EQ(tool["Orientation"], 6);
  EXPECT_EQ(img["rotation"], 270);
  EXPECT_EQ(row_value(img["raw"], "Orientation"), "90\xC2\xB0 clockwise");
  EXPECT_EQ(img["bitDepth"], 12);  // a white level of 4095

  const Json& cam = img["camera"];
  EXPECT_EQ(row_value(cam, "Camera"), tool["Model"].get<std::string>());
  const std::string exposure = row_value(cam, "Exposure");
  EXPECT_NE(exposure.find("1/250"), std::string::npos) << exposure;
  EXPECT_NE(exposure.find("f/" + foundation::format_f(tool["FNumber"].get<double>(), 1)), std::string::npos)
      << exposure;
  EXPECT_NE(exposure.find("ISO " + std::to_string(tool["ISO"].get<int>())), std::string::npos) << exposure;
  EXPECT_NE(row_value(cam, "Focal length").find("35 mm"), std::string::npos);
  EXPECT_NE(row_value(cam, "Date taken").find("2024"), std::string::npos);
  EXPECT_EQ(img["hasGps"], true);
  // The GPS row's degrees are exiftool's, to the four places it was written with.
  const std::string gps = row_value(cam, "GPS location");
  std::vector<double> numbers;
  for (const auto& m : foundation::Regex(R"(\d+\.\d+)").find_all(gps)) numbers.push_back(std::stod(m.group(0)));
  ASSERT_GE(numbers.size(), 2u) << gps;
  EXPECT_NEAR(numbers[0], tool["GPSLatitude"].get<double>(), 1e-4) << gps;
  EXPECT_NEAR(numbers[1], tool["GPSLongitude"].get<double>(), 1e-4) << gps;
  // None of the file's layout or DNG rendering tags as rows.
  for (const auto& r : img["raw"]) {
    const std::string label = r.value("label", "");
    EXPECT_EQ(label.find("Strip"), std::string::npos) << label;
  }
}

// A file named as a RAW format whose content libraw does not take is still reported (by ffprobe, as before).
TEST(CameraRawReport, NamedRawButPlainTiffIsStillReported) {
  TempDir d;
  const fs::path tiff = d / "plain.nef";
  tarv::testing::ffmpeg(
      {"-f", "lavfi", "-i", "color=c=red:s=32x16", "-frames:v", "1", "-f", "image2", "-c:v", "tiff", tiff.string()});
  const Json md = mediainfo::get_media_details(tiff.string());
  ASSERT_EQ(md["ok"], true) << md.dump(2);
  EXPECT_EQ(md["image"]["width"], 32);
  EXPECT_EQ(md["image"]["height"], 16);
}
