// The conversion driver, the step runner, the source probes and the no-limit pipeline.
#include "convert/gif_conversion.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include "convert/animated_images.h"
#include "convert/gif_search.h"
#include "convert/image_conversion.h"
#include "ffmpeg/retry.h"
#include "ffmpeg/source_adapt.h"
#include "foundation/folders.h"
#include "foundation/os_files.h"
#include "foundation/pyfmt.h"
#include "foundation/pyjson.h"
#include "foundation/regex.h"
#include "foundation/threads.h"
#include "jobs/backend.h"
#include "jobs/job_process.h"
#include "jobs/job_slot.h"
#include "jobs/job_support.h"
#include "linkrules/jobcommand.h"
#include "mediainfo/media_report.h"
#include "mediainfo/stream_labels.h"
#include "plateforme/child_process.h"
#include "tools/tool_paths.h"

namespace tarv::convert {

namespace fs = std::filesystem;
namespace g = config::gif;

namespace {

// Turns a video or animation into a GIF by running ffmpeg and then gifsicle as child processes.
// GifConversion::run copies the request into the object's fields, checks the files, probes the
// source, then renders through GifSearch under a size limit or through build_and_run_pipeline
// without one. The order matters: the probe relies on the options already read, and the render on
// what the probe stored. Steps share run_sync, which handles cancel, pause and progress, and files
// from make_temp share one folder that the destructor deletes.
const Json CANCELLED = Json{{"ok", false}, {"error", "Cancelled by user"}, {"cancelled", true}};

std::string f2(double v) { return foundation::format_f(v, 2); }

// Counts in units of 1048576 bytes, so 1572864 bytes give 1.5. A file that cannot be measured
// counts as 0.
double file_mb(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(foundation::path_from_utf8(path), ec);
  return ec ? 0.0 : static_cast<double>(n) / 1048576.0;
}

}  // namespace

GifConversion::GifConversion(jobs::Backend& backend, double start, double end)
    : self(backend), slot(backend._job_slot()), outer_start(start), outer_end(end) {}

// Takes the palette, the raw GIF and other files from make_temp with it. The finished GIF must
// have been moved out by finalize_output before this runs.
GifConversion::~GifConversion() {
  std::error_code ec;
  if (!temp_dir_.empty()) fs::remove_all(foundation::path_from_utf8(temp_dir_), ec);
}

std::string GifConversion::ffmpeg_path() const { return jobs::tool_path("ffmpeg"); }

// The configured path comes first; the lookup by name is the fallback when it is empty.
std::string GifConversion::gifsicle_binary() const {
  auto p = tools::tool_paths().gifsicle;
  if (p.empty()) p = tools::get_binary_path("gifsicle");
  return foundation::path_to_utf8(p);
}

// The folder is made on the first call and reused by later ones. The file is really created, which
// reserves its name, then closed so that a tool can write over it; this is why the ffmpeg commands
// here pass -y. On failure the result holds no path, only the error.
TempFile GifConversion::make_temp(const std::string& prefix, const std::string& suffix) {
  if (temp_dir_.empty()) {
    // One private folder per conversion: no other local user can see, plant or replace its files.
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    fs::path tmpl = tmp / "tarv_gif_XXXXXX";
    if (!foundation::make_temp_folder(tmpl)) {
      return TempFile{std::nullopt, "Cannot create a temporary folder: " + std::string(std::strerror(errno))};
    }
    temp_dir_ = foundation::path_to_utf8(tmpl);
  }
  // The random part sits before the suffix, so the extension survives and ffmpeg can choose its
  // output format from it. The suffix length tells make_temp_file where the pattern ends.
  fs::path tmpl = foundation::path_from_utf8(temp_dir_ + "/" + prefix + "XXXXXXXX" + suffix);
  int fd = foundation::make_temp_file(tmpl, suffix.size());
  if (fd < 0) {
    return TempFile{std::nullopt, "Cannot create a temporary file: " + std::string(std::strerror(errno))};
  }
  foundation::close_file(fd);
  return TempFile{foundation::path_to_utf8(tmpl), ""};
}

// Compares the text with the one for the asked count to notice that the minimum was applied. With
// a minimum of 4 and 2 colors asked, the log says 4 instead of 2, once per conversion however
// often a palette is built.
std::string GifConversion::palettegen(long long colors, bool alpha) {
  std::string text = palettegen_with_minimum(colors, alpha, abilities.min_colors);
  if (text != gif_palettegen_filter(colors, alpha) && !min_colors_logged_) {
    min_colors_logged_ = true;
    self._js_append_log("[GIF] This ffmpeg's palette takes at least " + std::to_string(abilities.min_colors) +
                        " colors: asking for " + std::to_string(abilities.min_colors) + " instead of " +
                        std::to_string(colors));
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Step runner and probes.

StepEnd GifConversion::run_sync(const std::string& binary_path, const std::vector<std::string>& args,
                                const std::string& step_name, bool silent, std::pair<double, double> step_range,
                                double total_duration, const std::function<bool(double)>& abort_check,
                                const std::function<bool()>& abort_poll) {
  // Nothing is started after a cancel. The code 130 is non-zero, so callers stop as for a failed
  // step, and run then sees the cancel flag and answers CANCELLED.
  if (slot.cancelled_by_user) return StepEnd{130, ""};
  if (!silent) self._js_append_log("[GIF] " + step_name);
  auto [start_pct, end_pct] = step_range;
  std::vector<std::string> argv{binary_path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  // A step that begins while the job is paused starts paused too.
  auto proc = jobs::JobProcess::start(argv, &error, slot.proc_paused.load());
  if (!proc) {
    // No exit code means the process never ran. Callers must test for this before comparing the
    // code with 0.
    return StepEnd{std::nullopt, error.empty() ? "cannot start " + binary_path : error};
  }
  slot.set_proc(proc);
  slot.proc_started_event.set();
  self._record_run_command(argv);
  // A cancel may arrive after the first check but before set_proc, when there is no process in the
  // slot to kill. Reading the flag again after set_proc closes that gap.
  if (slot.cancelled_by_user) proc->kill();

  static const foundation::Regex time_re(R"(time=(\d+):(\d+):(\d+(?:\.\d+)?))");
  std::vector<std::string> silent_tail;
  // Atomic because the poll thread and the output reader below can both set it.
  std::atomic<bool> aborted{false};
  // The poll's thread ends with the step, joined before anything it may have touched is read.
  jobs::Event ended;
  std::thread poller;
  // The poll covers stretches where the tool prints nothing, when abort_check is not called. The
  // thread uses this function's local variables by reference, so it must not outlive the call.
  if (abort_poll)
    poller = foundation::start_thread("gif-step-poll", [&] {
      // The wait returns true once the step has ended, which leaves the loop at once; otherwise
      // abort_poll is asked after each ABORT_POLL_S.
      while (!ended.wait_for(ABORT_POLL_S))
        if (!slot.cancelled_by_user && !aborted && abort_poll()) {
          aborted = true;
          proc->kill();
        }
    });
  // Must run before the function returns: destroying a thread that is still joinable terminates
  // the program.
  auto end_poll = [&] {
    ended.set();
    if (poller.joinable()) poller.join();
  };
  proc->read_lines(
      [&](const std::string& line) {
        std::string text = line;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        if (!text.empty() && !silent) {
          // Best effort: a page that is reloading, or no window at all, never fails a step.
          self._call_page_function("tarvAppendLog", Json::array({text}));
        } else if (!text.empty()) {
          // A silent step keeps only its last 8 non-empty lines, to be logged if it fails.
          silent_tail.push_back(text);
          if (silent_tail.size() > 8) silent_tail.erase(silent_tail.begin());
        }
        // A total_duration of 0 switches off both the progress and abort_check; the gifsicle step
        // passes 0.
        if (total_duration > 0 && text.find("time=") != std::string::npos) {
          if (auto m = time_re.search(text)) {
            // For example "time=00:01:30.50" is 90.5 seconds. With a total of 181 seconds and a
            // step range of 5 to 90, the progress is 0.5 and the overall value 47.5, before
            // outer_scale maps it into the range given by the caller.
            double t =
                std::stod(m->group(1)) * 3600 + std::stod(m->group(2)) * 60 + parse_py_float(m->group(3)).value_or(0);
            // The total is an estimate, so the time may run past it; the cap keeps the bar within
            // the step's range.
            double step_progress = std::min(1.0, t / total_duration);
            double overall = start_pct + (end_pct - start_pct) * step_progress;
            self._call_react_callback("onProgress", Json::array({outer_scale(overall), "", ""}));
            if (abort_check && !aborted && abort_check(t)) {
              aborted = true;
              proc->kill();
            }
          }
        }
        return true;
      },
      true);
  int code;
  // The output has been read by now, so this only waits for the exit itself. A process that does
  // not exit in time is killed and waited for, and the step gets code -1.
  if (auto c = proc->wait_for(post_output_wait_s())) {
    code = *c;
  } else {
    proc->kill();
    proc->wait();
    code = -1;
    self._js_append_log("[GIF] " + step_name + " timed out after 10 minutes");
  }
  end_poll();
  // A step stopped by abort_check or abort_poll gets its own code, so the caller can tell it from
  // a failed tool. A user's cancel takes precedence and keeps the process's exit code.
  if (aborted && !slot.cancelled_by_user) return StepEnd{GIF_STEP_ABORTED, ""};
  if (code != 0 && silent && !slot.cancelled_by_user) {
    self._js_append_log("[GIF] " + step_name + " failed (code " + std::to_string(code) + ")");
    for (const auto& t : silent_tail) self._js_append_log(t);
  }
  // Moves the bar to the end of the step's range whatever the exit code, so the next step starts
  // from its own lower bound.
  self._call_react_callback("onProgress", Json::array({outer_scale(end_pct), "", ""}));
  return StepEnd{code, ""};
}

namespace {
// Accepts the duration as a number or as text, the form ffprobe writes. Anything missing,
// unreadable or not finite gives 0, which callers treat as unknown.
double duration_of_format(const Json& doc) {
  auto f = doc.find("format");
  if (f == doc.end() || !f->is_object()) return 0;
  auto d = f->find("duration");
  if (d == f->end()) return 0;
  if (d->is_number()) return d->get<double>();
  if (d->is_string()) {
    auto v = parse_py_float(d->get<std::string>());
    if (v && std::isfinite(*v)) return *v;
  }
  return 0;
}
}  // namespace

double GifConversion::get_video_duration(const std::string& video_path) {
  auto r = plateforme::run_capture_split(
      {jobs::tool_path("ffprobe"), "-v", "quiet", "-print_format", "json", "-show_format", video_path}, 10);
  if (!r.started || r.exit_code != 0) return 0;
  auto doc = foundation::parse_json(plateforme::utf8_with_replacement(r.out));
  return doc && doc->is_object() ? duration_of_format(*doc) : 0;
}

namespace {
// A stream's picture as shown: rotation applied by the geometry, and a sample aspect ratio other than 1:1
// widening (or narrowing) the stored width, the height after a quarter turn.
std::optional<GifConversion::Dimensions> shown_dimensions(const Json& stream) {
  auto geo = mediainfo::_media_info_geometry(stream);
  long long w = geo.width.value_or(0), h = geo.height.value_or(0);
  // A stream without a known size gives nothing, and the callers go on to the next video stream.
  if (w == 0 || h == 0) return std::nullopt;
  auto rate = mediainfo::_media_info_frame_rate(stream).fps;
  // The rate is cut to a whole number: 29.97 becomes 29, and a rate below 1 becomes 0, the same as
  // unknown.
  long long fps = rate && *rate > 0 ? static_cast<long long>(*rate) : 0;
  GifConversion::Dimensions d{w, h, fps};
  if (geo.sar.num > 0 && geo.sar.den > 0 && geo.sar.num != geo.sar.den) {
    d.non_square = true;
    // The aspect ratio belongs to the stored width. After a quarter turn that side is the shown
    // height, so the correction goes there.
    long long& stored_width = geo.rotation == 90 || geo.rotation == 270 ? d.height : d.width;
    // Rounded down to an even number: 721 at a ratio of 3:2 is 1081.5, cut to 1081 and then to
    // 1080. The result is at least 1.
    stored_width = std::max(1LL, static_cast<long long>(static_cast<double>(stored_width) * geo.sar.value()) / 2 * 2);
  }
  return d;
}
}  // namespace

// Joins the filters that are set, with no stray commas. The order counts: the colour tags must be
// right before the tone mapping reads them, and the pixels are squared last.
std::string GifConversion::source_filters() const {
  std::string out;
  for (const std::string& f : {color_fix, tone_map, sar_fix})
    if (!f.empty()) out += (out.empty() ? "" : ",") + f;
  return out;
}

// The separate probe used by read_source when probe_source gave nothing. It returns the first
// video stream with a known size.
std::optional<GifConversion::Dimensions> GifConversion::get_video_dimensions(const std::string& video_path) {
  auto r = plateforme::run_capture_split(
      {jobs::tool_path("ffprobe"), "-v", "quiet", "-print_format", "json", "-show_streams", video_path}, 10);
  if (!r.started || r.exit_code != 0) return std::nullopt;
  auto doc = foundation::parse_json(plateforme::utf8_with_replacement(r.out));
  if (!doc || !doc->is_object() || !doc->contains("streams") || !(*doc)["streams"].is_array()) return std::nullopt;
  for (const auto& s : (*doc)["streams"]) {
    if (!s.is_object() || s.value("codec_type", "") != "video") continue;
    if (auto d = shown_dimensions(s)) return d;
  }
  return std::nullopt;
}

// Gathers duration, size, alpha and colour in one run. It returns nothing if ffprobe failed or
// timed out, and read_source then falls back to the single probes.
std::optional<GifConversion::SourceFacts> GifConversion::probe_source(const std::string& video_path) {
  auto r = plateforme::run_capture_split(
      {jobs::tool_path("ffprobe"), "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
       // The one packet read is the first video stream's, not the file's first (a WebM's Opus comes first).
       "-select_streams", "v", "-read_intervals", "%+#1", "-show_entries",
       "frame=stream_index,pix_fmt,color_space,color_primaries,color_transfer", "-i", video_path},
      ffmpeg::COLOR_PROBE_TIMEOUT_S);
  if (!r.started || r.timed_out || r.exit_code != 0) return std::nullopt;
  auto doc = foundation::parse_json(plateforme::utf8_with_replacement(r.out));
  if (!doc || !doc->is_object()) return std::nullopt;
  SourceFacts facts;
  facts.duration = duration_of_format(*doc);
  const Json* first_video = nullptr;
  if (doc->contains("streams") && (*doc)["streams"].is_array()) {
    for (const auto& st : (*doc)["streams"]) {
      if (!st.is_object() || st.value("codec_type", "") != "video") continue;
      if (!first_video) {
        first_video = &st;
        // Alpha is read from the first video stream alone, while the size comes from the first
        // video stream that has one; the two can differ.
        facts.alpha = pix_fmt_has_alpha(st.value("pix_fmt", ""));
      }
      if (facts.dimensions) continue;
      facts.dimensions = shown_dimensions(st);
    }
  }
  // The colour fix reads the first video stream's first frame, as its own probe of that stream alone does.
  if (first_video && doc->contains("frames") && (*doc)["frames"].is_array()) {
    // Frames carry the stream's index, so a frame of another video stream is not mistaken for one
    // of the first.
    const Json index = first_video->value("index", Json());
    for (const auto& fr : (*doc)["frames"])
      if (fr.is_object() && fr.value("stream_index", Json()) == index) {
        Json frame = fr;
        frame.erase("stream_index");
        frame.erase("side_data_list");
        facts.color_fix = ffmpeg::color_tags_fix_of(frame, *first_video);
        if (facts.color_fix.empty()) {
          // The stream's own tag wins over the frame's. The two names are PQ and HLG. They are
          // looked at only when no tag fix is needed, so a source with invalid tags is not taken
          // for HDR.
          const std::string transfer = first_video->value("color_transfer", frame.value("color_transfer", ""));
          facts.hdr = transfer == "smpte2084" || transfer == "arib-std-b67";
        }
        break;
      }
  }
  // An untagged stream whose Matroska Colour element states PQ or HLG: its decoded frames say nothing.
  if (first_video && !facts.hdr && facts.color_fix.empty()) {
    ffmpeg::SourceVideo v;
    if (mediainfo::fill_colour_from_matroska_head(video_path, v) && v.hdr()) {
      facts.hdr = true;
      // The decoded frames carry no colour tags here, so this filter states them. read_source puts
      // it in front of the tone mapping.
      facts.frames_colour = ffmpeg::container_colour_setparams(v);
    }
  }
  return facts;
}

// ---------------------------------------------------------------------------------------------
// Renders and finishing without a size limit.

Done GifConversion::build_and_run_pipeline(long long fps, long long height, long long colors, long long lossy_value,
                                           double video_duration) {
  // The palette and raw GIF files are made on first use and kept in the object; a later render
  // writes over the same two files.
  for (auto [file, prefix, suffix] :
       {std::tuple{&palette_file, "tarv_palette_", ".png"}, std::tuple{&temp_gif_file, "tarv_temp_", ".gif"}}) {
    if (*file) continue;
    auto made = make_temp(prefix, suffix);
    if (!made) return Done::failed(made.error);
    *file = *made;
  }
  // The source's own delays are used only while the rate is still the source's. A lowered rate has
  // to resample the frames, so it goes into the filter chain as usual.
  const bool own_timing = source_timing && fps == original_fps;
  std::string chain = gif_filter_chain(own_timing ? 0 : fps, height, scale_algo, keep_alpha(), source_filters(),
                                       portrait, speed, direction, crop);
  // One ffmpeg run does both steps: the picture is split, one copy yields a palette for each frame
  // (stats_mode=single), and the other is drawn with it. new=1 makes paletteuse take up each new
  // palette instead of keeping the first.
  if (palette_per_frame) {
    std::string use = build_paletteuse_filter(dither, alpha_arg);
    // "paletteuse=dither=bayer" becomes "paletteuse=dither=bayer:new=1"; a filter with no options
    // needs "=" instead of ":".
    use = use.find('=') != std::string::npos ? use + ":new=1" : "paletteuse=new=1";
    std::vector<std::string> args = clip_argv;
    args.insert(args.end(), {"-i", input_path, "-filter_complex",
                             chain + ",split[tarvpa][tarvpb];[tarvpa]" + palettegen(colors, keep_alpha()) +
                                 ":stats_mode=single[tarvpal];[tarvpb][tarvpal]" + use});
    args.insert(args.end(), loop_argv.begin(), loop_argv.end());
    if (own_timing) args.insert(args.end(), {"-fps_mode", "passthrough", "-enc_time_base:v", "1/100"});
    const auto encoder = gif_encoder_args();
    args.insert(args.end(), encoder.begin(), encoder.end());
    args.insert(args.end(), {"-y", *temp_gif_file});
    auto code = run_sync(ffmpeg_path(), args,
                         "Steps 1-2/3: Creating GIF, one palette per frame (fps=" + std::to_string(fps) +
                             ", height=" + std::to_string(height) + ")...",
                         false, {0, 90}, video_duration);
    if (!code) return Done::failed(code.error);
    if (*code != 0) return Done::failed("GIF creation failed");
  } else {
    auto r = render_global_palette(fps, height, colors, chain, video_duration);
    if (!r.ok) return r;
  }
  // This and the delay below edit ffmpeg's raw GIF in place, so they must come before gifsicle
  // reads it.
  if (const Done cleared = clear_frames_once_shown(*temp_gif_file); !cleared.ok) return cleared;
  if (own_timing && source_last_delay_ms && direction == "forward") {
    std::string why;
    // The delay follows the speed: 100 ms at double speed becomes 50 ms. Only a forward GIF
    // qualifies, since the others do not end on the source's last frame. A failure here is logged
    // and the GIF is kept.
    const int ms = static_cast<int>(std::lround(*source_last_delay_ms / speed));
    if (!set_last_frame_delay(*temp_gif_file, "gif", ms, &why))
      self._js_append_log("[GIF] The last frame keeps the encoder's delay: " + why);
  }
  return optimize_and_finalize(lossy_value);
}

// Runs two passes over the same clip: the first reads its frames to write one palette picture, the
// second draws the GIF with it. Both use the same clip options and filter chain, so the palette
// matches the pictures it is applied to.
Done GifConversion::render_global_palette(long long fps, long long height, long long colors,
                                          const std::string& filter_chain, double video_duration) {
  std::vector<std::string> args = clip_argv;
  // "-update 1" with a single frame lets ffmpeg write one picture to a plain name, without a
  // numbered pattern.
  args.insert(args.end(),
              {"-i", input_path, "-vf", filter_chain + "," + palettegen(colors, keep_alpha()) + ":stats_mode=full",
               "-update", "1", "-frames:v", "1", "-y", *palette_file});
  auto code = run_sync(ffmpeg_path(), args, "Step 1/3: Generating palette (colors=" + std::to_string(colors) + ")...",
                       false, {0, 5}, video_duration);
  if (!code) return Done::failed(code.error);
  if (*code != 0) return Done::failed("Palette generation failed");
  // Starts the argument list afresh, dropping the first pass's options. In the filter below, [1:v]
  // is the palette, the second input.
  args = clip_argv;
  args.insert(args.end(), {"-i", input_path, "-i", *palette_file, "-filter_complex",
                           filter_chain + "[x];[x][1:v]" + build_paletteuse_filter(dither, alpha_arg)});
  args.insert(args.end(), loop_argv.begin(), loop_argv.end());
  // GIF counts in centiseconds: the encoder's own time base would round every delay twice.
  if (source_timing && fps == original_fps)
    args.insert(args.end(), {"-fps_mode", "passthrough", "-enc_time_base:v", "1/100"});
  const auto encoder = gif_encoder_args();
  args.insert(args.end(), encoder.begin(), encoder.end());
  args.insert(args.end(), {"-y", *temp_gif_file});
  code = run_sync(ffmpeg_path(), args,
                  "Step 2/3: Creating GIF (fps=" + std::to_string(fps) + ", height=" + std::to_string(height) + ")...",
                  false, {5, 90}, video_duration);
  if (!code) return Done::failed(code.error);
  if (*code != 0) return Done::failed("GIF creation failed");
  return Done{};
}

// Turns off two savings of ffmpeg's GIF encoder, cropping a frame to its changed area and making
// unchanged pixels transparent. Frames that are cleared after being shown must each hold the whole
// picture, or parts of it would vanish.
std::vector<std::string> GifConversion::gif_encoder_args() const {
  if (!whole_frames) return {};
  return {"-gifflags", "-offsetting-transdiff"};
}

// Goes together with gif_encoder_args: both depend on whole_frames, and clearing is only right for
// frames written in full. Without that flag it succeeds and changes nothing.
Done GifConversion::clear_frames_once_shown(const std::string& gif) const {
  if (!whole_frames) return Done{};
  std::string why;
  if (!clear_gif_after_each_frame(gif, &why)) return Done::failed("The GIF's frames could not be set apart: " + why);
  return Done{};
}

// gifsicle writes to a second file, so its input stays intact if it fails. A lossy value of 0 is
// still passed, as "--lossy=0".
Done GifConversion::optimize_and_finalize(long long lossy_value) {
  std::string gifsicle = gifsicle_binary();
  auto opt_temp = make_temp("tarv_opt_", ".gif");
  if (!opt_temp) return Done::failed(opt_temp.error);
  // Deletes the optimized file on any early return. After a successful finalize_output the file
  // has already gone from this path, and the removal does nothing.
  struct Drop {
    std::string p;
    ~Drop() {
      std::error_code ec;
      fs::remove(foundation::path_from_utf8(p), ec);
    }
  } drop{*opt_temp};
  auto code = run_sync(gifsicle, {optimize, "--lossy=" + std::to_string(lossy_value), *temp_gif_file, "-o", *opt_temp},
                       "Step 3/3: Optimizing (lossy=" + std::to_string(lossy_value) + ")...", false, {90, 100}, 0);
  if (!code) {
    return Done::failed("Optimization failed: " + code.error);
  }
  if (*code != 0) return {false, "Gifsicle optimization failed"};
  return finalize_output(*opt_temp);
}

Done GifConversion::finalize_output(const std::string& winning_path) {
  // The old GIF is replaced only by a finished new one: a rename over it, or (across file systems) a copy
  // into a temporary sibling that is then renamed over it. It is built in private temporary files (0600);
  // the finished one gets the mode every other output gets from the user's umask.
  fs::path dest = foundation::path_from_utf8(output_path);
  std::error_code ec;
  if (dest.has_parent_path() && !fs::exists(dest.parent_path(), ec)) {
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return {false, "Optimization failed: " + ec.message()};
  }
  using namespace foundation;
  auto moved = rename_file(path_from_utf8(winning_path), dest);
  if (!moved) {
    apply_default_mode(dest);
    return {true, ""};
  }
  // EXDEV, a move between file systems, is the one error that copying can get round; any other
  // ends the attempt here.
  if (moved.value() != EXDEV) return {false, "Optimization failed: " + std::string(std::strerror(moved.value()))};
  // The sibling lies in the destination folder, so the last rename stays within one file system
  // and replaces the name in a single step.
  fs::path sibling = dest.parent_path() / path_from_utf8("." + path_to_utf8(dest.filename()) + ".XXXXXX");
  int fd = make_temp_file(sibling);
  if (fd < 0) return {false, "Optimization failed: " + std::string(std::strerror(errno))};
  bool ok = false;
  {
    std::ifstream in(path_from_utf8(winning_path), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ok = static_cast<bool>(in) || in.eof();
    ok = ok && write_all(fd, data);
    // The data is flushed to the disk before the rename, so the final name is not given to a file
    // that is still partly unwritten.
    ok = ok && sync_file(fd);
  }
  // Saved at once, because closing the file may change errno. If the write went well and the
  // rename failed, the rename's own code replaces it below.
  int saved = errno;
  close_file(fd);
  std::error_code renamed = ok ? rename_file(sibling, dest) : std::error_code();
  if (!ok || renamed) {
    if (ok) saved = renamed.value();
    fs::remove(sibling, ec);
    return {false, "Optimization failed: " + std::string(std::strerror(saved))};
  }
  fs::remove(foundation::path_from_utf8(winning_path), ec);
  apply_default_mode(dest);
  return {true, ""};
}

// An empty path or a file that is already gone is ignored, so a cleanup can call it without
// checking.
void GifConversion::_safe_unlink_search_temp(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove(foundation::path_from_utf8(path), ec);
}

// ---------------------------------------------------------------------------------------------
// The driver.

void GifConversion::end_job(int code) { self._js_download_finished_unless_cancelled(code); }

// Answers a request turned down before any render. Unlike the later failures in run, it does not
// call end_job; the "refused" field lets the caller tell the two apart.
Json GifConversion::refuse(const std::string& error) {
  return Json{{"ok", false}, {"error", error}, {"refused", true}};
}

namespace {

// 1-4. Job and entry. Inside a download job the cancel flag belongs to that job (reset when it started): a
// cancel that ended the job before the conversion began is kept, and nothing restarts the job. False when
// that job has already ended.
bool enter_job(GifConversion& c, const GifRequest& request, bool within_job) {
  if (within_job) return c.slot.job_active.load();
  bool logged;
  {
    // job_started_at is read under the slot's lock. A start already recorded is not logged again;
    // only the old cancel flag is cleared.
    std::lock_guard l(c.slot.mu);
    logged = c.slot.job_started_at.has_value() && *c.slot.job_started_at != 0;
  }
  if (!logged) {
    c.self._log_job_start("gif " + request.input_path + " -> " + request.output_path);
  } else {
    c.slot.cancelled_by_user = false;
  }
  return true;
}

// The tier and the size limit the page asked for.
struct AskedGif {
  // A rate or height of 0 or less means the source's own, filled in by read_source. After a search
  // these fields hold the settings that won, not those asked for.
  long long fps = 15, height = 480, colors = 256;
  double size_limit_mb = 0;
};

// 5. The request into the conversion and `asked`; the refusal of a field that is not one of the page's forms,
// before anything runs.
std::optional<std::string> read_options(GifConversion& c, const GifRequest& r, AskedGif& asked) {
  c.clip_args = r.clip_args;
  asked.fps = r.fps;
  asked.height = r.height;
  asked.colors = r.colors;
  asked.size_limit_mb = r.size_limit_mb;
  c.scale_algo = r.scale_algo;
  c.dither = r.dither;
  c.loop_arg = r.loop_arg;
  c.alpha_arg = r.alpha_arg;
  c.optimize = r.optimize;
  c.lossy = r.lossy;
  c.speed = r.speed;
  c.direction = r.direction;
  c.crop = r.crop;
  c.palette_per_frame = r.palette_per_frame;
  std::string error;

  // Fields that reach the tools' command lines: only the forms the page offers.
  auto clip = clip_args_list(c.clip_args, &error);
  if (!clip) return error;
  c.clip_argv = *clip;
  auto loop = loop_args_list(c.loop_arg);
  if (!loop) return "Invalid loop option: " + c.loop_arg;
  c.loop_argv = *loop;
  if (!valid_optimize(c.optimize)) return "Invalid gifsicle optimization level: " + c.optimize;
  if (!valid_scale_algo(c.scale_algo)) return "Invalid scaling algorithm: " + c.scale_algo;
  if (!valid_alpha_arg(c.alpha_arg)) return "Invalid alpha option: " + c.alpha_arg;
  // Must come before the dither check, since the accepted names depend on this ffmpeg. The minimum
  // color count found here is used later by palettegen.
  c.abilities = palette_abilities(c.ffmpeg_path());
  if (!valid_dither(c.dither, c.abilities.ditherers)) return "Invalid dither option: " + c.dither;
  // A rate or height of 0 or below passes on purpose, as it stands for the source's value; only
  // the upper bounds are checked for these two.
  if (asked.fps > 1000 || asked.height > 16384 || asked.colors > 256 || c.lossy < 0 || c.lossy > 200)
    return std::string("GIF settings out of range (fps, height, colors 2-256, lossy 0-200)");
  return std::nullopt;
}

// 5, the files: absolute paths, a .gif output that is not the input, an input that exists. A GIF already
// there stays: this one takes the first free "name (n).gif".
std::optional<std::string> check_files(GifConversion& c) {
  if (c.input_path.empty() || foundation::path_from_utf8(c.input_path).is_relative())
    return "The input file needs an absolute path";
  if (c.output_path.empty() || foundation::path_from_utf8(c.output_path).is_relative())
    return "The output file needs an absolute path";
  // The extension is compared in lower case, so "Clip.GIF" is accepted.
  std::string ext = foundation::path_to_utf8(foundation::path_from_utf8(c.output_path).extension());
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (ext != ".gif") return "The output file must end in .gif";
  std::error_code ec;
  // Equal text is the quick case. fs::equivalent finds the same file under another spelling or
  // through a link, and it is asked only when the output exists.
  if (c.output_path == c.input_path ||
      (fs::exists(foundation::path_from_utf8(c.output_path), ec) &&
       fs::equivalent(foundation::path_from_utf8(c.output_path), foundation::path_from_utf8(c.input_path), ec)))
    return "The output file cannot be the input file";
  if (!fs::is_regular_file(foundation::path_from_utf8(c.input_path), ec))
    return "The input file was not found: " + c.input_path;
  std::string free = foundation::path_to_utf8(foundation::free_output_path(foundation::path_from_utf8(c.output_path)));
  if (free != c.output_path) {
    c.self._js_append_log("[GIF] " + foundation::path_to_utf8(foundation::path_from_utf8(c.output_path).filename()) +
                          " already exists - writing " +
                          foundation::path_to_utf8(foundation::path_from_utf8(free).filename()));
    c.output_path = free;
  }
  return std::nullopt;
}

// 9-13. The source's clip duration, its picture after the crop (long side first) and its colour tags, from
// one ffprobe run (three before); then the tier's height and rate where the page left them to the source.
void read_source(GifConversion& c, AskedGif& asked) {
  auto source = c.probe_source(c.input_path);
  // The clip options decide the duration first. The whole file's duration is used only when they
  // give none, and 0 is left if that is unknown too.
  c.duration = clip_duration_from_args(c.clip_args);
  if (c.duration <= 0) c.duration = source ? source->duration : c.get_video_duration(c.input_path);

  auto dims = source ? source->dimensions : c.get_video_dimensions(c.input_path);
  long long src_fps = 0;
  // Non-square pixels (a DVD's 720x576 at 16:9) are squared first, as the frame export does: the GIF shows
  // the picture's own shape.
  if (dims && dims->non_square) c.sar_fix = "scale=trunc(iw*sar/2)*2:ih,setsar=1";
  if (dims) {
    c.src_width = dims->width;
    c.src_height = dims->height;
    src_fps = dims->fps;
    // The crop holds fractions of the picture. A 1920x1080 source cropped to half its width is
    // 960x1080, which is portrait, so the sides are swapped to 1080 and 960. The crop must come
    // before the portrait test, because it can change the answer.
    if (c.crop) {
      c.src_width = std::max(1LL, static_cast<long long>(static_cast<double>(*c.src_width) * c.crop->width));
      c.src_height = std::max(1LL, static_cast<long long>(static_cast<double>(*c.src_height) * c.crop->height));
    }
    c.portrait = *c.src_height > *c.src_width;
    if (c.portrait) std::swap(c.src_width, c.src_height);
  }

  // Unknown without the one probe: taken as transparent, which only costs the render some size.
  c.whole_frames = c.keep_alpha() && (source ? source->alpha : true);
  c.color_fix = source ? source->color_fix : ffmpeg::source_color_tags_fix(c.input_path);
  if (!c.color_fix.empty())
    c.self._js_append_log("[Color tags] The source has invalid color tags - ignoring them so it can be converted.");
  if (source && source->hdr) {
    // A GIF is 8-bit SDR: the picture is tone-mapped as the video presets and the frame export map it.
    c.tone_map = std::string(ffmpeg::TONEMAP_TO_BT709) + ",format=rgb24";
    if (!source->frames_colour.empty()) c.tone_map = source->frames_colour + "," + c.tone_map;
    c.self._js_append_log("[HDR] The source is HDR: the GIF is tone-mapped to BT.709.");
  }

  // After the swap above, src_height is the short side, so a portrait source gets its short side
  // as its height. With no known size the height is 480.
  if (asked.height <= 0) asked.height = c.src_height && *c.src_height != 0 ? *c.src_height : 480;
  // The frame delays of an animation are kept only when the page left the rate to the source; an
  // asked rate overrides them.
  if (asked.fps <= 0) {
    if (auto anim = picture_animation(c.input_path)) {
      c.source_timing = true;
      if (!anim->delays_ms.empty()) c.source_last_delay_ms = anim->delays_ms.back();
      c.self._js_append_log("[GIF] The source is an animation (" + std::to_string(anim->frames) +
                            " frames): every frame is kept at its own delay.");
    }
  }
  // A source below 1 fps has src_fps 0 from the cut to a whole number, and gets 15 like an unknown
  // one.
  if (asked.fps <= 0) asked.fps = src_fps > 0 ? src_fps : 15;
  // Recorded after the defaults are filled in, so later comparisons measure what the search
  // changed, not the gap between 0 and the source's value.
  c.original_fps = asked.fps;
  c.original_height = asked.height;
}

// 14. Reverse and boomerang hold the whole clip's frames: the message when this machine's free memory
// cannot take them.
std::optional<std::string> reverse_memory_refusal(const GifConversion& c, long long fps, long long height) {
  // A forward GIF does not need its whole clip in memory, and without a duration there is nothing
  // to estimate.
  if (c.direction == "forward" || c.duration <= 0) return std::nullopt;
  // Long side over short side; 16:9 is assumed when the size is unknown.
  double ratio = c.src_width && c.src_height && *c.src_height != 0
                     ? static_cast<double>(*c.src_width) / static_cast<double>(*c.src_height)
                     : 1.7777777777777777;
  double need =
      gif_reverse_memory_bytes(c.duration, c.speed, static_cast<double>(fps), static_cast<double>(height), ratio);
  auto avail = available_memory_bytes();
  // When the free memory cannot be read, the conversion goes ahead instead of being refused.
  if (!avail) return std::nullopt;
  double share = *avail * g::GIF_REVERSE_RAM_SHARE;
  if (need <= share) return std::nullopt;
  return "Not enough memory to play this GIF " + c.direction + " (" + foundation::format_f(need / 1073741824.0, 1) +
         " GB needed, " + foundation::format_f(share / 1073741824.0, 1) +
         " GB free). Shorten the clip or lower the resolution or FPS.";
}

// A GIF named after a title carries the height and rate it was made at, not those asked: a size limit may
// have lowered them. A setting left to the source's own keeps its "copy" label while it was kept.
void name_after_result(GifConversion& c, const GifRequest& r, const AskedGif& made) {
  if (r.name_title.empty()) return;
  // With the height left to a 720-line source, the label is "0" if the GIF stayed at 720, and
  // "480" if the search lowered it to 480.
  const bool height_kept = r.height <= 0 && made.height == c.original_height;
  const bool fps_kept = r.fps <= 0 && made.fps == c.original_fps;
  linkrules::ParamMap labels = {{"res", height_kept ? "0" : std::to_string(made.height)},
                                {"fps", fps_kept ? "0" : std::to_string(made.fps)}};
  const fs::path made_at = foundation::path_from_utf8(c.output_path);
  const std::string named = linkrules::gif_pipeline_output(labels, foundation::path_to_utf8(made_at.parent_path()),
                                                           r.name_title, c.input_path);
  if (named == c.output_path) return;
  const fs::path free = foundation::free_output_path(foundation::path_from_utf8(named));
  // A failed rename is no failure of the conversion: the GIF stays under its first name and
  // output_path still points to it.
  if (auto failed = foundation::rename_file(made_at, free)) {
    c.self._js_append_log("[GIF] Could not name the GIF after its size (" + failed.message() + "): kept as " +
                          foundation::path_to_utf8(made_at.filename()));
    return;
  }
  // report_result runs next and announces this path, so it has to be up to date by then.
  c.output_path = foundation::path_to_utf8(free);
}

// 17. The GIF made: reported as the job's output, its size against the limit, and what the search changed
// of the asked settings.
void report_result(GifConversion& c, const AskedGif& made, long long asked_lossy, double size_limit_mb) {
  std::error_code ec;
  if (!fs::exists(foundation::path_from_utf8(c.output_path), ec)) return;
  // The page may open, show or delete it like any other output of a job (the callback also records it).
  c.self._call_react_callback("onOutputDetected", Json::array({c.output_path}));
  double final_mb = file_mb(c.output_path);
  c.self._js_append_log("[GIF] Final size: " + f2(final_mb) + " MB");
  // Missing the limit only gives a warning; the GIF is kept and the conversion still counts as
  // done.
  if (size_limit_mb > 0) {
    if (final_mb <= size_limit_mb)
      c.self._js_append_log("[GIF] Target met: " + f2(final_mb) + " MB <= " + foundation::float_repr(size_limit_mb) +
                            " MB \xE2\x9C\x93");
    else
      c.self._js_append_log("[GIF] Warning: Final size " + f2(final_mb) + " MB > target " +
                            foundation::float_repr(size_limit_mb) + " MB");
  }
  std::vector<std::string> changes;
  if (made.fps != c.original_fps)
    changes.push_back("fps: " + std::to_string(c.original_fps) + "\xE2\x86\x92" + std::to_string(made.fps));
  if (made.height != c.original_height)
    changes.push_back("resolution: " + std::to_string(c.original_height) + "p\xE2\x86\x92" +
                      std::to_string(made.height) + "p");
  if (made.colors != c.original_colors)
    changes.push_back("colors: " + std::to_string(c.original_colors) + "\xE2\x86\x92" + std::to_string(made.colors));
  // The search writes its own value into c.lossy, so the asked one is passed in separately.
  if (c.lossy != asked_lossy)
    changes.push_back("lossy: " + std::to_string(asked_lossy) + "\xE2\x86\x92" + std::to_string(c.lossy));
  if (!changes.empty()) {
    std::string line = "[GIF] Applied optimizations: ";
    for (size_t i = 0; i < changes.size(); ++i) line += (i ? ", " : "") + changes[i];
    c.self._js_append_log(line);
  }
}

}  // namespace

Json GifConversion::run(const GifRequest& request, bool within_job) {
  // False only inside a download job that has already ended, for example by a cancel during the
  // download.
  if (!enter_job(*this, request, within_job)) return CANCELLED;
  input_path = request.input_path;
  output_path = request.output_path;
  AskedGif t;
  if (auto refused = read_options(*this, request, t)) return refuse(*refused);
  if (auto refused = check_files(*this)) return refuse(*refused);

  // 6-7.
  if (palette_per_frame && t.size_limit_mb > 0) {
    palette_per_frame = false;
    self._js_append_log("[GIF] Per-frame palette ignored: a size limit is set.");
  }
  original_colors = t.colors;
  // Kept before the search, which may replace lossy with the value that won.
  const long long asked_lossy = lossy;

  // This ffmpeg decodes no animated WebP: libwebp composes its frames into a lossless APNG first, as the
  // image converter does, and that is what is made into a GIF.
  struct DropDecoded {
    // A reference to the member, still empty here and filled in below. Whatever return is taken
    // afterwards, the decoded file is deleted if there is one.
    const std::optional<std::string>& path;
    ~DropDecoded() {
      std::error_code ec;
      if (path) fs::remove(foundation::path_from_utf8(*path), ec);
    }
  } drop_decoded{decoded_webp};
  if (auto anim = picture_animation(input_path); anim && anim->webp) {
    std::string why;
    auto apng = webp_animation_to_apng(input_path, true, &why);
    if (!apng) {
      const std::string message = "Cannot read the animated WebP " +
                                  foundation::path_to_utf8(foundation::path_from_utf8(input_path).filename()) + ": " +
                                  why;
      self._js_append_log("[GIF] ERROR: " + message);
      end_job(-1);
      return Json{{"ok", false}, {"error", message}};
    }
    decoded_webp = *apng;
    self._js_append_log("[GIF] The source is an animated WebP (" + std::to_string(anim->frames) +
                        " frames): its frames are decoded by libwebp first.");
    // From here on the decoded file is the source, so this must happen before read_source: the
    // probe and the render then see frames that this ffmpeg can read.
    input_path = *apng;
  }

  read_source(*this, t);
  if (auto message = reverse_memory_refusal(*this, t.fps, t.height)) {
    self._js_append_log("[ERROR] " + *message);
    end_job(-1);
    return Json{{"ok", false}, {"error", *message}};
  }

  // 15. Output duration.
  if (duration > 0 && (speed != 1.0 || direction == "boomerang"))
    duration = gif_output_duration(duration, speed, direction);

  // 16. Dispatch.
  if (t.size_limit_mb > 0 && duration > 0) {
    // Starts from the asked settings; the search puts the winning ones here. If it returns an
    // answer, that answer ends the run at once; otherwise the result is taken over and reported
    // below.
    Tier won{t.fps, t.height, t.colors};
    long long won_lossy = lossy;
    GifSearch search(*this);
    if (auto r = search.run_size_limited(t.fps, t.height, t.colors, t.size_limit_mb, &won, &won_lossy)) return *r;
    t.fps = won.fps;
    t.height = won.height;
    t.colors = won.colors;
    lossy = won_lossy;
  } else {
    // Also reached when a limit is set but the duration is unknown. The GIF is then made at the
    // asked settings, and report_result compares its size with the limit.
    const Done made = build_and_run_pipeline(t.fps, t.height, t.colors, lossy, duration);
    // Checked before the error, because a step killed by the cancel looks like a failed one.
    if (!made.ok && slot.cancelled_by_user) return CANCELLED;
    if (!made.ok) {
      self._js_append_log("[GIF] ERROR: " + made.error);
      end_job(-1);
      return Json{{"ok", false}, {"error", made.error}};
    }
  }

  // The rename comes before the report so that the page receives the final path, and the job is
  // ended last, after the output has been announced.
  name_after_result(*this, request, t);
  report_result(*this, t, asked_lossy, t.size_limit_mb);
  self._js_append_log("[GIF] Conversion complete!");
  end_job(0);
  return Json{{"ok", true}};
}

Json run_gif_conversion(jobs::Backend& backend, const GifRequest& request, const ProgressRange& progress,
                        bool within_job) {
  // The conversion object lives inside the try block, so on an exception its temporary folder is
  // deleted before the handler ends the job.
  try {
    GifConversion conv(backend, progress.start, progress.end);
    Json r = conv.run(request, within_job);
    return r;
  } catch (const std::exception& e) {
    // 18. Error guard: nothing below throws on purpose; whatever does still ends the job once.
    backend._js_append_log(std::string("[GIF] ERROR: ") + e.what());
    backend._js_download_finished_unless_cancelled(-1);
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace tarv::convert
