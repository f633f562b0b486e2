// Local files and contact sheets against the plain tools, in interleaved pairs (medians with min-max), each side
// from the request to the picture or answer in hand:
// - the 20-cell preview of a 1-minute 1080p H.264 clip (testsrc2, 25 fps, 600 kb/s) beside one plain
//   select+tile sheet that decodes the whole clip, for a GOP of 250 frames (x264's default) and of 2 s (a
//   camera's); goal: the preview at least 3x faster; and beside the plain seeks (one `ffmpeg -ss` per cell, 8 at
//   a time), with a row against the better of the two plain strategies (goal: never slower);
// - the 20-cell preview of a 30-minute 1080p file (a 60-s segment, GOP 250, looped 30 times without
//   re-encoding) beside ffmpeg's own sheet with keyframes only (`-skip_frame nokey`) and, with --full, with
//   every frame decoded (minutes), and beside the plain seeks as above;
// - get_local_file_info of a 1080p file beside a bare ffprobe plus one ffmpeg thumbnail of the same frame;
// - probe_input_kinds of 50 files beside a loop of the same ffprobe command;
// - list_media_files of a folder of 10,000 entries, in process and through tarv-call, beside
//   `find -maxdepth 1 -printf`.
// The clips are kept in $TMPDIR/tarv-bench-contactsheet between runs. The whole bench takes under two minutes
// on an idle 8-core machine. BENCH_PAIRS sets the pairs (default 3). Run: build/bench/bench_contactsheet [--full]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "contactsheet/contact_sheet.h"
#include "mediainfo/local_input.h"
#include "test_support/backend_setup.h"
#include "test_support/test_support.h"
#include "bench_timing.h"

using namespace tarv;
namespace fs = std::filesystem;

using namespace tarv::bench;

namespace {
int run(const std::vector<std::string>& argv) { return testing::run_command(argv, "", true).exit_code; }

// The plain seek strategy: one `ffmpeg -ss` run per cell (at the middle of each of 20 equal stretches), 8 at a
// time, each with ffmpeg's own thread count, into a 384x216 JPEG.
void plain_seeks(const fs::path& clip, double duration, const fs::path& dir) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < 8; ++w)
    pool.emplace_back([&] {
      for (int i; (i = next++) < 20;) {
        char at[32];
        std::snprintf(at, sizeof at, "%.3f", duration / 20 * (i + 0.5));
        run({"ffmpeg", "-v", "error", "-y", "-ss", at, "-i", clip.string(), "-frames:v", "1", "-vf", "scale=384:216",
             "-q:v", "5", (dir / ("seek_" + std::to_string(i) + ".jpg")).string()});
      }
    });
  for (auto& t : pool) t.join();
}

double duration_of(const fs::path& clip) {
  auto r = testing::run_command(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", clip.string()});
  return std::atof(r.output.c_str());
}

// Tarv against both plain strategies in interleaved triples (the side that goes first rotates): a row against
// each, and one against the better of the two (the smaller median), whose goal is never slower.
void compare_strategies(const std::string& row, int triples, const Side& ours, const Side& pass, Goal pass_goal,
                        const Side& seeks) {
  std::vector<double> a, b, c;
  for (int i = 0; i < triples; ++i) {
    const Side* order[3] = {&ours, &pass, &seeks};
    std::rotate(order, order + i % 3, order + 3);
    for (const Side* s : order) (s == &ours ? a : s == &pass ? b : c).push_back(time_side(*s));
  }
  print_row(row, ours.name, a, pass.name, b, pass_goal);
  print_row(row, ours.name, a, seeks.name, c);
  const bool pass_better = spread_of(b).median <= spread_of(c).median;
  print_row(row + ", against the better plain strategy", ours.name, a,
            (pass_better ? pass.name : seeks.name) + " (the better)", pass_better ? b : c, Goal::at_most(1.0));
}
}  // namespace

