// Readable titles from raw post texts, and the names of the pictures the gallery-dl fallback fetches.
// Pure; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarv::linkrules {

struct PostTitleOptions {
  std::optional<std::string> uploader;
  std::optional<double> timestamp;         // seconds since the epoch
  std::optional<std::string> upload_date;  // YYYYMMDD
  int max_len = 80;
  bool repli = true;                    // fall back to uploader/date/platform when nothing is left
  std::optional<std::string> platform;  // platform id of the link
};

std::optional<std::string> clean_post_title(const std::optional<std::string>& title,
                                            const PostTitleOptions& options = {});
std::optional<std::string> gallery_title_from_output(std::string_view output_path);
std::optional<std::string> gallery_dl_filename(const std::optional<std::string>& title, bool numbered);

// A title made fit to be a file stem on every system the files may travel to: control characters dropped,
// the nine characters Windows refuses replaced by "_", white space runs collapsed, outer blanks and trailing
// dots removed, cut to `max_chars` code points (never inside a character), and a reserved device name
// (CON, NUL, COM1, LPT1, ...) prefixed with "_". Invalid UTF-8 bytes become U+FFFD. Empty when nothing is left.
std::string safe_file_title(std::string_view title, size_t max_chars = 100);
// True for the device names Windows reserves (with or without an extension, any case).
bool is_reserved_device_name(std::string_view stem);

}  // namespace tarv::linkrules
