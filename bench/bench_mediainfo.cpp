// Side-by-side times on the same generated files, in interleaved pairs, each side from the request to the
// answer in hand:
//   get_media_details (in this process, its ffprobe run included)   vs one plain ffprobe process;
//   our image header readers in a process of their own (this program run again with --read FILE)
//                                                                    vs exiftool -fast2 and identify -ping.
// BENCH_PAIRS sets the pairs (default 5). Run: build/bench/bench_mediainfo
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mediainfo/image_readers.h"
#include "mediainfo/image_rows.h"
#include "mediainfo/media_report.h"
#include "test_support/media_corpus.h"
#include "test_support/test_support.h"
#include "bench_timing.h"

using namespace tarv::mediainfo;
using namespace tarv::bench;

namespace {
void readers(const std::string& path, const std::string& ext) {
  if (ext == ".jpg") (void)_media_info_jpeg_info(path);
  else if (ext == ".png") (void)_media_info_png_info(path), (void)_media_info_png_has_trns(path);
  else if (ext == ".gif") (void)_media_info_gif_info(path), (void)_media_info_gif_has_transparency(path);
  else if (ext == ".webp") (void)_media_info_webp_info(path);
  else if (ext == ".bmp") (void)_media_info_bmp_info(path);
  else if (ext == ".tif") (void)tiff_ifd0_number(path, 259);
  else if (ext == ".arw") (void)_raw_tiff_info(path);
}
Side tool(const std::string& name, const std::vector<std::string>& argv) {
  return Side{name, [argv] { tarv::testing::run_command(argv); }};
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) {
    readers(argv[2], media_info_extension(argv[2]));
    return 0;
  }
  const int pairs = pairs_from_env(5);
  print_start("bench_mediainfo", pairs);
  const auto& corpus = tarv::testing::media_corpus();
  if (!corpus.errors.empty()) std::fprintf(stderr, "corpus problems:\n%s\n", corpus.errors.c_str());
  std::printf("Report: ours get_media_details (in process) | theirs ffprobe -show_format -show_streams (process)\n");
  std::printf("  %-24s %-30s %-30s %6s\n", "file", "ours", "theirs", "ratio");
  std::vector<double> all_ours, all_theirs;
  for (auto& [name, path] : corpus.files) {
    const std::string p = path.string();
    Pairs r = run_pairs(
        pairs, Side{"report", [p] { (void)get_media_details(p); }},
        tool("ffprobe", {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", p}));
    print_compact(name, r);
    all_ours.insert(all_ours.end(), r.ours.begin(), r.ours.end());
    all_theirs.insert(all_theirs.end(), r.theirs.begin(), r.theirs.end());
  }
  print_row("Report, all files", "get_media_details", all_ours, "one plain ffprobe", all_theirs);

  std::printf(
      "\nImage readers: ours this program --read FILE (process) | theirs exiftool -fast2 -j, then identify -ping\n");
  std::printf("  %-24s %-30s %-30s %6s\n", "file", "ours", "theirs", "ratio");
  const std::string self = argv[0];
  for (auto& [name, path] : corpus.files) {
    const std::string p = path.string();
    const std::string ext = media_info_extension(name);
    if (ext != ".jpg" && ext != ".png" && ext != ".gif" && ext != ".webp" && ext != ".bmp" && ext != ".tif" &&
        ext != ".arw")
      continue;
    Side ours{"readers", [self, p] { tarv::testing::run_command({self, "--read", p}); }};
    print_compact(name + " / exiftool", run_pairs(pairs, ours, tool("exiftool", {"exiftool", "-fast2", "-j", p})));
    print_compact(name + " / identify", run_pairs(pairs, ours, tool("identify", {"identify", "-ping", p})));
  }
  print_end();
  return 0;
}
