// What ffprobe said about a file's first video stream (frame rates, pixel shape and format, transfer and
// primaries), remembered per (path, modification time, size) so that the frame picker's report, its
// thumbnails and the frame export of one file share one ffprobe run instead of each starting its own.
// Any thread.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json.h"

namespace tarv::mediainfo {

// "key=value" pairs in ffprobe's own order, as `-show_entries stream=… -of default=nw=1` prints them.
using StreamFields = std::vector<std::pair<std::string, std::string>>;

// The fields of the file's first video stream remembered for it as it is now (unchanged time and size).
std::optional<StreamFields> remembered_stream_fields(const std::string& path);
void remember_stream_fields(const std::string& path, const StreamFields& fields);

// The same fields read from a JSON document of `ffprobe -show_streams` of the whole file (its first video
// stream); none when the document has no video stream.
std::optional<StreamFields> stream_fields_from_document(const Json& doc);

}  // namespace tarv::mediainfo
