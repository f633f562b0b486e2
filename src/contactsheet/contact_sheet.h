// Contact sheets of a local video: the preview data the page draws (thumbnails as data URLs, spec lines,
// track groups, layout), its cancel, the save of the sheet the page rendered, and the sheet composed with
// ffmpeg. Each call runs on its caller's thread and makes its thumbnails in a pool of its own; the cancel
// flag is process-wide and atomic. Never throws.
#pragma once
#include <optional>
#include <string>

#include "foundation/json.h"
#include "foundation/page_request.h"

namespace tarv::contactsheet {

// The page's requests, each read once from the call's [params] by its `from_page`.

// The preview of a video: its path ("" when the page gave no text).
struct PreviewRequest {
  std::string file_path;
  static foundation::PageRequest<PreviewRequest> from_page(const foundation::PageArgs& args);
};

// The page's rendered sheet to save: the output path and the picture as a data URL ("" when not given).
struct SaveSheetRequest {
  std::string output_path, data_url;
  // The request, or the user's sentence when the page's value is no request (not an object, a path or data
  // that is not a text).
  static foundation::PageRequest<SaveSheetRequest> from_page(const foundation::PageArgs& args);
};

// The sheet composed with ffmpeg: the video, the output path ("" when not given) and the theme's name ("" or
// an unknown name: the default theme).
struct SheetRequest {
  std::string file_path, output_path, theme;
  static foundation::PageRequest<SheetRequest> from_page(const foundation::PageArgs& args);
};

Json contact_sheet_frames(const PreviewRequest& request);
Json cancel_contact_sheet_frames();
Json save_contact_sheet_image(const SaveSheetRequest& request);
Json generate_contact_sheet(const SheetRequest& request);

// A path or text usable inside single quotes as an ffmpeg filter option value: "\" becomes "/", ":" is
// escaped.
std::string _cs_escape_filter_path(const std::string& path);

// Refuses writes that could harm: a folder or a link at the destination, bytes that are not a JPEG, PNG or
// WebP matching the output's extension, more than 64 MiB. None when the write may go ahead.
std::optional<std::string> sheet_write_refusal(const std::string& output_path, const std::string& bytes);
inline constexpr size_t SHEET_MAX_BYTES = 64u * 1024 * 1024;

}  // namespace tarv::contactsheet
