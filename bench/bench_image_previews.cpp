// Image previews against ImageMagick on the same generated files, in interleaved pairs (medians with min-max,
// the load printed), each side doing the same work: the first image_preview_url of a file that must be
// converted or reduced (a 24-megapixel JPEG reduced to a 4096-pixel JPEG, a TIFF and a 25-megapixel noisy PNG
// converted to PNG), against `convert <f> -thumbnail 4096x4096>` writing the same format to stdout (PNG at zlib
// level 1, as ours); a repeat of the call (served from the registration); the header reader against ffprobe
// reading the size of a 5000x5000 PNG. Goals: first preview ratio <= 1.0, repeat under 1 ms, header read
// under 1 % of ffprobe's time. BENCH_PAIRS sets the pairs (default 3). Run: build/bench/bench_image_previews
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "servers/image_server.h"
#include "servers/image_sniff.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using tarv::testing::run_command;
using namespace tarv::bench;

int main() {
  const int pairs = pairs_from_env(3);
  print_start("bench_image_previews", pairs);
  tarv::testing::TempDir dir;
  struct File {
    std::string name;
    std::vector<std::string> make;
    std::string out;  // what both sides write: ImageMagick's output format
  } files[] = {
      {"photo.jpg",
       {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=6000x4000", "-frames:v", "1", "-q:v", "1"},
       "jpg:-"},
      {"scan.tif",
       {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=3000x2000", "-frames:v", "1"},
       "png:-"},
      {"noisy.png",
       {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=5000x5000", "-vf", "noise=alls=40:allf=t",
        "-frames:v", "1"},
       "png:-"},
  };
  for (auto& f : files) {
    auto argv = f.make;
    argv.push_back((dir / f.name).string());
    run_command(argv);
  }
  for (auto& f : files) {
    const std::string path = (dir / f.name).string();
    std::vector<double> repeat;
    bool converted = true;
    compare("first preview of " + f.name, pairs,
            Side{"image_preview_url (a fresh registration)",
                 {},
                 {},
                 [&] {
                   tarv::servers::ImageViewerServer server;
                   double s =
                       seconds_of([&] { converted = converted && server.url_for(path).value("converted", false); });
                   repeat.push_back(seconds_of([&] { server.url_for(path); }));
                   return s;
                 }},
            Side{"convert -thumbnail 4096x4096> (same format)",
                 [&] {
                   run_command({"convert", path, "-thumbnail", "4096x4096>", "-quality", f.out == "png:-" ? "10" : "92",
                                f.out});
                 }},
            Goal::at_most(1.0));
    std::printf("  repeat of the call %s%s\n", spread_text(spread_of(repeat), 1000, "ms").c_str(),
                converted ? "" : "  (NOT CONVERTED: the sides did different work)");
  }
  // The 5000x5000 PNG of few colours that the server sends as it is: its size is read from the header.
  const std::string png = (dir / "big.png").string();
  run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=5000x5000", "-frames:v", "1", png});
  Pairs hp = run_pairs(
      3 * pairs,
      Side{"image_header_size", [&] { tarv::servers::image_header_size(tarv::servers::ImageSource::file(png)); }},
      Side{"ffprobe", [&] {
             run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                          "-of", "csv=p=0", png});
           }});
  const Spread h = spread_of(hp.ours), fp = spread_of(hp.theirs);
  std::printf(
      "the size of a 5000x5000 PNG\n  ours   image_header_size %s\n  theirs ffprobe -show_entries %s\n"
      "  ratio  %.4f (goal < 0.01) %s  (n=%zu)\n",
      spread_text(h, 1000, "ms").c_str(), spread_text(fp, 1000, "ms").c_str(), h.median / fp.median,
      h.median / fp.median < 0.01 ? "ok" : "OVER", hp.ours.size());
  print_end();
  return 0;
}
