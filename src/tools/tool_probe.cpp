#include "tools/tool_probe.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "foundation/paths.h"
#include "foundation/safe_json.h"
#include "foundation/threads.h"
#include "tools/tool_paths.h"
#include "tools/tool_version_file.h"
#include "tools/ytdlp_folder.h"
#include "tools/tools_support.h"
#include "plateforme/child_process.h"

namespace tarv::tools {
namespace fs = std::filesystem;

namespace {
std::mutex g_mutex;
// One lock per binary, held across its probe and cache write, so two threads never probe one binary twice
// while probes of different binaries (the start-up warm-up runs them side by side) never wait on each other.
std::map<std::string, std::shared_ptr<std::mutex>> g_binary_locks;
// Held only to read, change and write the cache file, never across a probe.
std::mutex g_file_mutex;
// Keyed by real path + size + modification time + inode, so an update of the program is noticed without a run.
std::map<std::string, std::optional<ToolOptions>> g_memory;
std::map<std::string, std::optional<std::string>> g_fact_memory;
std::set<std::string> g_logged;
// The version a tool's files tell, by binary (real path and identity): read once per binary.
std::map<std::string, std::optional<std::string>> g_version_memory;
// Set on the background probes' threads: their runs are scheduled below the application's.
thread_local bool t_background = false;

std::shared_ptr<std::mutex> binary_lock(const std::string& key) {
  std::lock_guard lock(g_mutex);
  auto& m = g_binary_locks[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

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
  auto run = run_probe(
      {foundation::path_to_utf8(path), t == Tool::Ffprobe || t == Tool::Ffmpeg ? "-version" : "--version"}, 10,
      /*with_stderr=*/false, t_background);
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
  if (plateforme::IS_WINDOWS) {
    // ";" between the folders and names without ".exe": the platform layer's search.
    auto found = plateforme::find_executable(foundation::path_to_utf8(path));
    return found ? *found : path;
  }
  std::string dirs = foundation::get_env("PATH").value_or("");
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (end > start) {
      fs::path candidate = foundation::path_from_utf8(dirs.substr(start, end - start)) / path;
      if (foundation::is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return path;
}

std::optional<BinaryIdentity> identity_of(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(on_path(path), ec);
  if (ec) return std::nullopt;
  auto st = foundation::file_status(real);
  if (!st || !st->regular()) return std::nullopt;
  BinaryIdentity id;
  id.real_path = foundation::path_to_utf8(real);
  id.size = static_cast<long long>(st->size);
  id.mtime_ns = static_cast<long long>(st->mtime_ns);
  id.inode = static_cast<long long>(st->inode);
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

// yt-dlp and gallery-dl keep the forms of their options (names and values) beside the names.
bool keeps_forms(Tool t) { return t == Tool::YtDlp || t == Tool::GalleryDl; }

std::optional<ToolOptions> options_of(Tool t, const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto v = entry.find("version");
  auto o = entry.find("options");
  if (v == entry.end() || !v->is_string() || o == entry.end() || !o->is_array()) return std::nullopt;
  ToolOptions out;
  out.version = v->get<std::string>();
  for (const auto& x : *o)
    if (x.is_string()) out.options.insert(x.get<std::string>());
  if (keeps_forms(t)) {
    // An entry written before the forms were kept is probed again.
    auto f = entry.find("forms");
    if (f == entry.end() || !f->is_array()) return std::nullopt;
    for (const auto& form : *f) {
      if (!form.is_array() || form.size() != 2 || !form[0].is_array() || !form[1].is_number_integer())
        return std::nullopt;
      foundation::HelpOption h;
      for (const auto& n : form[0])
        if (n.is_string()) h.names.push_back(n.get<std::string>());
      h.values = form[1].get<int>();
      out.forms.push_back(std::move(h));
    }
  }
  return out;
}

const char* help_flag(Tool t) { return t == Tool::Ffprobe || t == Tool::Ffmpeg ? "-h" : "--help"; }
}  // namespace

namespace {
struct Keys {
  BinaryIdentity id;
  std::string key;      // tool and real path: the cache entry's name
  std::string mem_key;  // with the identity: the in-memory answer's name
};

std::optional<Keys> keys_of(Tool tool, const fs::path& path) {
  auto id = identity_of(path);
  if (!id) return std::nullopt;
  Keys k{*id, std::string(tool_name(tool)) + "|" + id->real_path, ""};
  k.mem_key =
      k.key + "|" + std::to_string(id->size) + "|" + std::to_string(id->mtime_ns) + "|" + std::to_string(id->inode);
  return k;
}

Json read_cache(const fs::path& cf) {
  if (cf.empty()) return Json::object();
  Json cache = foundation::read_json_file_safe(cf, Json::object());
  return cache.is_object() ? cache : Json::object();
}

// Applies `change` to the cache entry `key` and writes the file; the file lock is held only here.
void update_cache_entry(const fs::path& cf, const std::string& key, const std::function<void(Json&)>& change) {
  if (cf.empty()) return;
  std::lock_guard lock(g_file_mutex);
  Json cache = read_cache(cf);
  Json& entry = cache[key];
  if (!entry.is_object()) entry = Json::object();
  change(entry);
  std::error_code ec;
  fs::create_directories(cf.parent_path(), ec);
  foundation::write_json_file_safe(cf, cache);
}

Json cached_entry(const fs::path& cf, const std::string& key) {
  std::lock_guard lock(g_file_mutex);
  Json cache = read_cache(cf);
  auto it = cache.find(key);
  return it != cache.end() ? *it : Json();
}

// The fact `name` cached for the binary behind `k`: each fact carries the identity of the binary that gave it.
std::optional<std::string> cached_fact(const fs::path& cf, const Keys& k, const std::string& name) {
  Json entry = cached_entry(cf, k.key);
  const Json* facts =
      entry.is_object() && entry.contains("facts") && entry["facts"].is_object() ? &entry["facts"] : nullptr;
  const Json* fact = facts && facts->contains(name) ? &(*facts)[name] : nullptr;
  if (fact && fact->is_object() && same_identity(*fact, k.id) && fact->contains("text") && (*fact)["text"].is_string())
    return (*fact)["text"].get<std::string>();
  return std::nullopt;
}

// The argv of each extra fact, by name.
std::optional<std::pair<Tool, std::vector<std::string>>> fact_probe(const std::string& name) {
  if (name == FACT_PALETTEGEN_HELP)
    return std::make_pair(Tool::Ffmpeg, std::vector<std::string>{"-hide_banner", "-h", "filter=palettegen"});
  if (name == FACT_PALETTEUSE_HELP)
    return std::make_pair(Tool::Ffmpeg, std::vector<std::string>{"-hide_banner", "-h", "filter=paletteuse"});
  return std::nullopt;
}
}  // namespace

std::optional<ToolOptions> probe_tool(Tool tool, const fs::path& path_in) {
  fs::path path = path_in.empty() ? settled_path(tool) : path_in;
  auto k = keys_of(tool, path);
  if (!k) return std::nullopt;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_memory.find(k->mem_key);
    if (it != g_memory.end()) return it->second;
  }
  fs::path cf = cache_file();
  std::optional<ToolOptions> result;
  {
    // One thread probes a given binary at a time; the others wait for its answer.
    auto lock_of_binary = binary_lock(k->key);
    std::lock_guard probe_lock(*lock_of_binary);
    {
      std::lock_guard lock(g_mutex);
      auto it = g_memory.find(k->mem_key);
      if (it != g_memory.end()) return it->second;
    }
    Json entry = cached_entry(cf, k->key);
    std::optional<ToolOptions> cached = options_of(tool, entry);
    bool write = false;
    if (cached && same_identity(entry, k->id)) {
      result = cached;  // an unchanged binary: no run at all
    } else {
      // With nothing cached the help is surely needed: it runs beside the version (each is a whole start of
      // the tool, about half a second for yt-dlp). A known entry needs the version first: same version, same help.
      foundation::Beside<ProbeRun> help;
      const bool background = t_background;
      auto run_help = [&, background] {
        return run_probe({foundation::path_to_utf8(path), help_flag(tool)}, 20, /*with_stderr=*/true, background);
      };
      if (!cached) help = foundation::Beside<ProbeRun>("tool-help", run_help);
      auto version = read_version(tool, path);
      if (version && cached && cached->version == *version) {
        result = cached;  // touched or copied, same version: its option list still holds
      } else if (version) {
        ProbeRun run = help.valid() ? help.get() : run_help();
        if (run.started && !run.timed_out && run.exit_code == 0) {
          ToolOptions o;
          o.version = *version;
          o.options = parse_help_options(run.output);
          if (keeps_forms(tool)) o.forms = foundation::parse_option_help(run.output);
          result = o;
        }
      }
      if (help.valid()) help.wait();
      write = result.has_value();
      // A run that failed or timed out (a loaded machine) is asked again next time, never remembered.
      if (!result) return std::nullopt;
    }
    if (write) {
      update_cache_entry(cf, k->key, [&](Json& e) {
        // Further facts stay: each is checked against the identity it was read from.
        Json facts = e.contains("facts") && e["facts"].is_object() ? e["facts"] : Json::object();
        Json opts = Json::array();
        for (const auto& s : result->options) opts.push_back(s);
        e = Json{{"version", result->version}, {"options", opts},      {"size", k->id.size},
                 {"mtime_ns", k->id.mtime_ns}, {"inode", k->id.inode}, {"facts", facts}};
        if (keeps_forms(tool)) {
          Json forms = Json::array();
          for (const auto& f : result->forms) forms.push_back(Json::array({f.names, f.values}));
          e["forms"] = forms;
        }
      });
    }
  }
  std::lock_guard lock(g_mutex);
  g_memory[k->mem_key] = result;
  return result;
}

std::optional<std::string> tool_fact(const std::string& name, const fs::path& path_in) {
  auto probe = fact_probe(name);
  if (!probe) return std::nullopt;
  const Tool tool = probe->first;
  fs::path path = path_in.empty() ? settled_path(tool) : path_in;
  auto k = keys_of(tool, path);
  if (!k) return std::nullopt;
  const std::string mem = k->mem_key + "|" + name;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_fact_memory.find(mem);
    if (it != g_fact_memory.end()) return it->second;
  }
  fs::path cf = cache_file();
  std::optional<std::string> result;
  {
    auto lock_of_binary = binary_lock(k->key);
    std::lock_guard probe_lock(*lock_of_binary);
    {
      std::lock_guard lock(g_mutex);
      auto it = g_fact_memory.find(mem);
      if (it != g_fact_memory.end()) return it->second;
    }
    if (auto cached = cached_fact(cf, *k, name)) {
      result = cached;
    } else {
      std::vector<std::string> argv{foundation::path_to_utf8(path)};
      argv.insert(argv.end(), probe->second.begin(), probe->second.end());
      auto run = run_probe(argv, 15, /*with_stderr=*/true, t_background);
      if (run.started && !run.timed_out) {
        result = run.output;
        update_cache_entry(cf, k->key, [&](Json& e) {
          if (!e.contains("facts") || !e["facts"].is_object()) e["facts"] = Json::object();
          e["facts"][name] =
              Json{{"text", *result}, {"size", k->id.size}, {"mtime_ns", k->id.mtime_ns}, {"inode", k->id.inode}};
        });
      }
    }
  }
  if (!result) return std::nullopt;  // asked again next time
  std::lock_guard lock(g_mutex);
  g_fact_memory[mem] = result;
  return result;
}

namespace {
// The background probes' thread, never destroyed: shutdown stops it through finish_tool_facts_warmup. The
// warm-up comes first; then the probes asked for by jobs that met a binary whose facts were unknown.
struct Warmup {
  std::mutex mu;
  std::condition_variable cv;
  std::thread thread;
  std::atomic<bool> stop{false};
  bool started = false;  // warm_tool_facts ran: background probes are allowed
  // A binary's options (no fact name) or one of its further facts.
  struct Asked {
    Tool tool;
    fs::path path;
    std::string fact;
  };
  std::deque<Asked> asked;
  std::set<std::string> asked_keys;  // what was asked for, by binary identity: each is probed once per process
};
Warmup& warmup() {
  static Warmup* w = new Warmup();
  return *w;
}
}  // namespace

namespace {
// Runs `probe`, whose failure only means the tool is shown as not found when used.
template <typename F>
void quietly(F&& probe) {
  try {
    probe();
  } catch (...) {
    // A tool that cannot be probed is shown as not found; the other facts are still read.
  }
}

// Waits while a tool runs for the user (a job, a link card, a report), so that the warm-up's own runs never
// slow the first ones down; after a while it goes on anyway (a long download must not keep the facts unread).
void wait_for_idle_tools(const Warmup& w) {
  constexpr auto step = std::chrono::milliseconds(100);
  for (int i = 0; i < 300 && !w.stop && plateforme::running_children() > 0; ++i) std::this_thread::sleep_for(step);
}

// Asks the background thread for a probe of the binary behind `k` (its options, or the fact `fact`), once per
// process; nothing before the warm-up has started (a process without a window, such as tarv-call, never probes
// behind a job's back).
void ask_background_probe(Tool tool, const fs::path& path, const Keys& k, const std::string& fact = {}) {
  Warmup& w = warmup();
  {
    std::lock_guard lock(w.mu);
    if (!w.started || w.stop || !w.asked_keys.insert(k.mem_key + "|" + fact).second) return;
    w.asked.push_back({tool, path, fact});
  }
  w.cv.notify_all();
}
}  // namespace

void warm_tool_facts() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Called once the page has loaded, so that nothing here competes with the window's start. yt-dlp's options
    // (downloads and link cards) take the longest: two starts of a Python program. Beside them run ffprobe's
    // options (media reports) and then the palette filters' help (GIFs), light runs that are over about when
    // yt-dlp's are; any of them still to come once yt-dlp's probe is over waits while a tool runs for the user.
    // ffmpeg's and gallery-dl's own option lists are read by no job: they are probed when first asked for. Every
    // run is scheduled below the application: a job started meanwhile never waits for them (it answers from
    // what is already known).
    Warmup& w = warmup();
    std::lock_guard lock(w.mu);
    w.started = true;
    w.thread = foundation::start_thread("tool-facts", [&w] {
      t_background = true;
      std::atomic<bool> starting{true};
      foundation::Beside<void> beside("tool-facts-side", [&w, &starting] {
        t_background = true;
        if (!w.stop) quietly([] { probe_tool(Tool::Ffprobe); });
        for (const char* f : {FACT_PALETTEGEN_HELP, FACT_PALETTEUSE_HELP}) {
          if (!starting) wait_for_idle_tools(w);
          if (w.stop) return;
          quietly([f] { tool_fact(f); });
        }
      });
      if (!w.stop) quietly([] { probe_tool(Tool::YtDlp); });
      starting = false;
      beside.wait();
      // Then the binaries jobs met unknown (a tool updated meanwhile, a probe that failed under load).
      for (;;) {
        Warmup::Asked next;
        {
          std::unique_lock l(w.mu);
          w.cv.wait(l, [&w] { return w.stop || !w.asked.empty(); });
          if (w.stop) return;
          next = std::move(w.asked.front());
          w.asked.pop_front();
        }
        quietly([&next] {
          if (next.fact.empty()) probe_tool(next.tool, next.path);
          else tool_fact(next.fact, next.path);
        });
      }
    });
  });
}

