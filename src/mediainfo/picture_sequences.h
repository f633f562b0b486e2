// Animated JPEG XL pictures and AVIF image sequences, which this ffmpeg and libheif read as stills (their
// first frame): known from the file's own header, so that the report and the conversions can say that only
// the first frame is used. Pure file reads; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarv::mediainfo {

struct PictureSequence {
  std::string format;         // "JPEG XL" or "AVIF"
  std::optional<int> frames;  // an AVIF sequence's sample count; none for JPEG XL (its frames are not walked)
};
// None for a still picture and for anything else.
std::optional<PictureSequence> picture_sequence(const std::string& path);

// A JPEG XL codestream (from its FF 0A signature) whose image header says it is an animation.
bool jxl_codestream_animated(std::string_view codestream);

// What the job log says after the file's name: "is an animated JPEG XL: only the first frame is used.", "is an
// AVIF sequence of 5 frames: only the first frame is used."
std::string first_frame_only_text(const PictureSequence& s);
// The report's "Animation" value: "5 frames, only the first is used", "yes, only the first frame is used".
std::string first_frame_only_row(const PictureSequence& s);

}  // namespace tarv::mediainfo
