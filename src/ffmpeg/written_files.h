// What an ffmpeg command line writes, read as ffmpeg reads it: its outputs (every word that is neither an
// option nor an option's value), the files named by options that write one (-passlogfile, -vstats_file,
// -progress, -sdp_file, -dump_attachment, the segment and playlist names) and those named inside filter graphs
// by the filters that write one (metadata and ametadata print files, psnr/ssim statistics, signature,
// vidstabdetect, libvmaf). Pure; any thread.
#pragma once
#include <string>
#include <vector>

namespace tarv::ffmpeg {

struct FfmpegWrite {
  std::string option;    // the option that names it ("-passlogfile", "-vf"), empty for an output
  std::string path;      // as written, without a "file:" prefix
  bool output = false;   // an output of the command (not a side file)
  bool network = false;  // an output to a network address or a pipe, not a local file
  bool report = false;   // -report, -vstats: a log file of ffmpeg's naming in the working folder
};

std::vector<FfmpegWrite> ffmpeg_written_files(const std::vector<std::string>& args);

// ffmpeg's own options that take no value (ffmpeg 5.1); their "no" forms ("-nostats") too.
bool ffmpeg_flag_option(const std::string& name);

}  // namespace tarv::ffmpeg
