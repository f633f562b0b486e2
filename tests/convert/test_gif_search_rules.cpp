// The size-limited search's numbers as tables: lossy interpolation and extrapolation, the size model, the
// points of a parallel round, trial slots, the motion reading and the reduced-tier walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "convert/gif_search_rules.h"

using namespace tarv;
using namespace tarv::convert;

TEST(gif_search_rules, Interpolation) {
  EXPECT_EQ(_interpolated_lossy_guess(10, 5.0, 200, 1.0, 2.0), 59);
  EXPECT_EQ(_interpolated_lossy_guess(10, 5.0, 21, 5.0, 2.0), 15);
  EXPECT_EQ(_interpolated_lossy_guess(10, 1.0, 21, 5.0, 2.0), 15);  // size rising
  EXPECT_EQ(_interpolated_lossy_guess(10, 0.0, 21, 5.0, 2.0), 15);
  EXPECT_EQ(_interpolated_lossy_guess(30, 5.0, 20, 1.0, 2.0), 25);  // hi <= lo
  EXPECT_EQ(_interpolated_lossy_guess(0, 10.0, 200, 0.5, 9.99), 1);
  EXPECT_EQ(_interpolated_lossy_guess(40, 3.0, 41, 1.0, 2.0), 40);
}

TEST(gif_search_rules, Extrapolation) {
  EXPECT_EQ(_extrapolated_lossy(0, 4.0, 40, 2.5, 2.0), 149);
  EXPECT_EQ(_extrapolated_lossy(0, 4.0, 10, 3.0, 2.0), 100);
  EXPECT_FALSE(_extrapolated_lossy(0, 4.0, 40, 3.9998, 2.0));
  EXPECT_FALSE(_extrapolated_lossy(0, 3.0, 40, 4.0, 2.0));
  EXPECT_FALSE(_extrapolated_lossy(0, 1.9, 40, 1.8995, 1.0));
  EXPECT_FALSE(_extrapolated_lossy(40, 4.0, 10, 3.0, 2.0));
  EXPECT_FALSE(_extrapolated_lossy(0, 4.0, 10, 3.0, 0.0));
}

TEST(gif_search_rules, SizeModel) {
  double m480 = estimate_gif_size_mb(10, 15, 480, 256, 0);
  double m720 = estimate_gif_size_mb(10, 15, 720, 256, 0);
  double m1080 = estimate_gif_size_mb(10, 15, 1080, 256, 0);
  EXPECT_DOUBLE_EQ(m480, 20.89925491333008);
  EXPECT_DOUBLE_EQ(m720, 47.041699218750004);
  EXPECT_DOUBLE_EQ(m1080, 105.84382324218751);
  EXPECT_DOUBLE_EQ(m720 / m1080, 0.4444444444444444);
  EXPECT_EQ(estimate_gif_size_mb(0, 15, 480, 256, 0), 0);
  EXPECT_EQ(estimate_gif_size_mb(-1, 15, 480, 256, 0), 0);
  // Portrait 1080x1920 at 480: width 270.
  EXPECT_DOUBLE_EQ(estimate_gif_size_mb(10, 15, 480, 256, 0, "sierra2_4a", "full", 1080, 1920),
                   270.0 * 480 * 0.35682 * 150 / 1048576);
  struct Factor {
    std::string dither, optimize;
    double factor;
  };
  const std::vector<Factor> factors = {{"floyd_steinberg", "full", 0.886},
                                       {"sierra3", "full", 1.0},
                                       {"dither=bayer:bayer_scale=3", "full", 0.627},
                                       {"none", "full", 0.562},
                                       {"", "full", 0.562},
                                       {"heckbert", "full", 1.0},
                                       {"sierra2_4a", "-O1", 1.054},
                                       {"sierra2_4a", "single", 1.054},
                                       {"sierra2_4a", "-O2", 1.0},
                                       {"sierra2_4a", "-O3", 1.0}};
  for (const auto& f : factors)
    EXPECT_NEAR(estimate_gif_size_mb(10, 15, 480, 256, 0, f.dither, f.optimize) / m480, f.factor, 1e-12)
        << f.dither << " " << f.optimize;
  EXPECT_NEAR(estimate_gif_size_mb(10, 15, 480, 128, 0) / m480, 0.875, 1e-12);
  EXPECT_NEAR(estimate_gif_size_mb(10, 15, 480, 2, 0) / m480, 0.125, 1e-12);
  EXPECT_NEAR(estimate_gif_size_mb(10, 15, 480, 256, 10) / m480, 0.720, 0.001);
  EXPECT_NEAR(estimate_gif_size_mb(10, 15, 480, 256, 200) / m480, 0.273, 0.001);
  EXPECT_EQ(estimate_gif_size_mb(10, 15, 480, 256, -5), m480);
  // A width without a height falls back to 16/9.
  EXPECT_EQ(estimate_gif_size_mb(10, 15, 480, 256, 0, "sierra2_4a", "full", 1080, std::nullopt), m480);
}

