// Local files and contact sheets against the plain tools, in interleaved rounds (medians with min-max), each side
// from the request to the picture or answer in hand:
// - the 20-cell preview and the saved sheet (cells, labels, header, JPEG) of a 1-minute 1080p H.264 clip
//   (testsrc2, 25 fps, 600 kb/s) beside one plain select+tile sheet that decodes the whole clip, for a GOP of 250
//   frames (x264's default) and of 2 s (a camera's); goal: the preview at least 3x faster; and beside the plain
//   seeks (one `ffmpeg -ss` per cell, 8 at a time), with a row against the better of the two plain strategies
//   (goal: the preview never slower, the saved sheet at most 1.2);
// - the same for a 30-minute 1080p file (a 60-s segment, GOP 250, looped 30 times without re-encoding) beside
//   ffmpeg's own sheet with keyframes only (`-skip_frame nokey`) and, with --full, with every frame decoded
//   (minutes), and beside the plain seeks as above;
// - the same for a 2-hour file (the segment looped 120 times) beside the plain seeks only;
// - get_local_file_info of a 1080p file beside a bare ffprobe plus one ffmpeg thumbnail of the same frame;
// - probe_input_kinds of 20 files beside a loop of the same ffprobe command;
// - list_media_files of a folder of 10,000 entries, in process and through tarv-call, beside
//   `find -maxdepth 1 -printf`.
// The clips are kept in $TMPDIR/tarv-bench-contactsheet between runs. The whole bench takes under two minutes
// on an idle 8-core machine. BENCH_PAIRS sets the rounds (default 3). Run: build/bench/bench_contactsheet [--full]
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
#include "foundation/paths.h"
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

// Tarv's sides (the preview, the saved sheet) against the plain strategies in interleaved rounds (the side
// that goes first rotates): a row for each of Tarv's sides against each plain one, and one against the better
// plain strategy (the smaller median) with that side's goal. `pass` may be absent (a strategy too slow for the
// bench on a long file): the seeks are then the better one.
struct Ours {
  Side side;
  Goal pass_goal, better_goal;
};
void compare_strategies(const std::string& row, int rounds, const std::vector<Ours>& ours, const Side* pass,
                        const Side& seeks) {
  std::vector<const Side*> sides;
  for (const auto& o : ours) sides.push_back(&o.side);
  if (pass) sides.push_back(pass);
  sides.push_back(&seeks);
  std::vector<std::vector<double>> times(sides.size());
  for (int i = 0; i < rounds; ++i)
    for (size_t k = 0; k < sides.size(); ++k) {
      const size_t at = (k + static_cast<size_t>(i)) % sides.size();
      times[at].push_back(time_side(*sides[at]));
    }
  const std::vector<double>& seek_times = times.back();
  const std::vector<double>* pass_times = pass ? &times[times.size() - 2] : nullptr;
  const bool pass_better = pass_times && spread_of(*pass_times).median <= spread_of(seek_times).median;
  for (size_t k = 0; k < ours.size(); ++k) {
    const std::string& name = ours[k].side.name;
    if (pass) print_row(row, name, times[k], pass->name, *pass_times, ours[k].pass_goal);
    print_row(row, name, times[k], seeks.name, seek_times);
    print_row(row + ", against the better plain strategy", name, times[k],
              (pass_better ? pass->name : seeks.name) + " (the better)", pass_better ? *pass_times : seek_times,
              ours[k].better_goal);
  }
}

// The preview and the saved sheet of `clip` as Tarv's sides: the preview's goal against the better plain
// strategy is never slower; the saved sheet, which also draws its labels and header and writes a JPEG, within
// 1.2 of it. `ok` turns false when either fails.
std::vector<Ours> tarv_sides(const fs::path& clip, const fs::path& dir, bool& ok, Goal preview_pass_goal) {
  const fs::path out = dir / "sheet.jpg";
  Side preview{"contact_sheet_frames (20 cells)", [&ok, clip] {
                 Json p = contactsheet::contact_sheet_frames({clip.string()});
                 if (!p.value("ok", false) || p["frames"].size() != 20) {
                   ok = false;
                   std::fprintf(stderr, "preview failed: %s\n", p.dump().substr(0, 200).c_str());
                 }
               }};
  Side sheet{"generate_contact_sheet (the saved sheet)",
             [&ok, clip, out] {
               Json r = contactsheet::generate_contact_sheet({clip.string(), out.string(), ""});
               if (!r.value("ok", false)) {
                 ok = false;
                 std::fprintf(stderr, "sheet failed: %s\n", r.dump().substr(0, 200).c_str());
               }
             },
             [out] {
               std::error_code ec;
               fs::remove(out, ec);
             }};
  return {Ours{preview, preview_pass_goal, Goal::at_most(1.0)}, Ours{sheet, Goal{}, Goal::at_most(1.2)}};
}

