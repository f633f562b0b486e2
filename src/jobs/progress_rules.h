// How the worker turns a tool's output lines into progress events and produced-file names (yt-dlp rules
// Y1-Y8, ffmpeg rules F1-F3). A file name is read only from a line that is the tool's own (its tag at the
// start of the line, never inside a title) and kept only when it lies in the job's folders and may be the
// run's own: a title with a newline opens a line of its own, so a line's tag alone proves nothing of a file
// that was there before the run. Pure state plus an event sink; used on the worker thread only.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/page_request.h"

namespace tarv::jobs {

struct ProgressSink {
  std::function<void(double percent, const std::string& speed, const std::string& eta)> progress;  // mapped
  std::function<void(const std::string& path)> output;
  // Whether a path read from a tool's line lies in the job's own folders; a path elsewhere is never the
  // job's (unset: every path is).
  std::function<bool(const std::string& path)> in_job;
  // Whether a file a line names may be the run's own: not there yet, or made or changed since the run began
  // (unset: every file may). A file found in place is still recorded as found; it is never the run's download.
  std::function<bool(const std::string& path)> runs_own;
};

struct OutputState {
  // per attempt
  int ytdlp_current_file = 0;
  bool ytdlp_in_postprocess = false;
  bool ytdlp_output_detected = false;
  std::optional<std::string> ytdlp_last_download_dest;
  std::optional<std::string> ytdlp_first_media_dest;
  bool ytdlp_in_side_file = false;
  bool ytdlp_single_file = false;  // the first media file is a whole format, not a piece of a merge
  // Media files yt-dlp found in place and did not download ("... has already been downloaded"), in order.
  std::vector<std::string> ytdlp_kept;
  // What yt-dlp said of the page it read: its own id ("[generic] walk: Extracting information"), the ids of the
  // videos it downloaded formats for, and whether it walked a playlist.
  std::optional<std::string> ytdlp_page_id;
  std::vector<std::string> ytdlp_video_ids;
  bool ytdlp_playlist = false;
  // Whether the run was a page with one embedded <video> that yt-dlp numbered all the same ("walk-1",
  // "<page title> (1)"): the page's own title names the file. A playlist, or several videos, keep theirs.
  bool ytdlp_single_page_embed() const {
    return !ytdlp_playlist && ytdlp_page_id && ytdlp_video_ids.size() == 1 &&
           ytdlp_video_ids.front() == *ytdlp_page_id + "-1";
  }
  // whole run
  std::optional<double> total_duration;
  std::optional<double> source_fps;

  void reset_attempt() {
    ytdlp_current_file = 0;
    ytdlp_in_postprocess = false;
    ytdlp_output_detected = false;
    ytdlp_last_download_dest.reset();
    ytdlp_first_media_dest.reset();
    ytdlp_in_side_file = false;
    ytdlp_single_file = false;
    ytdlp_kept.clear();
    ytdlp_page_id.reset();
    ytdlp_video_ids.clear();
    ytdlp_playlist = false;
  }
};

using ProgressRange = foundation::ProgressRange;

// Applies the yt-dlp or ffmpeg rules to one logged line; a failure inside skips the rest of that line.
void apply_output_rules(bool is_ytdlp, const std::string& text, OutputState& st, const ProgressRange& range,
                        const ProgressSink& sink);

}  // namespace tarv::jobs