void finish_tool_facts_warmup() {
  Warmup& w = warmup();
  std::thread t;
  {
    std::lock_guard lock(w.mu);
    w.stop = true;
    t = std::move(w.thread);
  }
  w.cv.notify_all();
  if (t.joinable()) t.join();
}

namespace {
// yt-dlp's options known by version alone: the first release known to have each.
struct OptionSince {
  Tool tool;
  const char* option;
  const char* version;
};
constexpr OptionSince OPTIONS_SINCE[] = {
    {Tool::YtDlp, "--js-runtimes", "2025.11.12"},   // the release that brought external JavaScript runtimes
    {Tool::Ffprobe, "-show_stream_groups", "7.0"},  // stream groups (HEIF tile grids) came with FFmpeg 7.0
};

// The release in a probed version line: yt-dlp prints it alone, ffmpeg and ffprobe as the word after
// "version" ("ffprobe version 5.1.9-0+deb12u1 Copyright ..."), which is what their files tell.
std::string release_of(Tool tool, const std::string& line) {
  if (tool != Tool::Ffmpeg && tool != Tool::Ffprobe) return line;
  const std::string key = " version ";
  size_t at = line.find(key);
  if (at == std::string::npos) return line;
  at += key.size();
  return line.substr(at, line.find(' ', at) == std::string::npos ? std::string::npos : line.find(' ', at) - at);
}

// The version the binary's own files tell (yt-dlp, ffmpeg, ffprobe), read once per binary.
std::optional<std::string> version_from_files(Tool tool, const Keys& k) {
  if (tool == Tool::GalleryDl) return std::nullopt;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_version_memory.find(k.mem_key);
    if (it != g_version_memory.end()) return it->second;
  }
  const fs::path real = foundation::path_from_utf8(k.id.real_path);
  auto v = tool == Tool::YtDlp ? ytdlp_version_from_files(real) : ffmpeg_version_from_files(real);
  std::lock_guard lock(g_mutex);
  g_version_memory[k.mem_key] = v;
  return v;
}