TEST(gif_search_rules, ParallelPoints) {
  using V = std::vector<long long>;
  EXPECT_EQ(parallel_round_points(3, 0, std::nullopt, 0, 0, 1, std::nullopt, {0}), (V{1, 25, 200}));
  EXPECT_EQ(parallel_round_points(4, 0, std::nullopt, 0, 0, 1, std::nullopt, {0}), (V{1, 12, 52, 200}));
  EXPECT_EQ(parallel_round_points(5, 0, std::nullopt, 0, 0, 1, std::nullopt, {0}), (V{1, 8, 25, 73, 200}));
  EXPECT_EQ(parallel_round_points(6, 0, std::nullopt, 0, 0, 1, std::nullopt, {0}), (V{1, 6, 16, 39, 90, 200}));
  EXPECT_EQ(parallel_round_points(3, 0, std::nullopt, 0, 0, 1, 60.0, {0}), (V{32, 110, 200}));
  EXPECT_EQ(parallel_round_points(6, 0, std::nullopt, 0, 0, 1, 60.0, {0}), (V{32, 44, 60, 82, 110, 200}));
  EXPECT_EQ(parallel_round_points(6, 0, std::nullopt, 0, 0, 1, 150.0, {0}), (V{82, 111, 150, 200}));
  // Bracket 40..120 with an interpolated guess of 70.
  double target = std::exp(1 - (std::log(73.0) - std::log(43.0)) / (std::log(123.0) - std::log(43.0)));
  EXPECT_EQ(_interpolated_lossy_guess(40, std::exp(1.0), 120, 1.0, target), 70);
  EXPECT_EQ(parallel_round_points(6, 40, 120, std::exp(1.0), 1.0, target, std::nullopt, {0, 40, 120}),
            (V{50, 58, 70, 84, 100}));
  // The next multiple of 10 above the foot takes the place of the spread point nearest it (103 here), so that
  // a fit there closes the bracket in this round; one already measured is not asked again.
  EXPECT_EQ(parallel_round_points(6, 90, 200, 0.4795, 0.45, 0.4793, std::nullopt, {0, 90, 200}),
            (V{91, 100, 118, 134, 153, 175}));
  EXPECT_EQ(parallel_round_points(6, 90, 200, 0.4795, 0.45, 0.4793, std::nullopt, {0, 90, 100, 200}),
            (V{91, 103, 118, 134, 153, 175}));
  // A narrow bracket: every multiple of 10 inside it is tried in the round (90, 100, 110 of 84..114).
  {
    const auto points = parallel_round_points(6, 84, 114, 0.49, 0.47, 0.479, std::nullopt, {0, 84, 114});
    for (long long m : {90, 100, 110}) EXPECT_NE(std::find(points.begin(), points.end(), m), points.end()) << m;
  }
  // A floor above 200: every point is 200.
  EXPECT_EQ(parallel_round_points(6, 250, std::nullopt, 0, 0, 1, std::nullopt, {250}), (V{200}));
  // Points already measured are dropped.
  EXPECT_EQ(parallel_round_points(3, 0, std::nullopt, 0, 0, 1, std::nullopt, {0, 25}), (V{1, 200}));
}

