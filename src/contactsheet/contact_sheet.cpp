#include "contactsheet/contact_sheet.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include "config/config.h"
#include "foundation/log.h"
#include "contactsheet/sheet_rules.h"
#include "ffmpeg/tool_env.h"
#include "foundation/base64.h"
#include "foundation/folders.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/pyfmt.h"
#include "foundation/safe_json.h"
#include "mediainfo/json_util.h"
#include "mediainfo/media_report.h"
#include "foundation/temp_files.h"
#include "mediainfo/text_util.h"
#include "plateforme/child_process.h"
#include "foundation/threads.h"
#include "plateforme/plateforme_named_pipe.h"

namespace tarv::contactsheet {

namespace fs = std::filesystem;
using mediainfo::member;

namespace {

// The cancel flag of every preview being built (one per process).
std::atomic<bool> g_cancel{false};

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string absolute_text(const std::string& text) {
  std::error_code ec;
  fs::path p = fs::absolute(foundation::path_from_utf8(text), ec);
  if (ec) return text;
  return foundation::path_to_utf8(p.lexically_normal());
}

bool is_regular(const std::string& p) {
  auto st = foundation::file_status(foundation::path_from_utf8(p));
  return st && st->regular();
}

bool tools_present() {
  return mediainfo::resolve_program(ffmpeg::ffmpeg_path()) && mediainfo::resolve_program(mediainfo::ffprobe_path());
}

std::string ffmpeg_program() { return mediainfo::resolve_program(ffmpeg::ffmpeg_path()).value_or("ffmpeg"); }

using foundation::read_all;
using foundation::TempFolder;

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// One ffmpeg run inside `cwd`; the tree is killed at the time-out, which is an error.
int run_ffmpeg(const std::vector<std::string>& args, const std::string& cwd, double timeout_s) {
  std::vector<std::string> argv{ffmpeg_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  plateforme::SplitCaptureOptions o;
  o.working_dir = foundation::path_from_utf8(cwd);
  o.max_bytes = 1 << 20;
  auto r = plateforme::run_capture_split(argv, timeout_s, o);
  if (!r.started) throw std::runtime_error("ffmpeg could not be started: " + r.error);
  if (r.timed_out) throw std::runtime_error("ffmpeg timed out");
  return r.exit_code;
}

// Runs task(0..n-1) on `workers` threads and hands each result to `consume` in index order. When `consume`
// answers false the pool winds down: with `drop_rest`, tasks not yet started are dropped; runs in progress
// are always waited for. A task's exception is rethrown when its index is consumed.
template <class R>
void indexed_pool(size_t n, size_t workers, bool drop_rest, const std::function<R(size_t)>& task,
                  const std::function<bool(size_t, R&)>& consume) {
  struct Slot {
    bool done = false;
    R value{};
    std::exception_ptr error;
  };
  std::vector<Slot> slots(n);
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;
  bool stop = false;
  {
    std::vector<std::jthread> pool;
    for (size_t w = 0; w < workers; ++w)
      pool.push_back(foundation::start_jthread("contactsheet-worker", [&](std::stop_token) {
        while (true) {
          size_t i;
          {
            std::lock_guard l(mu);
            if (next >= n || (stop && drop_rest)) return;
            i = next++;
          }
          Slot s;
          try {
            s.value = task(i);
          } catch (...) {
            s.error = std::current_exception();
          }
          {
            std::lock_guard l(mu);
            s.done = true;
            slots[i] = std::move(s);
          }
          cv.notify_all();
        }
      }));
    std::exception_ptr failure;
    for (size_t i = 0; i < n && !failure; ++i) {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return slots[i].done; });
      l.unlock();
      bool go_on = true;
      try {
        if (slots[i].error) std::rethrow_exception(slots[i].error);
        go_on = consume(i, slots[i].value);
      } catch (...) {
        failure = std::current_exception();
      }
      if (!go_on || failure) {
        std::lock_guard g(mu);
        stop = true;
        if (!go_on) break;
      }
    }
    pool.clear();  // joins: every run in progress has ended
    if (failure) std::rethrow_exception(failure);
  }
}

size_t processor_count() {
  size_t cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? 4 : cpus;
}

size_t pool_size(size_t n) { return std::min<size_t>({8, n, processor_count()}); }

// Decoding threads of the frame run of cell `i`: the pool's runs share the processors out between them (the
// first runs of each wave take the remainder). Each run decodes at most a group of pictures; left to itself
// ffmpeg starts a thread per processor in every run, and the eight runs then fight over the machine (and
// allocate a frame pool per thread) for no gain.
std::string decoder_threads(size_t runs_at_once, size_t i) {
  const size_t runs = std::max<size_t>(1, runs_at_once), cpus = processor_count();
  return std::to_string(std::max<size_t>(1, cpus / runs + (i % runs < cpus % runs ? 1 : 0)));
}

// The time limit of a one-pass run: what the seeks it replaces may take at most (three tries of 20 s per cell,
// a pool's width at a time).
double one_pass_timeout(size_t n) {
  const size_t waves = (n + pool_size(n) - 1) / std::max<size_t>(1, pool_size(n));
  return 60.0 * static_cast<double>(std::max<size_t>(1, waves));
}

std::string now_text(const char* fmt) {
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return foundation::strftime_local_english(now, fmt).value_or("");
}

// The report's first playable video stream and the sheet's inputs; the answer text on refusal.
struct SheetInputs {
  Json details, general, video, audio, subtitles;
  double duration = 0;
};
std::variant<SheetInputs, std::string> analyse(const std::string& path) {
  SheetInputs in;
  in.details = mediainfo::get_media_details(path);
  if (in.details.value("ok", false) != true) {
    std::string e = mediainfo::json_text(member(in.details, "error")).value_or("");
    return e.empty() ? std::string("Unable to analyze file") : e;
  }
  const Json& videos = mediainfo::array_or_empty(in.details, "video");
  for (const Json& v : videos)
    if (v.value("attachedPic", false) != true) {
      in.video = v;
      break;
    }
  if (in.video.is_null()) return std::string("No video stream found");
  const Json* general = member(in.details, "general");
  if (!general || !general->is_object()) throw std::runtime_error("the report has no general section");
  in.general = *general;
  const Json& audio = mediainfo::array_or_empty(in.details, "audio");
  in.audio = audio.empty() ? Json() : audio[0];
  in.subtitles = mediainfo::array_or_empty(in.details, "subtitles");
  const Json* d = member(in.general, "duration");
  double duration = d && d->is_number() ? d->get<double>() : 0;
  if (!(duration > 0)) return std::string("Unknown or zero duration");
  if (duration < config::CONTACT_SHEET_MIN_DURATION) return std::string("Video too short for a contact sheet");
  in.duration = duration;
  return in;
}

std::string three_decimals(double t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", t);
  return buf;
}

// The filters that make one grid cell of w x h from a frame: square pixels, cover the cell, crop about the
// centre, then the tone-mapping segment of an HDR source (empty, or ending with a comma).
std::string cell_filters(long long w, long long h, const std::string& tonemap) {
  std::string ws = std::to_string(w), hs = std::to_string(h);
  return "scale='trunc(iw*sar/2)*2':ih,setsar=1,scale=" + ws + ":" + hs +
         ":force_original_aspect_ratio=increase,crop=" + ws + ":" + hs + "," + tonemap;
}

// How a seek writes its frame: the output options, and the size below which the file holds no frame (a
// stream file is written even when the seek lands after the last frame; a JPEG is not).
struct CellEncoding {
  std::vector<std::string> args;
  uintmax_t min_bytes = 1;
};

// One frame at `t` seconds (seek on the input side) through `vf` into `out`, a bare name inside `cwd`; true
// when ffmpeg exited with 0 and wrote it.
bool grab_frame(const std::string& path, double t, const std::string& vf, const CellEncoding& encode,
                const std::string& out, const std::string& cwd, const std::string& threads) {
  std::vector<std::string> args{"-y",        "-threads", threads, "-ss", three_decimals(t), "-i", path,
                                "-frames:v", "1",        "-vf",   vf};
  args.insert(args.end(), encode.args.begin(), encode.args.end());
  args.push_back(out);
  if (run_ffmpeg(args, cwd, 20.0) != 0) return false;
  std::error_code ec;
  const uintmax_t size = fs::file_size(foundation::path_from_utf8(cwd) / foundation::path_from_utf8(out), ec);
  return !ec && size >= encode.min_bytes;
}

// The frame of a cell at `t`, or, when `t` falls after the clip's last frame (the last cells of a short clip
// with few frames: 3 s at 10 fps in 20 cells puts the last at 2.925 s, after the frame of 2.9 s), the frame
// half a cell and then a cell earlier. `before` runs before each try with its time; the time taken, or none.
std::optional<double> grab_cell(const std::string& path, double t, double interval, const std::string& vf,
                                const CellEncoding& encode, const std::string& out, const std::string& cwd,
                                const std::string& threads, const std::function<void(double)>& before = {}) {
  for (double back : {0.0, 0.5, 1.0}) {
    const double at = std::max(0.0, t - interval * back);
    if (before) before(at);
    if (grab_frame(path, at, vf, encode, out, cwd, threads)) return at;
  }
  return std::nullopt;
}

// The first keyframes of the video: their times (from the clip's start) over the first `window` seconds, read
// from the packets' key flags (the container's index; nothing is decoded), and the name of ffmpeg's reader of
// the container. None when the probe fails.
struct Keyframes {
  double window = 0;
  std::vector<double> times;
  std::string format;
};

// The fields of one line of ffprobe's CSV: commas split them, except inside double quotes ("mov,mp4,...").
std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> f(1);
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) f.emplace_back();
    else f.back() += c;
  }
  return f;
}

