// The size-limited GIF search's rules.
#include <algorithm>
#include <cmath>
#include <set>

#include "config/gif.h"
#include "convert/gif_search_rules.h"
#include "convert/gif_values.h"
#include "foundation/regex.h"

namespace tarv::convert {

namespace g = config::gif;

namespace {
// The size model's share of a GIF's size left at a lossy value, before its normalisation to lossy=0.
constexpr double LOSSY_A = 14.6, LOSSY_B = 18.4, LOSSY_C = 0.206;
double lossy_curve(double lossy) { return LOSSY_A / (lossy + LOSSY_B) + LOSSY_C; }
}  // namespace

long long round_half_even(double v) { return static_cast<long long>(std::nearbyint(v)); }

long long _interpolated_lossy_guess(long long lo, double size_lo, long long hi, double size_hi, double target_mb) {
  const double K = g::GIF_LOSSY_MODEL_OFFSET;
  long long mid = (lo + hi) / 2;
  if (lo + hi < 0 && (lo + hi) % 2 != 0) --mid;  // floor division
  if (size_lo <= size_hi || size_lo <= 0 || size_hi <= 0 || hi <= lo) return mid;
  double y_lo = std::log(size_lo), y_hi = std::log(size_hi);
  if (y_lo == y_hi) return mid;
  double a = std::log(static_cast<double>(lo) + K), b = std::log(static_cast<double>(hi) + K);
  double frac = (y_lo - std::log(std::max(target_mb, 0.000001))) / (y_lo - y_hi);
  frac = std::min(std::max(frac, 0.02), 0.98);
  long long guess = round_half_even(std::exp(a + frac * (b - a)) - K);
  return std::min(std::max(guess, lo + 1), hi - 1);
}

std::optional<long long> _extrapolated_lossy(long long l1, double s1, long long l2, double s2, double target_mb) {
  const double K = g::GIF_LOSSY_MODEL_OFFSET;
  if (s1 <= 0 || s2 <= 0 || s1 <= s2 * 1.0001 || l2 <= l1 || target_mb <= 0) return std::nullopt;
  double a = std::log(static_cast<double>(l1) + K), b = std::log(static_cast<double>(l2) + K);
  double slope = (std::log(s2) - std::log(s1)) / (b - a);
  if (slope >= 0) return std::nullopt;
  double x = a + (std::log(target_mb) - std::log(s1)) / slope;
  double guess = std::exp(x) - K;
  if (!std::isfinite(guess) || std::fabs(guess) > 9e18) return std::nullopt;
  return round_half_even(guess);
}

double estimate_gif_size_mb(double duration_sec, double fps, double height, double colors, double lossy,
                            const std::string& dither_param, const std::string& optimize_param,
                            std::optional<double> src_width, std::optional<double> src_height) {
  if (duration_sec <= 0) return 0;
  double aspect =
      src_width && src_height && *src_width != 0 && *src_height != 0 ? *src_width / *src_height : 1.7777777777777777;
  double width = static_cast<double>(round_half_even(height * aspect));
  double color_factor = std::log2(std::max(2.0, colors)) / 8;
  std::string d = dither_param;
  for (auto& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double dither_factor = d.find("floyd") != std::string::npos                 ? 0.886
                         : d.find("sierra") != std::string::npos              ? 1.0
                         : d.find("bayer") != std::string::npos               ? 0.627
                         : (d.find("none") != std::string::npos || d.empty()) ? 0.562
                                                                              : 1.0;
  std::string o = optimize_param;
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double opt_factor = (o.find("single") != std::string::npos || o.find("o1") != std::string::npos) ? 1.054 : 1.0;
  const double lossy_factor = lossy > 0 ? lossy_curve(lossy) / lossy_curve(0) : 1.0;
  double per_frame = width * height * color_factor * dither_factor * opt_factor * 0.35682 * lossy_factor;
  double frames = fps * duration_sec;
  return per_frame * frames / 1048576;
}

std::vector<long long> parallel_round_points(int n, long long lo, std::optional<long long> hi, double size_lo,
                                             double size_hi, double target_mb, std::optional<double> first_guess,
                                             const std::vector<long long>& already) {
  const double K = g::GIF_LOSSY_MODEL_OFFSET;
  std::vector<double> raw;
  long long top;
  if (!hi) {
    top = 200;
    raw.push_back(200);
    if (first_guess && *first_guess != 0) {
      double centre = std::min(std::max(*first_guess, static_cast<double>(lo + 1)), 200.0);
      for (int i = 0; i <= n - 2; ++i) {
        double q = -1 + 2.0 * i / std::max(1, n - 2);
        raw.push_back(std::exp(std::log(centre + K) + q * std::log(1.8)) - K);
      }
    } else {
      double a = std::log(static_cast<double>(lo) + 1 + K), b = std::log(200 + K);
      for (int i = 0; i <= n - 2; ++i) raw.push_back(std::exp(a + (b - a) * i / (n - 1)) - K);
    }
  } else {
    top = *hi - 1;
    raw.push_back(static_cast<double>(_interpolated_lossy_guess(lo, size_lo, *hi, size_hi, target_mb)));
    double a = std::log(static_cast<double>(lo) + K), b = std::log(static_cast<double>(*hi) + K);
    for (int i = 1; i <= n - 1; ++i) raw.push_back(std::exp(a + (b - a) * i / n) - K);
    // The next multiple of the user's step above the bracket's foot is tried in the same round, in place of
    // the spread point nearest it: the search may only end with no such multiple left untried inside the
    // bracket, so without it a round is spent on that one value alone.
    // When the bracket holds few enough of them, every untried multiple is tried in this round: the bracket
    // then closes on two neighbours with no multiple left between them, and no round is spent on one value.
    auto untried = [&](long long m) { return std::find(already.begin(), already.end(), m) == already.end(); };
    const long long first = (lo / g::GIF_LOSSY_USER_STEP + 1) * g::GIF_LOSSY_USER_STEP;
    std::vector<long long> multiples;
    for (long long m = first; m < *hi; m += g::GIF_LOSSY_USER_STEP)
      if (untried(m)) multiples.push_back(m);
    if (static_cast<int>(multiples.size()) > n - 1) {
      multiples.clear();
      if (first < *hi && untried(first)) multiples.push_back(first);
    }
    std::vector<bool> taken(raw.size(), false);
    for (long long m : multiples) {
      const double at = static_cast<double>(m);
      size_t nearest = 0;
      for (size_t i = 1; i < raw.size(); ++i)
        if (!taken[i] && (nearest == 0 || std::fabs(raw[i] - at) < std::fabs(raw[nearest] - at))) nearest = i;
      if (nearest == 0) break;
      raw[nearest] = at;
      taken[nearest] = true;
    }
  }
  std::set<long long> out;
  for (double p : raw) {
    long long v = std::min(std::max(round_half_even(p), lo + 1), top);
    if (std::find(already.begin(), already.end(), v) == already.end()) out.insert(v);
  }
  return {out.begin(), out.end()};
}

double tier_model_mb(const ContentFacts& content, const Tier& t) {
  return estimate_gif_size_mb(content.duration, static_cast<double>(t.fps), static_cast<double>(t.height),
                              static_cast<double>(t.colors), 0, content.dither, content.optimize, content.src_width,
                              content.src_height);
}

Tier reduced_tier(const ContentFacts& content, const Tier& cur, double ceiling_mb, std::optional<double> motion,
                  bool allow_colors) {
  auto candidates = [](const auto& ladder, long long cap) {
    std::vector<long long> out;
    for (long long v : ladder)
      if (v <= cap) out.push_back(v);
    return out;
  };
  const auto heights = candidates(g::GIF_HEIGHT_OPTIONS, std::min(cur.height, content.asked.height));
  const auto rates = candidates(g::GIF_FPS_OPTIONS, std::min(cur.fps, content.asked.fps));
  const auto palette = candidates(g::GIF_COLOR_OPTIONS, std::min(cur.colors, content.asked.colors));
  Tier state = cur;
  auto try_axis = [&](long long Tier::*axis, const std::vector<long long>& values) {
    for (long long v : values) {
      Tier probe = state;
      probe.*axis = v;
      if (tier_model_mb(content, probe) <= ceiling_mb) {
        state.*axis = v;
        return true;
      }
    }
    if (!values.empty()) state.*axis = values.back();
    return false;
  };
  const bool fps_first = motion && *motion < g::GIF_MOTION_THRESHOLD;
  std::vector<std::pair<long long Tier::*, const std::vector<long long>*>> order;
  if (fps_first) order = {{&Tier::fps, &rates}, {&Tier::height, &heights}};
  else order = {{&Tier::height, &heights}, {&Tier::fps, &rates}};
  if (allow_colors) order.push_back({&Tier::colors, &palette});
  // An axis lowered to its floor is raised again once a later axis has made room: the tier kept is the highest
  // of the first axis that fits beside the second's step (360p at 12 fps rather than at 8).
  for (size_t i = 0; i < order.size(); ++i) {
    if (!try_axis(order[i].first, *order[i].second)) continue;
    for (size_t j = 0; j < i; ++j) try_axis(order[j].first, *order[j].second);
    break;
  }
  return state;
}

bool tier_reducible(const ContentFacts& content, const Tier& t) {
  if (t.height > g::GIF_HEIGHT_OPTIONS[0]) return true;
  return !(reduced_tier(content, t, 1e-09, std::nullopt, false) == t);
}

namespace {
// Even the best case of the strongest lossy value leaves the base above the limit, or the render was stopped
// because it would.
bool base_out_of_reach(const RenderFacts& f) {
  return f.may_skip && (f.interrupted || f.base_mb * g::GIF_BEST_CASE_LOSSY_RATIO > f.limit_mb);
}
}  // namespace

const std::vector<TierRule>& tier_rules() {
  static const std::vector<TierRule> rules = {
      // Given up early: the next tier comes from the look's measured compression, without a gifsicle trial.
      {"look-out", [](const RenderFacts& f) { return f.look_out; }, TierStep::next_from_look},
      // Above the ladder's top and out of reach: straight to the top height, without trying gifsicle there.
      {"above-ladder", [](const RenderFacts& f) { return base_out_of_reach(f) && f.height > g::GIF_HEIGHT_OPTIONS[0]; },
       TierStep::down_to_top_height},
      {"base-out", [](const RenderFacts& f) { return base_out_of_reach(f); }, TierStep::next_from_base},
      {"search", [](const RenderFacts&) { return true; }, TierStep::search},
  };
  return rules;
}

TierStep next_tier_step(const RenderFacts& facts) {
  for (const auto& r : tier_rules())
    if (r.applies(facts)) return r.step;
  return TierStep::search;
}

int slots_for(std::optional<double> base_bytes, std::optional<double> available_bytes, int processors) {
  long long mem_bound = 1;
  if (base_bytes && available_bytes) {
    double need = *base_bytes * g::GIF_GIFSICLE_MEMORY_FACTOR + g::GIF_GIFSICLE_MEMORY_FIXED_MB * 1024 * 1024;
    mem_bound = static_cast<long long>(std::floor(*available_bytes * 0.7 / need));
  }
  long long cpu = processors > 0 ? processors : 1;
  return static_cast<int>(std::max(1LL, std::min(mem_bound, cpu)));
}

std::optional<double> motion_from_output(const std::string& text) {
  static const foundation::Regex yavg(R"(YAVG=([0-9.]+))");
  double sum = 0;
  size_t count = 0;
  for (const auto& m : yavg.find_all(text)) {
    auto v = parse_py_float(m.group(1));
    if (!v) return std::nullopt;
    sum += *v;
    ++count;
  }
  if (count == 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

}  // namespace tarv::convert

namespace tarv::convert {

std::vector<size_t> gif_frame_ends(std::string_view d) {
  std::vector<size_t> ends;
  if (d.size() < 13 || d.substr(0, 3) != "GIF") return ends;
  auto byte = [&](size_t at) { return static_cast<unsigned char>(d[at]); };
  // Sub-blocks up to their zero terminator; false when the bytes end first.
  auto skip_sub_blocks = [&](size_t& p) {
    while (p < d.size() && byte(p) != 0) p += static_cast<size_t>(byte(p)) + 1;
    if (p >= d.size()) return false;
    ++p;
    return true;
  };
  size_t p = 13;
  if (byte(10) & 0x80) p += 3 * (size_t{1} << ((byte(10) & 7) + 1));
  while (p < d.size()) {
    const unsigned char b = byte(p);
    if (b == 0x21) {
      p += 2;
      if (p > d.size() || !skip_sub_blocks(p)) break;
    } else if (b == 0x2C) {
      if (d.size() - p < 11) break;
      const unsigned char packed = byte(p + 9);
      p += 10;
      if (packed & 0x80) p += 3 * (size_t{1} << ((packed & 7) + 1));
      p += 1;  // LZW minimum code size
      if (p > d.size() || !skip_sub_blocks(p)) break;
      ends.push_back(p);
    } else {
      break;  // the trailer, or bytes that are not a GIF block
    }
  }
  return ends;
}

std::optional<double> gif_size_for_frames(std::string_view bytes, double total_frames) {
  const auto ends = gif_frame_ends(bytes);
  if (ends.size() < 2 || total_frames < 1) return std::nullopt;
  const double first = static_cast<double>(ends.front());
  const double later = static_cast<double>(ends.back() - ends.front()) / static_cast<double>(ends.size() - 1);
  return (first + later * std::max(0.0, total_frames - 1) + 1) / 1048576.0;
}

std::optional<double> extrapolated_render_mb(std::string_view partial, double partial_mb, double seconds,
                                             double duration, double total_frames) {
  if (duration <= 0 || seconds < duration * g::GIF_EXTRAPOLATION_MIN_FRACTION || partial_mb <= 0) return std::nullopt;
  if (seconds >= duration) return partial_mb;
  // Counted by frames when the bytes show them: the first frame is whole, the later ones only what changed, so
  // a share of the time overstates an early file.
  if (auto by_frames = gif_size_for_frames(partial, total_frames)) return std::max(*by_frames, partial_mb);
  return partial_mb * duration / seconds;
}

bool surely_out_of_reach(double base_mb, double limit_mb) {
  return base_mb * g::GIF_BEST_CASE_LOSSY_RATIO > limit_mb * (1 + g::GIF_EARLY_DECISION_MARGIN);
}

std::optional<double> lossy_guess_from_strongest(double base_mb, double lossy200_mb, double target_mb) {
  if (lossy200_mb <= 0 || target_mb <= 0 || base_mb <= 0) return std::nullopt;
  if (lossy200_mb >= target_mb) return 200.0;
  if (base_mb <= target_mb) return std::nullopt;  // no loss needed
  // The tier's own base and its estimated lossy=200 size, in the search's (ln(lossy + K), ln(size)) plane.
  return static_cast<double>(_interpolated_lossy_guess(0, base_mb, 200, lossy200_mb, target_mb));
}

bool likely_out_at_strongest(double lossy200_mb, double limit_mb) {
  return lossy200_mb > limit_mb * (1 - g::GIF_EARLY_LIKELY_MARGIN);
}

}  // namespace tarv::convert