TEST(gif_search_rules, Slots) {
  const double MiB = 1048576;
  EXPECT_EQ(slots_for(100 * MiB, 4096 * MiB, 16), 4);
  EXPECT_EQ(slots_for(10 * MiB, 4096 * MiB, 16), 16);
  EXPECT_EQ(slots_for(10 * MiB, 10 * MiB, 16), 1);
  EXPECT_EQ(slots_for(10 * MiB, 4096 * MiB, 0), 1);
  EXPECT_EQ(slots_for(std::nullopt, 4096 * MiB, 16), 1);
  EXPECT_EQ(slots_for(10 * MiB, std::nullopt, 16), 1);
}

TEST(gif_search_rules, MotionReading) {
  EXPECT_EQ(motion_from_output("[Parsed_metadata_4 @ 0x1] frame:1 pts:2\nlavfi.signalstats.YAVG=1.5\n"
                               "lavfi.signalstats.YAVG=2.5\n"),
            2.0);
  EXPECT_EQ(motion_from_output("lavfi.signalstats.YAVG=0.000000\n"), 0.0);
  EXPECT_FALSE(motion_from_output("frame=  10 fps=0.0 q=-0.0 Lsize=N/A"));
  EXPECT_FALSE(motion_from_output("YAVG=1.2.3"));
}

// The reduced-tier walk on the size model (10 s, 16:9, the user asked 30 fps, 1080p, 256 colours).
TEST(gif_search_rules, ReducedTier) {
  ContentFacts c;
  c.duration = 10;
  c.dither = "dither=sierra2_4a";
  c.optimize = "-O2";
  c.asked = Tier{30, 1080, 256};
  using T = Tier;
  auto model = [&](long long fps, long long height) {
    return estimate_gif_size_mb(10, fps, height, 256, 0, c.dither, c.optimize);
  };
  struct Case {
    const char* why;
    Tier from;
    double ceiling;
    std::optional<double> motion;
    bool colors;
    Tier want;
  };
  const std::vector<Case> cases = {
      {"nothing fits: every axis at its floor", {24, 720, 256}, 1e-9, std::nullopt, false, {8, 240, 256}},
      {"nothing fits, colours allowed", {24, 720, 256}, 1e-9, std::nullopt, true, {8, 240, 32}},
      {"little motion: the rate first", {24, 720, 256}, model(8, 480), 1.99, true, {8, 480, 256}},
      {"much motion: the height first", {24, 720, 256}, model(24, 480), 2.0, true, {24, 480, 256}},
      {"no motion measured: the height first", {24, 720, 256}, model(24, 480), std::nullopt, true, {24, 480, 256}},
      // The first axis at its floor is raised again beside the second's step: 12 fps fits at 360p, 8 is not kept.
      {"rate raised again after the height", {24, 720, 256}, model(12, 360), 1.5, true, {12, 360, 256}},
      {"height first, the rate raised again", {24, 720, 256}, model(12, 240), 3.0, true, {12, 240, 256}},
      {"off the ladder: 25 fps starts at 24", {25, 480, 256}, 1e9, 0.0, true, {24, 480, 256}},
      {"a height under the ladder stays", {30, 200, 256}, 1e-9, std::nullopt, false, {8, 200, 256}},
  };
  for (const auto& k : cases) EXPECT_EQ(reduced_tier(c, k.from, k.ceiling, k.motion, k.colors), k.want) << k.why;
  // Never above what the user asked: 1080 with a user height of 720 starts at 720.
  ContentFacts asked_720 = c;
  asked_720.asked.height = 720;
  EXPECT_EQ(reduced_tier(asked_720, T{30, 1080, 256}, 1e9, std::nullopt, true), (T{30, 720, 256}));
  // Without a duration the model gives 0: the tier comes back unchanged.
  ContentFacts no_duration = c;
  no_duration.duration = 0;
  EXPECT_EQ(reduced_tier(no_duration, T{24, 720, 256}, 1e-9, std::nullopt, true), (T{24, 720, 256}));
  EXPECT_TRUE(tier_reducible(c, T{24, 720, 256}));
  EXPECT_TRUE(tier_reducible(c, T{8, 1440, 256}));
  EXPECT_FALSE(tier_reducible(c, T{8, 240, 256}));
}

