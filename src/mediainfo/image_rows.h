// EXIF value formatting, the camera and advanced metadata rows, and the technical fields of the image
// section of the media report. Pure functions over tag maps and the header readers' results; any thread.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json.h"
#include "mediainfo/image_readers.h"

namespace tarv::mediainfo {

using TagList = std::vector<std::pair<std::string, std::string>>;  // tag name -> text, in input order

// ---- EXIF values ----
std::vector<std::optional<double>> _media_info_exif_numbers(const std::optional<std::string>& value);
std::optional<double> _media_info_exif_number(const std::optional<std::string>& value);
std::optional<std::string> _media_info_exposure_time(const std::optional<std::string>& value);
std::string _media_info_short_number(double value, int digits = 1);
std::optional<std::string> _media_info_dpi_label(const std::optional<std::pair<int64_t, int64_t>>& dpi);
// `tags`: cleaned tags (name -> text); reads the GPSInfo/ names.
std::optional<std::string> _media_info_gps_label(const TagList& tags);
std::optional<std::string> _media_info_flash_label(const std::optional<std::string>& value);

// ffprobe 5.1 names the Exif sub-IFD and GPS tags without their group prefix ("ExposureTime",
// "GPSLatitude", "0xA434"); newer builds write "ExifIFD/ExposureTime". Bare names are mapped to the
// prefixed ones so that the rows below find them whichever build ran.
std::string normalize_exif_tag_name(const std::string& name);

struct ImageMetadata {
  Json camera = Json::array();    // MediaRow list
  Json advanced = Json::array();  // MediaRow list
  bool has_gps = false;
};
ImageMetadata _media_info_image_metadata(const TagList& tags);

// ---- Technical fields ----
std::optional<std::string> _media_info_color_mode(const std::string& pix_fmt, const std::string& codec_name);
// `frame`: the first ffprobe frame of the image stream, or nullptr.
Json _media_info_image_technical(const std::string& path, const std::string& codec_name, const std::string& pix_fmt,
                                 const std::optional<std::string>& profile, const Json* frame,
                                 const std::optional<WebpInfo>& webp, const std::optional<GifInfo>& gif);

// An EXIF UserComment as text, as exiftool reads it: the decoder's list of its bytes ("65,  83, ...") is an
// 8-byte character code (ASCII, UNICODE, or none) and the comment; none when empty or of another code (JIS).
std::optional<std::string> _media_info_user_comment(const std::string& value);

// Tag list of a JSON tags object: keys and values as text, values trimmed (entries kept in order).
TagList tag_list_from_json(const Json* tags, bool normalize_names);

}  // namespace tarv::mediainfo
