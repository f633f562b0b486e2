// Image jobs against the bare ffmpeg commands a user would type, in interleaved pairs, each side timed from
// the request to the picture written:
//  - a 1080p JPEG to WebP: one start_download job                    vs the same ffmpeg command (goal <= 1.2)
//  - a 1080p PNG to JPEG: one start_download job                      vs the same ffmpeg command (goal <= 1.2)
//  - a 12-megapixel camera-like HEIC photo (4000x3000, 8-bit) to JPEG at quality 2 (Tarv's nearest to 90):
//    one start_download job                                           vs `heif-convert -q 90` (goal <= 1.2)
//  - a mid-file frame export of a 1080p H.264 clip, a file seen for the first time each run (a new name:
//    nothing remembered)                                              vs `ffmpeg -ss T -i f -frames:v 1` (goal <= 1.3)
//  - the same export of a file whose report the frame picker has read first (the page's own path)
//                                                                     vs the same command (goal <= 1.3)
//  - frame_thumbnail of a clip the picker has already seen            vs the same bare command (goal <= 1.3)
// BENCH_PAIRS sets the pairs (default 5). Run: build/bench/bench_image
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "convert/backend_convert.h"
#include "convert/frames.h"
#include "download/pipeline_services.h"
#include "download/dispatch.h"
#include "foundation/os_files.h"
#include "jobs/backend.h"
#include "mediainfo/media_report.h"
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
  const int pairs = pairs_from_env(5);
  print_start("bench_image", pairs);
  testing::TempDir dir, data;
  testing::use_data_folder(data.path());
  testing::use_system_tools();
  download::set_image_converter(convert::image_converter_in_job);
  auto backend = std::make_unique<jobs::Backend>(std::make_shared<QuietSink>());
  auto job = [&](const std::string& command) {
    Json r = tarv::download::start_download(*backend, command);
    if (!r.value("ok", false)) std::fprintf(stderr, "job failed: %s\n", r.dump().c_str());
  };

  // Pictures: one per run and side, all distinct (nothing remembered between runs).
  fs::create_directories(dir / "in");
  if (run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25", "-frames:v",
           std::to_string(2 * pairs + 2), "-q:v", "3", (dir / "in" / "p%03d.jpg").string()}) != 0 ||
      run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25", "-frames:v",
           std::to_string(2 * pairs + 2), (dir / "in" / "p%03d.png").string()}) != 0) {
    std::fprintf(stderr, "could not make the pictures\n");
    return 1;
  }
  auto pic = [&](int i, const char* ext) {
    char name[32];
    std::snprintf(name, sizeof name, "p%03d.%s", i, ext);
    return dir / "in" / name;
  };
  const fs::path out_ours = dir / "ours", out_theirs = dir / "theirs";
  int a = 1, b = 1;
  auto clean = [&] {
    fs::remove_all(out_ours);
    fs::remove_all(out_theirs);
    fs::create_directories(out_ours);
    fs::create_directories(out_theirs);
  };
  compare("a 1080p JPEG to WebP", pairs,
          Side{"start_download image job",
               [&] {
                 fs::path p = pic(a++, "jpg");
                 job("|IMAGE_LOCAL_PIPELINE|input=" + p.string() + "|output=" + (out_ours / "x.webp").string() +
                     "|container=webp|metadata=keep");
               },
               clean},
          Side{"ffmpeg -c:v libwebp (same settings)",
               [&] {
                 fs::path p = pic(b++, "jpg");
                 run({"ffmpeg",
                      "-v",
                      "error",
                      "-y",
                      "-i",
                      p.string(),
                      "-c:v",
                      "libwebp",
                      "-lossless",
                      "0",
                      "-quality",
                      "80",
                      "-compression_level",
                      "6",
                      "-preset",
                      "none",
                      "-update",
                      "1",
                      "-frames:v",
                      "1",
                      (out_theirs / "x.webp").string()});
               },
               clean},
          Goal::at_most(1.2));
  a = b = 1;
  compare(
      "a 1080p PNG to JPEG", pairs,
      Side{"start_download image job",
           [&] {
             fs::path p = pic(a++, "png");
             job("|IMAGE_LOCAL_PIPELINE|input=" + p.string() + "|output=" + (out_ours / "x.jpg").string() +
                 "|container=jpeg|metadata=keep");
           },
           clean},
      Side{"ffmpeg to JPEG (same settings: -q:v 5, optimal Huffman tables, 4:2:0)",
           [&] {
             fs::path p = pic(b++, "png");
             run({"ffmpeg", "-v", "error", "-y", "-i", p.string(), "-c:v", "mjpeg", "-q:v", "5", "-huffman", "optimal",
                  "-pix_fmt", "yuvj420p", "-update", "1", "-frames:v", "1", (out_theirs / "x.jpg").string()});
           },
           clean},
      Goal::at_most(1.2));

  // A 12-megapixel camera-like photo (4000x3000): ImageMagick's plasma, smooth like a scene, under sensor-like
  // noise, encoded 8-bit 4:2:0 by heif-enc at quality 80 (x265 takes seconds: the file is kept in
  // $TMPDIR/tarv-bench-image between runs). One hard link per run and side (nothing remembered). Tarv writes
  // JPEG quality 2 for this request, the one nearest heif-convert's 90.
  {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path keep = foundation::path_from_utf8(tmp && *tmp ? tmp : "/tmp") / "tarv-bench-image";
    fs::create_directories(keep);
    const fs::path png = dir / "photo.png", kept = keep / "camera_4000x3000.heic", heic = dir / "photo.heic";
    if (!fs::exists(kept)) {
      std::printf("making the 12 MP HEIC photo (once)...\n");
      if (run({"convert", "-size", "1000x750", "-seed", "7", "plasma:fractal", "-resize", "4000x3000!", "-attenuate",
               "0.2", "+noise", "Gaussian", "-depth", "8", png.string()}) != 0 ||
          run({"heif-enc", "-q", "80", png.string(), "-o", (keep / "part.heic").string()}) != 0) {
        std::fprintf(stderr, "could not make the HEIC photo\n");
        return 1;
      }
      fs::rename(keep / "part.heic", kept);
      fs::remove(png);
    }
    fs::copy_file(kept, heic);
    int h = 0;
    auto link = [&](const std::string& side) {
      fs::path l = dir / ("photo-" + side + std::to_string(h++) + ".heic");
      fs::create_hard_link(heic, l);
      return l;
    };
    fs::path mine, theirs;
    compare("a 12 MP HEIC photo to JPEG", pairs,
            Side{"start_download image job",
                 [&] {
                   job("|IMAGE_LOCAL_PIPELINE|input=" + mine.string() + "|output=" + (out_ours / "h.jpg").string() +
                       "|container=jpeg|quality=2|metadata=keep");
                 },
                 [&] {
                   clean();
                   mine = link("a");
                 }},
            Side{"heif-convert -q 90",
                 [&] {
                   run({"heif-convert", "-q", "90", theirs.string(), (out_theirs / "h.jpg").string()});
                 },
                 [&] {
                   clean();
                   theirs = link("b");
                 }},
            Goal::at_most(1.2));
  }

  fs::path clip = dir / "clip.mp4";
  if (run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=60", "-c:v", "libx264",
           "-preset", "veryfast", "-pix_fmt", "yuv420p", clip.string()}) != 0) {
    std::fprintf(stderr, "could not make the clip\n");
    return 1;
  }
  const double t = 30.5 / 30 + 29;  // the middle of a frame halfway through
  int n = 0;
  fs::path fresh;
  // Each run exports from a new name of the clip (nothing remembered of it); `seen` tells whether the frame
  // picker has read its report first, untimed, as the page does before the user picks a frame.
  auto export_row = [&](const std::string& title, bool seen) {
    compare(title, pairs,
            Side{"start_download frame export",
                 [&] {
                   job("|IMAGE_LOCAL_PIPELINE|input=" + fresh.string() + "|output=" + (out_ours / "f.png").string() +
                       "|container=png|metadata=keep|frame_time=" + std::to_string(t));
                 },
                 [&, seen] {
                   clean();
                   fresh = dir / ("clip-" + std::to_string(n++) + ".mp4");
                   fs::create_hard_link(clip, fresh);
                   if (seen) mediainfo::get_media_details(fresh.string());
                 }},
            Side{"ffmpeg -ss T -i f -frames:v 1",
                 [&] {
                   run({"ffmpeg", "-v", "error", "-y", "-ss", std::to_string(t), "-i", clip.string(), "-frames:v", "1",
                        (out_theirs / "f.png").string()});
                 },
                 clean},
            Goal::at_most(1.3));
  };
  export_row("a mid-file 1080p frame export (a file seen for the first time)", false);
  export_row("a mid-file 1080p frame export (the picker has read the file's report)", true);
  tarv::convert::frame_thumbnail({clip.string(), t});  // the picker has seen the file
  int k = 0;
  compare("frame_thumbnail of a clip the picker has seen", pairs,
          Side{"frame_thumbnail",
               [&] {
                 tarv::convert::frame_thumbnail({clip.string(), t + (k++) / 30.0});
               }},
          Side{"ffmpeg -ss T -i f -frames:v 1",
               [&] {
                 run({"ffmpeg", "-v", "error", "-y", "-ss", std::to_string(t + k / 30.0), "-i", clip.string(),
                      "-frames:v", "1", (out_theirs / "t.png").string()});
               }},
          Goal::at_most(1.3));
  print_end();
  return 0;
}
