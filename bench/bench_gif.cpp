// One 10-s 720p clip to a 480p, 15 fps GIF without a size limit: Tarv's job against the hand pipeline a
// user would type (palettegen, paletteuse, gifsicle -O2 --lossy=0) with the same filters. Prints both wall
// times, the ratio, and whether the two GIFs are byte-identical. Run: build/bench/bench_gif
#include <chrono>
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
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using tarv::bench::seconds_of;
using tarv::bench::seconds_since;

namespace {
class QuietSink : public jobs::PageSink {
 public:
  void deliver(std::string_view, const Json&, const std::string&) override {}
};
int run(const std::vector<std::string>& argv) { return testing::run_command(argv, "", true).exit_code; }
}  // namespace

int main() {
  testing::TempDir dir, data;
  testing::use_data_folder(data.path());
  testing::use_system_tools();
  download::set_gif_converter(convert::gif_converter_in_job);
  fs::path clip = dir / "clip.mp4";
  if (run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=10", "-c:v", "libx264",
           "-pix_fmt", "yuv420p", clip.string()}) != 0) {
    std::fprintf(stderr, "could not make the clip\n");
    return 1;
  }
  auto backend = std::make_unique<jobs::Backend>(std::make_shared<QuietSink>());
  fs::path ours = dir / "tarv.gif";
  auto t0 = Clock::now();
  Json r = tarv::download::start_download(
      *backend, "|GIF_LOCAL_PIPELINE|input=" + clip.string() + "|output=" + ours.string() + "|fps=15|res=480");
  double tarv_s = seconds_since(t0);
  if (!r.value("ok", false)) {
    std::fprintf(stderr, "conversion failed: %s\n", r.dump().c_str());
    return 1;
  }

  std::string chain = convert::gif_filter_chain(15, 480, "lanczos", false);
  fs::path pal = dir / "pal.png", raw = dir / "raw.gif", hand = dir / "hand.gif";
  auto t1 = Clock::now();
  run({"ffmpeg", "-i", clip.string(), "-vf", chain + ",palettegen=max_colors=256:stats_mode=full", "-update", "1",
       "-frames:v", "1", "-y", pal.string()});
  double pal_s = seconds_since(t1);
  auto t2 = Clock::now();
  run({"ffmpeg", "-i", clip.string(), "-i", pal.string(), "-filter_complex",
       chain + "[x];[x][1:v]paletteuse=dither=sierra2_4a", "-loop", "0", "-y", raw.string()});
  double gif_s = seconds_since(t2);
  auto t3 = Clock::now();
  run({"gifsicle", "-O2", "--lossy=0", raw.string(), "-o", hand.string()});
  double opt_s = seconds_since(t3);
  double hand_s = pal_s + gif_s + opt_s;

  bool identical = testing::read_file(ours) == testing::read_file(hand);
  std::printf("GIF 10 s 720p -> 480p 15 fps, no limit\n");
  std::printf("  tarv job        %7.2f s  (%s bytes)\n", tarv_s, std::to_string(fs::file_size(ours)).c_str());
  std::printf("  hand pipeline   %7.2f s  (palette %.2f, gif %.2f, gifsicle %.2f; %s bytes)\n", hand_s, pal_s, gif_s,
              opt_s, std::to_string(fs::file_size(hand)).c_str());
  std::printf("  ratio           %7.2fx (goal <= 1.10x)\n", tarv_s / hand_s);
  std::printf("  output          %s\n", identical ? "identical" : "DIFFERENT");
  download::set_gif_converter(nullptr);
  return identical ? 0 : 2;
}
