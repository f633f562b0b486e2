// The shapes of the player's picture geometry: page rectangles in CSS pixels, holes and sizes in the
// window's physical pixels, the placement of the picture on the layer and the box's margins. Plain values,
// any thread.
#pragma once
#include <array>
#include <cstdint>
#include <utility>

namespace tarv::player {

using Hole = std::array<int64_t, 4>;  // x, y, width, height in physical pixels
using Size = std::pair<int64_t, int64_t>;

// A rectangle of the page (its PlayerRect) in CSS pixels; a side the page left out is 0.
struct CssRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CssRect&) const = default;
};

// Where the layer shows the picture: its origin, the clip and the content scale.
struct Pose {
  std::pair<double, double> origine;
  Size clip;
  std::pair<double, double> echelle;
};

// The picture's box inside its surface, as shares of the surface on each side.
struct BoxMargins {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const BoxMargins&) const = default;
};

}  // namespace tarv::player
