// Stateless image readers of the preview server: the stored size of a PNG or JPEG from its header, the
// larger stored edge of a local image (header, else one ffprobe run limited to the image demuxers), and the
// type of an image held in memory from its first bytes. Any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarv::servers {

// An image given as a file path or as the whole file's bytes (a remote image never touches the disk).
struct ImageSource {
  static ImageSource file(std::string path) { return {std::move(path), false}; }
  static ImageSource bytes(std::string data) { return {std::move(data), true}; }
  std::string text;  // the path, or the bytes
  bool in_memory = false;
};

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// Width and height exactly as a PNG IHDR or the first JPEG frame header stores them; none for anything else,
// a short or damaged header, or a file that cannot be read. Reads 24 bytes, then only JPEG marker fields.
std::optional<ImageSize> image_header_size(const ImageSource& source);
// The same walk over bytes already in memory (the fuzz target's entry).
std::optional<ImageSize> image_header_size_of_bytes(std::string_view data);

// The larger stored edge of a local image: from the header, else from ffprobe (15 s); 0 when unknown.
int image_viewer_max_edge(const std::string& path);
// The larger of the first two integers of ffprobe's "w,h" output; 0 when they are not integers.
int max_edge_from_probe_output(const std::string& out);

// "image/jpeg", "image/png", "image/gif", "image/webp", "image/avif", "image/bmp" from the first bytes.
std::optional<std::string> image_sniff_mime(std::string_view data);

// The ffmpeg demuxers an image held in memory can be probed as (files are read by the single-image demuxer).
inline constexpr std::string_view IMAGE_DEMUXER_WHITELIST =
    "png_pipe,jpeg_pipe,bmp_pipe,webp_pipe,gif,tiff_pipe,exr_pipe,j2k_pipe";

}  // namespace tarv::servers
