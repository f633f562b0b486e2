// Size-limited GIFs against the one-shot a user would type, in interleaved pairs (medians with min-max, the load
// printed). For a 4-s 720p testsrc2 clip and a 2-s mandelbrot clip, both at 480p/15 fps, a limit at 50 % of the
// loss-0 size and one at 20 % (which needs a lower tier): Tarv's job (the GIF pipeline with the limit, its
// default settings) against palettegen + paletteuse + one `gifsicle -O2 --lossy=L` with the same settings at the
// tier Tarv delivered, L the smallest multiple of 10 that fits (found after the first run of Tarv's job told the
// tier, not timed). Prints both sizes against the limit, both SSIMs ("All", each GIF against the source scaled to
// the GIF's own size at 15 fps), the time ratio, and whether a tier one step above the delivered one fits at
// lossy=200. Goals: SSIM >= the one-shot's, time <= 1.6x, no higher tier that fits. Under two minutes
// on an idle 8-core machine: a pair of the four rows takes about 40 s, so BENCH_PAIRS (default 2) sets the pairs;
// BENCH_LOG prints the log of the first run.
// Run: build/bench/bench_gif_limit [testsrc2|mandelbrot ...]
#include <cstdio>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "convert/backend_convert.h"
#include "convert/gif_values.h"
#include "download/pipeline_services.h"
#include "download/dispatch.h"
#include "jobs/backend.h"
#include "test_support/backend_setup.h"
#include "test_support/test_support.h"
#include "bench_timing.h"

using namespace tarv;
using namespace tarv::bench;
namespace fs = std::filesystem;

namespace {
class LogSink : public jobs::PageSink {
 public:
  void deliver(std::string_view name, const Json& args, const std::string&) override {
    if (name == "onLog" && args.is_array() && !args.empty() && args[0].is_string()) lines.push_back(args[0]);
  }
  std::vector<std::string> lines;
};
int run(const std::vector<std::string>& argv) { return testing::run_command(argv, "", true).exit_code; }
double mb(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<double>(n) / 1048576.0;
}

std::pair<int, int> size_of(const fs::path& f) {
  auto r = testing::run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "stream=width,height", "-of", "csv=p=0", f.string()});
  int w = 0, h = 0;
  std::sscanf(r.output.c_str(), "%d,%d", &w, &h);
  return {w, h};
}

// SSIM "All" of a GIF against the source scaled to the GIF's own size, both at 15 fps.
double ssim(const fs::path& gif, const fs::path& src) {
  auto [w, h] = size_of(gif);
  if (w <= 0 || h <= 0) return 0;
  const std::string size = std::to_string(w) + ":" + std::to_string(h);
  auto r = testing::run_command(
      {"ffmpeg", "-v", "info", "-i", gif.string(), "-i", src.string(), "-filter_complex",
       "[0:v]fps=15,format=yuv420p[a];[1:v]fps=15,scale=" + size + ":flags=lanczos,format=yuv420p[b];[a][b]ssim", "-f",
       "null", "-"},
      "", true);
  std::smatch m;
  if (std::regex_search(r.output, m, std::regex("All:([0-9.]+)"))) return std::stod(m[1]);
  return 0;
}

struct OneShot {
  std::string chain;
  fs::path pal, raw, out;
  int lossy = -1;
  void render(const fs::path& clip) const {
    run({"ffmpeg", "-y", "-i", clip.string(), "-vf", chain + ",palettegen=max_colors=256:stats_mode=full", "-update",
         "1", "-frames:v", "1", pal.string()});
    run({"ffmpeg", "-y", "-i", clip.string(), "-i", pal.string(), "-filter_complex",
         chain + "[x];[x][1:v]paletteuse=dither=sierra2_4a", "-loop", "0", raw.string()});
  }
  // The job's own default level (-O2): the same settings on both sides.
  void squeeze(int l) const {
    run({"gifsicle", "-O2", "--lossy=" + std::to_string(l), raw.string(), "-o", out.string()});
  }
};
}  // namespace