// A cached entry of the same tool and version (another copy of the program, or the same one touched).
std::optional<ToolOptions> cached_by_version(Tool tool, const std::string& version) {
  fs::path cf = cache_file();
  if (cf.empty()) return std::nullopt;
  Json cache;
  {
    std::lock_guard lock(g_file_mutex);
    cache = read_cache(cf);
  }
  const std::string prefix = std::string(tool_name(tool)) + "|";
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it.key().rfind(prefix, 0) != 0) continue;
    auto o = options_of(tool, it.value());
    if (o && release_of(tool, o->version) == version) return o;
  }
  return std::nullopt;
}
}  // namespace

std::optional<ToolOptions> known_tool_options(Tool tool, const fs::path& path_in) {
  fs::path path = path_in.empty() ? settled_path(tool) : path_in;
  auto k = keys_of(tool, path);
  if (!k) return std::nullopt;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_memory.find(k->mem_key);
    if (it != g_memory.end() && it->second) return it->second;
  }
  std::optional<ToolOptions> found;
  Json entry = cached_entry(cache_file(), k->key);
  if (auto cached = options_of(tool, entry); cached && same_identity(entry, k->id)) found = cached;
  if (!found)
    if (auto v = version_from_files(tool, *k)) found = cached_by_version(tool, *v);
  if (!found) {
    ask_background_probe(tool, path, *k);
    return std::nullopt;
  }
  std::lock_guard lock(g_mutex);
  g_memory[k->mem_key] = found;
  return found;
}