// A file of `minutes` minutes: the 60-s segment looped without re-encoding, made once.
bool looped_file(const fs::path& segment, int minutes, const fs::path& out) {
  if (fs::exists(out)) return true;
  std::printf("making the %d-minute file (once)...\n", minutes);
  const fs::path part = out.parent_path() / ("part_" + out.filename().string());
  if (run({"ffmpeg", "-v", "error", "-y", "-stream_loop", std::to_string(minutes - 1), "-i", segment.string(), "-c",
           "copy", part.string()}) != 0)
    return false;
  fs::rename(part, out);
  return true;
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
  fs::path segment = keep / "segment.mp4", film = keep / "film_30min.mp4", film2h = keep / "film_2h.mp4";
  if (!fs::exists(segment) &&
      run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=60", "-c:v", "libx264",
           "-preset", "veryfast", "-b:v", "600k", "-g", "250", "-pix_fmt", "yuv420p", segment.string()}) != 0) {
    std::fprintf(stderr, "could not make the segment\n");
    return 1;
  }
  if (!looped_file(segment, 30, film) || !looped_file(segment, 120, film2h)) {
    std::fprintf(stderr, "could not make the long files\n");
    return 1;
  }
  // The saved sheet's header logos, as the install folder holds them.
  const fs::path assets = foundation::app_paths().base_dir / "assets";
  fs::create_directories(assets);
  for (const char* logo : {"logo_wordmark_dark.png", "logo_wordmark_light.png"})
    run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=white:s=1358x402", "-frames:v", "1",
         (assets / logo).string()});
  const int pairs = pairs_from_env(3);
  print_start("bench_contactsheet", pairs);
  bool ok = true;

  // 1. One-minute clips: the preview and the saved sheet against one plain decode of the whole clip into the
  // same grid, and against the plain seeks.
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
    const Side pass{"ffmpeg select+tile, every frame decoded", [&] {
                      run({"ffmpeg", "-v", "error", "-y", "-i", clip.string(), "-vf", grid, "-frames:v", "1",
                           "-fps_mode", "vfr", (dir / "grid.jpg").string()});
                    }};
    compare_strategies("contact sheet of a 1-minute 1080p clip, " + what, pairs,
                       tarv_sides(clip, dir.path(), ok, Goal::faster(3.0)), &pass,
                       Side{"ffmpeg -ss, 20 seeks 8 at a time", [&] { plain_seeks(clip, duration, dir.path()); }});
  }

  // 2. The long files against ffmpeg's own sheet of keyframes (30 minutes: reading two hours of keyframes
  // takes longer than the bench's budget) and the plain seeks.
  std::printf("long file: %s, %.2f GB\n", film.filename().c_str(), static_cast<double>(fs::file_size(film)) / 1e9);
  const std::string select = "select='isnan(prev_selected_t)+gte(t-prev_selected_t\\,90)',scale=384:216,tile=5x4";
  const double film_duration = duration_of(film);
  const Side keyframes{"ffmpeg -skip_frame nokey select+tile (keyframes only)", [&] {
                         run({"ffmpeg", "-v", "error", "-y", "-skip_frame", "nokey", "-i", film.string(), "-vf", select,
                              "-frames:v", "1", "-fps_mode", "vfr", (dir / "key.jpg").string()});
                       }};
  compare_strategies("contact sheet of a 30-minute 1080p file", pairs,
                     tarv_sides(film, dir.path(), ok, Goal::faster(3.0)), &keyframes,
                     Side{"ffmpeg -ss, 20 seeks 8 at a time", [&] { plain_seeks(film, film_duration, dir.path()); }});
  std::printf("long file: %s, %.2f GB\n", film2h.filename().c_str(), static_cast<double>(fs::file_size(film2h)) / 1e9);
  const double film2h_duration = duration_of(film2h);
  compare_strategies(
      "contact sheet of a 2-hour 1080p file", pairs, tarv_sides(film2h, dir.path(), ok, Goal{}), nullptr,
      Side{"ffmpeg -ss, 20 seeks 8 at a time", [&] { plain_seeks(film2h, film2h_duration, dir.path()); }});
  if (!ok) std::printf("  PREVIEW OR SHEET FAILED\n");
  if (full)
    compare("contact sheet of a 30-minute 1080p file", 1,
            Side{"contact_sheet_frames (20 cells)", [&] { contactsheet::contact_sheet_frames({film.string()}); }},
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

  // 4. Kinds of 20 files against an ffprobe loop with the same arguments (more took most of the bench).
  fs::path many = dir / "many";
  fs::create_directories(many);
  fs::path small = dir / "small.mp4";
  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=160x120:d=1", "-c:v", "libx264",
       small.string()});
  Json paths = Json::array();
  for (int i = 0; i < 20; ++i) {
    fs::path p = many / ("f" + std::to_string(i) + ".mp4");
    fs::copy_file(small, p);
    paths.push_back(p.string());
  }
  compare("kinds of 20 files", pairs, Side{"probe_input_kinds", [&] { mediainfo::probe_input_kinds(paths); }},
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
