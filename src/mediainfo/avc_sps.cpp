#include "mediainfo/avc_sps.h"

#include <string>

namespace tarv::mediainfo {

namespace {

// Exp-Golomb and plain bits over an RBSP; a read past the end sets `failed` and gives 0.
class Bits {
 public:
  explicit Bits(std::string rbsp) : b_(std::move(rbsp)) {}
  bool failed = false;
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (failed || ++zeros > 31) {
        failed = true;
        return 0;
      }
    }
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + u(zeros));
  }
  int32_t se() {
    const uint32_t k = ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }

 private:
  uint32_t bit() {
    if (pos_ >= b_.size() * 8) {
      failed = true;
      return 0;
    }
    const uint32_t v = (static_cast<unsigned char>(b_[pos_ / 8]) >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return v;
  }
  std::string b_;
  size_t pos_ = 0;
};

// The payload without the 0x03 bytes that keep start codes out of it.
std::string rbsp_of(std::string_view payload) {
  std::string out;
  out.reserve(payload.size());
  int zeros = 0;
  for (char c : payload) {
    const auto u = static_cast<unsigned char>(c);
    if (zeros >= 2 && u == 3) {
      zeros = 0;
      continue;
    }
    zeros = u == 0 ? zeros + 1 : 0;
    out.push_back(c);
  }
  return out;
}

void skip_scaling_list(Bits& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !r.failed; ++j) {
    if (next != 0) next = (last + r.se() + 256) % 256;
    if (next != 0) last = next;
  }
}

}  // namespace

std::optional<AvcColour> avc_sps_colour(std::string_view nal) {
  if (nal.empty() || (static_cast<unsigned char>(nal[0]) & 0x1f) != 7) return std::nullopt;
  Bits r(rbsp_of(nal.substr(1)));
  const uint32_t profile = r.u(8);
  r.u(16);  // constraint flags, level
  r.ue();   // seq_parameter_set_id
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: {
      const uint32_t chroma = r.ue();
      if (chroma == 3) r.u(1);  // separate colour planes
      r.ue();                   // bit depths
      r.ue();
      r.u(1);      // transform bypass
      if (r.u(1))  // scaling matrices
        for (int i = 0; i < (chroma != 3 ? 8 : 12) && !r.failed; ++i)
          if (r.u(1)) skip_scaling_list(r, i < 6 ? 16 : 64);
      break;
    }
    default: break;
  }
  r.ue();  // log2_max_frame_num_minus4
  const uint32_t poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();
  } else if (poc_type == 1) {
    r.u(1);
    r.se();
    r.se();
    const uint32_t cycle = r.ue();
    if (cycle > 255) return std::nullopt;
    for (uint32_t i = 0; i < cycle && !r.failed; ++i) r.se();
  }
  r.ue();  // max_num_ref_frames
  r.u(1);  // gaps allowed
  r.ue();  // width in macroblocks
  r.ue();  // height in map units
  const bool frames_only = r.u(1) == 1;
  if (!frames_only) r.u(1);  // mb_adaptive_frame_field
  r.u(1);                    // direct_8x8_inference
  if (r.u(1))
    for (int i = 0; i < 4; ++i) r.ue();  // cropping
  AvcColour c;
  c.frames_only = frames_only;
  if (r.u(1)) {                            // VUI
    if (r.u(1) && r.u(8) == 255) r.u(32);  // aspect ratio (an extended one: its width and height)
    if (r.u(1)) r.u(1);                    // overscan
    if (r.u(1)) {                          // video signal type
      r.u(4);                              // format, full range
      if (r.u(1)) {
        c.described = true;
        c.primaries = r.u(8);
        c.transfer = r.u(8);
        c.matrix = r.u(8);
      }
    }
  }
  if (r.failed) return std::nullopt;
  return c;
}

}  // namespace tarv::mediainfo
