// The size-limited search of a GIF conversion.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include "convert/gif_search.h"

#include "config/gif.h"
#include "convert/animated_images.h"
#include "convert/gif_conversion.h"
#include "foundation/os_files.h"
#include "foundation/threads.h"
#include "foundation/pyfmt.h"
#include "jobs/backend.h"
#include "jobs/job_process.h"
#include "jobs/job_slot.h"
#include "plateforme/child_process.h"

namespace tarv::convert {

namespace fs = std::filesystem;
namespace g = config::gif;
using Clock = std::chrono::steady_clock;

namespace {

// Seconds of running time a batch of parallel trials may use before its processes are killed. It
// is atomic so that it can be changed while a search runs. await_trials reads it once when a batch
// starts to wait, so a new value counts from the next batch on.
std::atomic<double> g_batch_limit_s{600.0};

std::string f1(double v) { return foundation::format_f(v, 1); }
std::string f2(double v) { return foundation::format_f(v, 2); }
std::string f0(double v) { return foundation::format_f(v, 0); }
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Sizes here are bytes divided by 1048576, so a file of 5242880 bytes is 5.0. An unreadable file
// gives nothing rather than 0, and each caller decides what that means: base_out_now lets the
// render go on, while others take it as 0.
std::optional<double> size_mb_of(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(foundation::path_from_utf8(path), ec);
  if (ec) return std::nullopt;
  return static_cast<double>(n) / 1048576.0;
}

// The order matters: cheaper_levels takes what stands before the requested level as the cheaper
// ones, and fit_probes drops from the front.
const std::vector<std::string> LADDER = {"-O1", "-O2", "-O3"};

// The bracket of measured lossy values: the smallest that fits (none yet), and the largest below it that does
// not (the floor when there is none).
std::pair<long long, std::optional<long long>> bracket_of(const GifSearch::Measured& measured, long long floor,
                                                          double target_mb) {
  // `hi` must be found first, because the second loop looks only below it. With a target of 5 MB
  // and sizes 9 at 20, 6 at 60, 4.5 at 120 and 3 at 200, the answer is lo=60, hi=120. Trials
  // without a file or a size are passed over, so a failed one never becomes an end of the bracket.
  std::optional<long long> hi;
  for (const auto& [l, v] : measured)
    if (v.first && v.second && *v.second <= target_mb && (!hi || l < *hi)) hi = l;
  std::optional<long long> lo;
  for (const auto& [l, v] : measured)
    if (v.first && v.second && *v.second > target_mb && (!hi || l < *hi) && (!lo || l > *lo)) lo = l;
  return {lo.value_or(floor), hi};
}

// A round's trials at `level` that one finished trial makes useless: those below a size above the target, those
// above a size that fits.
GifSearch::Useless useless_beyond(const std::string& level, const std::vector<GifSearch::TrialKey>& jobs,
                                  double target_mb) {
  // The closure holds copies of its arguments, so it does not depend on the caller's list. It
  // relies on size falling as lossy rises: with 40, 80 and 120 running and a 5 MB target, 80
  // ending at 6 MB makes 40 useless, and 80 ending at 4 MB makes 120 useless. The strict
  // comparisons keep the finished trial itself off the list.
  return [level, jobs, target_mb](const GifSearch::TrialKey& done, double size_mb) {
    std::vector<GifSearch::TrialKey> out;
    if (done.second != level) return out;
    for (const auto& j : jobs)
      if (j.second == level && (size_mb > target_mb ? j.first < done.first : j.first > done.first)) out.push_back(j);
    return out;
  };
}

// "360p/12fps/256" as the log names a tier.
std::string tier_name(const Tier& t) {
  return std::to_string(t.height) + "p/" + std::to_string(t.fps) + "fps/" + std::to_string(t.colors);
}

// A partial render is read for its frames up to this size; beyond, its whole size is its share of the clip's.
constexpr double PARTIAL_READ_MAX_BYTES = 16.0 * 1024 * 1024;

// Whether the bracket (lo too big, hi fitting) is narrow enough for the zone tolerance to end the search: no
// multiple of the user's step lies strictly between its ends.
bool zone_may_end(long long lo, long long hi) {
  // `next` is the first multiple strictly above `lo`, even when `lo` is itself a multiple. With a
  // step of 10, the bracket 43 to 50 may end (next is 50), while 43 to 57 may not, since 50 lies
  // inside and could be the better answer.
  const long long next = (lo / g::GIF_LOSSY_USER_STEP + 1) * g::GIF_LOSSY_USER_STEP;
  return next >= hi;
}

// A bracket (lo too big, hi fitting) whose ends differ in size by less than the zone tolerance of the target: no
// lossy value between them comes nearer the limit by a step that matters. It ends the rounds when at most one
// multiple of the user's step lies inside, which the search then tries on its own.
bool sizes_too_close(long long lo, std::optional<double> size_lo, long long hi, double size_hi, double target_mb) {
  // With a step of 10 and lo=43, the second multiple above is 60: hi=57 leaves just 50 inside and
  // may end the rounds, hi=65 leaves 50 and 60 and may not. Without a size for the low end the
  // difference cannot be judged, so the answer is no.
  const long long second_multiple = (lo / g::GIF_LOSSY_USER_STEP + 2) * g::GIF_LOSSY_USER_STEP;
  return size_lo && *size_lo - size_hi <= target_mb * g::GIF_LOSSY_ZONE_TOLERANCE && second_multiple >= hi;
}

// Anything that is not on the ladder, an empty setting included, counts as "-O2", so the log and
// the cheaper levels have a defined starting point.
std::string requested_level(const std::string& optimize) {
  return std::find(LADDER.begin(), LADDER.end(), optimize) != LADDER.end() ? optimize : "-O2";
}
// The result is in ladder order, cheapest first: "-O3" gives -O1 and -O2, "-O1" gives an empty
// list, and a setting off the ladder is treated as "-O2" and gives -O1.
std::vector<std::string> cheaper_levels(const std::string& optimize) {
  std::string req = requested_level(optimize);
  std::vector<std::string> out;
  for (const auto& l : LADDER) {
    if (l == req) break;
    out.push_back(l);
  }
  return out;
}

// Round 1 measures the cheaper levels too, but never runs more processes than the machine has slots: lossy
// points first, then as many probe levels as still fit (the ones nearest the requested level). Answers the
// number of lossy points and trims `probes`.
int fit_probes(int n, int slots, std::vector<std::string>& probes) {
  // Two lossy points are kept whatever the slots, and the probes give way. With n=4, 5 slots and 2
  // probes, the points drop to 3 and both probes stay. With n=3, 3 slots and 2 probes, the points
  // drop to 2 and one probe has room.
  int points_n = n;
  if (!probes.empty() && points_n + static_cast<int>(probes.size()) > slots) {
    points_n = std::max(2, slots - static_cast<int>(probes.size()));
    size_t room = static_cast<size_t>(std::max(0, slots - points_n));
    // Probes arrive cheapest first, so erasing from the front keeps those nearest the requested
    // level.
    if (probes.size() > room) probes.erase(probes.begin(), probes.end() - static_cast<long>(room));
  }
  return points_n;
}

}  // namespace

GifSearch::GifSearch(GifConversion& conversion)
    : conversion_(conversion), backend_(conversion.self), job_(conversion.slot) {}

double GifSearch::batch_limit_s() { return g_batch_limit_s.load(); }
void GifSearch::set_batch_limit_s(double seconds) { g_batch_limit_s = seconds; }

// ---------------------------------------------------------------------------------------------
// Structural render and one trial.

GifSearch::EarlyLook GifSearch::start_early_look(const std::string& chain, long long r_colors, double total_frames) {
  // Renders the first part of the clip as a small GIF with a palette of its own, squeezes it at
  // lossy=200, and scales both sizes up to the whole frame count. The answer is a pair, base MB
  // then lossy MB, that arrives in the background while the tier's real render runs. An empty
  // EarlyLook means the files could not be made; the caller then renders without a look.
  auto sample = conversion_.make_temp("tarv_sample_", ".gif");
  auto squeezed = conversion_.make_temp("tarv_sample200_", ".gif");
  // Each file is registered before the check below, so when just one of the two could be made it
  // is still on the list of temporary files.
  if (sample) search_temp_files.push_back(*sample);
  if (squeezed) search_temp_files.push_back(*squeezed);
  if (!sample || !squeezed) return EarlyLook{};
  early_sample = *sample;
  // The motion has its own promise because it can be known before, or without, the two sizes. The
  // shared pointer keeps the promise alive in the background task after this function has
  // returned.
  auto motion = std::make_shared<std::promise<std::optional<double>>>();
  early_motion = motion->get_future().share();
  std::vector<std::string> render = {conversion_.ffmpeg_path(), "-hide_banner", "-nostats", "-v", "error"};
  render.insert(render.end(), conversion_.clip_argv.begin(), conversion_.clip_argv.end());
  // The trim comes after the tier's filter chain, so the window is counted on the frames the GIF
  // would show. With a 30 s clip and a fraction of 0.1 it would be "3.000". The split feeds the
  // same frames to palettegen and to paletteuse, which is what lets one ffmpeg run do both.
  const std::string window = foundation::format_f(conversion_.duration * g::GIF_EARLY_CHECK_FRACTION, 3);
  render.insert(
      render.end(),
      {"-i", conversion_.input_path, "-filter_complex",
       chain + ",trim=duration=" + window + ",setpts=PTS-STARTPTS,split[tarvs1][tarvs2];[tarvs1]" +
           conversion_.palettegen(r_colors, conversion_.keep_alpha()) + ":stats_mode=full[tarvsp];[tarvs2][tarvsp]" +
           build_paletteuse_filter(conversion_.dither, conversion_.alpha_arg)});
  render.insert(render.end(), conversion_.loop_argv.begin(), conversion_.loop_argv.end());
  const auto encoder = conversion_.gif_encoder_args();
  render.insert(render.end(), encoder.begin(), encoder.end());
  render.insert(render.end(), {"-y", *sample});
  // 200 is the highest lossy value the search ever tries, so this size stands for the best the
  // tier can reach. An empty level falls back to -O2 so that gifsicle still gets a valid option.
  std::vector<std::string> squeeze{
      gifsicle_path, working_optimize.empty() ? "-O2" : working_optimize, "--lossy=200", *sample, "-o", *squeezed};
  // Both commands are recorded here, on the calling thread, before the task starts; the second is
  // recorded even if the first then fails and it is never run.
  backend_._record_run_command(render);
  backend_._record_run_command(squeeze);
  // Everything the task needs is captured by value and `this` is not, so it reads no member that
  // the render may change meanwhile.
  return EarlyLook(
      "gif-early-look",
      [render, squeeze, sample = *sample, squeezed = *squeezed, total_frames, motion,
       whole_frames = conversion_.whole_frames,
       motion_run = motion_argv(conversion_.ffmpeg_path(), *sample)]() -> std::optional<std::pair<double, double>> {
        auto read_all = [](const std::string& path) {
          std::ifstream in(path, std::ios::binary);
          return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        auto r = plateforme::run_capture_split(render, 300);
        // Each early return has to set the motion first. If the promise were destroyed unset,
        // taking early_motion would throw a broken-promise error instead of giving an empty
        // motion.
        if (!r.started || r.timed_out || r.exit_code != 0 ||
            (whole_frames && !clear_gif_after_each_frame(sample, nullptr))) {
          motion->set_value(std::nullopt);
          return std::nullopt;
        }
        // The motion is read from the finished sample while gifsicle squeezes it.
        foundation::Beside<std::optional<double>> moving("gif-motion", [motion_run] { return motion_of(motion_run); });
        // If the sample's frames give no size, the squeeze is skipped, since its result could not
        // be compared with anything. The motion reading is still waited for and handed on.
        auto base_mb = gif_size_for_frames(read_all(sample), total_frames);
        if (base_mb) r = plateforme::run_capture_split(squeeze, 300);
        // Published before the squeeze's result is checked: the motion depends on the sample alone
        // and stays usable when gifsicle fails or times out.
        motion->set_value(moving.get());
        if (!base_mb) return std::nullopt;
        if (!r.started || r.timed_out || r.exit_code != 0) return std::nullopt;
        auto lossy_mb = gif_size_for_frames(read_all(squeezed), total_frames);
        if (!lossy_mb) return std::nullopt;
        return std::make_pair(*base_mb, *lossy_mb);
      });
}

GifSearch::Rendered GifSearch::render_structural(long long r_fps, long long r_height, long long r_colors,
                                                 std::optional<double> abort_above_mb,
                                                 std::optional<double> early_limit_mb,
                                                 const std::function<void(double)>& likely_out) {
  // Renders a tier in two ffmpeg runs, palette then GIF, and tells the outcome in two places. A
  // base with an empty render_abort is a complete render. A base with entries there was given up
  // on the way, or is complete but judged too big when "complete" is set. No base is a failure,
  // and `fatal` marks the ones that must end the whole job. The caller owns the returned file.
  render_abort.clear();
  // The sample belongs to the tier rendered before. It is forgotten as well as deleted, so that
  // measure_motion does not take the old reading for this tier.
  if (early_sample) conversion_._safe_unlink_search_temp(*early_sample);
  early_sample.reset();
  // The palette file is made once and written over by each later render (ffmpeg gets -y), so one
  // file serves all the tiers.
  if (!conversion_.palette_file) {
    auto palette = conversion_.make_temp("tarv_palette_", ".png");
    if (!palette) return Rendered{std::nullopt, palette.error, true};
    conversion_.palette_file = *palette;
  }
  auto base = conversion_.make_temp("tarv_base_", ".gif");
  if (!base) return Rendered{std::nullopt, base.error, true};
  search_temp_files.push_back(*base);
  // The palette run, the early look and the GIF run share this chain, so that the palette is built
  // from the very pixels it will be applied to.
  std::string chain =
      gif_filter_chain(r_fps, r_height, conversion_.scale_algo, conversion_.keep_alpha(), conversion_.source_filters(),
                       conversion_.portrait, conversion_.speed, conversion_.direction, conversion_.crop);

  // The early look (a tier that may be given up) runs beside the render; its answer is read at each progress line
  // of both steps, so a hopeless tier is given up without its render, and an answer that comes after a complete
  // render still spares the tier its search.
  const double total_frames = std::max(1.0, std::round(conversion_.duration * static_cast<double>(r_fps)));
  // The watch holds the look, its limit and its answer for both steps. Without a limit it never
  // says a tier is out, so a caller that passes none gets a plain full render.
  LookWatch look;
  look.limit_mb = early_limit_mb;
  look.likely_out = likely_out;
  if (early_limit_mb && conversion_.duration > 0) look.look = start_early_look(chain, r_colors, total_frames);
  bool palette_cut = false;
  // Runs on a timer during the palette step. A cancelled job answers no here, so that a cancel is
  // not recorded as the look's verdict. The zeros say that no part of the GIF exists yet.
  // `palette_cut` lets the code below tell this stop from others.
  auto palette_check = [&] {
    if (job_.cancelled_by_user || !look.says_out(false)) return false;
    note_look_abort(look, 0, 0);
    palette_cut = true;
    return true;
  };

  auto t0 = Clock::now();
  std::vector<std::string> args = conversion_.clip_argv;
  args.insert(args.end(),
              {"-i", conversion_.input_path, "-vf",
               chain + "," + conversion_.palettegen(r_colors, conversion_.keep_alpha()) + ":stats_mode=full", "-update",
               "1", "-frames:v", "1", "-y", *conversion_.palette_file});
  // ffmpeg prints no progress while palettegen gathers its colours (its one frame comes at the end), so the
  // look's answer is polled on a timer rather than at progress lines.
  auto code = conversion_.run_sync(conversion_.ffmpeg_path(), args,
                                   "Step 1/3: Generating palette (colors=" + std::to_string(r_colors) + ")...", false,
                                   {0, 10}, conversion_.duration, nullptr,
                                   look.look.valid() ? std::function<bool()>(palette_check) : nullptr);
  double palette_elapsed = since(t0);
  // The base is returned even though nothing was rendered into it: with render_abort filled, the
  // caller takes this as a tier given up, not as a failure. There is no wait for the look here,
  // because it has already answered. Both times are set because the log adds them up.
  if (code && *code == GIF_STEP_ABORTED && palette_cut) {
    render_abort["palette_s"] = palette_elapsed;
    render_abort["gif_s"] = 0;
    return Rendered{*base};
  }
  // No exit code at all means the step could not be run, which ends the job. The look is waited
  // for first, so that its processes do not go on after this function returns.
  if (!code) {
    look.wait();
    return Rendered{std::nullopt, code.error, true};
  }
  if (*code != 0) {
    look.wait();
    conversion_._safe_unlink_search_temp(*base);
    return Rendered{std::nullopt, "Palette generation failed"};
  }
  // Called at ffmpeg's progress lines with the seconds of clip written so far. The look is asked
  // first because it measured a real lossy=200 result; the size of the partial base is the second,
  // rougher test.
  auto out_of_reach = [&](double seconds_done) {
    if (!job_.cancelled_by_user && look.says_out(false)) {
      auto partial = size_mb_of(*base);
      note_look_abort(look, partial.value_or(0), std::min(1.0, seconds_done / conversion_.duration));
      return true;
    }
    // Under 0.3 s of clip there is too little to extrapolate from, and base_out_now divides by
    // these seconds, so the test also keeps zero out of that division.
    return abort_above_mb && seconds_done >= 0.3 && base_out_now(*base, seconds_done, *abort_above_mb, total_frames);
  };
  auto t1 = Clock::now();
  args = conversion_.clip_argv;
  args.insert(args.end(),
              {"-i", conversion_.input_path, "-i", *conversion_.palette_file, "-filter_complex",
               chain + "[x];[x][1:v]" + build_paletteuse_filter(conversion_.dither, conversion_.alpha_arg)});
  args.insert(args.end(), conversion_.loop_argv.begin(), conversion_.loop_argv.end());
  const auto encoder = conversion_.gif_encoder_args();
  args.insert(args.end(), encoder.begin(), encoder.end());
  args.insert(args.end(), {"-y", *base});
  code = conversion_.run_sync(
      conversion_.ffmpeg_path(), args,
      "Step 2/3: Creating GIF (fps=" + std::to_string(r_fps) + ", height=" + std::to_string(r_height) + ")...", false,
      {10, 90}, conversion_.duration,
      abort_above_mb || look.look.valid() ? std::function<bool(double)>(out_of_reach) : nullptr);
  double gif_elapsed = since(t1);
  if (code && *code == 0 && early_limit_mb) {
    // A complete render: the look's answer, with the whole base's own size, decides whether the tier is searched.
    look.says_out(true);
    if (look.base_mb && look.lossy_mb) mark_late_look(*base, *look.base_mb, *look.lossy_mb, *early_limit_mb);
  }
  look.wait();  // never left running past the render
  if (!code) return Rendered{std::nullopt, code.error, true};
  // The partial base is kept, not deleted: the step that picks the next tier may measure motion on
  // it, and then removes it.
  if (*code == GIF_STEP_ABORTED) {
    render_abort["palette_s"] = palette_elapsed;
    render_abort["gif_s"] = gif_elapsed;
    return Rendered{*base};
  }
  if (*code != 0) {
    conversion_._safe_unlink_search_temp(*base);
    return Rendered{std::nullopt, "GIF creation failed"};
  }
  // This comes before the size is read, so that the size logged below is that of the file the
  // gifsicle trials will take as input.
  if (const Done cleared = conversion_.clear_frames_once_shown(*base); !cleared.ok) {
    conversion_._safe_unlink_search_temp(*base);
    return Rendered{std::nullopt, cleared.error};
  }
  double base_mb = size_mb_of(*base).value_or(0);
  backend_._js_append_log("[GIF] Rendu structurel (fps=" + std::to_string(r_fps) +
                          ", height=" + std::to_string(r_height) + ", colors=" + std::to_string(r_colors) +
                          ") : palette " + f1(palette_elapsed) + "s + GIF " + f1(gif_elapsed) + "s -- taille de base " +
                          f2(base_mb) + "MB");
  return Rendered{*base};
}

// Takes the look's answer when it is ready, or waits for it when asked, and keeps both sizes, so
// later calls compare without asking again. A look that failed or has not answered yet gives
// false: the render goes on. The margin asks for a clear miss: with a limit of 10 and a margin of
// 0.1, 10.8 stays in and 11.2 is out.
bool GifSearch::LookWatch::says_out(bool wait_for_it) {
  if (look.valid() && (wait_for_it || look.ready())) {
    if (auto sizes = look.get()) {
      base_mb = sizes->first;
      lossy_mb = sizes->second;
    }
  }
  if (!limit_mb || !lossy_mb) return false;
  // This is a separate test from the verdict below: it announces that the tier will probably fail,
  // so that the next one can be started beside it. The flag is set before the call, so the
  // announcement is made once per render. The callback runs on the thread that asked.
  if (!likely_told && likely_out && likely_out_at_strongest(*lossy_mb, *limit_mb)) {
    likely_told = true;
    likely_out(*lossy_mb);
  }
  return *lossy_mb > *limit_mb * (1 + g::GIF_EARLY_DECISION_MARGIN);
}

// Waits for the background work to end without taking its answer; it does nothing when no look was
// started or its answer is already taken.
void GifSearch::LookWatch::wait() const {
  if (look.valid()) look.wait();
}

// Must follow a says_out that returned true: that guarantees both sizes are present, and they are
// dereferenced here unchecked. The "est_lossy_mb" entry is what run_size_limited later reads as a
// verdict from the look.
void GifSearch::note_look_abort(const LookWatch& look, double partial_mb, double fraction) {
  render_abort["partial_mb"] = partial_mb;
  render_abort["fraction"] = fraction;
  render_abort["est_mb"] = *look.base_mb;
  render_abort["early_fraction"] = g::GIF_EARLY_CHECK_FRACTION;
  render_abort["est_lossy_mb"] = *look.lossy_mb;
}

// Applies the share measured by the look to the real base. If the look saw 20 MB shrink to 12, the
// share is 0.6; a whole base of 25 MB then gives 15 MB, which is out for a limit of 10. Nothing is
// recorded when the tier still has a chance, so it gets searched. "complete" makes the render
// count as done despite the other entries.
void GifSearch::mark_late_look(const std::string& base, double look_base_mb, double look_lossy_mb, double limit_mb) {
  if (look_base_mb <= 0) return;
  auto whole = size_mb_of(base);
  const double est_lossy_mb = whole.value_or(0) * look_lossy_mb / look_base_mb;
  if (!whole || est_lossy_mb <= limit_mb * (1 + g::GIF_EARLY_DECISION_MARGIN)) return;
  render_abort["early_fraction"] = g::GIF_EARLY_CHECK_FRACTION;
  render_abort["est_lossy_mb"] = est_lossy_mb;
  render_abort["est_mb"] = *whole;
  render_abort["complete"] = 1;
}

// Two ways to be out: the partial file already exceeds the threshold, or its extrapolated whole
// size does so clearly. The caller passes limit divided by the best-case ratio, so multiplying by
// that ratio gives the limit back: with a limit of 10 and a ratio of 0.4 the threshold is 25, and
// 25 x 0.4 is 10.
bool GifSearch::base_out_now(const std::string& base, double seconds, double abort_above_mb, double total_frames) {
  auto partial = size_mb_of(base);
  if (!partial) return false;
  // The partial base's whole size, read from its frames while the file is small enough to read at each line:
  // decided as soon as it tells one, not once the partial file itself has grown past the threshold (near the
  // render's end).
  std::string bytes;
  // A bigger file is not read and leaves `bytes` empty; the extrapolation then has only the size
  // and the seconds to work from.
  if (*partial * 1048576.0 <= PARTIAL_READ_MAX_BYTES) {
    std::ifstream in(base, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto whole = extrapolated_render_mb(bytes, *partial, seconds, conversion_.duration, total_frames);
  const bool out = *partial > abort_above_mb ||
                   (whole && surely_out_of_reach(*whole, abort_above_mb * g::GIF_BEST_CASE_LOSSY_RATIO));
  if (!out) return false;
  // render_abort is written only once the render is condemned, because any entry in it marks the
  // tier as interrupted. When no whole size could be extrapolated, plain proportion is used: 26 MB
  // after 12 s of a 30 s clip gives 65 MB.
  render_abort["partial_mb"] = *partial;
  render_abort["fraction"] = std::min(1.0, seconds / conversion_.duration);
  render_abort["est_mb"] = whole.value_or(*partial * conversion_.duration / seconds);
  return true;
}

// Makes one lossy trial in the foreground, with three outcomes. A path means success, and the file
// is then the caller's to keep or delete. A non-empty error means the temporary file or the
// process could not be made, which callers treat as the end of the job. Neither one means gifsicle
// ran without giving a usable file, and the search may go on without that value.
Trial GifSearch::run_gifsicle_pass(const std::string& base_gif, long long trial_lossy, const std::string& level) {
  auto trial = conversion_.make_temp("tarv_trial_", ".gif");
  if (!trial) return Trial{std::nullopt, std::nullopt, 0, trial.error};
  search_temp_files.push_back(*trial);
  auto t0 = Clock::now();
  auto code =
      conversion_.run_sync(gifsicle_path, {level, "--lossy=" + std::to_string(trial_lossy), base_gif, "-o", *trial},
                           "Réglage lossy=" + std::to_string(trial_lossy) + "...", true, {90, 97}, 0);
  double elapsed = since(t0);
  std::error_code ec;
  if (code && *code == 0 && fs::exists(foundation::path_from_utf8(*trial), ec))
    return Trial{*trial, size_mb_of(*trial), elapsed};
  conversion_._safe_unlink_search_temp(*trial);
  return Trial{std::nullopt, std::nullopt, elapsed, code ? "" : code.error};
}

// ---------------------------------------------------------------------------------------------
// Level choice and the sequential search.

GifSearch::LevelChoice GifSearch::select_working_optimize(const std::string& base_gif, long long lossy_floor,
                                                          const std::string& ref_path, double ref_size,
                                                          double ref_elapsed) {
  // Looks for a faster level whose output is as small as the requested one, all at the floor lossy
  // value where the reference is already measured. The chosen level serves the rest of the search.
  // On a fatal error the cheaper files are removed and the reference is handed back untouched.
  std::string requested = requested_level(conversion_.optimize);
  auto cheaper = cheaper_levels(conversion_.optimize);
  if (cheaper.empty()) return {requested, ref_path, ref_size};
  LevelChoice chosen{requested, ref_path, ref_size};
  double chosen_s = ref_elapsed;
  std::vector<std::string> measured;
  // Goes from the level nearest the requested one down to the cheapest and stops at the first that
  // is equivalent. With -O3 requested, a 10.00 MB reference and a tolerance of 0.5 %, an -O2
  // result of 10.03 MB is taken and -O1 is never run.
  for (auto it = cheaper.rbegin(); it != cheaper.rend(); ++it) {
    Trial t = run_gifsicle_pass(base_gif, lossy_floor, *it);
    if (!t.error.empty()) {
      for (const auto& p : measured) conversion_._safe_unlink_search_temp(p);
      return LevelChoice{requested, ref_path, ref_size, t.error};
    }
    // A level that failed without a fatal error is no candidate, but the next cheaper one is still
    // tried.
    if (!t.path) continue;
    measured.push_back(*t.path);
    backend_._js_append_log("[GIF]   Niveau " + *it + " à lossy=" + std::to_string(lossy_floor) + " : " +
                            f1(t.seconds) + "s -> " + f2(*t.size_mb) + "MB");
    if (*t.size_mb <= ref_size * (1 + g::GIF_OPTIMIZE_EQUIVALENCE_TOLERANCE)) {
      chosen = {*it, *t.path, *t.size_mb};
      chosen_s = t.seconds;
      break;
    }
  }
  for (const auto& p : measured)
    if (p != chosen.path) conversion_._safe_unlink_search_temp(p);
  // The reference file is no longer needed once a cheaper level's file replaces it; the caller
  // must go on with the returned path, not the one it passed in.
  if (chosen.level != requested) {
    conversion_._safe_unlink_search_temp(ref_path);
    backend_._js_append_log("[GIF] Niveau d'optimisation " + chosen.level + " retenu au lieu de " + requested +
                            " : taille identique (" + f2(chosen.size_mb) + "MB vs " + f2(ref_size) + "MB) pour " +
                            f1(ref_elapsed / std::max(chosen_s, 0.01)) +
                            "x moins de temps (restructurage sans perte : image strictement identique)");
  }
  return chosen;
}

SearchResult GifSearch::search_best_lossy(const std::string& base_gif, long long lossy_floor, double target_mb,
                                          std::optional<std::string> floor_path, std::optional<double> floor_size,
                                          std::optional<double> first_guess) {
  // One trial at a time: a second value is picked from the floor's size, a bracket is built with a
  // too-big low end and a fitting high end, then it is narrowed by interpolation. The map
  // remembers each value tried and starts with the floor, which the caller has already measured.
  std::map<long long, std::pair<std::optional<std::string>, std::optional<double>>> trials;
  trials[lossy_floor] = {floor_path, floor_size};
  std::string fatal;  // the first trial that could not be made
  // A value already tried is answered from the map without running gifsicle again. A failure is
  // stored too, so it is not retried and counts towards the trial limit. `fatal` keeps the first
  // error, and finish passes it to the caller.
  auto trial = [&](long long v) {
    auto it = trials.find(v);
    if (it != trials.end()) return it->second;
    Trial t = run_gifsicle_pass(base_gif, v, working_optimize);
    if (fatal.empty()) fatal = t.error;
    trials[v] = {t.path, t.size_mb};
    backend_._js_append_log("[GIF]   Essai lossy=" + std::to_string(v) + " : " + f1(t.seconds) + "s -> " +
                            (t.path ? f2(*t.size_mb) + "MB" : std::string("échec")));
    return trials[v];
  };
  // Every way out after the first trial goes through here. It deletes the files of the other
  // values, the floor's included, and leaves the caller one file, that of the chosen value.
  auto finish = [&](long long chosen, bool met) {
    std::pair<std::optional<std::string>, std::optional<double>> e;
    if (auto it = trials.find(chosen); it != trials.end()) e = it->second;
    for (auto& [l, v] : trials)
      if (l != chosen && v.first) conversion_._safe_unlink_search_temp(*v.first);
    return SearchResult{chosen, e.second, e.first, met, working_optimize, fatal};
  };
  if (!floor_path) return SearchResult{std::nullopt, std::nullopt, std::nullopt, false, working_optimize};
  // The floor is the least lossy value allowed, so when it fits no other trial can give a better
  // picture.
  if (*floor_size <= target_mb) return finish(lossy_floor, true);
  long long second;
  // A guess is cut to a whole number and held between floor + 1 and 200: 57.8 becomes 57, and a
  // guess under the floor becomes the value just above it, so that the trial always adds something
  // new.
  if (first_guess) {
    second = std::min(200LL, std::max(lossy_floor + 1, static_cast<long long>(std::trunc(*first_guess))));
  } else {
    // The further the floor is from the target, the bigger the jump. For a 12 MB floor, a target
    // of 10 (ratio 0.83) tries floor + 10, a target of 7 (0.58) tries floor + 40, and a target of
    // 5 (0.42) goes straight to 200. An empty floor file gives ratio 0 instead of a division by
    // zero.
    double ratio = *floor_size > 0 ? target_mb / *floor_size : 0;
    second = ratio >= 0.8 ? std::min(200LL, lossy_floor + 10) : ratio >= 0.5 ? std::min(200LL, lossy_floor + 40) : 200;
  }
  // Happens when the floor is itself 200. The trial is then answered from the map with the floor's
  // own size, which is known to be too big, and the search ends as missed.
  if (second <= lossy_floor) second = 200;
  auto [p2, s2] = trial(second);
  if (!p2) return finish(lossy_floor, false);
  long long lo, hi;
  double size_lo, size_hi;
  if (*s2 <= target_mb) {
    lo = lossy_floor;
    size_lo = *floor_size;
    hi = second;
    size_hi = *s2;
  } else {
    // The strongest value was just measured and is still too big, so no lossy value can bring this
    // tier under the target.
    if (second >= 200) return finish(200, false);
    double size_second = *s2;
    std::optional<std::pair<long long, double>> fitting;
    // A near miss is worth one extrapolated trial before 200, since a fitting value close by gives
    // a much tighter bracket. If the prediction is still too big, it becomes the new low end. If
    // it fails, the low end stays where it was.
    if (size_second <= target_mb * g::GIF_EXTRAPOLATION_MAX_MISS) {
      auto pred = _extrapolated_lossy(lossy_floor, *floor_size, second, size_second, target_mb);
      if (pred && second < *pred && *pred < 200) {
        auto [pp, ps] = trial(*pred);
        if (pp && *ps <= target_mb) {
          fitting = std::make_pair(*pred, *ps);
        } else if (pp) {
          second = *pred;
          size_second = *ps;
        }
      }
    }
    // Nothing fits yet, so 200 settles whether the tier can meet the target at all. When it does,
    // it is the high end of the bracket.
    if (!fitting) {
      auto [tp, ts] = trial(200);
      if (!tp) return finish(second, false);
      if (*ts > target_mb) return finish(200, false);
      fitting = std::make_pair(200LL, *ts);
    }
    lo = second;
    size_lo = size_second;
    hi = fitting->first;
    size_hi = fitting->second;
  }
  long long best = hi;
  // Throughout the loop `lo` is too big, `hi` fits and `best` equals `hi`; each trial moves one
  // end to the value tried. The count is of distinct values, with the floor and failed ones
  // included. A bracket two wide or less ends it: between 40 and 42, 41 is not tried.
  while (static_cast<int>(trials.size()) < g::GIF_MAX_LOSSY_TRIALS) {
    if (hi - lo <= 2 || (size_hi >= target_mb * (1 - g::GIF_LOSSY_ZONE_TOLERANCE) && zone_may_end(lo, hi)) ||
        sizes_too_close(lo, size_lo, hi, size_hi, target_mb))
      break;
    long long guess = _interpolated_lossy_guess(lo, size_lo, hi, size_hi, target_mb);
    auto [gp, gs] = trial(guess);
    if (!gp) break;
    if (*gs <= target_mb) {
      hi = guess;
      size_hi = *gs;
      best = guess;
    } else {
      lo = guess;
      size_lo = *gs;
    }
  }
  // As in the parallel search: an untried multiple of the user's step inside the bracket is tried last.
  if (!zone_may_end(lo, hi) && !job_.cancelled_by_user) {
    // With a step of 10 and a bracket closed at 48 and 52, this tries 50 and keeps it if it fits.
    // It may run one trial beyond GIF_MAX_LOSSY_TRIALS.
    const long long m = (lo / g::GIF_LOSSY_USER_STEP + 1) * g::GIF_LOSSY_USER_STEP;
    auto [mp, ms] = trial(m);
    if (mp && *ms <= target_mb) best = m;
  }
  return finish(best, true);
}

// ---------------------------------------------------------------------------------------------
// Parallel trials.

int GifSearch::parallel_slots(const std::string& base_gif) {
  // How many gifsicle processes may run at once, from the base's size, the memory available now
  // and the number of processors. As memory changes, two calls for the same file can differ, so
  // callers read it once and pass it on.
  std::error_code ec;
  auto bytes = fs::file_size(foundation::path_from_utf8(base_gif), ec);
  std::optional<double> base = ec ? std::nullopt : std::optional<double>(static_cast<double>(bytes));
  return slots_for(base, available_memory_bytes(), processor_count());
}

std::vector<GifSearch::LaunchedTrial> GifSearch::launch_trials(const std::string& base_gif,
                                                               const std::vector<TrialKey>& jobs,
                                                               std::map<TrialKey, Trial>& res) {
  // Starts the trials without waiting for any. The list holds those that really started; the
  // others keep the blank entry the batch gave them, which reads as a failure. Only a temporary
  // file that cannot be made puts an error in `res`, and that ends the search.
  std::vector<LaunchedTrial> launched;
  for (const auto& k : jobs) {
    if (job_.cancelled_by_user) break;
    auto out = conversion_.make_temp("tarv_trial_", ".gif");
    if (!out) {
      // No file for this trial: none for the ones after it either, and the job cannot go on.
      for (auto rest = std::find(jobs.begin(), jobs.end(), k); rest != jobs.end(); ++rest) res[*rest].error = out.error;
      break;
    }
    search_temp_files.push_back(*out);
    std::vector<std::string> argv{gifsicle_path, k.second, "--lossy=" + std::to_string(k.first), base_gif, "-o", *out};
    std::string error;
    // The job's pause state is passed along, so that a trial launched while the job is paused does
    // not run ahead of it.
    auto p = jobs::JobProcess::start(argv, &error, job_.proc_paused.load());
    if (!p) {
      // A trial that cannot start is a failed trial; its reason is its only output line.
      backend_._js_append_log("[GIF] Réglage lossy=" + std::to_string(k.first) + " (" + k.second + ") failed (" +
                              error + ")");
      conversion_._safe_unlink_search_temp(*out);
      continue;
    }
    backend_._record_run_command(argv);
    launched.push_back({k, p, *out, Clock::now(), std::nullopt});
  }
  return launched;
}

void GifSearch::await_trials(std::vector<LaunchedTrial>& launched, const Useless& useless,
                             std::map<TrialKey, double>& ended_after, std::set<TrialKey>& killed_trials) {
  // A stuck trial is killed once the batch has run this long (time spent paused does not count).
  double budget = batch_limit_s();
  // The loop polls every 50 ms. Each turn takes its own length off the budget unless the job is
  // paused: with a 600 s limit and 100 s of pause, the batch is stopped about 700 s after it
  // began.
  auto last = Clock::now();
  while (ended_after.size() < launched.size()) {
    auto now = Clock::now();
    if (!job_.proc_paused) budget -= std::chrono::duration<double>(now - last).count();
    last = now;
    // A stop kills what still runs but does not leave the loop. It ends when every process has
    // been seen to exit, so no trial is still writing its file when the results are collected.
    bool stop_all = job_.cancelled_by_user || budget <= 0;
    for (auto& t : launched)
      if (stop_all && !t.proc->exited()) t.proc->kill();
    for (auto& t : launched) {
      // `ended_after` also serves as the list of trials already dealt with, so each exit is
      // handled once. The time stored is rounded up by as much as one polling turn.
      if (ended_after.count(t.key) || !t.proc->exited()) continue;
      ended_after[t.key] = since(t.start);
      t.code = t.proc->exit_code();
      std::error_code ec;
      // Only a trial that ended well says something about the others. One that was killed or
      // failed has no meaningful size, and judging by it could stop trials that are still needed.
      if (!useless || killed_trials.count(t.key) || t.code != 0 || !fs::exists(foundation::path_from_utf8(t.out), ec))
        continue;
      auto made_useless = useless(t.key, size_mb_of(t.out).value_or(0));
      for (auto& o : launched) {
        // A trial that has already exited keeps its result even if it is now useless. Only those
        // stopped here enter `killed_trials`; the ones killed by a cancel or by the time limit are
        // collected as failures.
        if (std::find(made_useless.begin(), made_useless.end(), o.key) != made_useless.end() && !o.proc->exited()) {
          o.proc->kill();
          killed_trials.insert(o.key);
        }
      }
    }
    if (ended_after.size() < launched.size()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Trial GifSearch::collected_trial(LaunchedTrial& t, bool killed, double secs) {
  // Turns an ended process into a Trial. A size of -1.0 without a path marks one stopped as
  // useless, which keep_round tells apart from a failure, where the size is missing. The file
  // survives only with exit code 0 and a size above zero; in the other cases it is removed.
  if (!t.code) t.code = t.proc->exit_code();
  std::error_code ec;
  bool exists = fs::exists(foundation::path_from_utf8(t.out), ec);
  auto bytes = exists ? fs::file_size(foundation::path_from_utf8(t.out), ec) : 0;
  if (killed) {
    conversion_._safe_unlink_search_temp(t.out);
    return Trial{std::nullopt, -1.0, secs};
  }
  if (t.code == 0 && exists && bytes > 0) return Trial{t.out, static_cast<double>(bytes) / 1048576.0, secs};
  conversion_._safe_unlink_search_temp(t.out);
  // After a cancel the failures are the expected result of the kill, so nothing is logged for
  // them.
  if (!job_.cancelled_by_user) {
    // The trial's own output, read from memory: its last 8 lines follow the failure line.
    std::vector<std::string> tail;
    t.proc->read_lines([&](const std::string& line) {
      tail.push_back(line);
      if (tail.size() > 8) tail.erase(tail.begin());
      return true;
    });
    backend_._js_append_log("[GIF] Réglage lossy=" + std::to_string(t.key.first) + " (" + t.key.second +
                            ") failed (code " + std::to_string(t.code.value_or(-1)) + ")");
    for (const auto& l : tail) backend_._js_append_log(l);
  }
  return Trial{std::nullopt, std::nullopt, secs};
}

std::map<GifSearch::TrialKey, Trial> GifSearch::run_gifsicle_batch(const std::string& base_gif,
                                                                   const std::vector<TrialKey>& jobs,
                                                                   const Useless& useless) {
  // Runs the trials side by side and answers one entry per job, whatever became of it. A single
  // job goes through run_gifsicle_pass instead. Files in the result belong to the caller, which
  // must also check the entries' errors.
  std::map<TrialKey, Trial> res;
  if (jobs.size() <= 1) {
    for (const auto& k : jobs) res[k] = run_gifsicle_pass(base_gif, k.first, k.second);
    return res;
  }
  // Blank entries first, so that a trial never launched, because of a cancel or a failed start, is
  // still found in the result and reads as failed.
  for (const auto& k : jobs) res[k] = Trial{};
  if (job_.cancelled_by_user) return res;
  std::vector<LaunchedTrial> launched = launch_trials(base_gif, jobs, res);
  if (launched.empty()) return res;
  // Every trial is in reach of pause, resume and cancel before the batch waits. The batch lists its own trials
  // beside whatever else runs for the job (the next tier's render), and takes only them off again.
  std::vector<int> mine;
  // The first launched process becomes the job's main one and the rest are siblings. All are
  // entered under the slot's mutex in one go, so nobody sees half a batch.
  for (size_t i = 1; i < launched.size(); ++i) mine.push_back(launched[i].proc->pid());
  {
    std::lock_guard l(job_.mu);
    job_.proc = launched.front().proc;
    job_.gif_sibling_pids.insert(job_.gif_sibling_pids.end(), mine.begin(), mine.end());
  }
  // Set after the lock is released and the slot is filled, so that whoever waits for it finds the
  // processes already listed.
  job_.proc_started_event.set();
  std::map<TrialKey, double> ended_after;
  std::set<TrialKey> killed_trials;
  {
    // Done in a destructor so that the process ids leave the slot even if waiting or collecting
    // throws. It removes just the ids in `mine`, since a side render may have added its own in the
    // meantime.
    struct Unpublish {
      jobs::JobSlot& s;
      const std::vector<int>& mine;
      ~Unpublish() {
        std::lock_guard l(s.mu);
        auto& pids = s.gif_sibling_pids;
        pids.erase(std::remove_if(pids.begin(), pids.end(),
                                  [this](int pid) { return std::find(mine.begin(), mine.end(), pid) != mine.end(); }),
                   pids.end());
      }
    } unpublish{job_, mine};
    await_trials(launched, useless, ended_after, killed_trials);
    for (auto& t : launched) res[t.key] = collected_trial(t, killed_trials.count(t.key) > 0, ended_after[t.key]);
  }
  // 97 is the end of the range that a single trial reports, so the progress reaches the same point
  // whichever way the trials were run.
  backend_._call_react_callback("onProgress", Json::array({conversion_.outer_scale(97), "", ""}));
  return res;
}

std::vector<GifSearch::TrialKey> GifSearch::first_round_jobs(long long lossy_floor, double target_mb, int slots,
                                                             std::optional<double> first_guess,
                                                             const std::vector<std::string>& probe_levels,
                                                             const std::string& level) {
  // Plans the parallel search's first round before the floor is measured. It must give the same
  // keys as search_best_lossy_parallel computes for round 0: that function reuses the early
  // results only if they match its own list, and otherwise throws them away and runs the round
  // again.
  const int n = std::max(2, std::min(slots, g::GIF_LOSSY_POINTS_PER_ROUND));
  std::vector<std::string> probes = probe_levels;
  const int points_n = fit_probes(n, slots, probes);
  // Before any fitting trial the round brackets from the floor up to 200, whatever the floor's size.
  auto points = parallel_round_points(points_n, lossy_floor, std::nullopt, 0, 0, target_mb,
                                      first_guess && *first_guess != 0 ? first_guess : std::nullopt, {lossy_floor});
  std::vector<TrialKey> jobs;
  if (points.empty()) return jobs;
  for (long long p : points) jobs.emplace_back(p, level);
  for (const auto& lv : probes) jobs.emplace_back(lossy_floor, lv);
  return jobs;
}

void GifSearch::keep_round(int round, const std::map<TrialKey, Trial>& res, size_t trials, const std::string& level,
                           Measured& measured) {
  // The trials ran together, so the round lasted as long as its slowest one, not the sum. Only
  // results at the round's own level enter `measured`; the probe levels are left for
  // level_from_probes.
  double took = 0;
  for (const auto& [k, t] : res) took = std::max(took, t.seconds);
  backend_._js_append_log("[GIF]   Tour " + std::to_string(round + 1) + " : " + std::to_string(trials) +
                          " essais en parallèle, " + f1(took) + "s");
  for (const auto& [k, t] : res) {
    if (k.second != level) continue;
    // -1.0 marks a trial stopped as useless. It must not enter `measured`, where it would pass for
    // a very small size.
    if (t.size_mb && *t.size_mb == -1.0) {
      backend_._js_append_log("[GIF]   Arrêt lossy=" + std::to_string(k.first) + " : inutile (réponse déjà encadrée)");
      continue;
    }
    measured[k.first] = {t.path, t.size_mb};
    backend_._js_append_log("[GIF]   Essai lossy=" + std::to_string(k.first) + " : " + f1(t.seconds) + "s -> " +
                            (t.size_mb ? f2(*t.size_mb) + "MB" : std::string("échec")));
  }
}

std::string GifSearch::level_from_probes(const std::map<TrialKey, Trial>& res, const std::vector<std::string>& probes,
                                         long long lossy_floor, double floor_size, const std::string& level) {
  // Probes come cheapest first and a later match replaces an earlier one, so the equivalent level
  // nearest the requested one wins, as in select_working_optimize. Each probe's file is deleted
  // even when its level is chosen, since the floor is already held at the first level. Probes
  // stopped as useless have no path and are skipped.
  std::string chosen = level;
  for (const auto& lv : probes) {
    auto it = res.find({lossy_floor, lv});
    if (it == res.end() || !it->second.path || !it->second.size_mb) continue;
    const Trial& t = it->second;
    backend_._js_append_log("[GIF]   Niveau " + lv + " à lossy=" + std::to_string(lossy_floor) + " : " + f1(t.seconds) +
                            "s -> " + f2(*t.size_mb) + "MB");
    if (*t.size_mb <= floor_size * (1 + g::GIF_OPTIMIZE_EQUIVALENCE_TOLERANCE)) chosen = lv;
    conversion_._safe_unlink_search_temp(*t.path);
  }
  if (chosen != level)
    backend_._js_append_log("[GIF] Niveau d'optimisation " + chosen + " retenu au lieu de " + level +
                            " : taille identique (restructurage sans perte : image strictement identique) pour les "
                            "tours suivants");
  return chosen;
}

SearchResult GifSearch::search_best_lossy_parallel(const std::string& base_gif, long long lossy_floor, double target_mb,
                                                   std::optional<std::string> floor_path,
                                                   std::optional<double> floor_size, int slots,
                                                   std::optional<double> first_guess,
                                                   const std::vector<std::string>& probe_levels,
                                                   std::map<TrialKey, Trial>* first_round) {
  // Narrows the same kind of bracket as the sequential search, with several values per round, and
  // takes over the floor's file and the results in `first_round`. At the end one file at most is
  // left, the one in the returned result.
  const int n = std::max(2, std::min(slots, g::GIF_LOSSY_POINTS_PER_ROUND));
  // Used wherever the early results turn out not to be needed. Clearing the map as well keeps the
  // caller, which does its own clean-up afterwards, from deleting the same files again.
  auto drop_first_round = [&] {
    if (!first_round) return;
    for (auto& [k, t] : *first_round)
      if (t.path) conversion_._safe_unlink_search_temp(*t.path);
    first_round->clear();
  };
  std::string level = working_optimize;
  Measured measured;
  measured[lossy_floor] = {floor_path, floor_size};
  // Without a winner every measured file goes, the floor's too; that is the way out after a cancel
  // or a fatal error.
  auto keep_only = [&](std::optional<long long> winner) {
    for (auto& [l, v] : measured)
      if ((!winner || l != *winner) && v.first) conversion_._safe_unlink_search_temp(*v.first);
  };
  auto bracket = [&] { return bracket_of(measured, lossy_floor, target_mb); };
  if (!floor_path || *floor_size <= target_mb) drop_first_round();
  if (!floor_path) return SearchResult{std::nullopt, std::nullopt, std::nullopt, false, level};
  if (*floor_size <= target_mb) return SearchResult{lossy_floor, floor_size, floor_path, true, level};
  for (int round_index = 0; round_index < g::GIF_MAX_LOSSY_ROUNDS; ++round_index) {
    auto [lo, hi] = bracket();
    if (hi && (*hi - lo <= 2 ||
               (*measured[*hi].second >= target_mb * (1 - g::GIF_LOSSY_ZONE_TOLERANCE) && zone_may_end(lo, *hi)) ||
               sizes_too_close(lo, measured.count(lo) ? measured[lo].second : std::nullopt, *hi, *measured[*hi].second,
                               target_mb)))
      break;
    // Nothing fits and 200 has been tried, so there is no stronger value left to measure.
    if (!hi && measured.count(200)) break;
    std::vector<long long> already;
    for (auto& [l, v] : measured) already.push_back(l);
    // Levels are compared in the first round alone; the later rounds use the level it settled on.
    std::vector<std::string> probes = round_index == 0 ? probe_levels : std::vector<std::string>{};
    const int points_n = fit_probes(n, slots, probes);
    double size_lo = measured.count(lo) && measured[lo].second ? *measured[lo].second : 0;
    double size_hi = hi ? *measured[*hi].second : 0;
    auto points = parallel_round_points(points_n, lo, hi, size_lo, size_hi, target_mb,
                                        first_guess && *first_guess != 0 ? first_guess : std::nullopt, already);
    if (points.empty()) break;
    std::vector<TrialKey> jobs;
    for (long long p : points) jobs.emplace_back(p, level);
    for (const auto& lv : probes) jobs.emplace_back(lossy_floor, lv);
    const std::string round_level = level;
    const Useless useless = useless_beyond(round_level, jobs, target_mb);
    std::map<TrialKey, Trial> res;
    // Equal counts plus each key found means the two sets are the same. A null `first_round` makes
    // `reuse` false from the start, and the && in the loop then keeps it from being dereferenced.
    bool reuse = round_index == 0 && first_round && first_round->size() == jobs.size();
    for (const auto& j : jobs) reuse = reuse && first_round->count(j);
    if (reuse) {
      res = std::move(*first_round);
      first_round->clear();
    } else {
      drop_first_round();
      res = run_gifsicle_batch(base_gif, jobs, useless);
    }
    // A cancelled round may hold finished trials that are not in `measured` yet, so the round's
    // files and the kept ones are deleted separately.
    if (job_.cancelled_by_user) {
      for (auto& [k, t] : res)
        if (t.path) conversion_._safe_unlink_search_temp(*t.path);
      keep_only(std::nullopt);
      return SearchResult{std::nullopt, std::nullopt, std::nullopt, false, level};
    }
    // One trial that could not be made ends the search, and the files of this round and of the
    // earlier ones go with it.
    for (auto& [k, t] : res)
      if (!t.error.empty()) {
        for (auto& [k2, t2] : res)
          if (t2.path) conversion_._safe_unlink_search_temp(*t2.path);
        keep_only(std::nullopt);
        return SearchResult{std::nullopt, std::nullopt, std::nullopt, false, level, t.error};
      }
    // The results are stored under the level the round ran at before the level may change. The
    // other way round, keep_round would look for the new level and find none of the round's
    // points.
    keep_round(round_index, res, jobs.size(), round_level, measured);
    if (round_index == 0 && !probes.empty()) level = level_from_probes(res, probes, lossy_floor, *floor_size, level);
  }
  auto [lo, hi] = bracket();
  // The bracket may close (2 apart) around an untried multiple of the user's step: that value is tried, so the
  // answer is never above the smallest fitting one of a user trying every 10.
  if (hi && !zone_may_end(lo, *hi) && !job_.cancelled_by_user) {
    // With a step of 10 and a bracket of 48 to 52 this tries 50. If it fits it becomes the new
    // high end and thus the answer; if not, it becomes the low end and the answer stays 52.
    const long long m = (lo / g::GIF_LOSSY_USER_STEP + 1) * g::GIF_LOSSY_USER_STEP;
    Trial t = run_gifsicle_pass(base_gif, m, level);
    if (!t.error.empty()) {
      keep_only(std::nullopt);
      return SearchResult{std::nullopt, std::nullopt, std::nullopt, false, level, t.error};
    }
    backend_._js_append_log("[GIF]   Essai lossy=" + std::to_string(m) + " : " + f1(t.seconds) + "s -> " +
                            (t.size_mb ? f2(*t.size_mb) + "MB" : std::string("échec")));
    if (t.path) measured[m] = {t.path, t.size_mb};
    std::tie(lo, hi) = bracket();
  }
  // The smallest fitting value is the answer, as it changes the picture least.
  if (hi) {
    keep_only(*hi);
    auto e = measured[*hi];
    return SearchResult{*hi, e.second, e.first, true, level};
  }
  // Nothing fits: the strongest measured value is returned as the nearest miss, with the target
  // marked as not met. The map is never empty here, because the floor was entered at the start.
  // The path may be missing if that trial failed, and the caller checks for it.
  long long worst = measured.count(200) ? 200 : measured.rbegin()->first;
  keep_only(worst);
  auto e = measured[worst];
  return SearchResult{worst, e.second, e.first, false, level};
}

SearchResult GifSearch::chercher(const std::string& base_gif, double target_mb, std::optional<std::string> f_path,
                                 std::optional<double> f_size, std::optional<double> first_guess) {
  // Parallel search needs at least 3 slots and a floor that is too big; in the other cases the
  // sequential one is used, which also handles a missing or fitting floor. No probe levels are
  // passed, so the level stays the one in working_optimize.
  int slots = parallel_slots(base_gif);
  if (slots >= 3 && f_path && *f_size > target_mb)
    return search_best_lossy_parallel(base_gif, conversion_.lossy, target_mb, f_path, f_size, slots, first_guess, {});
  return search_best_lossy(base_gif, conversion_.lossy, target_mb, f_path, f_size, first_guess);
}

// ---------------------------------------------------------------------------------------------
// Motion and reduced tiers.

std::vector<std::string> GifSearch::motion_argv(const std::string& ffmpeg, const std::string& gif_path) {
  // Small grey frames are enough and quick to compare. Each frame is replaced by its difference
  // from the one before, and signalstats gives the average brightness of that difference: near 0
  // for a still picture, higher the more it moves. The values are printed at ffmpeg's info level,
  // so "-v" cannot be lowered, and the null output writes no file.
  return {ffmpeg,
          "-v",
          "info",
          "-i",
          gif_path,
          "-vf",
          "scale=160:-2,format=gray,tblend=all_mode=difference,signalstats,metadata=print:key=lavfi.signalstats.YAVG",
          "-f",
          "null",
          "-"};
}

std::optional<double> GifSearch::motion_of(const std::vector<std::string>& argv) {
  // Bound to the application like every child (it dies with it), and limited to 60 s.
  auto r = plateforme::run_capture_split(argv, 60);
  // The exit code is not looked at: what counts is whether the printed text yields a value. Both
  // streams are searched, the error stream first since ffmpeg logs there.
  if (!r.started || r.timed_out) return std::nullopt;
  return motion_from_output(plateforme::utf8_with_replacement(r.err) + plateforme::utf8_with_replacement(r.out));
}

std::optional<double> GifSearch::measure_motion(const std::string& gif_path) {
  // The early look's sample was read beside its squeeze: taken when that reading is done.
  if (early_sample && gif_path == *early_sample && early_motion.valid() &&
      early_motion.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
    return early_motion.get();
  // Any other file, or a sample whose reading is not finished, is measured now in a run that
  // blocks the caller.
  return motion_of(motion_argv(conversion_.ffmpeg_path(), gif_path));
}

Tier GifSearch::compute_reduced_tier(long long cur_fps, long long cur_height, long long cur_colors, double ceiling_mb,
                                     std::optional<double> motion, bool allow_colors) {
  return reduced_tier(content(), Tier{cur_fps, cur_height, cur_colors}, ceiling_mb, motion, allow_colors);
}

bool GifSearch::reductible(long long t_fps, long long t_height, long long t_colors) {
  return tier_reducible(content(), Tier{t_fps, t_height, t_colors});
}

// Gathers the facts the tier model needs. `asked` is the tier first requested, not the current
// one. Source dimensions that are not known are left at the defaults of ContentFacts.
ContentFacts GifSearch::content() const {
  ContentFacts f;
  f.duration = conversion_.duration;
  f.dither = conversion_.dither;
  f.optimize = conversion_.optimize;
  if (conversion_.src_width) f.src_width = static_cast<double>(*conversion_.src_width);
  if (conversion_.src_height) f.src_height = static_cast<double>(*conversion_.src_height);
  f.asked = Tier{conversion_.original_fps, conversion_.original_height, conversion_.original_colors};
  return f;
}

// ---------------------------------------------------------------------------------------------
// The searched tier.

GifSearch::Guess GifSearch::proxy_first_guess(const Tier& t, double base_mb, double limit, bool& level_decided) {
  // For a big tier, runs the whole lossy search on a much smaller render, where each trial is
  // cheap, and returns only the lossy value found. It is a starting point: the full-size search
  // still measures for itself. An empty guess without an error means the tier was not worth it or
  // nothing useful was found.
  std::optional<double> sw, sh;
  if (conversion_.src_width) sw = static_cast<double>(*conversion_.src_width);
  if (conversion_.src_height) sh = static_cast<double>(*conversion_.src_height);
  // The width follows from the source's proportions, and equals the height when they are unknown.
  // For a 1920x1080 source, a 720 tier at 15 fps over 10 s is 1280 x 720 x 150 frames, or 138.24
  // megapixels.
  long long tier_width = sw && sh && *sh != 0 ? round_half_even(static_cast<double>(t.height) * *sw / *sh) : t.height;
  double megapixels = static_cast<double>(tier_width) * static_cast<double>(t.height) *
                      std::max(1.0, static_cast<double>(t.fps) * conversion_.duration) / 1e6;
  if (megapixels < g::GIF_PROXY_MIN_MEGAPIXELS || t.height <= g::GIF_PROXY_HEIGHT) return Guess{};
  // No limits are passed, so this render is not given up for its size. It clears render_abort and
  // the early sample, so whatever the caller needs from them must be read before the tier is
  // searched. It does not count among the structural renders.
  const Rendered proxy = render_structural(t.fps, g::GIF_PROXY_HEIGHT, t.colors, std::nullopt);
  if (!proxy.base) return Guess{std::nullopt, proxy.fatal ? proxy.error : ""};
  const std::optional<std::string> proxy_gif = proxy.base;
  std::optional<double> guess;
  std::optional<std::string> p_path, g_path;
  double proxy_base_mb = size_mb_of(*proxy_gif).value_or(0);
  Trial pt = run_gifsicle_pass(*proxy_gif, conversion_.lossy, working_optimize);
  std::string fatal = pt.error;
  p_path = pt.path;
  if (fatal.empty() && pt.path && proxy_base_mb > 0) {
    double p_size = *pt.size_mb;
    // The level is settled here, on cheap trials, and the flag then spares the full-size tier its
    // own comparison. The returned path replaces the first one, whose file may have been deleted.
    if (!level_decided) {
      auto choice = select_working_optimize(*proxy_gif, conversion_.lossy, *pt.path, p_size, pt.seconds);
      fatal = choice.error;
      working_optimize = choice.level;
      p_path = choice.path;
      p_size = choice.size_mb;
      level_decided = true;
    }
    // Assumes the floor trial shrinks the full size as much as the small one. With a 60 MB base, a
    // 20 MB small base and a 15 MB small floor, the estimate is 45 MB; for a limit of 30 the small
    // target is 15 x 30 / 45 = 10 MB, times the compensation. When the estimate already fits, no
    // search is needed.
    double full_floor_est = base_mb * p_size / proxy_base_mb;
    if (fatal.empty() && full_floor_est > limit) {
      double p_target = p_size * (limit / full_floor_est) * g::GIF_PROXY_TARGET_COMPENSATION;
      SearchResult r = chercher(*proxy_gif, p_target, p_path, p_size);
      fatal = r.error;
      g_path = r.path;
      // When the answer is the floor trial itself, both names point to one file; dropping one
      // leaves a single deletion below.
      if (r.path && p_path && *r.path == *p_path) p_path.reset();
      if (r.lossy && *r.lossy > conversion_.lossy) {
        guess = static_cast<double>(*r.lossy);
        backend_._js_append_log("[GIF] Sonde " + std::to_string(g::GIF_PROXY_HEIGHT) +
                                "p : lossy=" + std::to_string(*r.lossy) +
                                " suggéré pour la pleine résolution (validé par mesure réelle ci-dessous)");
      }
    }
  }
  // Nothing of the small render is kept: from here on only the number is used.
  if (g_path) conversion_._safe_unlink_search_temp(*g_path);
  if (p_path) conversion_._safe_unlink_search_temp(*p_path);
  conversion_._safe_unlink_search_temp(*proxy_gif);
  return Guess{fatal.empty() ? guess : std::nullopt, fatal};
}

SearchResult GifSearch::search_tier(const Tier& t, const std::string& base_gif, double base_mb, double limit,
                                    bool& level_decided) {
  // Proxy of a large tier: a 540p render suggests where the lossy search should start.
  const Guess proxy = proxy_first_guess(t, base_mb, limit, level_decided);
  if (!proxy.error.empty()) return SearchResult{.level = working_optimize, .error = proxy.error};
  std::optional<double> first_guess = proxy.lossy;
  // A tier chosen from the early look of the one above starts where that look's lossy=200 size puts it.
  if (!first_guess && strongest_share)
    first_guess = lossy_guess_from_strongest(base_mb, base_mb * *strongest_share, limit);
  // The share holds for this tier alone, so it is dropped even when the small render already
  // supplied the guess.
  strongest_share.reset();
  int slots = parallel_slots(base_gif);
  std::vector<std::string> probes = level_decided ? std::vector<std::string>{} : cheaper_levels(conversion_.optimize);
  // With room for one more process, the floor trial runs in the same batch as the parallel search's first
  // round, whose points never depend on it: a floor that fits makes the round useless and ends it.
  Trial floor;
  std::map<TrialKey, Trial> first_round;
  std::vector<TrialKey> plan;
  // Same threshold of 3 slots as for the parallel search, since these trials are wasted if the
  // sequential one runs. An empty plan, or one that leaves no slot for the floor, sends the floor
  // trial off on its own.
  if (slots >= 3) plan = first_round_jobs(conversion_.lossy, limit, slots, first_guess, probes, working_optimize);
  if (!plan.empty() && static_cast<int>(plan.size()) + 1 <= slots) {
    const TrialKey floor_key{conversion_.lossy, working_optimize};
    std::vector<TrialKey> batch{floor_key};
    batch.insert(batch.end(), plan.begin(), plan.end());
    const std::string level = working_optimize;
    // A fitting floor makes the whole plan useless, probes included. A floor that is too big stops
    // nothing, as the round is then needed. Between points the rule is that of useless_beyond, and
    // a probe at another level condemns no one.
    Useless useless = [floor_key, level, plan, limit](const TrialKey& key, double size_mb) {
      std::vector<TrialKey> out;
      if (key == floor_key) {
        if (size_mb <= limit) out = plan;
        return out;
      }
      if (key.second != level) return out;
      for (const auto& j : plan)
        if (j.second == level && (size_mb > limit ? j.first < key.first : j.first > key.first)) out.push_back(j);
      return out;
    };
    first_round = run_gifsicle_batch(base_gif, batch, useless);
    // The floor's entry is taken out so that what remains is exactly the plan: the parallel search
    // compares the number of entries before it reuses them.
    floor = first_round[floor_key];
    first_round.erase(floor_key);
  } else {
    floor = run_gifsicle_pass(base_gif, conversion_.lossy, working_optimize);
  }
  auto drop_first_round = [&] {
    for (auto& [k, tr] : first_round)
      if (tr.path) conversion_._safe_unlink_search_temp(*tr.path);
    first_round.clear();
  };
  std::string fatal = floor.error;
  for (auto& [k, tr] : first_round)
    if (fatal.empty()) fatal = tr.error;
  // A floor that failed without an error returns neither path nor error. The caller then stops
  // looking and delivers the best earlier candidate, where an error would fail the job.
  if (!fatal.empty() || !floor.path) {
    if (floor.path) conversion_._safe_unlink_search_temp(*floor.path);
    drop_first_round();
    return SearchResult{.level = working_optimize, .error = fatal};
  }
  backend_._js_append_log("[GIF]   Niveau " + working_optimize + " à lossy=" + std::to_string(conversion_.lossy) +
                          " : " + f1(floor.seconds) + "s -> " + f2(*floor.size_mb) + "MB");
  SearchResult sr;
  // The level counts as decided from here on because the probes run in this search's first round.
  // The level it returns is kept for the later tiers, which do not probe again.
  if (slots >= 3 && *floor.size_mb > limit) {
    level_decided = true;
    backend_._js_append_log("[GIF] Recherche parallèle : jusqu'à " +
                            std::to_string(std::min(slots, g::GIF_LOSSY_POINTS_PER_ROUND)) +
                            " essais gifsicle simultanés");
    sr = search_best_lossy_parallel(base_gif, conversion_.lossy, limit, floor.path, floor.size_mb, slots, first_guess,
                                    probes, first_round.empty() ? nullptr : &first_round);
    drop_first_round();
    working_optimize = sr.level;
  } else {
    drop_first_round();
    std::optional<std::string> fp = floor.path;
    std::optional<double> fs_mb = floor.size_mb;
    // The comparison costs extra trials, so it is made only when the floor does not fit and a
    // search must follow. The chosen file and size replace the floor's, whose file may be gone.
    if (*floor.size_mb > limit && !level_decided) {
      auto choice = select_working_optimize(base_gif, conversion_.lossy, *floor.path, *floor.size_mb, floor.seconds);
      if (!choice.error.empty()) return SearchResult{.level = choice.level, .error = choice.error};
      working_optimize = choice.level;
      fp = choice.path;
      fs_mb = choice.size_mb;
      level_decided = true;
    }
    sr = search_best_lossy(base_gif, conversion_.lossy, limit, fp, fs_mb, first_guess);
  }
  return sr;
}

// ---------------------------------------------------------------------------------------------
// The next tier rendered beside the current one.

std::shared_ptr<GifSearch::SideRender> GifSearch::start_side_render(const Tier& next) {
  // Renders the next tier in the background while the current one is still in work. It has its own
  // palette file, because conversion_.palette_file is in use by the current render. The null
  // answer costs only the head start.
  auto palette = conversion_.make_temp("tarv_side_palette_", ".png");
  auto base = conversion_.make_temp("tarv_side_base_", ".gif");
  if (palette) search_temp_files.push_back(*palette);
  if (base) search_temp_files.push_back(*base);
  // A side render that cannot be prepared is no error of the job's: the tier is rendered in turn.
  if (!palette || !base) {
    if (palette) conversion_._safe_unlink_search_temp(*palette);
    if (base) conversion_._safe_unlink_search_temp(*base);
    return nullptr;
  }
  // tier, palette and base are filled in before the background task starts, since the task reads
  // the base path and adopt_side_render compares the tier.
  auto side = std::make_shared<SideRender>();
  side->tier = next;
  side->palette = *palette;
  side->base = *base;
  const std::string chain = gif_filter_chain(next.fps, next.height, conversion_.scale_algo, conversion_.keep_alpha(),
                                             conversion_.source_filters(), conversion_.portrait, conversion_.speed,
                                             conversion_.direction, conversion_.crop);
  // The same two steps as a structural render's, quiet (nothing to read while they run). When the tier's frames
  // fit in memory, one ffmpeg run does both (palettegen holds the frames until paletteuse takes them): the source
  // is decoded once, and the GIF is the same bytes as the two runs'.
  const std::string palettegen = conversion_.palettegen(next.colors, conversion_.keep_alpha()) + ":stats_mode=full";
  const std::string paletteuse = build_paletteuse_filter(conversion_.dither, conversion_.alpha_arg);
  std::vector<std::string> palette_step;
  std::vector<std::string> gif_step = {conversion_.ffmpeg_path(), "-hide_banner", "-nostats", "-v", "error"};
  gif_step.insert(gif_step.end(), conversion_.clip_argv.begin(), conversion_.clip_argv.end());
  // An empty palette_step is also the signal, further down, that there is no first run to record
  // or to wait for.
  if (side_in_one_pass(next)) {
    gif_step.insert(gif_step.end(), {"-i", conversion_.input_path, "-filter_complex",
                                     chain + ",split[tarvs1][tarvs2];[tarvs1]" + palettegen +
                                         "[tarvsp];[tarvs2][tarvsp]" + paletteuse});
  } else {
    palette_step = {conversion_.ffmpeg_path(), "-hide_banner", "-nostats", "-v", "error"};
    palette_step.insert(palette_step.end(), conversion_.clip_argv.begin(), conversion_.clip_argv.end());
    palette_step.insert(palette_step.end(), {"-i", conversion_.input_path, "-vf", chain + "," + palettegen, "-update",
                                             "1", "-frames:v", "1", "-y", *palette});
    gif_step.insert(gif_step.end(), {"-i", conversion_.input_path, "-i", *palette, "-filter_complex",
                                     chain + "[x];[x][1:v]" + paletteuse});
  }
  gif_step.insert(gif_step.end(), conversion_.loop_argv.begin(), conversion_.loop_argv.end());
  const auto encoder = conversion_.gif_encoder_args();
  gif_step.insert(gif_step.end(), encoder.begin(), encoder.end());
  gif_step.insert(gif_step.end(), {"-y", *base});
  if (!palette_step.empty()) backend_._record_run_command(palette_step);
  backend_._record_run_command(gif_step);
  // The task gets a plain pointer: a shared one would make the object own itself through its own
  // task. The SideRender must therefore outlive the task, which holds because side_ is released
  // only after a wait.
  SideRender* raw = side.get();
  side->done = foundation::Beside<bool>("gif-side-render",
                                        [this, raw, palette_step, gif_step, whole_frames = conversion_.whole_frames] {
                                          // Each step is one of the job's processes beside its own: paused and resumed
                                          // with it, ended by a cancel.
                                          auto step = [this, raw](const std::vector<std::string>& argv) {
                                            std::string error;
                                            auto p = jobs::JobProcess::start(argv, &error, job_.proc_paused.load());
                                            if (!p) return false;
                                            {
                                              std::lock_guard l(job_.mu);
                                              job_.gif_sibling_pids.push_back(p->pid());
                                            }
                                            // Looks every 20 ms whether the render is still
                                            // wanted. After a kill it keeps looping until the
                                            // process has really gone, so that its files can be
                                            // deleted afterwards.
                                            while (!p->exited()) {
                                              if (raw->stop || job_.cancelled_by_user) p->kill();
                                              std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                            }
                                            {
                                              std::lock_guard l(job_.mu);
                                              auto& pids = job_.gif_sibling_pids;
                                              pids.erase(std::remove(pids.begin(), pids.end(), p->pid()), pids.end());
                                            }
                                            // A stop or a cancel counts as failure even if ffmpeg
                                            // had just ended well, so the second step does not
                                            // start and the base is not taken for a good one.
                                            return !raw->stop && !job_.cancelled_by_user && p->exit_code() == 0;
                                          };
                                          return (palette_step.empty() || step(palette_step)) && step(gif_step) &&
                                                 (!whole_frames || clear_gif_after_each_frame(raw->base, nullptr));
                                        });
  return side;
}

// Estimates what holding all the tier's frames would take, with the estimate used for reversed
// playback, and allows one run under a fixed ceiling. The proportion is long side over short, so
// 1920x1080 and 1080x1920 both give 1.78; an unknown source counts as 16:9. Without a frame rate
// or a duration there is no estimate, and two runs are used.
bool GifSearch::side_in_one_pass(const Tier& t) const {
  if (t.fps <= 0 || conversion_.duration <= 0) return false;
  const double w = static_cast<double>(conversion_.src_width.value_or(16)),
               h = static_cast<double>(conversion_.src_height.value_or(9));
  const double long_over_short = std::max(w, h) / std::max(1.0, std::min(w, h));
  return gif_reverse_memory_bytes(conversion_.duration, conversion_.speed, static_cast<double>(t.fps),
                                  static_cast<double>(t.height), long_over_short) <= g::GIF_SIDE_ONE_PASS_BYTES;
}

std::optional<std::string> GifSearch::take_side_render(SideRender& side) {
  // Waits for the render if it is still going. The palette is of no more use either way. An
  // incomplete or empty base is deleted, and the empty answer makes the caller render the tier in
  // the ordinary way.
  const bool complete = side.done.valid() && side.done.get();
  conversion_._safe_unlink_search_temp(side.palette);
  std::error_code ec;
  if (!complete || !fs::exists(foundation::path_from_utf8(side.base), ec) ||
      fs::file_size(foundation::path_from_utf8(side.base), ec) == 0) {
    conversion_._safe_unlink_search_temp(side.base);
    return std::nullopt;
  }
  return side.base;
}

void GifSearch::drop_side_render(std::shared_ptr<SideRender>& side) {
  // The order matters: ask the task to stop, wait for it, and only then delete the files it was
  // writing and release the object it points into. A null pointer is accepted, so callers need not
  // check.
  if (!side) return;
  side->stop = true;
  if (side->done.valid()) side->done.wait();
  conversion_._safe_unlink_search_temp(side->palette);
  conversion_._safe_unlink_search_temp(side->base);
  side.reset();
}

// ---------------------------------------------------------------------------------------------
// The tier loop.

Tier GifSearch::lower_tier_for(double expected_mb, bool allow_colors) {
  // Corrects the size model by what this content really gives. If the model predicts 20 MB for the
  // current tier and 30 are expected, the model is 1.5 times too low, so a limit of 10 becomes a
  // ceiling of 6.67 in the model's terms. A prediction of 0 leaves the limit as it is.
  const double predicted = tier_model_mb(content(), tier_);
  const double ratio = predicted > 0 ? expected_mb / predicted : 1.0;
  double ceiling = ratio > 0 ? limit_ / ratio : limit_;
  // The next render is the last one allowed, so it aims at a ceiling adjusted by the last-chance
  // margin.
  if (renders_done_ + 1 >= g::GIF_MAX_STRUCTURAL_RENDERS) ceiling *= g::GIF_LAST_CHANCE_MARGIN;
  Tier lower = compute_reduced_tier(tier_.fps, tier_.height, tier_.colors, ceiling, content_motion_, allow_colors);
  // The corrected ceiling may still allow the current tier, which would bring no progress. It is
  // lowered by 30 % at a time, at most 12 times, down to about 1.4 % of where it began. The tier
  // can still come back unchanged, and on_likely_out checks for that.
  for (int i = 0; lower == tier_ && i < 12; ++i) {
    ceiling *= 0.7;
    lower = compute_reduced_tier(tier_.fps, tier_.height, tier_.colors, ceiling, content_motion_, allow_colors);
  }
  return lower;
}

void GifSearch::log_motion(const std::string& gif) {
  // The motion is measured once and kept for the later tiers, since it describes the content. A
  // measurement that failed stays empty, so the next call tries again with its own file.
  if (content_motion_ || job_.cancelled_by_user) return;
  content_motion_ = measure_motion(gif);
  if (content_motion_) {
    std::string axe = *content_motion_ < g::GIF_MOTION_THRESHOLD ? "FPS" : "résolution";
    backend_._js_append_log("[GIF] Mouvement mesuré " + f2(*content_motion_) + " (seuil " +
                            foundation::float_repr(g::GIF_MOTION_THRESHOLD) + ") -- dégradation par " + axe +
                            " en priorité");
  }
}

// A candidate within the limit beats any that misses it. Among those within, the biggest wins;
// among those that miss, the smallest. With a limit of 10, misses of 12 then 11 leave 11, and a
// 9.6 that fits replaces it. Only the winner's file is kept, so the path passed in may be gone on
// return.
void GifSearch::consider(Candidate k) {
  const bool better =
      !best_ || (k.met && !best_->met) ||
      (k.met == best_->met && ((k.met && k.size_mb > best_->size_mb) || (!k.met && k.size_mb < best_->size_mb)));
  if (better) {
    if (best_) conversion_._safe_unlink_search_temp(best_->path);
    best_ = k;
  } else {
    conversion_._safe_unlink_search_temp(k.path);
  }
}

void GifSearch::on_likely_out(double lossy200_mb) {
  // Called from the current tier's render through the look's watch. One side render at most exists
  // at a time: one started earlier for a tier still lower is left to run.
  if (side_ || job_.cancelled_by_user) return;
  // The content's motion decides which axis the next tier lowers first: read from the early look's sample
  // (complete by now), so that the tier rendered beside is the one the loop will drop to.
  if (early_sample) log_motion(*early_sample);
  // The tier the loop drops to: with its colours when the look gives the tier up, else after a search that
  // missed (where colours may go down too).
  const bool given_up = lossy200_mb > limit_ * (1 + g::GIF_EARLY_DECISION_MARGIN);
  Tier next = lower_tier_for(lossy200_mb / g::GIF_EARLY_TIER_MARGIN, !given_up);
  // No lower tier is left, so there is nothing worth rendering in advance.
  if (next == tier_) return;
  side_ = start_side_render(next);
  if (side_)
    backend_._js_append_log("[GIF] Early render of tier " + tier_name(next) + " colours (tier " +
                            std::to_string(tier_.height) + "p likely out of reach: ~" + f2(lossy200_mb) +
                            "MB at lossy=200, target " + limit_text_ + "MB)");
}

std::optional<std::string> GifSearch::adopt_side_render() {
  // Three cases: the side render is for the current tier and is taken, waiting for its end if need
  // be; it is for a tier below in all three values and is left running; or it no longer matches
  // and is dropped. An empty answer means the tier must be rendered now.
  if (side_ && side_->tier == tier_) {
    // The tier was rendered beside the one given up: its base is taken as this tier's structural render.
    const double waited_from = since(side_->started);
    auto base_gif = take_side_render(*side_);
    side_.reset();
    // The entries describe the tier given up before this one. Left in place, they would make
    // run_size_limited take the adopted base for an interrupted render.
    render_abort.clear();
    if (base_gif)
      backend_._js_append_log("[GIF] Rendu structurel (fps=" + std::to_string(tier_.fps) +
                              ", height=" + std::to_string(tier_.height) + ", colors=" + std::to_string(tier_.colors) +
                              ") : rendu anticipé, prêt " + f1(waited_from) + "s après son départ -- taille de base " +
                              f2(size_mb_of(*base_gif).value_or(0)) + "MB");
    return base_gif;
  }
  if (side_ &&
      !(side_->tier.fps <= tier_.fps && side_->tier.height <= tier_.height && side_->tier.colors <= tier_.colors))
    drop_side_render(side_);  // the loop went below it or elsewhere; above it, it may still be the next tier
  return std::nullopt;
}

void GifSearch::step_from_look(const std::string& base_gif, bool interrupted) {
  // Given up early: the strongest lossy value, measured on the first part of the render, leaves the whole base
  // above the limit. The next tier comes from that measured compression, without finishing the render or trying
  // gifsicle on it; as for any tier given up without a trial, its colours stay (only a measured miss lowers
  // them).
  ++hopeless_skips_;
  // These entries are there because the step was chosen on the look's verdict. They are read
  // before the next render clears them.
  const double est_lossy = render_abort["est_lossy_mb"];
  // Motion is measured on the tier's own frames: the base when it holds some, else the early look's sample.
  log_motion(size_mb_of(base_gif).value_or(0) > 0 || !early_sample ? base_gif : *early_sample);
  conversion_._safe_unlink_search_temp(base_gif);
  const Tier next = lower_tier_for(est_lossy / g::GIF_EARLY_TIER_MARGIN, false);
  // The share of its base that lossy=200 left, as the look measured it: the next tier's lossy search starts where
  // that share of its own base puts it.
  const double est_base = render_abort["est_mb"];
  // If the look saw 20 MB become 12, the share is 0.6, and a next base of 15 MB is expected to
  // reach 9 MB at lossy=200. Without a base size no share is kept, and the search starts from its
  // own rules.
  strongest_share = est_base > 0 ? std::optional(est_lossy / est_base) : std::nullopt;
  backend_._js_append_log("[GIF] Palier " + tier_name(tier_) + " couleurs hors de portée (lossy=200 mesuré sur les " +
                          f0(render_abort["early_fraction"] * 100) + " premiers % du clip : ~" + f2(est_lossy) +
                          "MB au total, cible " + limit_text_ + "MB ; " +
                          (interrupted
                               ? "rendu arrêté après " + f1(render_abort["palette_s"] + render_abort["gif_s"]) + "s"
                               : std::string("rendu complet, non sondé")) +
                          ") -- palier suivant " + tier_name(next) + " couleurs, sans essai gifsicle");
  tier_ = next;
}

void GifSearch::step_from_base(TierStep step, const std::string& base_gif, double base_mb, const std::string& detail) {
  // Gives up a tier on the size of its base alone, without any measured compression. Either only
  // the height drops to the first of the standard heights, with frame rate and colours unchanged,
  // or all is recomputed through lower_tier_for.
  ++hopeless_skips_;
  strongest_share.reset();  // measured on the tier above this one, not on the next
  if (step == TierStep::down_to_top_height) {
    conversion_._safe_unlink_search_temp(base_gif);
    backend_._js_append_log("[GIF] " + std::to_string(tier_.height) + "p hors de portée (" + detail + ", cible " +
                            limit_text_ + "MB) -- repli direct en " + std::to_string(g::GIF_HEIGHT_OPTIONS[0]) +
                            "p sans sonder gifsicle à cette résolution");
    tier_.height = g::GIF_HEIGHT_OPTIONS[0];
    return;
  }
  log_motion(base_gif);
  conversion_._safe_unlink_search_temp(base_gif);
  // With no trial to go by, the final size is taken as the base times an assumed ratio; at 0.5, an
  // 80 MB base would count as 40 MB.
  const Tier next = lower_tier_for(base_mb * g::GIF_HOPELESS_ASSUMED_RATIO, false);
  backend_._js_append_log("[GIF] Palier " + tier_name(tier_) + " couleurs hors de portée (" + detail + ", cible " +
                          limit_text_ + "MB : même x" + foundation::float_repr(g::GIF_BEST_CASE_LOSSY_RATIO) +
                          " il resterait au-dessus) -- palier suivant " + tier_name(next) +
                          " couleurs, sans essai gifsicle");
  tier_ = next;
}

bool GifSearch::reduce_after_search(const SearchResult& sr) {
  // Picks the tier after a search that missed, correcting the model by the size really reached, in
  // the way lower_tier_for does. Here there is no forced lowering: a tier that comes back
  // unchanged means nothing smaller is left, and false ends the loop. Colours may go down too, as
  // the miss was measured.
  const double predicted = tier_model_mb(content(), tier_);
  const double measured_ratio = predicted > 0 ? sr.size_mb.value_or(0) / predicted : 1.0;
  double next_ceiling = measured_ratio > 0 ? limit_ / measured_ratio : limit_;
  if (best_) log_motion(best_->path);
  if (renders_done_ + 1 >= g::GIF_MAX_STRUCTURAL_RENDERS) next_ceiling *= g::GIF_LAST_CHANCE_MARGIN;
  const Tier next = compute_reduced_tier(tier_.fps, tier_.height, tier_.colors, next_ceiling, content_motion_, true);
  if (next == tier_) {
    backend_._js_append_log("[GIF] Résolution/fps/couleurs déjà au minimum -- impossible de réduire davantage");
    return false;
  }
  backend_._js_append_log("[GIF] Palier insuffisant même à lossy=200 (" + f1(sr.size_mb.value_or(0)) + "MB > " +
                          limit_text_ +
                          "MB) -- nouveau palier basé sur la compression réellement mesurée sur ce contenu...");
  tier_ = next;
  return true;
}

// The one way to report a fatal error: it is logged, the end of the job is signalled with -1
// unless the user cancelled, and the caller returns the JSON as it is.
Json GifSearch::fail(const std::string& message) {
  backend_._js_append_log("[GIF] ERROR: " + message);
  backend_._js_download_finished_unless_cancelled(-1);
  return Json{{"ok", false}, {"error", message}};
}

// The side render's task uses this object and the job's slot, so it is stopped and waited for
// before any member goes away. This covers each way out that left one running.
GifSearch::~GifSearch() { drop_side_render(side_); }

// Goes down tier by tier until one fits. Each turn adopts or renders a base, then either skips to
// a lower tier on an estimate or searches the lossy value and hands the file to `consider`.
// deliver turns the best candidate into the output. An empty answer means success, with the tier
// and lossy value written to the two pointers; JSON means failure or cancel.
std::optional<Json> GifSearch::run_size_limited(long long fps, long long height, long long colors, double limit,
                                                Tier* winner, long long* winner_lossy) {
  limit_ = limit;
  limit_text_ = foundation::float_repr(limit);
  gifsicle_path = conversion_.gifsicle_binary();
  render_abort.clear();
  tier_ = Tier{fps, height, colors};
  // Starts at the requested level and may be lowered by the first comparison; it then holds for
  // all later tiers.
  working_optimize = conversion_.optimize;
  strongest_share.reset();
  // Only with processors to spare: on a small machine the side render would slow the tier it runs beside.
  const bool may_render_beside = processor_count() >= 3;
  const std::function<void(double)> likely_out = [this](double lossy200_mb) { on_likely_out(lossy200_mb); };
  // At most GIF_MAX_STRUCTURAL_RENDERS complete renders: the last one is chosen with the last-chance margin, and
  // when it misses too the smallest candidate is delivered with the warning.
  while (renders_done_ < g::GIF_MAX_STRUCTURAL_RENDERS) {
    // Leaving the loop is enough: deliver sees the cancel, removes the kept candidate and reports
    // it.
    if (job_.cancelled_by_user) break;
    // A tier may be cut short only while skips remain and something lower exists; otherwise it is
    // rendered to the end, so that there is a result to deliver. The cap on skips is also what
    // bounds the interrupted renders, which renders_done_ does not count.
    bool may_skip = hopeless_skips_ < g::GIF_MAX_HOPELESS_SKIPS && reductible(tier_.fps, tier_.height, tier_.colors);
    std::optional<std::string> base_gif = adopt_side_render();
    if (base_gif) may_skip = false;  // rendered without the early look: searched as it is
    Rendered rendered;
    if (!base_gif) {
      // The first limit is the base size above which even the best compression would miss: with a
      // limit of 10 and a best-case ratio of 0.4, that is 25 MB. The second is the limit itself,
      // for the early look, which estimates the compressed size.
      rendered = render_structural(tier_.fps, tier_.height, tier_.colors,
                                   may_skip ? std::optional(limit / g::GIF_BEST_CASE_LOSSY_RATIO) : std::nullopt,
                                   may_skip ? std::optional(limit) : std::nullopt,
                                   may_skip && may_render_beside ? likely_out : nullptr);
      base_gif = rendered.base;
    }
    if (rendered.fatal) return fail(rendered.error);
    // A complete render whose early look answered late is complete all the same.
    const bool early_out = render_abort.count("est_lossy_mb") > 0;
    // Entries without "complete" mean the render was stopped, so its file is partial and its size
    // must come from the estimate. This has to be settled before the search, whose small render
    // clears the entries.
    const bool interrupted = !render_abort.empty() && !render_abort.count("complete");
    if (!interrupted) ++renders_done_;
    // A render that failed without being fatal ends the loop but not the job: a candidate from an
    // earlier tier can still be delivered.
    if (!base_gif) {
      backend_._js_append_log("[GIF] ERROR: " + rendered.error);
      break;
    }
    const double base_mb = interrupted ? render_abort["est_mb"] : size_mb_of(*base_gif).value_or(0);
    const TierStep step = next_tier_step(RenderFacts{early_out, interrupted, may_skip, base_mb, limit, tier_.height});
    if (step == TierStep::next_from_look) {
      step_from_look(*base_gif, interrupted);
      continue;
    }
    if (step != TierStep::search) {
      const std::string detail = interrupted ? "base " + f1(render_abort["partial_mb"]) + "MB dès " +
                                                   f0(render_abort["fraction"] * 100) + "% du rendu, ~" +
                                                   f0(render_abort["est_mb"]) + "MB au total ; rendu arrêté après " +
                                                   f1(render_abort["palette_s"] + render_abort["gif_s"]) + "s"
                                             : "base " + f1(base_mb) + "MB";
      step_from_base(step, *base_gif, base_mb, detail);
      continue;
    }
    // The tier is searched; the one below, when it is being rendered beside, goes on: a search that misses even
    // at lossy=200 drops to it.
    backend_._js_append_log("[GIF] Step 3/3: Optimizing (recherche du lossy optimal)...");
    const SearchResult sr = search_tier(tier_, *base_gif, base_mb, limit, level_decided_);
    // The trials all read this base, so it can go only once the search has returned; what is kept
    // is the chosen trial's file.
    conversion_._safe_unlink_search_temp(*base_gif);
    if (!sr.error.empty()) {
      if (sr.path) conversion_._safe_unlink_search_temp(*sr.path);
      return fail(sr.error);
    }
    // The floor trial failed on this tier; the best earlier candidate, if there is one, is
    // delivered.
    if (!sr.path) break;
    consider(Candidate{*sr.path, sr.size_mb.value_or(0), tier_, sr.lossy.value_or(conversion_.lossy), sr.met_target});
    if (sr.met_target) {
      // The tier below is no longer wanted. It is stopped here so that it does not take processor
      // time from the final steps.
      drop_side_render(side_);
      break;
    }
    // The order of the two tests matters: once the last render is spent, reduce_after_search is
    // not called, so no next tier is chosen or announced in the log.
    if (renders_done_ >= g::GIF_MAX_STRUCTURAL_RENDERS || !reduce_after_search(sr)) break;
  }
  return deliver(winner, winner_lossy);
}

std::optional<Json> GifSearch::deliver(Tier* winner, long long* winner_lossy) {
  // The cancel is checked first, so that a result finished just before it is deleted, not
  // delivered. The pointers stay untouched unless there is a candidate. A result above the limit
  // is still a success here: it is delivered with a warning in the log.
  if (job_.cancelled_by_user) {
    if (best_) conversion_._safe_unlink_search_temp(best_->path);
    return Json{{"ok", false}, {"error", "Cancelled by user"}, {"cancelled", true}};
  }
  if (!best_) {
    backend_._js_append_log("[GIF] ERROR: aucun encodage n'a pu être produit");
    backend_._js_download_finished_unless_cancelled(-1);
    return Json{{"ok", false}, {"error", "GIF encoding failed"}};
  }
  *winner = best_->tier;
  *winner_lossy = best_->lossy;
  // Moves the kept file to its final place. If that fails the job fails too, even though the two
  // values above have already been written.
  const Done moved = conversion_.finalize_output(best_->path);
  if (!moved.ok) return fail(moved.error);
  backend_._call_react_callback("onProgress", Json::array({conversion_.outer_scale(100), "", ""}));
  if (!best_->met)
    backend_._js_append_log(
        "[GIF] Warning: limite non atteignable même en réduisant au maximum -- meilleur résultat gardé : " +
        f2(best_->size_mb) + "MB pour une cible de " + limit_text_ + "MB");
  return std::nullopt;
}

}  // namespace tarv::convert