std::optional<Keyframes> probe_keyframes(const std::string& path, double window) {
  auto ffprobe = mediainfo::resolve_program(mediainfo::ffprobe_path());
  if (!ffprobe) return std::nullopt;
  char span[64];
  std::snprintf(span, sizeof span, "%%+%.3f", window);
  plateforme::SplitCaptureOptions o;
  o.max_bytes = 4 << 20;
  auto r = plateforme::run_capture_split(
      {*ffprobe, "-v", "error", "-select_streams", "v:0", "-read_intervals", span, "-show_entries",
       "packet=pts_time,dts_time,flags:format=format_name,start_time", "-of", "csv", path},
      20.0, o);
  if (!r.started || r.timed_out || r.exit_code != 0 || r.out_truncated) return std::nullopt;
  auto number = [](const std::string& text) -> std::optional<double> {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(v)) return std::nullopt;
    return v;
  };
  Keyframes k;
  k.window = window;
  double start = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // "packet,pts_time,dts_time,flags[,side data...]", e.g. "packet,1.000000,0.920000,K__", and once
    // "format,format_name,start_time".
    const std::vector<std::string> f = csv_fields(line);
    if (f[0] == "format" && f.size() >= 3) {
      k.format = f[1];
      start = number(f[2]).value_or(0);
      continue;
    }
    if (f[0] != "packet" || f.size() < 4 || f[3].empty() || f[3][0] != 'K') continue;
    const auto t = number(f[1] != "N/A" ? f[1] : f[2]);
    if (!t) return std::nullopt;
    k.times.push_back(*t);
  }
  for (double& t : k.times) t -= start;
  std::sort(k.times.begin(), k.times.end());
  return k;
}

// Whether ffmpeg's seeks in the container land where they are asked, through its index (an MP4's sample
// table, a Matroska file's cues): a pass may then start its stretch with one. Elsewhere (MPEG-TS, for one) a
// seek can land after the frame asked for, and one pass from the start takes every cell.
bool seeks_exactly(const std::string& format) {
  return format == "mov,mp4,m4a,3gp,3g2,mj2" || format == "matroska,webm";
}

// The stretch the keyframe probe reads beside the report, before the cells' spacing is known: enough for the
// clips whose cells are closer than a few seconds to show the gap of a common GOP (10 s), which sets the
// stretches of their decoding runs; longer clips probe again over what they need when this read cannot tell.
// At common rates reading 24 s of packets takes no longer than reading 8 (the program's start dominates).
constexpr double KEYFRAME_PROBE_S = 24.0;

// Whether two keyframes within `needed` seconds of the first lie no farther apart than the cells.
bool keyframes_close(const Keyframes& keys, double interval, double needed) {
  if (keys.times.empty()) return false;
  const double first = keys.times.front();
  for (size_t k = 1; k < keys.times.size() && keys.times[k - 1] <= first + needed; ++k)
    if (keys.times[k] - keys.times[k - 1] <= interval) return true;
  return false;
}

// The keyframes that make decoding passes suit the clip, or none when a seek per cell does. Passes suit a clip
// whose only video stream (the one ffmpeg's seeks would pick) has keyframes farther apart than its cells: a
// seek per cell then decodes from a keyframe that is also the one before its neighbour's, and a pass over each
// stretch between keyframes decodes less. Judged from the first keyframe on; a failed probe keeps the seeks,
// and a close pair already read decides without reading more.
std::optional<Keyframes> pass_keyframes(const SheetInputs& in, const std::string& path, double interval,
                                        std::optional<Keyframes> keys) {
  if (mediainfo::array_or_empty(in.details, "video").size() != 1) return std::nullopt;
  const double needed = std::min(in.duration, interval * 1.25 + 1.0);
  if (keys && keyframes_close(*keys, interval, needed)) return std::nullopt;
  if (keys && keys->window < needed) keys = probe_keyframes(path, needed);
  if (!keys || keys->times.empty() || keyframes_close(*keys, interval, needed)) return std::nullopt;
  return keys;
}

