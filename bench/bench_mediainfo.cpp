// Side-by-side times on the same generated files, in interleaved pairs, each side from the request to the
// answer in hand:
//   get_media_details (in this process, its ffprobe run included)   vs one plain ffprobe process;
//   our image header readers in a process of their own (this program run again with --read FILE)
//                                                                    vs exiftool -fast2 and identify -ping;
//   the report of Matroska files with five streams and chapters (ffmpeg's, which state no stream sizes, and
//   mkvmerge's, which do; 3 MB and about 110 MB), and of a 4 GiB one of ffmpeg's (a long clip looped by stream
//   copy, its packets counted for the streams' sizes)     vs one plain ffprobe process, and vs ffprobe
//   listing every packet's size; and of a 2-hour film at 2.5 Mb/s, ffmpeg's and mkvmerge's, vs one plain
//   ffprobe process.
// BENCH_PAIRS sets the pairs of the rows with a goal (default 5; the others take at most 2). Under two minutes. Run:
// build/bench/bench_mediainfo; --report FILE N times N reports of FILE alone, --walk FILE N its Matroska walk alone
// (for a profiler).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mediainfo/image_readers.h"
#include "mediainfo/image_rows.h"
#include "mediainfo/media_report.h"
#include "mediainfo/stream_facts.h"
#include "test_support/media_corpus.h"
#include "test_support/test_support.h"
#include "bench_timing.h"

using namespace tarv::mediainfo;
using namespace tarv::bench;
using tarv::Json;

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
Side plain_ffprobe(const std::string& p) {
  return tool("ffprobe", {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                          "-show_chapters", p});
}

