// Tuning values of the video-to-GIF conversion: reduction tiers, search limits and tolerances, the proxy
// render, the memory model of parallel gifsicle trials, playback speeds and directions and the memory guard of
// reversed playback. Fixed for the life of the process; any thread may read them.
#pragma once
#include <array>
#include <string_view>

namespace tarv::config::gif {

// Reduction tiers, largest first. A reduced tier never goes above what the user asked for.
inline constexpr std::array<int, 5> GIF_HEIGHT_OPTIONS = {1080, 720, 480, 360, 240};
inline constexpr std::array<int, 7> GIF_FPS_OPTIONS = {30, 24, 20, 15, 12, 10, 8};
inline constexpr std::array<int, 4> GIF_COLOR_OPTIONS = {256, 128, 64, 32};

// Search limits and tolerances.
inline constexpr int GIF_MAX_STRUCTURAL_RENDERS = 3;
inline constexpr int GIF_MAX_LOSSY_TRIALS = 5;
inline constexpr double GIF_LOSSY_ZONE_TOLERANCE = 0.03;
// The zone tolerance ends a search only once no multiple of this step lies between the bracket's ends: the
// answer is then never a higher lossy value than the smallest fitting one of a user trying every 10.
inline constexpr long long GIF_LOSSY_USER_STEP = 10;
inline constexpr double GIF_LOSSY_MODEL_OFFSET = 3;
inline constexpr double GIF_OPTIMIZE_EQUIVALENCE_TOLERANCE = 0.01;
inline constexpr double GIF_MOTION_THRESHOLD = 2.0;
inline constexpr double GIF_BEST_CASE_LOSSY_RATIO = 0.2;
inline constexpr double GIF_LAST_CHANCE_MARGIN = 0.6;
inline constexpr double GIF_EXTRAPOLATION_MAX_MISS = 2.0;
inline constexpr double GIF_PROXY_MIN_MEGAPIXELS = 250.0;
inline constexpr int GIF_PROXY_HEIGHT = 540;
inline constexpr double GIF_PROXY_TARGET_COMPENSATION = 0.92;
inline constexpr int GIF_MAX_HOPELESS_SKIPS = 2;
inline constexpr int GIF_STEP_ABORTED = -1001;
inline constexpr double GIF_HOPELESS_ASSUMED_RATIO = 0.45;
// The early look at a tier that may be given up: beside its render, this share of the clip (its start) is
// rendered alone and squeezed at the strongest lossy value (200); when the whole tier at that size would still be
// above the limit by this margin, the tier is given up there and then (or, when the answer comes after the
// render, without searching it).
inline constexpr double GIF_EARLY_CHECK_FRACTION = 0.15;
inline constexpr double GIF_EARLY_DECISION_MARGIN = 0.05;
// A tier chosen from the early look's lossy=200 size must reach the limit with this share of it: the size model's
// scaling between tiers misses by up to a tenth (fewer frames each hold more change). A wider margin skips tiers
// that do fit at a strong lossy value.
inline constexpr double GIF_EARLY_TIER_MARGIN = 0.9;
// The early look's lossy=200 size within this share under the limit: the tier may miss it, and the one it would
// drop to is rendered beside it.
inline constexpr double GIF_EARLY_LIKELY_MARGIN = 0.1;
// A render's partial file tells its whole size from this share of the clip on.
inline constexpr double GIF_EXTRAPOLATION_MIN_FRACTION = 0.1;
inline constexpr int GIF_LOSSY_POINTS_PER_ROUND = 6;
inline constexpr int GIF_MAX_LOSSY_ROUNDS = 3;
inline constexpr double GIF_GIFSICLE_MEMORY_FACTOR = 6.0;
inline constexpr double GIF_GIFSICLE_MEMORY_FIXED_MB = 64;

// Playback speed, direction and reversal memory.
inline constexpr double GIF_SPEED_MIN = 0.25;
inline constexpr double GIF_SPEED_MAX = 4.0;
inline constexpr std::array<std::string_view, 3> GIF_DIRECTIONS = {"forward", "reverse", "boomerang"};
inline constexpr double GIF_REVERSE_BYTES_PER_PIXEL = 4.5;
inline constexpr double GIF_REVERSE_RAM_SHARE = 0.7;
// The most frame memory a side render holds to do its palette and its GIF in one ffmpeg run.
inline constexpr double GIF_SIDE_ONE_PASS_BYTES = 256.0 * 1024 * 1024;

// Defaults of the size model's optional parameters.
inline constexpr std::string_view ESTIMATE_DEFAULT_DITHER = "sierra2_4a";
inline constexpr std::string_view ESTIMATE_DEFAULT_OPTIMIZE = "full";

}  // namespace tarv::config::gif
