// A picture of a remote page fetched with the page's site session (its stored browser snapshot), handed
// back inline as a data: address. Any thread; blocks for at most the request's time-out.
#pragma once
#include <optional>
#include <string>
#include <variant>

namespace tarv::sessions {

inline constexpr size_t REMOTE_IMAGE_MAX_BYTES = 5000000;
inline constexpr double REMOTE_IMAGE_TIMEOUT_S = 15;

// The picture inline, "data:<type>;base64,...".
struct RemoteImage {
  std::string data_uri;
  bool operator==(const RemoteImage&) const = default;
};
// The picture, or why there is none: "not an http(s) URL", "not a usable image", or the request's own failure.
using RemoteImageAnswer = std::variant<RemoteImage, std::string>;

// The picture at `image_url`. The Cookie header (the snapshot's cookies for the image's host) goes
// only over https and only to the first address, never to where a redirect leads; targets that are not
// public addresses are refused.
RemoteImageAnswer remote_image_data_uri(const std::optional<std::string>& image_url,
                                        const std::optional<std::string>& page_url,
                                        size_t max_bytes = REMOTE_IMAGE_MAX_BYTES);
// Tests only: let the fetch reach loopback servers.
void _remote_image_allow_loopback(bool allow);

}  // namespace tarv::sessions
