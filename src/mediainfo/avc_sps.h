// The colour description of an H.264 sequence parameter set (its VUI) and whether it codes fields, read without a
// decoder so that a job can tell an SDR source from an HDR one before it starts. Untrusted bytes: every read is
// bounded. Pure; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarv::mediainfo {

struct AvcColour {
  bool described = false;  // the VUI carries a colour description; the codes below are 2 (unspecified) if not
  unsigned primaries = 2, transfer = 2, matrix = 2;
  bool frames_only = true;  // frame_mbs_only_flag: no picture of the stream is coded as fields
};

// `nal`: one SPS NAL unit as avcC stores it (header byte first, emulation prevention bytes in place). None
// when it is no SPS or ends before its VUI's colour description could be read.
std::optional<AvcColour> avc_sps_colour(std::string_view nal);

}  // namespace tarv::mediainfo
