// Contact sheets of a local video: the preview data the page draws (thumbnails as data URLs, spec lines,
// track groups, layout), its cancel, the save of the sheet the page rendered, and the sheet composed with
// ffmpeg. Each call runs on its caller's thread and makes its thumbnails in a pool of its own; the cancel
// flag is process-wide and atomic. Never throws.
#pragma once
#include <optional>
#include <string>

#include "foundation/json.h"

namespace tarv::contactsheet {

Json contact_sheet_frames(const Json& params);
Json cancel_contact_sheet_frames();
Json save_contact_sheet_image(const Json& params);
Json generate_contact_sheet(const Json& params);

// A path or text usable inside single quotes as an ffmpeg filter option value: "\" becomes "/", ":" is
// escaped.
std::string _cs_escape_filter_path(const std::string& path);

// Refuses writes that could harm: a folder or a link at the destination, bytes that are not a JPEG, PNG or
// WebP matching the output's extension, more than 64 MiB. None when the write may go ahead.
std::optional<std::string> sheet_write_refusal(const std::string& output_path, const std::string& bytes);
inline constexpr size_t SHEET_MAX_BYTES = 64u * 1024 * 1024;

}  // namespace tarv::contactsheet