int main(int argc, char** argv) {
  bool full = argc > 1 && std::string(argv[1]) == "--full";
  testing::TempDir data, dir;
  testing::use_data_folder(data.path());
  testing::use_system_tools();
  const char* tmp = std::getenv("TMPDIR");
  fs::path keep = fs::path(tmp && *tmp ? tmp : "/tmp") / "tarv-bench-contactsheet";
  fs::create_directories(keep);
  fs::path segment = keep / "segment.mp4", film = keep / "film_30min.mp4";
  if (!fs::exists(film)) {
    std::printf("making the 30-minute file (once)...\n");
    if (run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=60", "-c:v", "libx264",
             "-preset", "veryfast", "-b:v", "600k", "-g", "250", "-pix_fmt", "yuv420p", segment.string()}) != 0 ||
        run({"ffmpeg", "-v", "error", "-y", "-stream_loop", "29", "-i", segment.string(), "-c", "copy",
             (keep / "part.mp4").string()}) != 0) {
      std::fprintf(stderr, "could not make the long file\n");
      return 1;
    }
    fs::rename(keep / "part.mp4", film);
  }
  const int pairs = pairs_from_env(3);
  print_start("bench_contactsheet", pairs);

  // 1. One-minute clips: the preview against one plain decode of the whole clip into the same grid.
  for (const auto& [gop, what] :
       std::vector<std::pair<std::string, std::string>>{{"250", "GOP 250 frames"}, {"50", "GOP 2 s"}}) {
    fs::path clip = keep / ("clip_1min_g" + gop + ".mp4");
    if (!fs::exists(clip) &&
        run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=60", "-c:v", "libx264",
             "-preset", "veryfast", "-b:v", "600k", "-g", gop, "-pix_fmt", "yuv420p", clip.string()}) != 0) {
      std::fprintf(stderr, "could not make the 1-minute clip\n");
      return 1;
    }
    const std::string grid = "select='isnan(prev_selected_t)+gte(t-prev_selected_t\\,3)',scale=384:216,tile=5x4";
    const double duration = duration_of(clip);
    compare_strategies("contact sheet of a 1-minute 1080p clip, " + what, pairs,
                       Side{"contact_sheet_frames (20 cells)",
                            [&] {
                              Json p = contactsheet::contact_sheet_frames({clip.string()});
                              if (!p.value("ok", false))
                                std::fprintf(stderr, "preview failed: %s\n", p.dump().substr(0, 200).c_str());
                            }},
                       Side{"ffmpeg select+tile, every frame decoded",
                            [&] {
                              run({"ffmpeg", "-v", "error", "-y", "-i", clip.string(), "-vf", grid, "-frames:v", "1",
                                   "-fps_mode", "vfr", (dir / "grid.jpg").string()});
                            }},
                       Goal::faster(3.0),
                       Side{"ffmpeg -ss, 20 seeks 8 at a time", [&] { plain_seeks(clip, duration, dir.path()); }});
  }

  // 2. The long file against ffmpeg's own sheet.
  std::printf("long file: %s, %.2f GB\n", film.filename().c_str(), static_cast<double>(fs::file_size(film)) / 1e9);
  bool preview_ok = true;
  const std::string select = "select='isnan(prev_selected_t)+gte(t-prev_selected_t\\,90)',scale=384:216,tile=5x4";
  const Side long_preview{"contact_sheet_frames (20 cells)", [&] {
                            Json preview = contactsheet::contact_sheet_frames({film.string()});
                            preview_ok = preview_ok && preview.value("ok", false) && preview["frames"].size() == 20;
                          }};
  const double film_duration = duration_of(film);
  compare_strategies("contact sheet of a 30-minute 1080p file", pairs, long_preview,
                     Side{"ffmpeg -skip_frame nokey select+tile (keyframes only)",
                          [&] {
                            run({"ffmpeg", "-v", "error", "-y", "-skip_frame", "nokey", "-i", film.string(), "-vf",
                                 select, "-frames:v", "1", "-fps_mode", "vfr", (dir / "key.jpg").string()});
                          }},
                     Goal::faster(3.0),
                     Side{"ffmpeg -ss, 20 seeks 8 at a time", [&] { plain_seeks(film, film_duration, dir.path()); }});
  if (!preview_ok) std::printf("  PREVIEW FAILED\n");
  if (full)
    compare("contact sheet of a 30-minute 1080p file", 1, long_preview,
            Side{"ffmpeg select+tile, every frame decoded",
                 [&] {
                   run({"ffmpeg", "-v", "error", "-y", "-i", film.string(), "-vf", select, "-frames:v", "1",
                        "-fps_mode", "vfr", (dir / "all.jpg").string()});
                 }},
            Goal::faster(3.0));

  // 3. The quick card of a 1080p file against ffprobe plus one thumbnail.
  fs::path card = dir / "card.mkv";
  run({"ffmpeg",     "-v",      "error",   "-y",
       "-f",         "lavfi",   "-i",      "testsrc2=s=1920x1080:r=24000/1001:d=10",
       "-f",         "lavfi",   "-i",      "sine=d=10",
       "-c:v",       "libx264", "-preset", "veryfast",
       "-pix_fmt",   "yuv420p", "-c:a",    "aac",
       card.string()});
  mediainfo::get_local_file_info(card.string());  // warm the cache for both sides
  // The card's picture is the frame at half the duration, scaled with lanczos at quality 2: the plain side
  // grabs the same frame the same way (a seek to another instant decodes another share of the GOP).
  const std::string half = [&] {
    auto r = testing::run_command(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", card.string()});
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", std::atof(r.output.c_str()) / 2);
    return std::string(buf);
  }();
  compare(
      "the quick card of a 1080p file", pairs,
      Side{"get_local_file_info", [&] { mediainfo::get_local_file_info(card.string()); }},
      Side{"ffprobe + one ffmpeg thumbnail at half the duration",
           [&] {
             run({"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", card.string()});
             run({"ffmpeg", "-v", "error", "-y", "-ss", half, "-i", card.string(), "-frames:v", "1", "-vf",
                  "scale=320:-1:flags=lanczos", "-q:v", "2", (dir / "thumb.jpg").string()});
           }},
      Goal::at_most(1.3));

  // 4. Kinds of 50 files against an ffprobe loop with the same arguments (200 took most of the bench).
  fs::path many = dir / "many";
  fs::create_directories(many);
  fs::path small = dir / "small.mp4";
  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=160x120:d=1", "-c:v", "libx264",
       small.string()});
  Json paths = Json::array();
  for (int i = 0; i < 50; ++i) {
    fs::path p = many / ("f" + std::to_string(i) + ".mp4");
    fs::copy_file(small, p);
    paths.push_back(p.string());
  }
  compare("kinds of 50 files", pairs, Side{"probe_input_kinds", [&] { mediainfo::probe_input_kinds(paths); }},
          Side{"a loop of the same ffprobe command",
               [&] {
                 for (const auto& p : paths)
                   run({"ffprobe", "-v", "quiet", "-print_format", "json", "-count_frames", "-read_intervals", "%+#3",
                        "-show_entries", "stream=codec_type,codec_name,nb_read_frames:stream_disposition=attached_pic",
                        "-pattern_type", "none", p.get<std::string>()});
               }},
          Goal::at_most(1.2));

  // 5. A folder of 10,000 entries.
  fs::path folder = dir / "folder";
  fs::create_directories(folder);
  for (int i = 0; i < 10000; ++i) {
    static const char* exts[] = {".mp4", ".mkv", ".mp3", ".jpg", ".txt"};
    testing::write_file(folder / ("item_" + std::to_string(i) + exts[i % 5]), "x");
  }
  mediainfo::list_media_files(Json(folder.string()));
  const Side find{"find -maxdepth 1 -printf", [&] {
                    run({"find", folder.string(), "-maxdepth", "1", "-printf", "%f %s %T@\\n"});
                  }};
  compare("a folder of 10,000 entries, in process", pairs,
          Side{"list_media_files", [&] { mediainfo::list_media_files(Json(folder.string())); }}, find,
          Goal::at_most(1.5));
  // The same through the page call in a process of its own (tarv-call: the call's table, the answer printed).
  testing::TempDir call_data;
  const std::vector<std::string> call{TARV_CALL_PATH, "list_media_files", Json::array({folder.string()}).dump()};
  ::setenv("TARV_DATA_DIR", call_data.path().c_str(), 1);  // for the child only
  compare("a folder of 10,000 entries, through the page call", pairs,
          Side{"tarv-call list_media_files", [&] { run(call); }}, find, Goal::at_most(2.0));
  print_end();
  return 0;
}
