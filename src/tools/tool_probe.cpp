#include "tools/tool_probe.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "foundation/paths.h"
#include "foundation/safe_json.h"
#include "tools/tool_paths.h"
#include "tools/tools_support.h"

namespace tarv::tools {
namespace fs = std::filesystem;

namespace {
std::mutex g_mutex;
// Keyed by path + size + modification time, so an update of the program is noticed without a run.
std::map<std::string, std::optional<ToolOptions>> g_memory;
std::set<std::string> g_logged;

const char* tool_name(Tool t) {
  switch (t) {
    case Tool::YtDlp: return "yt-dlp";
    case Tool::GalleryDl: return "gallery-dl";
    case Tool::Ffprobe: return "ffprobe";
  }
  return "?";
}

fs::path settled_path(Tool t) {
  auto p = tool_paths();
  fs::path r = t == Tool::YtDlp ? p.ytdlp : t == Tool::GalleryDl ? p.gallery_dl : p.ffprobe;
  if (r.empty()) r = get_binary_path(tool_name(t));
  return r;
}

fs::path cache_file() {
  const auto& docs = foundation::app_paths().documents_dir;
  if (docs.empty()) return {};
  return docs / "cache" / "tool_options.json";
}

std::optional<std::string> read_version(Tool t, const fs::path& path) {
  auto run = run_probe({path.string(), t == Tool::Ffprobe ? "-version" : "--version"}, 10);
  if (!run.started || run.timed_out || run.exit_code != 0) return std::nullopt;
  const std::string& out = run.output;
  size_t nl = out.find('\n');
  std::string first = trim(nl == std::string::npos ? out : out.substr(0, nl), " \t\r\n");
  if (first.empty()) return std::nullopt;
  return first;
}
}  // namespace

std::set<std::string> parse_help_options(const std::string& help) {
  std::set<std::string> out;
  auto take_tokens = [&](const std::string& s, size_t i) {
    // "-h, --help", "-show_entries entry_list", "--abort-on-error", "--foo=BAR"
    while (i < s.size() && s[i] == '-') {
      size_t j = i;
      while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])) && s[j] != ',' && s[j] != '=' &&
             s[j] != ')')
        ++j;
      std::string tok = s.substr(i, j - i);
      if (tok.size() > 1 && tok != "--") out.insert(tok);
      while (j < s.size() && s[j] != ',' && s[j] != ' ' && s[j] != ')') ++j;  // "=BAR"
      if (j + 1 < s.size() && s[j] == ',') {
        i = j + 1;
        while (i < s.size() && s[i] == ' ') ++i;
      } else {
        break;
      }
    }
  };
  size_t start = 0;
  while (start < help.size()) {
    size_t end = help.find('\n', start);
    if (end == std::string::npos) end = help.size();
    std::string line = help.substr(start, end - start);
    start = end + 1;
    size_t i = line.find_first_not_of(" \t");
    if (i != std::string::npos && line[i] == '-') take_tokens(line, i);
    size_t a = line.find("(Alias: ");
    if (a != std::string::npos) take_tokens(line, a + 8);
  }
  return out;
}

std::optional<ToolOptions> probe_tool(Tool tool, const fs::path& path_in) {
  fs::path path = path_in.empty() ? settled_path(tool) : path_in;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::string mem_key = std::string(tool_name(tool)) + "|" + path.string() + "|" + std::to_string(st.st_size) + "|" +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  {
    std::lock_guard lock(g_mutex);
    auto it = g_memory.find(mem_key);
    if (it != g_memory.end()) return it->second;
  }
  std::optional<ToolOptions> result;
  if (auto version = read_version(tool, path)) {
    // The disk cache is keyed by tool, path and version: a different version is probed again.
    const std::string disk_key = std::string(tool_name(tool)) + "|" + path.string();
    fs::path cf = cache_file();
    Json cache = cf.empty() ? Json::object() : foundation::read_json_file_safe(cf, Json::object());
    if (!cache.is_object()) cache = Json::object();
    auto it = cache.find(disk_key);
    if (it != cache.end() && it->is_object() && it->value("version", std::string()) == *version &&
        it->contains("options") && (*it)["options"].is_array()) {
      ToolOptions o;
      o.version = *version;
      for (const auto& x : (*it)["options"])
        if (x.is_string()) o.options.insert(x.get<std::string>());
      result = o;
    } else {
      auto run = run_probe({path.string(), tool == Tool::Ffprobe ? "-h" : "--help"}, 20, /*with_stderr=*/true);
      if (run.started && !run.timed_out && run.exit_code == 0) {
        ToolOptions o;
        o.version = *version;
        o.options = parse_help_options(run.output);
        result = o;
        if (!cf.empty()) {
          Json opts = Json::array();
          for (const auto& s : o.options) opts.push_back(s);
          cache[disk_key] = Json{{"version", *version}, {"options", opts}};
          std::error_code ec;
          fs::create_directories(cf.parent_path(), ec);
          foundation::write_json_file_safe(cf, cache);
        }
      }
    }
  }
  std::lock_guard lock(g_mutex);
  g_memory[mem_key] = result;
  return result;
}

bool tool_supports(Tool tool, const std::string& option) {
  auto o = probe_tool(tool);
  if (!o) return true;
  if (o->options.count(option)) return true;
  std::string key = std::string(tool_name(tool)) + "|" + o->version + "|" + option;
  bool first = false;
  {
    std::lock_guard lock(g_mutex);
    first = g_logged.insert(key).second;
  }
  if (first)
    log_line(LogLevel::Info, std::string(tool_name(tool)) + " " + o->version + " does not know " + option +
                                 ": the option is left out");
  return false;
}

void clear_probe_memory() {
  std::lock_guard lock(g_mutex);
  g_memory.clear();
  g_logged.clear();
}

}  // namespace tarv::tools