Knowledge tool_knows(Tool tool, const std::string& option, const fs::path& path_in) {
  auto o = known_tool_options(tool, path_in);
  std::optional<std::string> version;
  Knowledge answer = Knowledge::Unknown;
  if (o) {
    version = o->version;
    answer = o->options.count(option) ? Knowledge::Yes : Knowledge::No;
  } else {
    // Not probed yet: the version its files tell may still be enough.
    fs::path path = path_in.empty() ? settled_path(tool) : path_in;
    if (auto k = keys_of(tool, path)) version = version_from_files(tool, *k);
    if (version)
      for (const auto& since : OPTIONS_SINCE)
        if (since.tool == tool && option == since.option && version_tuple(*version) >= version_tuple(since.version))
          answer = Knowledge::Yes;
  }
  if (answer == Knowledge::Yes) return answer;
  std::string key = std::string(tool_name(tool)) + "|" + version.value_or("?") + "|" + option;
  bool first = false;
  {
    std::lock_guard lock(g_mutex);
    first = g_logged.insert(key).second;
  }
  if (first)
    foundation::log_info(answer == Knowledge::No ? std::string(tool_name(tool)) + " " + *version + " does not know " +
                                                       option + ": the option is left out"
                                                 : std::string(tool_name(tool)) + " is not probed yet: " + option +
                                                       " is left out until its options are known");
  return answer;
}

