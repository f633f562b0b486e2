// Image jobs against the bare ffmpeg commands a user would type, one run each:
//  - N 1080p JPEGs to WebP, one start_download job each, against a loop of the same ffmpeg command
//    (goal: ratio <= 1.1);
//  - a mid-file frame export of a 1080p H.264 clip against `ffmpeg -ss T -i f -frames:v 1 out.png`
//    (goal: ratio <= 1.5);
//  - frame_thumbnail repeated on that clip against the same bare command (goal: ratio <= 1.3).
// Run: build/bench/bench_image [N=100]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "convert/backend_convert.h"
#include "convert/frames.h"
#include "download/pipeline_services.h"
#include "jobs/backend.h"
#include "support/backend_setup.h"
#include "support/test_support.h"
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
void row(const char* what, double ours, double theirs, double goal) {
  std::printf("%-34s tarv %8.2f s   ffmpeg %8.2f s   ratio %.2f (goal <= %.1f)\n", what, ours, theirs, ours / theirs, goal);
}
}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 100;
  if (count < 1) count = 1;
  testing::TempDir dir, data;
  testing::use_data_folder(data.path());
  testing::use_system_tools();
  download::set_image_converter(convert::image_converter_in_job);
  auto backend = std::make_unique<jobs::Backend>(std::make_shared<QuietSink>());

  // N distinct 1080p JPEGs.
  fs::create_directories(dir / "in");
  if (run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25", "-frames:v",
           std::to_string(count), "-q:v", "3", (dir / "in" / "p%03d.jpg").string()}) != 0) {
    std::fprintf(stderr, "could not make the pictures\n");
    return 1;
  }
  std::vector<fs::path> pics;
  for (int i = 1; i <= count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "p%03d.jpg", i);
    pics.push_back(dir / "in" / name);
  }
  fs::create_directories(dir / "tarv");
  fs::create_directories(dir / "bare");
  auto t0 = Clock::now();
  for (const auto& p : pics) {
    Json r = backend->start_download("|IMAGE_LOCAL_PIPELINE|input=" + p.string() + "|output=" +
                                     (dir / "tarv" / p.filename()).replace_extension(".webp").string() +
                                     "|container=webp|metadata=keep");
    if (!r.value("ok", false)) {
      std::fprintf(stderr, "conversion failed: %s\n", r.dump().c_str());
      return 1;
    }
  }
  double ours = seconds_since(t0);
  auto t1 = Clock::now();
  for (const auto& p : pics)
    run({"ffmpeg", "-v", "error", "-y", "-i", p.string(), "-c:v", "libwebp", "-lossless", "0", "-quality", "80",
         "-compression_level", "6", "-preset", "none", "-update", "1", "-frames:v", "1",
         (dir / "bare" / p.filename()).replace_extension(".webp").string()});
  row((std::to_string(count) + " JPEG -> WebP jobs").c_str(), ours, seconds_since(t1), 1.1);

  fs::path clip = dir / "clip.mp4";
  if (run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=60", "-c:v", "libx264",
           "-preset", "veryfast", "-pix_fmt", "yuv420p", clip.string()}) != 0) {
    std::fprintf(stderr, "could not make the clip\n");
    return 1;
  }
  const double t = 30.5 / 30 + 29;  // the middle of a frame halfway through
  auto t2 = Clock::now();
  Json r = backend->start_download("|IMAGE_LOCAL_PIPELINE|input=" + clip.string() + "|output=" +
                                   (dir / "frame.png").string() + "|container=png|metadata=keep|frame_time=" +
                                   std::to_string(t));
  ours = seconds_since(t2);
  if (!r.value("ok", false)) std::fprintf(stderr, "frame export failed: %s\n", r.dump().c_str());
  auto t3 = Clock::now();
  run({"ffmpeg", "-v", "error", "-y", "-ss", std::to_string(t), "-i", clip.string(), "-frames:v", "1",
       (dir / "bare.png").string()});
  row("mid-file 1080p frame export", ours, seconds_since(t3), 1.5);

  const int repeats = 10;
  auto t4 = Clock::now();
  for (int i = 0; i < repeats; ++i) tarv::convert::frame_thumbnail({{"path", clip.string()}, {"time", t + i / 30.0}});
  ours = seconds_since(t4);
  auto t5 = Clock::now();
  for (int i = 0; i < repeats; ++i)
    run({"ffmpeg", "-v", "error", "-y", "-ss", std::to_string(t + i / 30.0), "-i", clip.string(), "-frames:v", "1",
         (dir / "bare.png").string()});
  row("frame_thumbnail x10", ours, seconds_since(t5), 1.3);
  return 0;
}
