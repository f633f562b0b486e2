// Machine readings (available memory, processors), the post-output wait and what the installed ffmpeg's
// palette filters accept.
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "convert/gif_conversion.h"
#include "foundation/os_files.h"
#include "foundation/regex.h"
#include "foundation/version.h"
#include "tools/tool_probe.h"

namespace tarv::convert {

namespace {
std::mutex g_mu;
std::function<std::optional<double>()> g_memory_reader;
std::function<int()> g_cpu_reader;
std::atomic<double> g_post_output_wait{600.0};
std::map<std::string, PaletteAbilities> g_abilities;

std::optional<double> meminfo_available() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  double value = 0;
  std::string unit;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return value * 1024.0;
  }
  return std::nullopt;
}
}  // namespace

std::optional<double> available_memory_bytes() {
  std::function<std::optional<double>()> r;
  {
    std::lock_guard l(g_mu);
    r = g_memory_reader;
  }
  return r ? r() : meminfo_available();
}

void set_available_memory_reader(std::function<std::optional<double>()> reader) {
  std::lock_guard l(g_mu);
  g_memory_reader = std::move(reader);
}

int processor_count() {
  std::function<int()> r;
  {
    std::lock_guard l(g_mu);
    r = g_cpu_reader;
  }
  if (r) return r();
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

void set_processor_count_reader(std::function<int()> reader) {
  std::lock_guard l(g_mu);
  g_cpu_reader = std::move(reader);
}

double post_output_wait_s() { return g_post_output_wait.load(); }
void set_post_output_wait_s(double seconds) { g_post_output_wait = seconds; }

namespace {
// The palette filters' classic ditherers, which every ffmpeg this program meets has.
const std::vector<std::string> CLASSIC_DITHERERS = {"bayer", "heckbert", "floyd_steinberg", "sierra2", "sierra2_4a"};

// What the filters' help tells: palettegen's smallest max_colors and paletteuse's named dither values.
PaletteAbilities abilities_of_help(const std::string& gen, const std::string& use) {
  PaletteAbilities a;
  static const foundation::Regex range(R"(max_colors\s+<int>.*\(from (\d+) to \d+\))");
  if (auto m = range.search(gen)) a.min_colors = std::stoi(m->group(1));
  // The named values listed under the "dither" option, up to the next option.
  std::istringstream lines(use);
  std::string line;
  bool in_dither = false;
  static const foundation::Regex option(R"(^\s{1,4}(\w+)\s+<\w+>)");
  static const foundation::Regex value(R"(^\s{5,}(\w+)\s+-?\d+\s)");
  while (std::getline(lines, line)) {
    if (auto m = option.search(line)) {
      in_dither = m->group(1) == "dither";
      continue;
    }
    if (in_dither)
      if (auto m = value.search(line)) a.ditherers.push_back(m->group(1));
  }
  if (a.ditherers.empty()) a.ditherers = CLASSIC_DITHERERS;
  a.ditherers.push_back("none");
  return a;
}

// What every ffmpeg this program meets accepts: at least 4 colours, the classic ditherers.
PaletteAbilities classic_abilities() {
  PaletteAbilities a;
  a.min_colors = 4;
  a.ditherers = CLASSIC_DITHERERS;
  a.ditherers.push_back("none");
  return a;
}

// The filters of a release whose help is known by heart: FFmpeg 5.1 (Debian 12's, and the Windows build's) has
// exactly the classic abilities.
bool classic_release(const std::string& release) {
  const auto v = foundation::version_tuple(release);
  return v.size() >= 2 && v[0] == 5 && v[1] == 1;
}
}  // namespace

PaletteAbilities palette_abilities(const std::string& ffmpeg_path) {
  {
    std::lock_guard l(g_mu);
    auto it = g_abilities.find(ffmpeg_path);
    if (it != g_abilities.end()) return it->second;
  }
  // A GIF job never waits for ffmpeg to be run for its filters' help: it is read from the cache of the same
  // binary (the window's warm-up reads it in the background), else known by heart for the release the
  // program's own bytes tell.
  std::optional<PaletteAbilities> known;
  auto gen = tools::known_tool_fact(tools::FACT_PALETTEGEN_HELP, foundation::path_from_utf8(ffmpeg_path));
  auto use = tools::known_tool_fact(tools::FACT_PALETTEUSE_HELP, foundation::path_from_utf8(ffmpeg_path));
  if (gen && use) known = abilities_of_help(*gen, *use);
  else if (auto release = tools::known_tool_version(tools::Tool::Ffmpeg, foundation::path_from_utf8(ffmpeg_path));
           release && classic_release(*release))
    known = classic_abilities();
  // Nothing known yet: what every ffmpeg accepts, not kept, so a later job reads the help once the background
  // probe has cached it.
  if (!known) return classic_abilities();
  std::lock_guard l(g_mu);
  g_abilities[ffmpeg_path] = *known;
  return *known;
}

}  // namespace tarv::convert