bool tool_supports(Tool tool, const std::string& option) { return tool_knows(tool, option) == Knowledge::Yes; }

std::optional<std::string> known_tool_fact(const std::string& name, const fs::path& path_in) {
  auto probe = fact_probe(name);
  if (!probe) return std::nullopt;
  fs::path path = path_in.empty() ? settled_path(probe->first) : path_in;
  auto k = keys_of(probe->first, path);
  if (!k) return std::nullopt;
  const std::string mem = k->mem_key + "|" + name;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_fact_memory.find(mem);
    if (it != g_fact_memory.end() && it->second) return it->second;
  }
  auto found = cached_fact(cache_file(), *k, name);
  if (!found) {
    ask_background_probe(probe->first, path, *k, name);
    return std::nullopt;
  }
  std::lock_guard lock(g_mutex);
  g_fact_memory[mem] = found;
  return found;
}

std::optional<std::string> known_tool_version(Tool tool, const fs::path& path_in) {
  fs::path path = path_in.empty() ? settled_path(tool) : path_in;
  auto k = keys_of(tool, path);
  if (!k) return std::nullopt;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_memory.find(k->mem_key);
    if (it != g_memory.end() && it->second) return release_of(tool, it->second->version);
  }
  Json entry = cached_entry(cache_file(), k->key);
  if (auto cached = options_of(tool, entry); cached && same_identity(entry, k->id))
    return release_of(tool, cached->version);
  return version_from_files(tool, *k);
}

void clear_probe_memory() {
  std::lock_guard lock(g_mutex);
  g_memory.clear();
  g_fact_memory.clear();
  g_logged.clear();
  g_version_memory.clear();
}

}  // namespace tarv::tools
