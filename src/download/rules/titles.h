// Readable titles from raw post texts, and the names of the pictures the gallery-dl fallback fetches.
// Pure; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarv::download {

struct PostTitleOptions {
  std::optional<std::string> uploader;
  std::optional<double> timestamp;           // seconds since the epoch
  std::optional<std::string> upload_date;    // YYYYMMDD
  int max_len = 80;
  bool repli = true;                         // fall back to uploader/date/platform when nothing is left
  std::optional<std::string> platform;       // platform id of the link
};

std::optional<std::string> clean_post_title(const std::optional<std::string>& title,
                                            const PostTitleOptions& options = {});
std::optional<std::string> gallery_title_from_output(std::string_view output_path);
std::optional<std::string> gallery_dl_filename(const std::optional<std::string>& title, bool numbered);

}  // namespace tarv::download