int main(int argc, char** argv) {
  const int pairs = pairs_from_env(2);
  print_start("bench_gif_limit", pairs);
  testing::TempDir dir, data;
  testing::use_data_folder(data.path());
  testing::use_system_tools();
  download::set_gif_converter(convert::gif_converter_in_job);
  struct Source {
    std::string name, lavfi;
  };
  std::vector<Source> sources = {{"testsrc2", "testsrc2=s=1280x720:r=30:d=4"},
                                 {"mandelbrot", "mandelbrot=s=1280x720:r=30,trim=duration=2"}};
  for (const auto& s : sources) {
    bool wanted = argc < 2;
    for (int i = 1; i < argc; ++i) wanted = wanted || s.name == argv[i];
    if (!wanted) continue;
    fs::path clip = dir / (s.name + ".mp4");
    run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", s.lavfi, "-c:v", "libx264", "-pix_fmt", "yuv420p",
         clip.string()});
    // Loss-0 size at the settings, untimed.
    fs::path ref = dir / (s.name + "_ref.gif");
    {
      auto backend = std::make_unique<jobs::Backend>(std::make_shared<LogSink>());
      tarv::download::start_download(
          *backend, "|GIF_LOCAL_PIPELINE|input=" + clip.string() + "|output=" + ref.string() + "|fps=15|res=480");
    }
    const double s0 = mb(ref);
    for (double share : {0.5, 0.2}) {
      const double limit = s0 * share;
      const fs::path gif = dir / (s.name + "_tarv.gif");
      // The first run of Tarv's job (timed like the others) tells the tier it delivers; the one-shot is made at
      // that tier, its lossy value found before its first timed run (untimed).
      std::vector<std::string> first_log;
      bool ok = true;
      std::optional<OneShot> one;
      int fps = 15, height = 480;
      const Side ours{"Tarv's GIF job with the limit",
                      [&] {
                        auto sink = std::make_shared<LogSink>();
                        auto backend = std::make_unique<jobs::Backend>(sink);
                        Json r = tarv::download::start_download(
                            *backend, "|GIF_LOCAL_PIPELINE|input=" + clip.string() + "|output=" + gif.string() +
                                          "|fps=15|res=480|sizelimit=" + std::to_string(limit));
                        ok = ok && r.value("ok", false);
                        if (first_log.empty()) first_log = sink->lines;
                      },
                      [&] { fs::remove(gif); }};
      const Side theirs{"palettegen + paletteuse + gifsicle -O2 --lossy=L",
                        [&] {
                          one->render(clip);
                          if (one->lossy >= 0) one->squeeze(one->lossy);
                        },
                        [&] {
                          if (!one) {
                            std::smatch m;
                            for (const auto& l : first_log) {
                              if (std::regex_search(l, m, std::regex("fps: 15\\xE2\\x86\\x92([0-9]+)")))
                                fps = std::stoi(m[1]);
                              if (std::regex_search(l, m, std::regex("resolution: 480p\\xE2\\x86\\x92([0-9]+)p")))
                                height = std::stoi(m[1]);
                            }
                            one = OneShot{convert::gif_filter_chain(fps, height, "lanczos", false), dir / "b_pal.png",
                                          dir / "b_raw.gif", dir / "b_out.gif"};
                            one->render(clip);
                            // The smallest multiple of 10 that fits, looked for from the value Tarv delivered:
                            // down while one fits, else up until one does (sizes fall as the loss rises).
                            int start = 0;
                            for (const auto& l : first_log)
                              if (std::regex_search(l, m, std::regex("lossy: [0-9]+\xE2\x86\x92([0-9]+)")))
                                start = (std::stoi(m[1]) + 9) / 10 * 10;
                            auto fits = [&](int l) {
                              one->squeeze(l);
                              return mb(one->out) <= limit;
                            };
                            int l = std::min(start, 200);
                            if (fits(l)) {
                              while (l >= 10 && fits(l - 10)) l -= 10;
                              one->lossy = l;
                            } else {
                              while (l < 200 && !fits(l + 10)) l += 10;
                              if (l < 200) one->lossy = l + 10;
                            }
                          }
                          fs::remove(one->out);
                        }};
      Pairs p = run_pairs(pairs, ours, theirs);
      if (std::getenv("BENCH_LOG"))
        for (const auto& l : first_log) std::printf("    | %s\n", l.c_str());
      char title[200];
      std::snprintf(title, sizeof title,
                    "%s, limit %.0f %% of the loss-0 size (%.2f MB), one-shot at %dp/%d fps lossy=%d", s.name.c_str(),
                    share * 100, limit, height, fps, one ? one->lossy : -1);
      print_row(title, ours.name, p.ours, theirs.name, p.theirs, Goal::at_most(1.6));
      if (!one || one->lossy < 0) {
        std::printf("  the one-shot never fits: no like-for-like yardstick\n");
        continue;
      }
      // The delivered tier is the best that fits when neither tier one step above it (the next rate at its
      // height, the next height at its rate, up to what was asked) fits even at lossy=200: both made untimed.
      {
        const std::vector<int> rates = {15, 12, 10, 8}, heights = {480, 360, 240};
        auto step_up = [](const std::vector<int>& ladder, int v) -> std::optional<int> {
          for (size_t i = 1; i < ladder.size(); ++i)
            if (ladder[i] == v) return ladder[i - 1];
          return std::nullopt;
        };
        std::vector<std::pair<int, int>> above;
        if (auto f = step_up(rates, fps)) above.emplace_back(*f, height);
        if (auto h = step_up(heights, height)) above.emplace_back(fps, *h);
        std::string line = "  tier   ours " + std::to_string(height) + "p/" + std::to_string(fps) + " fps;";
        bool best = true;
        // Both made at once (untimed), so that the bench stays within its two minutes.
        std::vector<std::future<double>> sizes;
        for (const auto& [f, h] : above) {
          const std::string tag = std::to_string(h) + "_" + std::to_string(f);
          sizes.push_back(std::async(std::launch::async, [&, f = f, h = h, tag] {
            OneShot up{convert::gif_filter_chain(f, h, "lanczos", false), dir / ("u_pal" + tag + ".png"),
                       dir / ("u_raw" + tag + ".gif"), dir / ("u_out" + tag + ".gif")};
            up.render(clip);
            up.squeeze(200);
            return mb(up.out);
          }));
        }
        for (size_t i = 0; i < above.size(); ++i) {
          const auto [f, h] = above[i];
          const double at200 = sizes[i].get();
          best = best && at200 > limit;
          char part[120];
          std::snprintf(part, sizeof part, " %dp/%d fps at lossy=200 %.2f MB%s", h, f, at200,
                        at200 > limit ? "" : " FITS");
          line += part;
        }
        if (above.empty()) line += " the tier asked";
        std::printf("%s -> %s\n", line.c_str(), best ? "best that fits" : "A HIGHER TIER FITS");
      }
      // Both read back at once: untimed, and the bench stays within its two minutes.
      auto theirs_ssim = std::async(std::launch::async, [&] { return ssim(one->out, clip); });
      const double q = ssim(gif, clip), qb = theirs_ssim.get();
      std::printf("  size   ours %.2f MB, one-shot %.2f MB (limit %.2f MB)%s\n", mb(gif), mb(one->out), limit,
                  ok && mb(gif) <= limit ? "" : "  OVER LIMIT OR FAILED");
      std::printf("  SSIM   ours %.4f, one-shot %.4f (goal >=) %s\n", q, qb, q >= qb ? "ok" : "LOWER");
    }
  }
  download::set_gif_converter(nullptr);
  print_end();
  return 0;
}
