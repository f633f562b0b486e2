// The size-limited GIF search's rules: lossy guesses, the size model, the points of a parallel round, trial
// slots, the motion reading, the reduced-tier walk and the table that decides what a tier's render leads to,
// with the records the search's steps share. Pure functions over typed facts; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::convert {

// One gifsicle trial: path and size in MB when it wrote a file; size -1.0 when stopped as useless. `error`: why
// the trial could not be made at all (a file or a program the job cannot do without), which stops the job.
struct Trial {
  std::optional<std::string> path;
  std::optional<double> size_mb;
  double seconds = 0;
  std::string error;
};

// A lossy search's answer; the caller owns the file at `path`. `error`: the first trial that could not be made,
// which stops the job.
struct SearchResult {
  std::optional<long long> lossy;
  std::optional<double> size_mb;
  std::optional<std::string> path;
  bool met_target = false;
  std::string level;
  std::string error;
};

// A tier of the search: rate, height and colour count.
struct Tier {
  long long fps = 0, height = 0, colors = 0;
  bool operator==(const Tier& o) const { return fps == o.fps && height == o.height && colors == o.colors; }
};

// What the reduced-tier walk knows of the conversion: the clip, the settings the size model reads, and what the
// user asked (a reduced tier never goes above it).
struct ContentFacts {
  double duration = 0;
  std::string dither = "dither=sierra2_4a", optimize = "-O2";
  std::optional<double> src_width, src_height;
  Tier asked{15, 480, 256};
};
// The size model's loss-0 size of a tier of this content, in MB.
double tier_model_mb(const ContentFacts& content, const Tier& t);
// The tier below `cur` whose modelled loss-0 size is at or under `ceiling_mb`: the axes lowered in turn (the
// rate first for content with little motion, else the height; the colours last when allowed), an axis at its
// floor raised again once a later axis made room. `cur` itself when nothing changes.
Tier reduced_tier(const ContentFacts& content, const Tier& cur, double ceiling_mb, std::optional<double> motion,
                  bool allow_colors);
// Whether any tier lies below `t` (colours left alone).
bool tier_reducible(const ContentFacts& content, const Tier& t);

// What a tier's structural render told, and what it leads to: the next tier chosen from the early look's
// measure, the top of the height ladder straight away, the next tier chosen from the base, or the lossy search.
struct RenderFacts {
  bool look_out = false;     // the early look measured the whole tier at lossy=200 above the limit
  bool interrupted = false;  // the render was stopped before its end (its size is an estimate)
  bool may_skip = false;     // the tier may be given up without a search
  double base_mb = 0;        // the whole base, measured or estimated
  double limit_mb = 0;
  long long height = 0;
};
enum class TierStep { next_from_look, down_to_top_height, next_from_base, search };
struct TierRule {
  const char* name;
  bool (*applies)(const RenderFacts&);
  TierStep step;
};
// In order; the first rule that applies decides, the last always applies.
const std::vector<TierRule>& tier_rules();
TierStep next_tier_step(const RenderFacts& facts);

// Python's round(): halves go to the even neighbour.
long long round_half_even(double v);

// Regula falsi in (ln(lossy + K), ln(size)), strictly inside (lo, hi) when hi - lo >= 2.
long long _interpolated_lossy_guess(long long lo, double size_lo, long long hi, double size_hi, double target_mb);
// The power law through two points solved for the target; none when they allow no conclusion.
std::optional<long long> _extrapolated_lossy(long long l1, double s1, long long l2, double s2, double target_mb);

// The closed-form size model in MB (reliable only as a ratio between settings of one content).
double estimate_gif_size_mb(double duration_sec, double fps, double height, double colors, double lossy,
                            const std::string& dither_param = "sierra2_4a", const std::string& optimize_param = "full",
                            std::optional<double> src_width = std::nullopt,
                            std::optional<double> src_height = std::nullopt);

// Lossy values of one parallel round (ascending, new ones only). `hi`: the smallest fitting lossy value
// known, with its size and `size_lo`; without it the round brackets the target and always holds 200.
std::vector<long long> parallel_round_points(int n, long long lo, std::optional<long long> hi, double size_lo,
                                             double size_hi, double target_mb, std::optional<double> first_guess,
                                             const std::vector<long long>& already);

// Trials that may run at once: one per processor, capped by 0.7 x memory / (6 x base + 64 MiB), at least 1.
int slots_for(std::optional<double> base_bytes, std::optional<double> available_bytes, int processors);

// Where the complete frames of a GIF (possibly cut short, as a render being written) end: the offset just past
// each complete image, in order. Empty when the bytes are not a GIF or hold no complete frame.
std::vector<size_t> gif_frame_ends(std::string_view bytes);
// The size in MB a GIF of `total_frames` would have, from one of its first frames: its head and first frame as
// they are, the later frames at their mean size (the first frame of a GIF is whole, the later ones only what
// changed). None with fewer than two complete frames.
std::optional<double> gif_size_for_frames(std::string_view bytes, double total_frames);

// The whole size in MB of a render being written, from its partial file (`partial` bytes, the head and first
// frame counted apart when its frames can be read) after `seconds` of a `duration`-second clip; none before a
// tenth of the clip (too early to tell) or without a size.
std::optional<double> extrapolated_render_mb(std::string_view partial, double partial_mb, double seconds,
                                             double duration, double total_frames);
// A tier whose whole base is estimated at `base_mb` and that even the best case of the strongest lossy value
// leaves above `limit_mb` (by the early look's margin) is out of reach: it is given up without finishing it.
bool surely_out_of_reach(double base_mb, double limit_mb);
// Where a lossy search of a tier should start from its loss-0 base (`base_mb`) and its whole size at lossy=200
// as estimated (from the early look's measure of the tier above): the search's own interpolation between the two;
// 200 when even that misses, none when the base fits.
std::optional<double> lossy_guess_from_strongest(double base_mb, double lossy200_mb, double target_mb);
// A tier whose whole size at lossy=200, measured by the early look, comes this near the limit may miss it: the
// tier it would drop to is rendered beside it.
bool likely_out_at_strongest(double lossy200_mb, double limit_mb);

// Mean of the "YAVG=" values of ffmpeg's output; none when there is none.
std::optional<double> motion_from_output(const std::string& text);

}  // namespace tarv::convert