// A Matroska file of one video, two audio and two subtitle streams with two chapters, `seconds` long at
// `video_rate` (ffmpeg's muxer: no statistics tags), and the same streams muxed by mkvmerge.
bool make_five_streams(const std::string& dir, const std::string& name, int seconds, const std::string& video_rate) {
  using tarv::testing::run_command;
  using tarv::testing::write_file;
  const std::string half = std::to_string(seconds * 500);
  write_file(dir + "/chapters.txt", ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=" + half +
                                        "\ntitle=One\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + half +
                                        "\nEND=" + std::to_string(seconds * 1000) + "\ntitle=Two\n");
  write_file(dir + "/s.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n2\n00:00:02,500 --> 00:00:03,000\nBye\n");
  const std::string d = std::to_string(seconds);
  auto r = run_command({"ffmpeg",
                        "-v",
                        "error",
                        "-y",
                        "-f",
                        "lavfi",
                        "-i",
                        "testsrc2=s=1280x720:r=30:d=" + d,
                        "-f",
                        "lavfi",
                        "-i",
                        "sine=f=440:d=" + d,
                        "-f",
                        "lavfi",
                        "-i",
                        "sine=f=660:d=" + d,
                        "-i",
                        dir + "/s.srt",
                        "-i",
                        dir + "/s.srt",
                        "-i",
                        dir + "/chapters.txt",
                        "-map",
                        "0",
                        "-map",
                        "1",
                        "-map",
                        "2",
                        "-map",
                        "3",
                        "-map",
                        "4",
                        "-map_chapters",
                        "5",
                        "-c:v",
                        "libx264",
                        "-preset",
                        "ultrafast",
                        "-b:v",
                        video_rate,
                        "-c:a",
                        "aac",
                        "-c:s",
                        "srt",
                        dir + "/" + name});
  if (r.exit_code != 0) return false;
  return run_command({"mkvmerge", "-q", "-o", dir + "/mkvmerge-" + name, dir + "/" + name}).exit_code == 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) {
    readers(argv[2], media_info_extension(argv[2]));
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--walk") == 0) {  // for a profiler: N walks of FILE's blocks alone
    for (int i = 0, n = std::atoi(argv[3]); i < n; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto b = matroska_blocks(argv[2], 15);
      std::printf("walk %.3f s %llu\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                  b ? (unsigned long long)b->tracks[0].bytes : 0ULL);
    }
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--report") == 0) {  // for a profiler: N reports of FILE, each timed
    for (int i = 0, n = std::atoi(argv[3]); i < n; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const Json md = get_media_details(argv[2]);
      std::printf("%.3f s %s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                  md.value("ok", false) ? "ok" : md.dump().c_str());
    }
    return 0;
  }
  const int pairs = pairs_from_env(5);
  print_start("bench_mediainfo", pairs);
  // Rows without a goal (the corpus's reports, one by one, and the image readers; the bare tool's packet count)
  // take fewer pairs, so that the whole bench ends within two minutes on a loaded machine.
  const int few = std::min(pairs, 2);
  const auto& corpus = tarv::testing::media_corpus();
  if (!corpus.errors.empty()) std::fprintf(stderr, "corpus problems:\n%s\n", corpus.errors.c_str());
  std::printf("Report: ours get_media_details (in process) | theirs ffprobe -show_format -show_streams (process)\n");
  std::printf("  %-24s %-30s %-30s %6s\n", "file", "ours", "theirs", "ratio");
  std::vector<double> all_ours, all_theirs;
  for (auto& [name, path] : corpus.files) {
    const std::string p = path.string();
    Pairs r = run_pairs(
        few, Side{"report", [p] { (void)get_media_details(p); }},
        tool("ffprobe", {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", p}));
    print_compact(name, r);
    all_ours.insert(all_ours.end(), r.ours.begin(), r.ours.end());
    all_theirs.insert(all_theirs.end(), r.theirs.begin(), r.theirs.end());
  }
  print_row("Report, all files", "get_media_details", all_ours, "one plain ffprobe", all_theirs);

  tarv::testing::TempDir tmp;
  const std::string dir = tmp.path().string();
  std::printf(
      "\nMatroska, five streams and chapters: ours get_media_details (in process) | theirs ffprobe "
      "-show_format -show_streams -show_chapters (process)\n");
  if (!make_five_streams(dir, "five-3mb.mkv", 10, "2M") || !make_five_streams(dir, "five-110mb.mkv", 60, "14M")) {
    std::fprintf(stderr, "could not make the Matroska files\n");
    return 1;
  }
  for (const char* name : {"five-3mb.mkv", "mkvmerge-five-3mb.mkv", "five-110mb.mkv", "mkvmerge-five-110mb.mkv"}) {
    const std::string p = dir + "/" + name;
    compare(std::string("Report of ") + name + " (" + std::to_string(std::filesystem::file_size(p) >> 20) + " MiB)",
            pairs, Side{"get_media_details", [p] { (void)get_media_details(p); }}, plain_ffprobe(p),
            Goal::at_most(1.2));
  }
  // 4 GiB: the 110 MB file looped by stream copy (a few seconds at the disk's pace).
  const std::string big = dir + "/four-gib.mkv";
  auto made =
      tarv::testing::run_command({"ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-i", dir + "/five-110mb.mkv",
                                  "-map", "0:v", "-map", "0:a", "-c", "copy", "-fs", std::to_string(4ULL << 30), big});
  if (made.exit_code == 0) {
    const Json md = get_media_details(big);
    const auto& v = md["video"][0];
    std::printf("  4 GiB file: video bitrate %s, frame rate %s %s\n", v["bitrate"].dump().c_str(),
                v["frameRate"].dump().c_str(), v["frameRateMode"].dump().c_str());
    compare("Report of a 4 GiB Matroska file of ffmpeg's (" + std::to_string(std::filesystem::file_size(big) >> 20) +
                " MiB, streams' sizes counted)",
            std::min(pairs, 3), Side{"get_media_details", [big] { (void)get_media_details(big); }}, plain_ffprobe(big),
            Goal::at_most(1.2));
    // The same count by the bare tool: ffprobe listing every packet's size (it reads every packet).
    compare("... against ffprobe counting the packets", 1,
            Side{"get_media_details", [big] { (void)get_media_details(big); }},
            tool("ffprobe -show_entries packet=stream_index,size",
                 {"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,size", "-of", "csv=p=0", big}));
    std::filesystem::remove(big);
  } else {
    std::fprintf(stderr, "could not make the 4 GiB file: %s\n", made.output.c_str());
  }
  // Two hours at 2.5 Mb/s (a film): a 60-s clip looped by stream copy, as ffmpeg writes it (no statistics: every
  // block is counted for the streams' sizes) and as mkvmerge does (statistics tags).
  using tarv::testing::run_command;
  const std::string clip = dir + "/clip60.mkv", film = dir + "/film.mkv", film_mm = dir + "/mkvmerge-film.mkv";
  if (run_command({"ffmpeg", "-v",      "error",   "-y",
                   "-f",     "lavfi",   "-i",      "testsrc2=s=1280x720:r=30:d=60",
                   "-f",     "lavfi",   "-i",      "sine=f=440:d=60",
                   "-map",   "0",       "-map",    "1",
                   "-c:v",   "libx264", "-preset", "ultrafast",
                   "-b:v",   "2.4M",    "-c:a",    "aac",
                   "-b:a",   "128k",    clip})
              .exit_code == 0 &&
      run_command({"ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-i", clip, "-map", "0", "-c", "copy", "-t",
                   "7920", film})
              .exit_code == 0 &&
      run_command({"mkvmerge", "-q", "-o", film_mm, film}).exit_code == 0) {
    for (const std::string& f : {film, film_mm}) {
      const Json md = get_media_details(f);
      std::string size = "(none)";
      for (const auto& r : md["video"][0]["raw"])
        if (r.value("label", "") == "Stream size") size = r["value"].dump();
      std::printf("  %s: video bitrate %s, stream size %s\n", std::filesystem::path(f).filename().c_str(),
                  md["video"][0]["bitrate"].dump().c_str(), size.c_str());
      compare("Report of a 2-hour Matroska file of " + std::string(f == film ? "ffmpeg's" : "mkvmerge's") + " (" +
                  std::to_string(std::filesystem::file_size(f) >> 20) + " MiB)",
              pairs, Side{"get_media_details", [f] { (void)get_media_details(f); }}, plain_ffprobe(f),
              Goal::at_most(1.2));
    }
  } else {
    std::fprintf(stderr, "could not make the 2-hour files\n");
  }
  std::filesystem::remove(film);
  std::filesystem::remove(film_mm);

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
    print_compact(name + " / exiftool", run_pairs(few, ours, tool("exiftool", {"exiftool", "-fast2", "-j", p})));
    print_compact(name + " / identify", run_pairs(few, ours, tool("identify", {"identify", "-ping", p})));
  }
  print_end();
  return 0;
}
