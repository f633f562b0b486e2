// Size-limited GIFs against the one-shot a user would type. For a 10-s 720p testsrc2 clip and a mandelbrot
// clip at 480p/15 fps, limits near 75 % and 50 % of the loss-0 size, and one limit that needs a lower tier:
// Tarv's job against palettegen + paletteuse + one `gifsicle -O3 --lossy=L` (L the smallest multiple of 10
// that fits, found beforehand and not timed; at the tier Tarv delivered for the tier case). Prints the size
// against the limit, SSIM ("All", against the source at 15 fps / 480p) against the baseline's, and the time
// ratio. Run: build/bench/bench_gif_limit
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "convert/backend_convert.h"
#include "convert/gif_values.h"
#include "download/pipeline_services.h"
#include "jobs/backend.h"
#include "support/backend_setup.h"
#include "support/test_support.h"

using namespace tarv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {
class LogSink : public jobs::PageSink {
 public:
  void deliver(std::string_view name, const Json& args, const std::string&) override {
    if (name == "onLog" && args.is_array() && !args.empty() && args[0].is_string()) lines.push_back(args[0]);
  }
  std::vector<std::string> lines;
};
double since(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }
int run(const std::vector<std::string>& argv) { return testing::run_command(argv, "", true).exit_code; }
double mb(const fs::path& p) { return static_cast<double>(fs::file_size(p)) / 1048576.0; }

double ssim(const fs::path& gif, const fs::path& src, int height) {
  std::string h = std::to_string(height);
  auto r = testing::run_command(
      {"ffmpeg", "-v", "info", "-i", gif.string(), "-i", src.string(), "-filter_complex",
       "[0:v]fps=15,scale=-2:" + h + ":flags=lanczos,format=yuv420p[a];[1:v]fps=15,scale=-2:" + h +
           ":flags=lanczos,format=yuv420p[b];[a][b]ssim",
       "-f", "null", "-"},
      "", true);
  std::smatch m;
  if (std::regex_search(r.output, m, std::regex("All:([0-9.]+)"))) return std::stod(m[1]);
  return 0;
}

// The one-shot: render at (fps, height), then the smallest multiple of 10 that fits.
struct Baseline {
  double seconds = 0, size = 0, ssim = 0;
  int lossy = -1;
};
Baseline baseline(const fs::path& clip, const fs::path& dir, int fps, int height, double limit) {
  std::string chain = convert::gif_filter_chain(fps, height, "lanczos", false);
  fs::path pal = dir / "b_pal.png", raw = dir / "b_raw.gif", out = dir / "b_out.gif";
  auto t = Clock::now();
  run({"ffmpeg", "-y", "-i", clip.string(), "-vf", chain + ",palettegen=max_colors=256:stats_mode=full", "-update",
       "1", "-frames:v", "1", pal.string()});
  run({"ffmpeg", "-y", "-i", clip.string(), "-i", pal.string(), "-filter_complex",
       chain + "[x];[x][1:v]paletteuse=dither=sierra2_4a", "-loop", "0", raw.string()});
  double render_s = since(t);
  Baseline b;
  for (int l = 0; l <= 200; l += 10) {
    run({"gifsicle", "-O3", "--lossy=" + std::to_string(l), raw.string(), "-o", out.string()});
    if (mb(out) <= limit) {
      b.lossy = l;
      break;
    }
  }
  if (b.lossy < 0) return b;
  auto t2 = Clock::now();
  run({"gifsicle", "-O3", "--lossy=" + std::to_string(b.lossy), raw.string(), "-o", out.string()});
  b.seconds = render_s + since(t2);
  b.size = mb(out);
  b.ssim = ssim(out, clip, height);
  return b;
}
}  // namespace

int main() {
  testing::TempDir dir, data;
  testing::use_data_folder(data.path());
  testing::use_system_tools();
  download::set_gif_converter(convert::gif_converter_in_job);
  struct Source {
    std::string name, lavfi;
  };
  std::vector<Source> sources = {{"testsrc2", "testsrc2=s=1280x720:r=30:d=10"},
                                 {"mandelbrot", "mandelbrot=s=1280x720:r=30,trim=duration=10"}};
  std::printf("%-11s %-6s %8s %8s %8s %8s %8s %8s %7s\n", "clip", "limit", "MB", "base MB", "SSIM", "base", "tarv s",
              "base s", "ratio");
  for (const auto& s : sources) {
    fs::path clip = dir / (s.name + ".mp4");
    run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", s.lavfi, "-c:v", "libx264", "-pix_fmt", "yuv420p",
         clip.string()});
    // Loss-0 size at the settings, untimed.
    auto backend = std::make_unique<jobs::Backend>(std::make_shared<LogSink>());
    fs::path ref = dir / (s.name + "_ref.gif");
    backend->start_download("|GIF_LOCAL_PIPELINE|input=" + clip.string() + "|output=" + ref.string() +
                            "|fps=15|res=480");
    double s0 = mb(ref);
    for (double share : {0.75, 0.5, 0.2}) {
      double limit = s0 * share;
      auto sink = std::make_shared<LogSink>();
      backend = std::make_unique<jobs::Backend>(sink);
      fs::path gif = dir / (s.name + "_" + std::to_string(share) + ".gif");
      auto t = Clock::now();
      Json r = backend->start_download("|GIF_LOCAL_PIPELINE|input=" + clip.string() + "|output=" + gif.string() +
                                       "|fps=15|res=480|sizelimit=" + std::to_string(limit));
      double tarv_s = since(t);
      if (!r.value("ok", false)) {
        std::printf("%-11s failed: %s\n", s.name.c_str(), r.dump().c_str());
        continue;
      }
      // The tier Tarv delivered (from its report) sets the baseline's render.
      int fps = 15, height = 480;
      std::smatch m;
      for (const auto& l : sink->lines) {
        if (std::regex_search(l, m, std::regex("fps: 15\\xE2\\x86\\x92([0-9]+)"))) fps = std::stoi(m[1]);
        if (std::regex_search(l, m, std::regex("resolution: 480p\\xE2\\x86\\x92([0-9]+)p"))) height = std::stoi(m[1]);
      }
      Baseline b = baseline(clip, dir.path(), fps, height, limit);
      double q = ssim(gif, clip, height);
      std::printf("%-11s %5.0f%% %8.2f %8.2f %8.3f %8.3f %8.1f %8.1f %6.2fx%s\n", s.name.c_str(), share * 100, mb(gif),
                  limit, q, b.ssim, tarv_s, b.seconds, b.seconds > 0 ? tarv_s / b.seconds : 0,
                  mb(gif) <= limit ? "" : "  OVER LIMIT");
    }
  }
  download::set_gif_converter(nullptr);
  return 0;
}
