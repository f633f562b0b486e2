// What the X server shows, read back for tests that check pixels on screen: the root window through
// ImageMagick's `import`, a window's frame through `xwininfo`. Header-only.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test_support/test_support.h"

namespace tarv::testing {

struct RootShot {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
  std::string error;  // empty when the picture was read
  // A pixel; {-1000, -1000, -1000} outside the picture (so no colour check can pass there).
  std::array<int, 3> at(int x, int y) const {
    if (x < 0 || y < 0 || x >= w || y >= h) return {-1000, -1000, -1000};
    size_t i = (static_cast<size_t>(y) * w + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// An 8-bit binary PPM (P6) file, as `import` writes it.
inline RootShot read_ppm(const std::filesystem::path& file) {
  RootShot im;
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, maxv = 0;
  in >> magic >> w >> h >> maxv;
  in.get();
  if (magic != "P6" || w <= 0 || h <= 0) {
    im.error = "not a P6 picture: " + magic;
    return im;
  }
  im.rgb.resize(static_cast<size_t>(w) * h * 3);
  in.read(reinterpret_cast<char*>(im.rgb.data()), static_cast<std::streamsize>(im.rgb.size()));
  if (!in) {
    im.error = "short picture";
    im.rgb.clear();
    return im;
  }
  im.w = w;
  im.h = h;
  return im;
}

// The root window as 8-bit RGB, written to `file` (kept, for a look after a failure).
inline RootShot root_screenshot(const std::filesystem::path& file) {
  auto r = run_command({"import", "-window", "root", "-depth", "8", "ppm:" + file.string()}, "", true);
  if (r.exit_code != 0) {
    RootShot im;
    im.error = r.output;
    return im;
  }
  return read_ppm(file);
}

// Each channel within 24 of the expected colour.
inline ::testing::AssertionResult near_colour(std::array<int, 3> seen, std::array<int, 3> want,
                                              const std::string& where) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(seen[i] - want[i]) > 24)
      return ::testing::AssertionFailure() << where << ": saw " << seen[0] << "," << seen[1] << "," << seen[2]
                                           << " expected " << want[0] << "," << want[1] << "," << want[2];
  return ::testing::AssertionSuccess();
}

// The frame of the window titled `title` on the root window: x, y, width, height; none when there is none.
inline std::optional<std::array<int, 4>> window_frame(const std::string& title) {
  auto r = run_command({"xwininfo", "-name", title});
  if (r.exit_code != 0) return std::nullopt;
  std::array<int, 4> g{};
  const char* keys[4] = {"Absolute upper-left X:", "Absolute upper-left Y:", "Width:", "Height:"};
  for (int i = 0; i < 4; ++i) {
    auto p = r.output.find(keys[i]);
    if (p == std::string::npos) return std::nullopt;
    g[i] = std::atoi(r.output.c_str() + p + std::strlen(keys[i]));
  }
  return g;
}

}  // namespace tarv::testing