// The report's facts and, read at the same time, the first keyframes.
std::pair<std::variant<SheetInputs, std::string>, std::optional<Keyframes>> analyse_with_keyframes(
    const std::string& path) {
  std::optional<Keyframes> keys;
  auto probe = foundation::start_jthread("contactsheet-keys",
                                         [&](std::stop_token) { keys = probe_keyframes(path, KEYFRAME_PROBE_S); });
  auto analysed = analyse(path);
  probe.join();
  return {std::move(analysed), std::move(keys)};
}

// Cell times in microseconds, as the seeks read their three-decimal text.
long long cell_micros(double t) { return std::llround(std::strtod(three_decimals(t).c_str(), nullptr) * 1e3) * 1000; }

// One decoding pass over the clip's video (or one stretch of it) for its cells: a frame is kept when it is the
// first at or after a cell's time (what an input-side seek to that time gives), through the cells' filters into
// `out` (a bare name inside `cwd`: an image pattern "%d" from 1, or a single stream file). An early pass, where
// the system has named pipes, starts ffmpeg at once to open and probe the clip while the report is read, then
// waits on a pipe in `cwd` for its filters, which `run` hands it once the cells are known; other passes start
// in `run`. A pass not run is ended with the object.
class OnePass {
 public:
  // `early`: started now, where the system has named pipes (a run that seeks starts in `run`).
  OnePass(const std::string& path, std::vector<std::string> out, const std::string& cwd, double timeout_s,
          bool early = true)
      : path_(path), out_(std::move(out)), cwd_(cwd), timeout_s_(timeout_s), shared_(std::make_shared<Shared>()) {
    const fs::path fifo = foundation::path_from_utf8(cwd_) / "cells.graph";
    if (early && plateforme::create_named_pipe(fifo)) {
      fifo_ = fifo;
      start({"-filter_script:v", "cells.graph"}, {});
    }
  }

  // Where a run over one stretch of the clip starts and ends: an input-side seek to `seek` seconds (none: from
  // the start, the only start an early run has), and no frame read at or after `until` (none: to the end), on
  // `threads` decoding threads (empty: ffmpeg's own count).
  struct Stretch {
    std::optional<double> seek, until;
    std::string threads;
  };

  // Each cell's frame: its number (from 0) among those written, or none for a cell after the clip's last
  // frame; two cells within one frame interval share a frame. `cancelled` is asked while the run goes and
  // ends it. None when the run failed, was cancelled, or its frames cannot be told apart.
  std::optional<std::vector<std::optional<size_t>>> run(const std::vector<double>& times, const std::string& vf,
                                                        const std::function<bool()>& cancelled,
                                                        const Stretch& stretch = {}) {
    // A frame passes when some cell's time lies in (previous frame's time, its time]; each kept frame's exact
    // time (in microseconds) comes back from showinfo to tell which cells it serves.
    std::string expr = "0";
    for (double t : times) {
      const std::string at = three_decimals(t);
      expr += "+gte(t\\," + at + ")*(isnan(prev_t)+lt(prev_t\\," + at + "))";
    }
    std::string chain = "select='" + expr + "'," + vf;
    while (!chain.empty() && chain.back() == ',') chain.pop_back();
    // The exact times, on the small cell (its sums cost little there); a pass with a frame for every cell
    // ends at the last cell's, not at the end of the clip.
    chain += ",settb=AVTB,showinfo,trim=end_frame=" + std::to_string(times.size());
    // A stretch before the last ends at its bound even when two of its cells share a frame (fewer frames than
    // cells are then written).
    if (stretch.until) chain = "trim=end=" + three_decimals(*stretch.until) + "," + chain;
    if (child_ && (stretch.seek || !stretch.threads.empty()))
      throw std::logic_error("an early run starts at the beginning of the clip");
    std::vector<std::string> input;
    if (!stretch.threads.empty()) input.insert(input.end(), {"-threads", stretch.threads});
    // The clip's own times (from 0 at its start) through the seek, so cells and frames compare as in a run
    // from the start; the seek still drops the frames before its time.
    if (stretch.seek) input.insert(input.end(), {"-copyts", "-start_at_zero", "-ss", three_decimals(*stretch.seek)});
    if (!child_) start({"-vf", chain}, input);
    else if (!hand_filters(chain)) return std::nullopt;
    std::optional<plateforme::ChildExit> done;
    while (!(done = child_->wait(0.05)))
      if (cancelled && cancelled()) return std::nullopt;
    if (done->timed_out) throw std::runtime_error("ffmpeg timed out");
    std::lock_guard l(shared_->mu);
    const std::vector<long long>& kept = shared_->kept;
    if (done->exit_code != 0 || shared_->garbled) return std::nullopt;
    std::vector<std::optional<size_t>> frame_of(times.size());
    std::vector<char> serves(kept.size(), 0);
    for (size_t i = 0; i < times.size(); ++i) {
      auto it = std::lower_bound(kept.begin(), kept.end(), cell_micros(times[i]));
      if (it == kept.end()) continue;
      frame_of[i] = static_cast<size_t>(it - kept.begin());
      serves[*frame_of[i]] = 1;
    }
    // Every kept frame serves a cell, or the times were read wrong.
    if (std::count(serves.begin(), serves.end(), 0) != 0) return std::nullopt;
    return frame_of;
  }

  // Ends the early run: the clip's cells come from seeks.
  void drop() { child_.reset(); }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<long long> kept;  // each written frame's time
    bool garbled = false;
  };

  void start(const std::vector<std::string>& filters, const std::vector<std::string>& input) {
    plateforme::ChildSpec spec;
    spec.argv = {ffmpeg_program(), "-hide_banner", "-nostats", "-nostdin", "-y", "-v", "info"};
    spec.argv.insert(spec.argv.end(), input.begin(), input.end());
    spec.argv.insert(spec.argv.end(), {"-i", path_, "-map", "0:v:0"});
    spec.argv.insert(spec.argv.end(), filters.begin(), filters.end());
    spec.argv.insert(spec.argv.end(), {"-fps_mode", "passthrough"});
    spec.argv.insert(spec.argv.end(), out_.begin(), out_.end());
    spec.working_dir = foundation::path_from_utf8(cwd_);
    spec.timeout_s = timeout_s_;
    spec.on_line = [shared = shared_](const std::string& line) {
      if (line.find("Parsed_showinfo") == std::string::npos) return;
      const size_t n_at = line.find("] n:"), pts_at = line.find(" pts:");
      if (n_at == std::string::npos || pts_at == std::string::npos) return;
      char* end = nullptr;
      const long long n = std::strtoll(line.c_str() + n_at + 4, &end, 10);
      const long long pts = std::strtoll(line.c_str() + pts_at + 5, &end, 10);
      std::lock_guard l(shared->mu);
      if (n != static_cast<long long>(shared->kept.size()) || (!shared->kept.empty() && pts <= shared->kept.back()))
        shared->garbled = true;
      shared->kept.push_back(pts);
    };
    std::string error;
    child_ = plateforme::ChildProcess::start(std::move(spec), &error);
    if (!child_) throw std::runtime_error("ffmpeg could not be started: " + error);
  }

  // Writes the filters into the pipe the early run reads them from; false when that run ended first.
  bool hand_filters(const std::string& chain) {
    return plateforme::write_named_pipe(fifo_, chain, [this] { return child_->wait(0.005).has_value(); });
  }

  std::string path_;
  std::vector<std::string> out_;
  std::string cwd_;
  double timeout_s_;
  fs::path fifo_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<plateforme::ChildProcess> child_;  // ended (its tree killed) with the object
};

