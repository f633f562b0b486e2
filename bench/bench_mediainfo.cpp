// Side-by-side times on the same generated files: get_media_details against bare ffprobe, mediainfo and
// exiftool; the image header readers alone against exiftool and identify. Run: build/bench/bench_mediainfo
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "mediainfo/image_readers.h"
#include "mediainfo/image_rows.h"
#include "mediainfo/media_report.h"
#include "support/media_corpus.h"
#include "support/test_support.h"

using namespace tarv::mediainfo;
using Clock = std::chrono::steady_clock;

namespace {
double tool_ms(int runs, const std::vector<std::string>& argv) {
  return tarv::testing::median_ms(runs, [&] { tarv::testing::run_command(argv); });
}
void readers(const std::string& path, const std::string& ext) {
  if (ext == ".jpg") (void)_media_info_jpeg_info(path);
  else if (ext == ".png") (void)_media_info_png_info(path), (void)_media_info_png_has_trns(path);
  else if (ext == ".gif") (void)_media_info_gif_info(path), (void)_media_info_gif_has_transparency(path);
  else if (ext == ".webp") (void)_media_info_webp_info(path);
  else if (ext == ".bmp") (void)_media_info_bmp_info(path);
  else if (ext == ".tif") (void)tiff_ifd0_number(path, 259);
  else if (ext == ".arw") (void)_raw_tiff_info(path);
}
}  // namespace

int main() {
  const auto& corpus = tarv::testing::media_corpus();
  if (!corpus.errors.empty()) std::fprintf(stderr, "corpus problems:\n%s\n", corpus.errors.c_str());
  const int runs = 3;
  std::printf("Report (median of %d runs, ms)\n", runs);
  std::printf("%-18s %10s %10s %10s %10s %8s\n", "file", "report", "ffprobe", "mediainfo", "exiftool", "ratio");
  double sum_report = 0, sum_probe = 0;
  for (auto& [name, path] : corpus.files) {
    std::string p = path.string();
    double rep = tarv::testing::median_ms(runs, [&] { (void)get_media_details(p); });
    double ffp = tool_ms(runs, {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", p});
    double mi = tool_ms(runs, {"mediainfo", "--Output=JSON", p});
    double ex = tool_ms(runs, {"exiftool", "-j", p});
    sum_report += rep;
    sum_probe += ffp;
    std::printf("%-18s %10.2f %10.2f %10.2f %10.2f %7.2fx\n", name.c_str(), rep, ffp, mi, ex, rep / ffp);
  }
  std::printf("%-18s %10.2f %10.2f %32s %7.2fx\n\n", "total", sum_report, sum_probe, "", sum_report / sum_probe);

  std::printf("Image header readers per file (readers: mean of 200 runs; tools: median of %d runs; ms)\n", runs);
  std::printf("%-18s %10s %12s %10s %10s\n", "file", "readers", "exiftool", "identify", "speed-up");
  for (auto& [name, path] : corpus.files) {
    std::string p = path.string();
    std::string ext = media_info_extension(name);
    if (ext != ".jpg" && ext != ".png" && ext != ".gif" && ext != ".webp" && ext != ".bmp" && ext != ".tif" && ext != ".arw")
      continue;
    auto a = Clock::now();
    for (int i = 0; i < 200; ++i) readers(p, ext);
    double rd = std::chrono::duration<double, std::milli>(Clock::now() - a).count() / 200;
    double ex = tool_ms(runs, {"exiftool", "-fast2", "-j", p});
    double id = tool_ms(runs, {"identify", "-ping", p});
    std::printf("%-18s %10.4f %12.2f %10.2f %9.0fx\n", name.c_str(), rd, ex, id, ex / (rd > 0 ? rd : 1e-6));
  }
  return 0;
}
