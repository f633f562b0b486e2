// One video-to-GIF conversion: the per-call object that probes the source, runs ffmpeg and gifsicle steps
// as the job's processes (so the page's pause, resume and cancel reach them), renders with one palette for
// the clip or one per frame, optimises, moves the result into place and reports through the job log.
// A conversion runs on the thread of the page call that started its job; one at a time per Backend.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/gif_search_rules.h"
#include "convert/gif_values.h"
#include "foundation/json.h"
#include "foundation/threads.h"
#include "jobs/fwd.h"

namespace tarv::convert {

// ---- Readings of the machine, replaceable by tests ----
// Memory that can be handed to a new process without swapping (MemAvailable), in bytes; none when unknown.
std::optional<double> available_memory_bytes();
void set_available_memory_reader(std::function<std::optional<double>()> reader);  // empty: /proc/meminfo
int processor_count();
void set_processor_count_reader(std::function<int()> reader);  // empty: the online processors
// How long a step may keep running after its output ended (600 s); tests shorten it.
double post_output_wait_s();
void set_post_output_wait_s(double seconds);

// What the installed ffmpeg's palette filters accept (probed once per ffmpeg program).
struct PaletteAbilities {
  int min_colors = 2;                  // palettegen's smallest max_colors
  std::vector<std::string> ditherers;  // paletteuse's dither names, "none" included
};
PaletteAbilities palette_abilities(const std::string& ffmpeg_path);

// The conversion entry. `within_job`: called by the download dispatch inside a running job (a job that
// already ended, by a cancel, is not restarted); otherwise a job is started when none is running.
// An option that does not convert answers {ok:false, error, refused:true} before anything runs, with no
// job end: the caller reports it.
Json run_gif_conversion(jobs::Backend& backend, const GifRequest& request, const ProgressRange& progress,
                        bool within_job);

// The conversion's steps answer in one style: the value, or the sentence that says why there is none (which
// stops the job when it comes from a program that cannot start or a file that cannot be made).
struct StepEnd {  // a tool step's exit code; none when the program could not be started
  std::optional<int> code;
  std::string error;
  explicit operator bool() const { return code.has_value(); }
  int operator*() const { return *code; }
  bool operator==(int v) const { return code == v; }
};
struct TempFile {  // a new private temporary file; none when it could not be made
  std::optional<std::string> path;
  std::string error;
  explicit operator bool() const { return path.has_value(); }
  const std::string& operator*() const { return *path; }
};
struct Done {  // a step that makes files: done, or why not
  bool ok = true;
  std::string error;
  static Done failed(std::string why) { return Done{false, std::move(why)}; }
};

class GifConversion {
 public:
  GifConversion(jobs::Backend& backend, double outer_start, double outer_end);
  ~GifConversion();
  GifConversion(const GifConversion&) = delete;
  GifConversion& operator=(const GifConversion&) = delete;

  Json run(const GifRequest& request, bool within_job);

  double outer_scale(double pct) const { return outer_start + pct / 100.0 * (outer_end - outer_start); }

  // One tool step to its end. The exit code, 130 when the job was already cancelled, GIF_STEP_ABORTED
  // when abort_check (asked at each progress line, with the time reached) or abort_poll (asked every
  // ABORT_POLL_S on a thread of its own, for a step that prints no progress until its end, such as ffmpeg's
  // palettegen) stopped it, -1 when it outlived its output by the post-output wait; none when the program
  // could not be started, with why.
  static constexpr double ABORT_POLL_S = 0.1;
  StepEnd run_sync(const std::string& binary_path, const std::vector<std::string>& args, const std::string& step_name,
                   bool silent = false, std::pair<double, double> step_range = {0, 100}, double total_duration = 0,
                   const std::function<bool(double)>& abort_check = nullptr,
                   const std::function<bool()>& abort_poll = nullptr);
  double get_video_duration(const std::string& video_path);
  // The picture as it is shown: rotation applied, and non-square pixels brought to square (`non_square`).
  struct Dimensions {
    long long width = 0, height = 0, fps = 0;
    bool non_square = false;
  };
  std::optional<Dimensions> get_video_dimensions(const std::string& video_path);
  // The three questions above and the source's colour-tag fix (ffmpeg::source_color_tags_fix) answered from
  // one ffprobe run (format, streams and the first packet's frames); none when that run fails, and the caller
  // then asks each question on its own.
  struct SourceFacts {
    double duration = 0;
    std::optional<Dimensions> dimensions;
    std::string color_fix;
    bool hdr = false;    // PQ or HLG, with valid colour tags
    bool alpha = false;  // the first video stream's pixels carry transparency
    // The colour the frames are told before the tone map, when only the Matroska Colour element states it.
    std::string frames_colour;
  };
  std::optional<SourceFacts> probe_source(const std::string& video_path);

