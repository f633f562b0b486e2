// One 5-s 720p clip to a 480p, 15 fps GIF without a size limit: Tarv's job against the hand pipeline a
// user would type (palettegen, paletteuse, gifsicle -O2 --lossy=0) with the same filters, in interleaved
// pairs, each side timed from its start to the GIF written. Prints medians with min-max, the ratio, the load,
// and whether the two GIFs are byte-identical; then the job's one source probe alone, as a ratio of its own.
// BENCH_PAIRS sets the pairs (default 5).
// Run: build/bench/bench_gif
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "convert/backend_convert.h"
#include "convert/gif_values.h"
#include "download/pipeline_services.h"
#include "download/dispatch.h"
#include "jobs/backend.h"
#include "test_support/backend_setup.h"
#include "test_support/test_support.h"
#include "bench_timing.h"

using namespace tarv;
using namespace tarv::bench;
namespace fs = std::filesystem;

namespace {
class QuietSink : public jobs::PageSink {
 public:
  void deliver(std::string_view, const Json&, const std::string&) override {}
};
int run(const std::vector<std::string>& argv) { return testing::run_command(argv, "", true).exit_code; }
}  // namespace

int main() {
  // The job's own work beyond the pipeline is one ffprobe of the source (a few percent of the run); the runs'
  // own spread is as large: three pairs printed 1.11 once and 0.99 at five. Five pairs by default, and the
  // probe's share printed on its own.
  const int pairs = pairs_from_env(5);
  print_start("bench_gif", pairs);
  testing::TempDir dir, data;
  testing::use_data_folder(data.path());
  testing::use_system_tools();
  download::set_gif_converter(convert::gif_converter_in_job);
  fs::path clip = dir / "clip.mp4";
  if (run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=5", "-c:v", "libx264",
           "-pix_fmt", "yuv420p", clip.string()}) != 0) {
    std::fprintf(stderr, "could not make the clip\n");
    return 1;
  }
  auto backend = std::make_unique<jobs::Backend>(std::make_shared<QuietSink>());
  const fs::path ours = dir / "tarv.gif";
  const std::string chain = convert::gif_filter_chain(15, 480, "lanczos", false);
  const fs::path pal = dir / "pal.png", raw = dir / "raw.gif", hand = dir / "hand.gif";
  bool failed = false;
  const Pairs gif = compare(
      "GIF 5 s 720p -> 480p 15 fps, no limit", pairs,
      Side{"start_download GIF job",
           [&] {
             Json r = tarv::download::start_download(*backend, "|GIF_LOCAL_PIPELINE|input=" + clip.string() +
                                                                   "|output=" + ours.string() + "|fps=15|res=480");
             if (!r.value("ok", false)) {
               std::fprintf(stderr, "conversion failed: %s\n", r.dump().c_str());
               failed = true;
             }
           },
           [&] { fs::remove(ours); }},
      Side{"palettegen + paletteuse + gifsicle -O2 (same filters)",
           [&] {
             run({"ffmpeg", "-v", "error", "-i", clip.string(), "-vf",
                  chain + ",palettegen=max_colors=256:stats_mode=full", "-update", "1", "-frames:v", "1", "-y",
                  pal.string()});
             run({"ffmpeg", "-v", "error", "-i", clip.string(), "-i", pal.string(), "-filter_complex",
                  chain + "[x];[x][1:v]paletteuse=dither=sierra2_4a", "-loop", "0", "-y", raw.string()});
             run({"gifsicle", "-O2", "--lossy=0", raw.string(), "-o", hand.string()});
           },
           [&] {
             fs::remove(pal);
             fs::remove(raw);
             fs::remove(hand);
           }},
      Goal::at_most(1.10));
  if (failed) return 1;
  std::vector<double> probe;
  for (int i = 0; i < pairs; ++i)
    probe.push_back(seconds_of([&] {
      run({"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", "-read_intervals",
           "%+#1", "-show_entries", "frame=stream_index,pix_fmt,color_space,color_primaries,color_transfer", "-i",
           clip.string()});
    }));
  const double pipeline = spread_of(gif.theirs).median;
  std::printf("  the job's source probe alone: %s, its own ratio %.3f\n", spread_text(spread_of(probe)).c_str(),
              pipeline > 0 ? 1 + spread_of(probe).median / pipeline : 0.0);
  const bool identical = testing::read_file(ours) == testing::read_file(hand);
  std::printf("  output  %s (%s and %s bytes)\n", identical ? "identical" : "DIFFERENT",
              std::to_string(fs::file_size(ours)).c_str(), std::to_string(fs::file_size(hand)).c_str());
  download::set_gif_converter(nullptr);
  print_end();
  return identical ? 0 : 2;
}
