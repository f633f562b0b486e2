// Showing a 1080p file in the window: player_show until its answer ("shown": the first picture is on the
// layer) in the staged application, beside the smallest libmpv + QOpenGLWidget program (mpv_gl_minimal, timed
// from its loadfile) and the mpv program (`mpv --vo=gpu --gpu-sw=yes`, timed with --msg-time from the moment it
// has loaded its scripts and opens the file ("Done loading scripts") to its first shown frame: neither yardstick counts
// its program's start, as the window's side counts no start either). Interleaved pairs, medians with min-max, the load;
// goal: within 1.2 x the minimal program. BENCH_PAIRS sets the pairs (default 5). Needs an X server:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/bench_player_show
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "foundation/json.h"
#include "test_support/loopback_media.h"
#include "test_support/shell_app.h"
#include "test_support/test_support.h"

using tarv::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs a program until `motif` appears in its output (checked every 10 ms); the first group as a number, less
// the first group of the first line matching `depart` when one is given.
std::optional<double> lire_jusqua(const std::vector<std::string>& argv, const fs::path& sortie, const std::regex& motif,
                                  std::chrono::seconds limite, const std::optional<std::regex>& depart = std::nullopt) {
  pid_t pid = tarv::testing::spawn(argv, {}, sortie);
  auto fin = std::chrono::steady_clock::now() + limite;
  std::optional<double> v;
  while (std::chrono::steady_clock::now() < fin && !v) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(sortie);
    std::string l;
    std::smatch m;
    std::optional<double> debut;
    while (std::getline(in, l)) {
      if (depart && !debut && std::regex_search(l, m, *depart)) debut = std::stod(m[1]);
      if (std::regex_search(l, m, motif)) {
        if (depart && !debut) break;
        v = std::stod(m[1]) - debut.value_or(0);
        break;
      }
    }
    if (!v && tarv::testing::wait_exit(pid, 0ms)) break;
  }
  ::kill(pid, SIGKILL);
  tarv::testing::wait_exit(pid, 5000ms);
  return v;
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_player_show needs an X server (xvfb-run)\n");
    return 2;
  }
  tarv::testing::TempDir tmp;
  tarv::testing::MadeMedia media;
  const fs::path clip = media.make("bench1080.mp4", {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=10", "-c:v",
                                                     "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
  tarv::testing::ShellApp app(tmp.path() / "data", std::string(TARV_STAGE_DIR) + "/tarv",
                              "bench-player-token-0123456789abcdef");
  if (!app.connect() ||
      !tarv::testing::poll_until(
          [&] { return app.eval("!!(window.tarv && document.getElementById('link-form'))") == true; }, 40000ms)) {
    std::fprintf(stderr, "the application did not start\n");
    return 1;
  }
  const Json rect = {{"x", 100}, {"y", 100}, {"width", 1280}, {"height", 720}};
  const int pairs = tarv::bench::pairs_from_env(5);
  tarv::bench::print_start("bench_player_show", pairs);
  using tarv::bench::Side;
  // Each show is of a file the player has never opened (a copy under a new name): a second show of the same
  // path is served from the engine it keeps, which is not what a user opening a file waits for.
  int shows = 0;
  fs::path fresh;
  const Side ours{"tarv player_show of a file never opened, to \"shown\"",
                  {},
                  [&] {
                    app.post("window", {{"method", "player_hide"}, {"args", Json::array()}});
                    fresh = tmp.path() / ("show-" + std::to_string(++shows) + ".mp4");
                    fs::copy_file(clip, fresh, fs::copy_options::overwrite_existing);
                  },
                  [&] {
                    return tarv::bench::seconds_of([&] {
                      Json r =
                          app.post("window", {{"method", "player_show"},
                                              {"args", Json::array({{{"rect", rect}, {"source", fresh.string()}}})}});
                      if (r.value("shown", false) != true) std::fprintf(stderr, "player_show: %s\n", r.dump().c_str());
                    });
                  }};
  tarv::bench::compare("player_show of a 1080p file against the minimal libmpv + OpenGL program", pairs, ours,
                       Side{"mpv_gl_minimal, loadfile to the first presented frame",
                            {},
                            {},
                            [&]() -> double {
                              return lire_jusqua({BENCH_MINIMAL, clip.string(), "1984", "1144"},
                                                 tmp.path() / "minimal.txt", std::regex(R"(first_frame_s=([0-9.]+))"),
                                                 40s)
                                  .value_or(-1);
                            }},
                       tarv::bench::Goal::at_most(1.2));
  tarv::bench::compare("player_show of a 1080p file against the mpv program", pairs, ours,
                       Side{"mpv --vo=gpu --gpu-sw=yes, playing to the first shown frame", {}, {}, [&]() -> double {
                              return lire_jusqua(
                                         {"mpv", "--no-config", "--vo=gpu", "--gpu-sw=yes", "--ao=null", "--pause",
                                          "--msg-time", "-v", "--geometry=1280x720", clip.string()},
                                         tmp.path() / "mpv.txt",
                                         std::regex(R"(^\[\s*([0-9.]+)\].*first video frame after restart shown)"), 40s,
                                         std::regex(R"(^\[\s*([0-9.]+)\].*Done loading scripts)"))
                                  .value_or(-1);
                            }});
  // What each clock holds: the window's engine and GL context exist before each show (made at the window's
  // start), and so do the minimal program's (made before its loadfile); the mpv program makes its GL context
  // (its video output) on the clock, after "Done loading scripts": that row's ratio leaves it out on our side.
  std::printf(
      "note: clocks start with the engine and GL context made for ours and for mpv_gl_minimal; the mpv program "
      "makes its GL context on its clock (its row flatters ours by that)\n");
  app.post("close");
  tarv::testing::wait_exit(app.pid(), 20000ms);
  tarv::bench::print_end();
  return 0;
}
