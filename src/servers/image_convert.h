// The preview server's two helpers: an image that the page cannot show as it is (type, size) converted in
// memory by ffmpeg to PNG or JPEG within 4096 x 4096, and one remote image fetched with a bounded GET that
// only reaches public addresses. Stateless; any thread.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "servers/image_sniff.h"

namespace tarv::servers {

inline constexpr int IMAGE_VIEWER_MAX_EDGE = 4096;
inline constexpr double IMAGE_VIEWER_CONVERT_TIMEOUT_S = 60;
inline constexpr double IMAGE_VIEWER_REMOTE_TIMEOUT_S = 20;
inline constexpr double IMAGE_VIEWER_REMOTE_TOTAL_S = 45;
inline constexpr size_t IMAGE_VIEWER_REMOTE_MAX_ONE = 62914560;  // 60 MiB
inline constexpr const char* IMAGE_VIEWER_REMOTE_UA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0.0.0 Safari/537.36";
// A 4096 x 4096 RGBA PNG at level 1 can pass the child-process layer's usual 64 MiB cap.
inline constexpr size_t IMAGE_VIEWER_CONVERT_MAX_OUT = 256u << 20;

// ffmpeg's arguments (program first) for a conversion of `source` to "jpeg" or PNG (any other `fmt`).
// Only image demuxers and only the file (a path) or pipe (bytes) protocol are allowed.
std::vector<std::string> convert_command(const ImageSource& source, const std::string& fmt);

// The encoded image, or none on any failure (time-out, exit status, output without the format's signature).
std::optional<std::string> image_viewer_convert(const ImageSource& source, const std::string& fmt = "png");

struct FetchResult {
  std::optional<std::string> data;
  std::string error;  // the user's sentence when there is no data
};

// Tests only: loopback targets are fetched too (tarv-call --allow-loopback-fetch; never from the page).
void set_allow_loopback_fetch(bool allow);

// One GET of an http or https URL: 20 s per wait, at most 60 MiB, no cookie, referrer or credential,
// public addresses only (every redirect hop checked again, at most 5).
FetchResult image_viewer_fetch(const std::string& url);

}  // namespace tarv::servers