  // Renders and finishing without a size limit.
  Done build_and_run_pipeline(long long fps, long long height, long long colors, long long lossy,
                              double video_duration);
  Done render_global_palette(long long fps, long long height, long long colors, const std::string& filter_chain,
                             double video_duration);
  Done optimize_and_finalize(long long lossy);
  Done finalize_output(const std::string& winning_path);
  void _safe_unlink_search_temp(const std::string& path);

  // A new empty file "<prefix><random><suffix>" in the conversion's private folder, or why there is none.
  TempFile make_temp(const std::string& prefix, const std::string& suffix);
  std::string ffmpeg_path() const;
  std::string gifsicle_binary() const;
  // The palettegen text for a colour count, raised to what this ffmpeg accepts (logged once).
  std::string palettegen(long long colors, bool keep_alpha);

  // ---- State shared by the steps ----
  jobs::Backend& self;
  jobs::JobSlot& slot;
  double outer_start, outer_end;
  std::string input_path, output_path, clip_args, scale_algo, dither, loop_arg, alpha_arg, optimize;
  std::vector<std::string> clip_argv, loop_argv;
  long long lossy = 0;
  double speed = 1.0;
  std::string direction = "forward";
  std::optional<Crop> crop;
  bool palette_per_frame = false;
  long long original_colors = 256, original_fps = 15, original_height = 480;
  double duration = 0;
  std::optional<long long> src_width, src_height;
  bool portrait = false;
  std::string color_fix;
  std::string sar_fix;   // the filter that squares non-square pixels (an anamorphic source), else empty
  std::string tone_map;  // an HDR source's tone map to BT.709 SDR, else empty
  // An animated picture at the source's rate keeps its own timing: no rate filter (which drops frames of
  // uneven delays), every frame at its delay, and the last one's written back (the muxer repeats the one
  // before it). Its last delay in ms when known.
  bool source_timing = false;
  std::optional<int> source_last_delay_ms;
  // The lossless APNG an animated WebP source is decoded into (this ffmpeg reads no animated WebP).
  std::optional<std::string> decoded_webp;
  // The filters every render starts with: the colour-tag fix, the tone map, then the square-pixel fix.
  std::string source_filters() const;
  std::optional<std::string> palette_file, temp_gif_file;
  PaletteAbilities abilities;

  bool keep_alpha() const { return !alpha_arg.empty(); }
  // Transparency kept from a source that has some: ffmpeg's encoder draws a frame over the one before it, or only
  // what changed, and so keeps pixels the source's own frames cleared (a shape disposed of, a frame turning
  // transparent). Each frame is then written whole and cleared once shown; gifsicle's optimisation, which keeps
  // what is shown, takes the repetition out again.
  bool whole_frames = false;
  // The GIF encoder's options of every render: whole frames when they are needed.
  std::vector<std::string> gif_encoder_args() const;
  // A GIF just rendered, its frames cleared once shown when whole frames are needed.
  Done clear_frames_once_shown(const std::string& gif) const;

 private:
  void end_job(int code);
  Json refuse(const std::string& error);
  std::string temp_dir_;
  bool min_colors_logged_ = false;
};

}  // namespace tarv::convert
