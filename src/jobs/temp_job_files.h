// What a cancel must remove (the intermediate "__temp_" files of a run and the partial ffmpeg output), and
// the private folder for a run's temporary cookie files. Any thread.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarv::jobs {

struct TempStem {
  std::string folder;  // directory part of the argument ("" when none)
  std::string stem;
  bool operator==(const TempStem&) const = default;
};

struct CancelOutput {
  std::string path;
  bool existed_before = false;
};

std::vector<TempStem> temp_job_stems(const std::vector<std::string>& args);
std::optional<CancelOutput> cancel_output_target(const std::string& binary_path, const std::vector<std::string>& args);
// Removes, per stem, the file named exactly the stem and every file named the stem + "." or "_" + anything.
int remove_temp_job_files(const std::vector<TempStem>& stems);

// Removes the unfinished pieces yt-dlp keeps of `destination` ("<destination>.part", ".ytdl", ".part-Frag<n>")
// that `made_by_run` says the run made (a line a title forged may name a file whose pieces the user keeps
// from an earlier, paused download); never the destination itself. Answers how many files went.
int remove_partial_download(const std::string& destination,
                            const std::function<bool(const std::string& piece)>& made_by_run);

// Private folder (0700) for secrets a run puts on disk, under the data folder.
std::filesystem::path private_temp_dir();
// Writes `text` to a new 0600 file "temp_cookies_<purpose>_<32 hex>.txt" in the private folder; none on error.
std::optional<std::filesystem::path> write_temp_cookie_file(const std::string& purpose, const std::string& text);
// Removes cookie files left by an earlier run of the application (a crash); called once at start.
int sweep_temp_cookie_files();
// 32 lowercase hex digits of a random (version 4) UUID.
std::string uuid4_hex();

}  // namespace tarv::jobs