// What a tier's render leads to, rule by rule: the first that applies decides.
TEST(gif_search_rules, TierSteps) {
  struct Case {
    RenderFacts facts;
    TierStep want;
  };
  const std::vector<Case> cases = {
      {{true, true, true, 10, 1, 480}, TierStep::next_from_look},
      {{true, false, false, 10, 1, 480}, TierStep::next_from_look},  // the look decides even a tier kept
      {{false, true, true, 0.1, 1, 1440}, TierStep::down_to_top_height},
      {{false, false, true, 10, 1, 1440}, TierStep::down_to_top_height},
      {{false, true, true, 0.1, 1, 480}, TierStep::next_from_base},   // stopped: out of reach
      {{false, false, true, 5.1, 1, 480}, TierStep::next_from_base},  // x0.2 still above
      {{false, false, true, 5.0, 1, 480}, TierStep::search},          // x0.2 reaches it
      {{false, false, false, 50, 1, 1440}, TierStep::search},         // may not be skipped: searched
  };
  for (const auto& c : cases) EXPECT_EQ(next_tier_step(c.facts), c.want) << c.facts.base_mb << " " << c.facts.height;
  EXPECT_EQ(std::string(tier_rules().back().name), "search");
}

namespace {
// A GIF of `frames` images: header, global table, a loop extension, then per frame a graphic control
// extension and an image whose data is `first` bytes for the first frame and `later` bytes after it.
std::string made_gif(int frames, size_t first, size_t later) {
  std::string g = "GIF89a";
  g += std::string("\x10\x00\x10\x00\x80\x00\x00", 7);  // 16x16, a global table of 2 colours
  g += std::string(6, '\0');
  g += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
  for (int i = 0; i < frames; ++i) {
    g += std::string("\x21\xF9\x04\x04\x0A\x00\x00\x00", 8);
    g += std::string("\x2C\x00\x00\x00\x00\x10\x00\x10\x00\x00\x02", 11);
    size_t n = i == 0 ? first : later;
    while (n > 0) {
      const size_t k = std::min<size_t>(n, 255);
      g += static_cast<char>(k);
      g += std::string(k, 'x');
      n -= k;
    }
    g += '\0';
  }
  return g + ";";
}
}  // namespace

// Where a GIF's complete frames end, in a whole file and in one cut anywhere (as a render being written); and
// the whole-clip size estimated from its first frames, the whole first frame counted once.
TEST(gif_search_rules, FrameEndsAndTheEstimateFromFirstFrames) {
  const std::string whole = made_gif(10, 10000, 300);
  const auto ends = gif_frame_ends(whole);
  ASSERT_EQ(ends.size(), 10u);
  EXPECT_EQ(ends.back() + 1, whole.size());  // only the trailer after the last one
  for (size_t cut = 0; cut <= whole.size(); cut += 97) {
    const auto part = gif_frame_ends(std::string_view(whole).substr(0, cut));
    size_t complete = 0;
    while (complete < ends.size() && ends[complete] <= cut) ++complete;
    EXPECT_EQ(part.size(), complete) << cut;
  }
  // From its first 4 frames, the 10-frame file's size to the byte.
  const std::string first4 = whole.substr(0, ends[3]) + ";";
  ASSERT_TRUE(gif_size_for_frames(first4, 10));
  EXPECT_NEAR(*gif_size_for_frames(first4, 10) * 1048576.0, static_cast<double>(whole.size()), 0.5);
  // A plain extrapolation of the share would count the big first frame ten times over.
  EXPECT_LT(*gif_size_for_frames(first4, 10) * 1048576.0, static_cast<double>(first4.size()) * 10 / 4 * 0.6);
  for (const std::string& bad : {std::string(), std::string("GIF89a"), std::string("PNG not a gif at all......"),
                                 made_gif(1, 100, 100), whole.substr(0, ends[0] - 1)})
    EXPECT_FALSE(gif_size_for_frames(bad, 10));
}

