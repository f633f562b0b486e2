// A camera RAW fixture: a small DNG written by our own script by the format's layout
// (tests/test_support/make_dng.py: a 264 x 184 Bayer mosaic whose ActiveArea is a 256 x 176 picture, turned
// a quarter clockwise by its Orientation 6), its EXIF and GPS added by exiftool, and what libraw's own
// converter (dcraw_emu -w, the camera's white balance) renders of it, as 8-bit PPM.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support/test_support.h"

namespace tarv::testing {

// The values exiftool writes into the fixture.
struct CameraRawFacts {
  static constexpr const char* MAKE = "Tarv";
  static constexpr const char* MODEL = "Tarv Test Sensor";
  static constexpr double LATITUDE = 48.8584, LONGITUDE = 2.2945;
};

// Writes the DNG at `dng` and dcraw_emu's rendering beside it (`<dng>.ppm`); false (with the test failed)
// when a tool did not do its part.
inline bool make_camera_raw(const std::filesystem::path& dng) {
  auto made = run_command(
      {"python3", std::string(TARV_SOURCE_DIR) + "/tests/test_support/make_dng.py", dng.string(), "--orientation", "6"},
      "", true);
  EXPECT_EQ(made.exit_code, 0) << made.output;
  auto tagged = run_command(
      {"exiftool", "-q", "-overwrite_original", "-ExposureTime=1/250", "-FNumber=5.6", "-ISO=400",
       "-DateTimeOriginal=2024:05:06 07:08:09", "-FocalLength=35", "-GPSLatitude=48.8584", "-GPSLatitudeRef=N",
       "-GPSLongitude=2.2945", "-GPSLongitudeRef=E", "-GPSAltitude=35", "-GPSAltitudeRef=0", dng.string()},
      "", true);
  EXPECT_EQ(tagged.exit_code, 0) << tagged.output;
  auto rendered = run_command({"dcraw_emu", "-w", "-Z", dng.string() + ".ppm", dng.string()}, "", true);
  EXPECT_EQ(rendered.exit_code, 0) << rendered.output;
  return made.exit_code == 0 && tagged.exit_code == 0 && rendered.exit_code == 0 &&
         std::filesystem::exists(dng.string() + ".ppm");
}

}  // namespace tarv::testing
