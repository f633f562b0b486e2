// The gallery-dl fallback: downloads a post that yt-dlp could not fetch (pictures, carousels) as the job's
// current process, with per-item progress, produced-file events and audio extraction for audio jobs.
// Runs on the job's worker thread.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarv::jobs {

class Backend;
struct JobSlot;

struct GalleryOptions {
  std::optional<std::string> range_limit;
  std::optional<long long> expected_count;
  bool images_only = false;
  bool convert_to_temp = false;
  std::function<double(double)> progress_scale;
  std::string auth_source = "none";
  std::optional<std::string> title;
  bool quoted = false;
};

// True when gallery-dl ended with code 0 having named at least one existing file.
bool try_gallery_dl_fallback(Backend& b, JobSlot& s, const std::string& url, const std::vector<std::string>& cmd,
                             const GalleryOptions& options);
// Turns the downloaded videos of an audio job (-x) into audio files; the files to report.
std::vector<std::string> gallery_files_to_audio(Backend& b, JobSlot& s, const std::vector<std::string>& files,
                                                const std::vector<std::string>& cmd);

// Removes a folder with its content, silently.
void cleanup_temp_dir_silent(const std::string& dir);
// argv[0]-style lookup: the path itself when it has a "/", else the first executable on PATH; "" if none.
std::string find_program(const std::string& name);

}  // namespace tarv::jobs