// A render's partial file tells its whole size from a tenth of the clip on, frames counted apart when they can be
// read (never below what is already written); the out-of-reach tests at the best case and the usual case.
TEST(gif_search_rules, PartialRenderEstimateAndReach) {
  EXPECT_FALSE(extrapolated_render_mb("", 1.0, 0.09, 1.0, 10));  // too early
  EXPECT_FALSE(extrapolated_render_mb("", 0.0, 0.5, 1.0, 10));
  EXPECT_DOUBLE_EQ(*extrapolated_render_mb("", 1.0, 0.25, 1.0, 10), 4.0);  // no frames to read: by time
  EXPECT_DOUBLE_EQ(*extrapolated_render_mb("", 3.0, 2.0, 1.0, 10), 3.0);   // done
  // Three of ten frames written in a tenth of the time's third: the whole first frame is counted once.
  const std::string whole = made_gif(10, 10000, 300);
  const auto ends = gif_frame_ends(whole);
  const std::string part = whole.substr(0, ends[2]) + ";";
  const double part_mb = static_cast<double>(part.size()) / 1048576.0;
  const auto est = extrapolated_render_mb(part, part_mb, 0.3, 1.0, 10);
  ASSERT_TRUE(est);
  EXPECT_NEAR(*est * 1048576.0, static_cast<double>(whole.size()), 0.5);
  EXPECT_LT(*est, part_mb * 10 / 3);
  const struct {
    double base, limit;
    bool surely;
  } cases[] = {
      {10.0, 1.0, true},  // 2.0 at best > 1.05
      {5.2, 1.0, false},  // 1.04 at best: within the margin
      {0.5, 1.0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(surely_out_of_reach(c.base, c.limit), c.surely) << c.base;
  // The lossy value a search starts from, given the tier's base and its estimated lossy=200 size: 200 when
  // even that misses, none when the base fits, and in between the search's own interpolation.
  const struct {
    double base, lossy200, target;
    std::optional<double> want;
  } guesses[] = {
      {3.0, 1.2, 1.0, 200.0},      {3.0, 1.0, 1.0, 200.0},   {0.9, 0.5, 1.0, std::nullopt}, {3.0, 0, 1.0, std::nullopt},
      {3.0, 1.0, 0, std::nullopt}, {1.32, 0.76, 1.198, 3.0},  // a target near the base: a small value
      {2.95, 0.914, 1.115, 96.0},                             // near the strongest: a large one
  };
  for (const auto& c : guesses)
    EXPECT_EQ(lossy_guess_from_strongest(c.base, c.lossy200, c.target), c.want) << c.base << " " << c.target;
  // The early look's measured lossy=200 size against the limit: near it, the next tier is rendered beside.
  const struct {
    double lossy200, limit;
    bool likely;
  } strongest[] = {{1.2, 1.0, true}, {0.95, 1.0, true}, {0.91, 1.0, true}, {0.89, 1.0, false}, {0.3, 1.0, false}};
  for (const auto& c : strongest) EXPECT_EQ(likely_out_at_strongest(c.lossy200, c.limit), c.likely) << c.lossy200;
}
