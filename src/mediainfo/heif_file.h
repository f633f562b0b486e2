// HEIF pictures: HEIC photos and AVIF stills, which this ffmpeg cannot read (HEIC at all, AVIF tile grids,
// rotations and alpha in part), are read with libheif: their facts for the media report in the form of an
// ffprobe document, and the whole picture decoded (rotation and mirror applied, a tile grid assembled) as a
// PNG for the image preview and the conversions. The boxes that say what a file is are read here without
// decoding anything. Untrusted files: every read of ours is bounded, libheif's decoding is limited in size.
// Any thread, several at once.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace tarv::mediainfo {

// Whether this build reads HEIF pictures (a build may be made without libheif).
bool heif_supported();

// What a HEIF or AVIF file's boxes say, nothing decoded.
struct HeifBoxes {
  std::string major_brand;
  uint32_t minor_version = 0;
  std::vector<std::string> compatible_brands;
  std::string primary_type;              // the primary item's type: "hvc1", "av01", "grid", ...
  int rotation = 0;                      // counter-clockwise degrees of its "irot": 0, 90, 180 or 270
  std::optional<int> mirror;             // the axis of its "imir"
  std::optional<int64_t> width, height;  // its "ispe" (before the rotation)
  bool sequence = false;                 // a "moov" track beside the items (an animated AVIF)
  // The first coded picture's configuration ("hvcC", "av1C"): chroma format (0 grey, 1 4:2:0, 2 4:2:2,
  // 3 4:4:4), bit depth and profile name as ffprobe names it.
  std::optional<int> chroma_format;
  std::optional<int> bit_depth;
  std::optional<std::string> profile;
};
// From the start of the file (the "meta" box normally sits there); none when it is not a HEIF file.
std::optional<HeifBoxes> heif_boxes_bytes(std::string_view head);
std::optional<HeifBoxes> heif_boxes(const std::string& path);

// A HEIF still picture: a HEIF or AVIF file without a sequence track (those are read as video by ffprobe).
bool is_heif_still(const std::string& path);

// The report's ffprobe-style document of a HEIF still: `format` (brands as tags), one picture stream
// (codec, stored size, pixel format, depth, colour tags) and its first frame (EXIF tags as ffmpeg names
// them, the XMP packet under "XML:com.adobe.xmp", the rotation and the ICC profile as side data). None with
// `error` set when the file cannot be read.
std::optional<Json> heif_document(const std::string& path, std::string* error);

// The picture as PNG bytes: 8-bit RGB or RGBA, or 16-bit when `keep_depth` and the picture has more than
// 8 bits; its ICC profile kept, its EXIF kept with the orientation set upright (the pixels are turned).
std::optional<std::string> heif_png(const std::string& path, bool keep_depth, std::string* error = nullptr);

// The picture decoded as heif_png has it, without the PNG: interleaved samples, rows packed without padding,
// 16-bit samples big-endian (ffmpeg's "rgb24", "rgba", "rgb48be" or "rgba64be"), with its ICC profile and its
// EXIF (TIFF form, orientation set upright). Handed to ffmpeg as raw video, it spares the PNG's deflate and
// ffmpeg's inflate of a large photo.
struct HeifPixels {
  int width = 0, height = 0;
  int depth = 8;  // 8 or 16
  bool alpha = false;
  std::string pix_fmt;
  std::string pixels;
  std::string icc, exif;
};
// With `jpeg_planes`, an opaque 8-bit picture comes as its decoded YCbCr 4:2:0 planes instead, BT.601 in full
// range as JPEG files hold them ("yuvj420p": Y, then Cb, then Cr, each packed), which a
// JPEG encoder takes as they are: no conversion to RGB and back.
std::optional<HeifPixels> heif_pixels(const std::string& path, bool keep_depth, std::string* error = nullptr,
                                      bool jpeg_planes = false);

// A PNG file of an 8- or 16-bit interleaved RGB(A) picture (16-bit samples big-endian), with optional ICC
// profile ("iCCP") and EXIF ("eXIf") chunks.
std::string encode_png(int width, int height, int depth, bool alpha, std::string_view pixels, size_t stride,
                       std::string_view icc = {}, std::string_view exif = {});

}  // namespace tarv::mediainfo
