// Machine readings (available memory, processors), the post-output wait and what the installed ffmpeg's
// palette filters accept.
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "convert/gif_conversion.h"
#include "foundation/regex.h"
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

PaletteAbilities palette_abilities(const std::string& ffmpeg_path) {
  {
    std::lock_guard l(g_mu);
    auto it = g_abilities.find(ffmpeg_path);
    if (it != g_abilities.end()) return it->second;
  }
  PaletteAbilities a;
  // The filters' help is a fact of the ffmpeg binary, read once and cached with its version (the window's
  // start-up reads it ahead of the first GIF).
  auto gen = tools::tool_fact(tools::FACT_PALETTEGEN_HELP, ffmpeg_path);
  static const foundation::Regex range(R"(max_colors\s+<int>.*\(from (\d+) to \d+\))");
  if (gen)
    if (auto m = range.search(*gen)) a.min_colors = std::stoi(m->group(1));
  auto use = tools::tool_fact(tools::FACT_PALETTEUSE_HELP, ffmpeg_path);
  // The named values listed under the "dither" option, up to the next option.
  std::istringstream lines(use.value_or(""));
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
  if (a.ditherers.empty()) a.ditherers = {"bayer", "heckbert", "floyd_steinberg", "sierra2", "sierra2_4a"};
  a.ditherers.push_back("none");
  if (gen && use) {
    std::lock_guard l(g_mu);
    g_abilities[ffmpeg_path] = a;
  }
  return a;
}

}  // namespace tarv::convert
