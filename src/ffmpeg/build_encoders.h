#pragma once
// Which encoders a build of ffmpeg holds, so that a rule choosing an encoder of its own (a hardware
// encoder's software rerun, a rotated copy's re-encode) picks one this build has. Windows ships one of two
// builds (with or without x265, libaom and SVT-AV1); a user's own ffmpeg may hold anything. The list comes
// from "ffmpeg -hide_banner -encoders", read once per program file (its path, size and modification time)
// and kept for the process. Any thread.

#include <vector>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tarv::ffmpeg {

struct BuildEncoders {
  std::optional<std::set<std::string, std::less<>>> names;  // none: not known, and every encoder counts as there
  bool has(std::string_view encoder) const { return !names || names->count(encoder) > 0; }
};

// The encoders named by the listing "ffmpeg -encoders" prints (the rows after its "------" line); unknown
// when the text holds no such row.
BuildEncoders encoders_of_listing(const std::string& listing);

// The encoders of the program at `ffmpeg_path` ("": the configured ffmpeg); unknown when it cannot be run.
BuildEncoders build_encoders(const std::string& ffmpeg_path = "");

// The first of `candidates` the build holds; "" when it holds none.
std::string first_held(const BuildEncoders& have, const std::vector<std::string_view>& candidates);

}  // namespace tarv::ffmpeg
