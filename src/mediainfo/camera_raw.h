// Camera RAW files (DNG, CR2, NEF, ARW), whose sensor mosaic this ffmpeg reads as a plain TIFF picture (no
// white balance, colour matrix or gamma; the mosaic's size, or the small preview's), are read with libraw:
// their facts for the media report in the form of an ffprobe document, and the picture rendered as a raw
// converter renders it (the camera's white balance and colour matrix, sRGB primaries, BT.709 gamma, turned
// as the file says) for the conversions. Untrusted files: libraw reads them within its own memory limit, and
// a mosaic larger than CAMERA_RAW_MAX_PIXELS is refused before it is unpacked. Any thread, several at once.
#pragma once
#include <optional>
#include <string>

#include "foundation/json.h"
#include "mediainfo/heif_file.h"

namespace tarv::mediainfo {

// Whether this build reads camera RAW files (a build may be made without libraw).
bool camera_raw_supported();

// A file named as one of the camera RAW formats the report names (config::MEDIA_INFO_RAW_TIFF_FORMATS)
// whose first bytes are a TIFF header (all four are TIFF-structured). Nothing decoded.
bool is_camera_raw_name(const std::string& path);
bool is_camera_raw(const std::string& path);

constexpr long long CAMERA_RAW_MAX_PIXELS = 400LL * 1000 * 1000;

// The report's ffprobe-style document of a camera RAW file: `format` ("camera_raw"), one picture stream (the
// rendered picture's size before its turn, the sensor's bit depth) and its first frame (the file's EXIF and
// GPS tags as ffmpeg names them, the turn as side data). None with `error` set when libraw cannot read it.
std::optional<Json> camera_raw_document(const std::string& path, std::string* error);

// The picture rendered: interleaved RGB, rows packed, 8-bit ("rgb24") or, with `keep_depth`, 16-bit
// little-endian ("rgb48le"), already turned upright. Its EXIF is left to the source file (exiv2 reads all
// four formats); no ICC profile (the samples are sRGB).
std::optional<HeifPixels> camera_raw_pixels(const std::string& path, bool keep_depth, std::string* error = nullptr);

}  // namespace tarv::mediainfo