// The first cell of each decoding run's stretch: one stretch where seeks may land off their time.
std::vector<size_t> pass_stretches(const Keyframes& keys, const std::vector<double>& times) {
  if (!seeks_exactly(keys.format)) return {0};
  return _cs_pass_stretches(keys.times, times);
}

// A cell's frame from the decoding runs: the run (over one stretch of cells) that wrote it, and its number
// (from 0) among that run's frames.
struct PassedFrame {
  size_t run = 0, frame = 0;
};

// The cells' frames from one decoding run per stretch (`starts`: each stretch's first cell), the runs going at
// once: `early` takes the first stretch, from the clip's start; each other run seeks to its first cell, ends a
// second after its last and shares the processors with the other seeking runs. `out(k)` is run k's output. A
// cell is left without a frame when it lies after the clip's last frame or its run failed (the seeks then take
// it).
std::vector<std::optional<PassedFrame>> run_stretches(OnePass& early, const std::string& path,
                                                      const std::vector<double>& times,
                                                      const std::vector<size_t>& starts, const std::string& vf,
                                                      const std::function<std::vector<std::string>(size_t)>& out,
                                                      const std::string& cwd, const std::function<bool()>& cancelled) {
  std::vector<std::optional<PassedFrame>> frame_of(times.size());
  const size_t runs = starts.size(), at_once = pool_size(runs);
  auto end_of = [&](size_t k) { return k + 1 < runs ? starts[k + 1] : times.size(); };
  using Frames = std::optional<std::vector<std::optional<size_t>>>;
  indexed_pool<Frames>(
      runs, at_once, true,
      [&](size_t k) -> Frames {
        const std::vector<double> own(times.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                                      times.begin() + static_cast<std::ptrdiff_t>(end_of(k)));
        OnePass::Stretch stretch;
        // The frame of the last cell is the first at or after its time: within a second for any clip of a
        // frame a second or more.
        if (k + 1 < runs) stretch.until = own.back() + 1.0;
        if (k == 0) return early.run(own, vf, cancelled, stretch);
        if (cancelled && cancelled()) return std::nullopt;
        stretch.seek = own.front();
        // The early run decodes on ffmpeg's own count (it started before the stretches were known); the
        // processors are shared out between the runs that seek.
        stretch.threads = decoder_threads(std::max<size_t>(1, at_once - 1), k - 1);
        OnePass pass(path, out(k), cwd, one_pass_timeout(own.size()), false);
        return pass.run(own, vf, cancelled, stretch);
      },
      [&](size_t k, Frames& frames) {
        for (size_t i = starts[k]; frames && i < end_of(k); ++i)
          if (const auto& f = (*frames)[i - starts[k]]) frame_of[i] = PassedFrame{k, *f};
        return !(cancelled && cancelled());
      });
  return frame_of;
}

std::string lower_ext(const std::string& path) {
  std::string name = foundation::path_to_utf8(foundation::path_from_utf8(path).filename());
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : mediainfo::ascii_lower(name.substr(dot));
}

}  // namespace

std::string _cs_escape_filter_path(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') out += '/';
    else if (c == ':') out += "\\:";
    else out += c;
  }
  return out;
}

std::optional<std::string> sheet_write_refusal(const std::string& output_path, const std::string& bytes) {
  if (bytes.size() > SHEET_MAX_BYTES) return "Image data too large";
  auto st = foundation::file_status(foundation::path_from_utf8(output_path), false);
  if (st && !st->regular()) return "The output path is a folder or a link";
  std::string ext = lower_ext(output_path);
  auto starts = [&](std::string_view magic, size_t at = 0) {
    return bytes.size() >= at + magic.size() && bytes.compare(at, magic.size(), magic) == 0;
  };
  bool jpeg = starts("\xFF\xD8\xFF");
  bool png = starts(std::string_view("\x89PNG\r\n\x1A\n", 8));
  bool webp = starts("RIFF") && starts("WEBP", 8);
  bool ok = ((ext == ".jpg" || ext == ".jpeg") && jpeg) || (ext == ".png" && png) || (ext == ".webp" && webp);
  if (!ok) return "The image does not match the output file type";
  return std::nullopt;
}

