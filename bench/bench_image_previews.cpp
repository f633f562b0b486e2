// Image previews against ImageMagick on the same generated files: the first image_preview_url of a file that
// needs converting or reducing, against `convert <f> -thumbnail 4096x4096` to stdout; a repeat of the call
// (served from the registration); the header reader against ffprobe reading the size of a 5000x5000 PNG.
// Goals: first preview ratio <= 1.0, repeat under 1 ms, header read under 1 % of ffprobe's time.
// Run: build/bench/bench_image_previews
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "servers/image_server.h"
#include "servers/image_sniff.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarv::testing::run_command;

namespace {
double ms_of(const std::function<void()>& fn) {
  auto a = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
}  // namespace

int main() {
  tarv::testing::TempDir dir;
  struct File {
    std::string name;
    std::vector<std::string> make;
  } files[] = {
      {"photo.jpg", {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=6000x4000", "-frames:v", "1", "-q:v", "1"}},
      {"scan.tif", {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=3000x2000", "-frames:v", "1"}},
      {"big.png", {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=5000x5000", "-frames:v", "1"}},
  };
  for (auto& f : files) {
    auto argv = f.make;
    argv.push_back((dir / f.name).string());
    run_command(argv);
  }
  std::printf("bench_image_previews (median of 3 interleaved runs each)\n");
  for (auto& f : files) {
    const std::string path = (dir / f.name).string();
    std::vector<double> ours, theirs, repeat;
    for (int i = 0; i < 3; ++i) {
      tarv::servers::ImageViewerServer server;  // a fresh registration each time: the first call converts
      bool converted = false;
      ours.push_back(ms_of([&] { converted = server.url_for(path).value("converted", false); }));
      repeat.push_back(ms_of([&] { server.url_for(path); }));
      theirs.push_back(ms_of([&] { run_command({"convert", path, "-thumbnail", "4096x4096", "png:-"}); }));
      if (!converted && i == 0) std::printf("  (%s is served as it is, not converted)\n", f.name.c_str());
    }
    std::printf("%-10s first preview %8.1f ms   convert -thumbnail %8.1f ms   ratio %.2f (goal <= 1.0)   repeat %.3f ms\n",
                f.name.c_str(), median(ours), median(theirs), median(ours) / median(theirs), median(repeat));
  }
  const std::string png = (dir / "big.png").string();
  std::vector<double> header, probe;
  for (int i = 0; i < 5; ++i) {
    header.push_back(ms_of([&] { tarv::servers::image_header_size(tarv::servers::ImageSource::file(png)); }));
    probe.push_back(ms_of([&] {
      run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                   "csv=p=0", png});
    }));
  }
  std::printf("header read of the 5000x5000 PNG %.3f ms   ffprobe %.1f ms   ratio %.4f (goal < 0.01)\n", median(header),
              median(probe), median(header) / median(probe));
  return 0;
}
