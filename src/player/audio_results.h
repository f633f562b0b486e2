// What the audio editor's analyses answer: plain values, any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/page_request.h"

namespace tarv::player {

// The live spectrum of a file: `bands` levels (0..35, one digit or letter each) per frame, `fps` frames a
// second, frame-major.
struct Spectrum {
  int fps = 0;
  int bands = 0;
  std::string levels;
};

// The peak waveform of a sound, scaled to its loudest, with the file's bitrate and cover (a data URL) when
// they are known.
struct Waveform {
  std::vector<double> peaks;
  std::optional<int64_t> bitrate;
  std::optional<std::string> cover;
};

using SpectrumAnswer = foundation::PageAnswer<Spectrum>;
using WaveformAnswer = foundation::PageAnswer<Waveform>;

}  // namespace tarv::player
