// Real ffmpeg/ffprobe helpers for the encoder-policy integration tests.
#pragma once
#include <string>
#include <vector>

#include "foundation/json.h"
#include "test_support/test_support.h"

namespace tarv::ffmpeg::testing_support {

// Runs ffmpeg with `args` (no shell); stdout and stderr merged.
inline tarv::testing::CommandResult run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  return tarv::testing::run_command(argv, "", true);
}

// ffprobe's stream list of a file (empty array when unreadable).
inline Json probe_streams(const std::string& path) {
  auto r = tarv::testing::run_command({"ffprobe", "-v", "error", "-show_streams", "-of", "json", path});
  try {
    auto doc = Json::parse(r.output);
    return doc.value("streams", Json::array());
  } catch (...) {
    return Json::array();
  }
}

// "codec_type:codec_name" of every stream, in order.
inline std::vector<std::string> stream_codecs(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& s : probe_streams(path)) out.push_back(s.value("codec_type", "") + ":" + s.value("codec_name", ""));
  return out;
}

}  // namespace tarv::ffmpeg::testing_support
