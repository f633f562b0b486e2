#include "tools/tool_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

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
std::mutex g_probe_mutex;  // held across a probe and its cache write, so two threads never probe one binary twice
// Keyed by real path + size + modification time + inode, so an update of the program is noticed without a run.
std::map<std::string, std::optional<ToolOptions>> g_memory;
std::set<std::string> g_logged;

const char* tool_name(Tool t) {
  switch (t) {
    case Tool::YtDlp: return "yt-dlp";
    case Tool::GalleryDl: return "gallery-dl";
    case Tool::Ffprobe: return "ffprobe";
    case Tool::Ffmpeg: return "ffmpeg";
  }
  return "?";
}

fs::path settled_path(Tool t) {
  auto p = tool_paths();
  fs::path r = t == Tool::YtDlp       ? p.ytdlp
               : t == Tool::GalleryDl ? p.gallery_dl
               : t == Tool::Ffmpeg    ? p.ffmpeg
                                      : p.ffprobe;
  if (r.empty()) r = get_binary_path(tool_name(t));
  return r;
}

fs::path cache_file() {
  const auto& docs = foundation::app_paths().documents_dir;
  if (docs.empty()) return {};
  return docs / "cache" / "tool_options.json";
}

std::optional<std::string> read_version(Tool t, const fs::path& path) {
  auto run = run_probe({path.string(), t == Tool::Ffprobe || t == Tool::Ffmpeg ? "-version" : "--version"}, 10);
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

namespace {
// The binary's identity: its real path, size, modification time and inode. Any change (an update, a copy
// over it, a touch) means one new probe.
struct BinaryIdentity {
  std::string real_path;
  long long size = 0;
  long long mtime_ns = 0;
  long long inode = 0;
};

// A bare program name is looked up on PATH, as running it would.
fs::path on_path(const fs::path& path) {
  if (path.has_parent_path() || path.empty()) return path;
  const char* env = std::getenv("PATH");
  std::string dirs = env ? env : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (end > start) {
      fs::path candidate = fs::path(dirs.substr(start, end - start)) / path;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return path;
}

std::optional<BinaryIdentity> identity_of(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(on_path(path), ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  BinaryIdentity id;
  id.real_path = real.string();
  id.size = static_cast<long long>(st.st_size);
  id.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  id.inode = static_cast<long long>(st.st_ino);
  return id;
}

bool same_identity(const Json& entry, const BinaryIdentity& id) {
  auto num = [&](const char* k) -> std::optional<long long> {
    auto it = entry.find(k);
    if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<long long>();
  };
  return num("size") == id.size && num("mtime_ns") == id.mtime_ns && num("inode") == id.inode;
}

std::optional<ToolOptions> options_of(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto v = entry.find("version");
  auto o = entry.find("options");
  if (v == entry.end() || !v->is_string() || o == entry.end() || !o->is_array()) return std::nullopt;
  ToolOptions out;
  out.version = v->get<std::string>();
  for (const auto& x : *o)
    if (x.is_string()) out.options.insert(x.get<std::string>());
  return out;
}

const char* help_flag(Tool t) {
  return t == Tool::Ffprobe || t == Tool::Ffmpeg ? "-h" : "--help";
}
}  // namespace

std::optional<ToolOptions> probe_tool(Tool tool, const fs::path& path_in) {
  fs::path path = path_in.empty() ? settled_path(tool) : path_in;
  auto id = identity_of(path);
  if (!id) return std::nullopt;
  // The cache entry is keyed by tool and real path; the identity fields say whether it still holds.
  const std::string key = std::string(tool_name(tool)) + "|" + id->real_path;
  const std::string mem_key = key + "|" + std::to_string(id->size) + "|" + std::to_string(id->mtime_ns) + "|" +
                              std::to_string(id->inode);
  {
    std::lock_guard lock(g_mutex);
    auto it = g_memory.find(mem_key);
    if (it != g_memory.end()) return it->second;
  }
  fs::path cf = cache_file();
  std::optional<ToolOptions> result;
  {
    // One process probes a given binary at a time; the others read what it wrote.
    std::lock_guard probe_lock(g_probe_mutex);
    Json cache = cf.empty() ? Json::object() : foundation::read_json_file_safe(cf, Json::object());
    if (!cache.is_object()) cache = Json::object();
    auto it = cache.find(key);
    std::optional<ToolOptions> cached = it != cache.end() ? options_of(*it) : std::nullopt;
    if (cached && same_identity(*it, *id)) {
      result = cached;  // an unchanged binary: no run at all
    } else if (auto version = read_version(tool, path)) {
      if (cached && cached->version == *version) {
        result = cached;  // touched or copied, same version: its option list still holds
      } else {
        auto run = run_probe({path.string(), help_flag(tool)}, 20, /*with_stderr=*/true);
        if (run.started && !run.timed_out && run.exit_code == 0) {
          ToolOptions o;
          o.version = *version;
          o.options = parse_help_options(run.output);
          result = o;
        }
      }
      if (result && !cf.empty()) {
        Json opts = Json::array();
        for (const auto& s : result->options) opts.push_back(s);
        cache[key] = Json{{"version", result->version}, {"options", opts},  {"size", id->size},
                          {"mtime_ns", id->mtime_ns},   {"inode", id->inode}};
        std::error_code ec;
        fs::create_directories(cf.parent_path(), ec);
        foundation::write_json_file_safe(cf, cache);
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