namespace {

// Writes a sheet as a new file: at `path`, or at the first free "name (n)" beside it when a file is there, so
// that a sheet never replaces one (a photo of the same name, a file put there meanwhile). The path written.
fs::path write_new_sheet(const fs::path& path, const std::string& bytes) {
  fs::path part =
      path.parent_path() / foundation::path_from_utf8("." + foundation::path_to_utf8(path.filename()) + ".part-XXXXXX");
  const int fd = foundation::make_temp_file(part);
  if (fd < 0) throw std::runtime_error("cannot create a file in " + foundation::path_to_utf8(path.parent_path()));
  foundation::close_file(fd);
  auto w = foundation::write_file_atomic(part, bytes, 0644, true);
  std::error_code ec;
  if (!w.ok) {
    fs::remove(part, ec);
    throw std::runtime_error(w.error);
  }
  for (int attempt = 0; attempt < 20; ++attempt) {
    const fs::path target = foundation::free_output_path(path);
    if (foundation::rename_no_replace(part, target)) return target;
  }
  fs::remove(part, ec);
  throw std::runtime_error("no free name beside " + foundation::path_to_utf8(path));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The preview for the page.

namespace {
// A member's text, or "" when it is missing or no text (`page` may be anything).
std::string page_text(const Json& page, const char* key) {
  return foundation::page_path(foundation::page_member(page, key));
}
}  // namespace

foundation::PageRequest<PreviewRequest> PreviewRequest::from_page(const foundation::PageArgs& args) {
  return PreviewRequest{page_text(foundation::page_arg(args, 0), "filePath")};
}

foundation::PageRequest<SheetRequest> SheetRequest::from_page(const foundation::PageArgs& args) {
  const Json& page = foundation::page_arg(args, 0);
  return SheetRequest{page_text(page, "filePath"), page_text(page, "outputPath"), page_text(page, "theme")};
}

foundation::PageRequest<SaveSheetRequest> SaveSheetRequest::from_page(const foundation::PageArgs& args) {
  auto refuse = [](const char* why) {
    foundation::log_error(std::string("save_contact_sheet_image failed: ") + why);
    return std::string("Unable to save contact sheet");
  };
  const Json& page = foundation::page_arg(args, 0);
  if (!page.is_object()) return refuse("the request is not an object");
  const Json& out_v = foundation::page_member(page, "outputPath");
  const Json& data_v = foundation::page_member(page, "dataUrl");
  if (!out_v.is_null() && !out_v.is_string()) return refuse("outputPath is not a text");
  if (!data_v.is_null() && !data_v.is_string()) return refuse("dataUrl is not a text");
  return SaveSheetRequest{page_text(page, "outputPath"), page_text(page, "dataUrl")};
}

Json contact_sheet_frames(const PreviewRequest& request) {
  auto fail = [](const std::string& e) { return Json{{"ok", false}, {"error", e}}; };
  try {
    const std::string& file_path = request.file_path;
    if (file_path.empty()) return fail("Missing file path");
    std::string path = absolute_text(file_path);
    if (!is_regular(path)) return fail("File not found");
    if (!tools_present()) return fail("ffmpeg not available");
    TempFolder tmp("tarv_cspreview_");
    g_cancel = false;
    auto pass_out = [](size_t k) { return std::vector<std::string>{"-q:v", "5", "o" + std::to_string(k) + "_%d.jpg"}; };
    OnePass pass(path, pass_out(0), tmp.path, one_pass_timeout(20));
    auto [analysed, keys] = analyse_with_keyframes(path);
    if (auto* e = std::get_if<std::string>(&analysed)) return fail(*e);
    SheetInputs in = std::get<SheetInputs>(std::move(analysed));
    auto subs_line = _cs_subtitles_line(in.subtitles);

    Layout layout = _cs_layout(in.video);
    const size_t n = static_cast<size_t>(layout.cols * layout.rows);
    const double interval = in.duration / static_cast<double>(n);
    const bool show_hours = in.duration >= 3600;
    const std::string tonemap = _cs_tonemap_prefix(in.video);
    std::string vf = cell_filters(layout.thumb_w, layout.thumb_h, tonemap);
    while (!vf.empty() && vf.back() == ',') vf.pop_back();

    Json frames = Json::array();
    std::optional<Json> early;
    // The runs work inside the temporary folder with bare output names, so no character of its path
    // reaches ffmpeg's file-name patterns.
    std::vector<double> times(n);
    for (size_t i = 0; i < n; ++i) times[i] = interval * (static_cast<double>(i) + 0.5);
    auto out_name = [](size_t i) { return "f_" + std::to_string(i) + ".jpg"; };
    // Cells closer together than the keyframes come from decoding passes, one over each stretch between
    // keyframes; the cells they leave without a frame (after the clip's last one) and every cell of other
    // clips come from seeks.
    std::vector<std::string> made(n);  // the file of each cell the passes made
    if (auto pass_keys = pass_keyframes(in, path, interval, keys)) {
      const auto frame_of = run_stretches(pass, path, times, pass_stretches(*pass_keys, times), vf, pass_out, tmp.path,
                                          [] { return g_cancel.load(); });
      if (g_cancel) return Json{{"ok", false}, {"cancelled", true}, {"error", "Cancelled"}};
      for (size_t i = 0; i < n; ++i) {
        if (!frame_of[i]) continue;
        std::string file =
            "o" + std::to_string(frame_of[i]->run) + "_" + std::to_string(frame_of[i]->frame + 1) + ".jpg";
        if (fs::exists(foundation::path_from_utf8(tmp.path) / foundation::path_from_utf8(file))) made[i] = file;
      }
    } else {
      pass.drop();
    }
    std::vector<char> passed(n, 0);
    for (size_t i = 0; i < n; ++i) passed[i] = !made[i].empty();
    const size_t seeks = std::max<size_t>(1, static_cast<size_t>(std::count(passed.begin(), passed.end(), 0)));
    std::vector<double> taken(n, 0);  // each cell's time, written by its own task only
    indexed_pool<std::optional<std::string>>(
        n, pool_size(seeks), true,
        [&](size_t i) -> std::optional<std::string> {
          if (g_cancel) return std::nullopt;
          const std::string out = out_name(i);
          if (passed[i]) {
            taken[i] = times[i];
            return foundation::path_to_utf8(foundation::path_from_utf8(tmp.path) / foundation::path_from_utf8(made[i]));
          }
          const std::string threads = decoder_threads(pool_size(seeks), i);
          if (auto at = grab_cell(path, times[i], interval, vf, CellEncoding{{"-q:v", "5"}}, out, tmp.path, threads)) {
            taken[i] = *at;
            return foundation::path_to_utf8(foundation::path_from_utf8(tmp.path) / foundation::path_from_utf8(out));
          }
          return std::nullopt;
        },
        [&](size_t i, std::optional<std::string>& out) {
          if (g_cancel) {
            early = Json{{"ok", false}, {"cancelled", true}, {"error", "Cancelled"}};
            return false;
          }
          if (!out) {
            early = fail("Failed to extract frame " + std::to_string(i + 1) + "/" + std::to_string(n));
            return false;
          }
          frames.push_back(Json{{"t", _cs_cell_time(taken[i], show_hours, interval)},
                                {"url", "data:image/jpeg;base64," + foundation::base64_encode(read_all(*out))}});
          return true;
        });
    if (early) return *early;

    std::string name = mediainfo::json_text(member(in.general, "fileName")).value_or("");
    if (name.empty()) name = foundation::path_to_utf8(foundation::path_from_utf8(path).filename());
    Json specs = Json::object();
    specs["general"] = _cs_general_line(in.general);
    specs["video"] = _cs_video_line(in.video);
    specs["audio"] = in.audio.is_null() ? Json() : Json(_cs_audio_line(in.audio));
    specs["subtitles"] = subs_line && !subs_line->empty() ? Json(*subs_line) : Json();
    Json out = Json::object();
    out["ok"] = true;
    out["name"] = name;
    out["generated"] = now_text("Generated %d %b %Y, %H:%M");
    out["specs"] = specs;
    out["groups"] = Json{{"audio", _cs_audio_groups(mediainfo::array_or_empty(in.details, "audio"))},
                         {"subtitles", _cs_subtitle_groups(in.subtitles)}};
    out["frames"] = frames;
    out["thumbWidth"] = layout.thumb_w;
    out["thumbHeight"] = layout.thumb_h;
    out["sheetWidth"] = config::CONTACT_SHEET_W;
    out["sheetHeight"] = config::CONTACT_SHEET_HEADER_H + layout.rows * layout.thumb_h;
    out["cols"] = layout.cols;
    out["rows"] = layout.rows;
    out["headerHeight"] = config::CONTACT_SHEET_HEADER_H;
    return out;
  } catch (const std::exception& e) {
    foundation::log_error(std::string("contact_sheet_frames failed: ") + e.what());
    return fail("Unable to build contact sheet preview");
  } catch (...) {
    foundation::log_error("contact_sheet_frames failed");
    return fail("Unable to build contact sheet preview");
  }
}

Json cancel_contact_sheet_frames() {
  g_cancel = true;
  return Json{{"ok", true}};
}

// ---------------------------------------------------------------------------------------------
// Saving the page's rendered sheet.

Json save_contact_sheet_image(const SaveSheetRequest& request) {
  auto fail = [](const std::string& e) { return Json{{"ok", false}, {"error", e}}; };
  try {
    const std::string &output_path = request.output_path, &data_url = request.data_url;
    if (output_path.empty()) return fail("Missing output path");
    size_t comma = data_url.find(',');
    if (comma == std::string::npos) return fail("Invalid image data");
    if (data_url.substr(0, comma).find("image/") == std::string::npos) return fail("Invalid image data");
    // Base64 grows by a third: a payload text this long cannot decode to 64 MiB or less.
    if (data_url.size() - comma - 1 > SHEET_MAX_BYTES / 3 * 4 + 8 + SHEET_MAX_BYTES / 8)
      return fail("Image data too large");
    auto bytes = foundation::base64_decode_lenient(std::string_view(data_url).substr(comma + 1));
    if (!bytes) throw std::runtime_error("the payload is not Base64");
    if (bytes->size() < 8192) return fail("Rendered image looks empty");
    std::string path = absolute_text(output_path);
    if (auto refusal = sheet_write_refusal(path, *bytes)) return fail(*refusal);
    std::error_code ec;
    fs::create_directories(foundation::path_from_utf8(path).parent_path(), ec);
    if (ec)
      throw std::runtime_error("cannot create " +
                               foundation::path_to_utf8(foundation::path_from_utf8(path).parent_path()) + ": " +
                               ec.message());
    const fs::path written = write_new_sheet(foundation::path_from_utf8(path), *bytes);
    return Json{{"ok", true}, {"outputPath", foundation::path_to_utf8(written)}};
  } catch (const std::exception& e) {
    foundation::log_error(std::string("save_contact_sheet_image failed: ") + e.what());
    return fail("Unable to save contact sheet");
  }
}

// ---------------------------------------------------------------------------------------------
// The sheet composed with ffmpeg.

namespace {

// A filter graph built chain by chain: each chain reads its labelled pads, applies one filter and writes its
// labelled pads; the chains are joined by ";".
class FilterGraph {
 public:
  void add(const std::vector<std::string>& ins, const std::string& filter, const std::vector<std::string>& outs) {
    std::string chain;
    for (const auto& in : ins) chain += "[" + in + "]";
    chain += filter;
    for (const auto& out : outs) chain += "[" + out + "]";
    chains_.push_back(std::move(chain));
  }
  void add(const std::string& in, const std::string& filter, const std::string& out) {
    add(std::vector<std::string>{in}, filter, std::vector<std::string>{out});
  }
  std::string text() const {
    std::string graph;
    for (size_t i = 0; i < chains_.size(); ++i) graph += (i ? ";" : "") + chains_[i];
    return graph;
  }

 private:
  std::vector<std::string> chains_;
};

// drawtext with its text from `source` ("textfile='t.txt'" or "text='GENERAL'"), never expanded, at `place`.
std::string drawtext(const std::string& font, const std::string& source, const std::string& colour, int size,
                     const std::string& place) {
  return "drawtext=fontfile='" + font + "':" + source + ":fontcolor=" + colour + ":fontsize=" + std::to_string(size) +
         ":" + place + ":expansion=none";
}

std::string num(long long v) { return std::to_string(v); }

// What the cells of one sheet share: the grid, each cell's time, and the names of its files inside the
// temporary folder. Every run works there and names its files bare (ts_0.txt, seek_0.nut): a quote or "%" in the
// folder's own path never reaches a filter graph or a file-name pattern.
struct SheetCells {
  Layout layout;
  size_t n = 0;
  double interval = 0;
  bool show_hours = false;
  std::string tonemap;
  std::string label_font;  // escaped for the filter graph
  std::vector<double> times;
  std::string dir;

  SheetCells(const SheetInputs& in, const std::string& bold_font, std::string folder)
      : layout(_cs_layout(in.video)), dir(std::move(folder)) {
    n = static_cast<size_t>(layout.cols * layout.rows);
    interval = in.duration / static_cast<double>(n);
    show_hours = in.duration >= 3600;
    tonemap = _cs_tonemap_prefix(in.video);
    label_font = _cs_escape_filter_path(bold_font);
    times.resize(n);
    for (size_t i = 0; i < n; ++i) times[i] = interval * (static_cast<double>(i) + 0.5);
  }
  static std::string ts_name(size_t i) { return "ts_" + std::to_string(i) + ".txt"; }
  static std::string seek_name(size_t i) { return "seek_" + std::to_string(i) + ".nut"; }
  std::string filters() const {
    std::string vf = cell_filters(layout.thumb_w, layout.thumb_h, tonemap);
    while (!vf.empty() && vf.back() == ',') vf.pop_back();
    return vf;
  }
  std::string label(size_t i) const {
    return drawtext(label_font, "textfile='" + ts_name(i) + "'", std::string(config::CONTACT_SHEET_ACCENT), 20,
                    "box=1:boxcolor=black@0.55:boxborderw=6:x=w-tw-8:y=h-th-8");
  }
  void write_time(size_t i, double at) const {
    write_text(foundation::path_to_utf8(foundation::path_from_utf8(dir) / ts_name(i)),
               _cs_cell_time(at, show_hours, interval));
  }
  bool exists(const std::string& name) const { return fs::exists(foundation::path_from_utf8(dir) / name); }
};

// Cells are kept uncompressed until the sheet is drawn: one JPEG encoding, at the end.
const std::vector<std::string>& raw_cells() {
  static const std::vector<std::string> args{"-c:v", "rawvideo", "-f", "nut"};
  return args;
}

std::vector<std::string> sheet_pass_out(size_t k) {
  std::vector<std::string> out = raw_cells();
  out.push_back("cells" + std::to_string(k) + ".nut");
  return out;
}

// Where a cell's frame waits for the sheet: a file of uncompressed frames in the temporary folder, and the
// frame's number (from 0) in it.
struct CellFrame {
  std::string file;
  size_t frame = 0;
};
using SheetFrames = std::vector<std::optional<CellFrame>>;

// The cells one decoding pass can give (for cells closer together than the keyframes), each labelled with its
// own time; the cells it leaves have no frame. The early run is ended when no pass fits.
SheetFrames cells_from_pass(OnePass& pass, const std::string& path, const SheetInputs& in,
                            const std::optional<Keyframes>& keys, const SheetCells& c) {
  SheetFrames got(c.n);
  auto pass_keys = pass_keyframes(in, path, c.interval, keys);
  if (!pass_keys) {
    pass.drop();
    return got;
  }
  const auto frame_of =
      run_stretches(pass, path, c.times, pass_stretches(*pass_keys, c.times), c.filters(), sheet_pass_out, c.dir, {});
  for (size_t i = 0; i < c.n; ++i) {
    if (!frame_of[i]) continue;
    const std::string file = sheet_pass_out(frame_of[i]->run).back();
    if (!c.exists(file)) continue;
    c.write_time(i, c.times[i]);
    got[i] = CellFrame{file, frame_of[i]->frame};
  }
  return got;
}

// Every cell the pass left without a frame, by a seek of its own; the sentence of the first that failed.
std::optional<std::string> cells_from_seeks(const std::string& path, const SheetCells& c, SheetFrames& got) {
  std::optional<std::string> early;
  const size_t seeks = std::max<size_t>(1, static_cast<size_t>(std::count(got.begin(), got.end(), std::nullopt)));
  indexed_pool<bool>(
      c.n, pool_size(seeks), false,
      [&](size_t i) -> bool {
        if (got[i]) return true;
        // An uncompressed cell holds at least its luma plane.
        const CellEncoding raw{raw_cells(), static_cast<uintmax_t>(c.layout.thumb_w * c.layout.thumb_h)};
        return grab_cell(path, c.times[i], c.interval, c.filters(), raw, SheetCells::seek_name(i), c.dir,
                         decoder_threads(pool_size(seeks), i), [&](double at) { c.write_time(i, at); })
            .has_value();
      },
      [&](size_t i, bool& ok) {
        if (!got[i] && ok) got[i] = CellFrame{SheetCells::seek_name(i), 0};
        if (!ok && !early) early = "Failed to extract thumbnail " + std::to_string(i + 1) + "/" + std::to_string(c.n);
        return true;  // every queued run ends before the answer
      });
  return early;
}

// The header's texts, each written to its file (t_<key>.txt), and its rows of facts: (tag, key).
std::vector<std::pair<std::string, std::string>> write_header_texts(const SheetInputs& in, const std::string& path,
                                                                    const std::string& dir) {
  const double title_max_w =
      config::CONTACT_SHEET_W - config::CONTACT_SHEET_TEXT_X - config::CONTACT_SHEET_HEADER_PAD_X;
  const double spec_max_w =
      config::CONTACT_SHEET_W - config::CONTACT_SHEET_VALUE_X - config::CONTACT_SHEET_HEADER_PAD_X;
  auto spec = [&](const std::string& line) {
    return _cs_fit_text(line, config::CONTACT_SHEET_CHAR_PX_SPEC, spec_max_w);
  };
  const auto subs_line = _cs_subtitles_line(in.subtitles);
  std::string name = mediainfo::json_text(member(in.general, "fileName")).value_or("");
  if (name.empty()) name = foundation::path_to_utf8(foundation::path_from_utf8(path).filename());
  std::vector<std::pair<std::string, std::string>> texts = {
      {"filename", _cs_fit_text(name, config::CONTACT_SHEET_CHAR_PX_TITLE, title_max_w)},
      {"date", now_text("Generated %d %b %Y, %H:%M")},
      {"general", spec(_cs_general_line(in.general))},
      {"video", spec(_cs_video_line(in.video))}};
  std::vector<std::pair<std::string, std::string>> rows = {{"GENERAL", "general"}, {"VIDEO", "video"}};
  if (!in.audio.is_null()) {
    texts.push_back({"audio", spec(_cs_audio_line(in.audio))});
    rows.push_back({"AUDIO", "audio"});
  }
  if (subs_line && !subs_line->empty()) {
    texts.push_back({"subs", spec(*subs_line)});
    rows.push_back({"SUBTITLES", "subs"});
  }
  for (auto& [key, text] : texts)
    write_text(foundation::path_to_utf8(foundation::path_from_utf8(dir) / ("t_" + key + ".txt")), text);
  return rows;
}

// The header drawn over the padded grid (pad `grid`) with the logo (pad `logo_in`): title, date, a rule, one
// tagged row per fact, the logo on the right; the sheet comes out on pad "out".
void header_graph(FilterGraph& g, const std::string& grid, const std::string& logo_in,
                  const config::ContactSheetTheme& theme, const config::ContactSheetFonts& fonts,
                  const std::vector<std::pair<std::string, std::string>>& rows, long long sheet_h) {
  const std::string bold = _cs_escape_filter_path(fonts.bold), regular = _cs_escape_filter_path(fonts.regular),
                    semibold = _cs_escape_filter_path(fonts.semibold), accent(config::CONTACT_SHEET_ACCENT);
  auto text_file = [](const std::string& key) { return "textfile='t_" + key + ".txt'"; };
  const std::string text_x = "x=" + num(config::CONTACT_SHEET_TEXT_X);
  g.add(logo_in, "scale=-1:" + num(config::CONTACT_SHEET_LOGO_H), "logo");
  g.add(grid,
        "pad=" + num(config::CONTACT_SHEET_W) + ":" + num(sheet_h) + ":0:" + num(config::CONTACT_SHEET_HEADER_H) +
            ":color=" + std::string(theme.bg),
        "padded");
  g.add("padded",
        "drawbox=x=" + num(config::CONTACT_SHEET_DIVIDER_X) + ":y=28:w=1:h=52:color=" + std::string(theme.divider) +
            ":t=fill",
        "dv");
  g.add("dv", drawtext(bold, text_file("filename"), std::string(theme.text_main), 26, text_x + ":y=26"), "t1");
  g.add("t1", drawtext(regular, text_file("date"), std::string(theme.text_muted), 15, text_x + ":y=62"), "t2");
  g.add("t2", "drawbox=x=32:y=94:w=" + num(config::CONTACT_SHEET_W - 64) + ":h=1:color=" + accent + ":t=fill", "t3");
  const double row_h = (config::CONTACT_SHEET_HEADER_H - 114.0 - 10.0) / static_cast<double>(rows.size());
  std::string stage = "t3";
  for (size_t k = 0; k < rows.size(); ++k) {
    const long long y = static_cast<long long>(foundation::py_round(114 + static_cast<double>(k) * row_h));
    const std::string row = "s" + num(static_cast<long long>(k));
    const std::string tag_x = num(config::CONTACT_SHEET_TAG_X), tag_y = num(y - 4);
    g.add(stage,
          "drawbox=x=" + tag_x + ":y=" + tag_y + ":w=" + num(config::CONTACT_SHEET_TAG_W) +
              ":h=" + num(config::CONTACT_SHEET_TAG_H) + ":color=" + accent + ":t=fill",
          row + "a");
    g.add(row + "a",
          drawtext(semibold, "text='" + rows[k].first + "'", std::string(config::CONTACT_SHEET_TAG_INK), 13,
                   "x=" + tag_x + "+(" + num(config::CONTACT_SHEET_TAG_W) + "-tw)/2:y=" + tag_y + "+(" +
                       num(config::CONTACT_SHEET_TAG_H) + "-th)/2"),
          row + "b");
    g.add(row + "b",
          drawtext(regular, text_file(rows[k].second), std::string(theme.value), 15,
                   "x=" + num(config::CONTACT_SHEET_VALUE_X) + ":y=" + num(y)),
          row + "c");
    stage = row + "c";
  }
  g.add({stage, "logo"}, "overlay=" + num(config::CONTACT_SHEET_HEADER_PAD_X) + ":22", {"out"});
}

// The one run that draws the sheet: each cell's frame taken from its file and labelled, the cells tiled in
// their order, the header above them with the logo; written as `out` (a bare name) at JPEG quality 2.
std::vector<std::string> sheet_args(const SheetCells& c, const std::vector<CellFrame>& frames, const std::string& logo,
                                    const config::ContactSheetTheme& theme, const config::ContactSheetFonts& fonts,
                                    const std::vector<std::pair<std::string, std::string>>& rows,
                                    const std::string& out) {
  std::vector<std::string> args{"-y", "-v", "error"};
  std::map<std::string, std::vector<size_t>> cells_of;  // each file's cells
  std::vector<std::string> files;                       // the inputs, in the order first taken
  for (size_t i = 0; i < frames.size(); ++i) {
    auto& cells = cells_of[frames[i].file];
    if (cells.empty()) files.push_back(frames[i].file);
    cells.push_back(i);
  }
  FilterGraph g;
  for (size_t k = 0; k < files.size(); ++k) {
    args.insert(args.end(), {"-i", files[k]});
    std::vector<std::string> splits;
    for (size_t i : cells_of[files[k]]) splits.push_back("s" + std::to_string(i));
    g.add({std::to_string(k) + ":v"}, "split=" + std::to_string(splits.size()), splits);
  }
  std::vector<std::string> labelled;
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string s = std::to_string(i);
    // One frame per cell, its time reset: the concatenation keeps the cells in their order.
    g.add("s" + s, "select='eq(n\\," + std::to_string(frames[i].frame) + ")'," + c.label(i) + ",setpts=0", "c" + s);
    labelled.push_back("c" + s);
  }
  g.add(labelled, "concat=n=" + std::to_string(labelled.size()) + ":v=1:a=0", {"cells"});
  g.add("cells", "tile=" + num(c.layout.cols) + "x" + num(c.layout.rows), "grid");
  const long long sheet_h = config::CONTACT_SHEET_HEADER_H + c.layout.rows * c.layout.thumb_h;
  header_graph(g, "grid", std::to_string(files.size()) + ":v", theme, fonts, rows, sheet_h);
  args.insert(args.end(), {"-i", logo, "-filter_complex", g.text(), "-map", "[out]", "-frames:v", "1", "-update", "1",
                           "-q:v", "2", out});
  return args;
}

}  // namespace

Json generate_contact_sheet(const SheetRequest& request) {
  auto fail = [](const std::string& e) { return Json{{"ok", false}, {"error", e}}; };
  try {
    const std::string &file_path = request.file_path, &output_path = request.output_path;
    const config::ContactSheetTheme& theme = config::contact_sheet_theme(request.theme);
    if (file_path.empty() || output_path.empty()) return fail("Missing file or output path");
    std::string path = absolute_text(file_path);
    if (!is_regular(path)) return fail("File not found");
    if (!tools_present()) return fail("ffmpeg not available");
    fs::path logo = foundation::app_paths().base_dir / "assets" / foundation::path_from_utf8(std::string(theme.logo));
    if (!is_regular(foundation::path_to_utf8(logo))) return fail("Logo asset not found");
    const auto& fonts = config::contact_sheet_fonts();
    for (const std::string* f : {&fonts.regular, &fonts.semibold, &fonts.bold})
      if (!is_regular(*f))
        return fail("Required system font not found: " +
                    foundation::path_to_utf8(foundation::path_from_utf8(*f).filename()));
    TempFolder tmp("tarv_contactsheet_");
    OnePass pass(path, sheet_pass_out(0), tmp.path, one_pass_timeout(20));
    auto [analysed, keys] = analyse_with_keyframes(path);
    if (auto* e = std::get_if<std::string>(&analysed)) return fail(*e);
    SheetInputs in = std::get<SheetInputs>(std::move(analysed));

    const SheetCells cells(in, fonts.bold, tmp.path);
    SheetFrames got = cells_from_pass(pass, path, in, keys, cells);
    if (auto failed = cells_from_seeks(path, cells, got)) return fail(*failed);
    std::vector<CellFrame> frames;
    for (auto& f : got) frames.push_back(std::move(*f));

    const auto rows = write_header_texts(in, path, tmp.path);
    int final_code = run_ffmpeg(
        sheet_args(cells, frames, foundation::path_to_utf8(logo), theme, fonts, rows, "final.jpg"), tmp.path, 30.0);
    std::string final_path = foundation::path_to_utf8(foundation::path_from_utf8(tmp.path) / "final.jpg");
    if (final_code != 0 || !fs::exists(final_path)) return fail("Failed to compose contact sheet");

    std::string bytes = read_all(final_path);
    std::string out_abs = absolute_text(output_path);
    if (auto refusal = sheet_write_refusal(out_abs, bytes)) return fail(*refusal);
    const fs::path written = write_new_sheet(foundation::path_from_utf8(out_abs), bytes);
    return Json{{"ok", true}, {"outputPath", foundation::path_to_utf8(written)}};
  } catch (const std::exception& e) {
    foundation::log_error(std::string("generate_contact_sheet failed: ") + e.what());
    return fail("Unable to generate contact sheet");
  } catch (...) {
    foundation::log_error("generate_contact_sheet failed");
    return fail("Unable to generate contact sheet");
  }
}

}  // namespace tarv::contactsheet
