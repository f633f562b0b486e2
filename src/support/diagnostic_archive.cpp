// The diagnostic archive on the Desktop and the system information it holds.
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <utility>
#include <stdexcept>
#include <vector>

#include "config/config.h"
#include "desktop/open_files.h"
#include "ffmpeg/encoders.h"
#include "foundation/threads.h"
#include "foundation/history.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "foundation/safe_json.h"
#include "foundation/settings.h"
#include "foundation/utf8.h"
#include "foundation/version.h"
#include "plateforme/child_process.h"
#include "plateforme/plateforme_identite.h"
#include "support/reports.h"
#include "support/scrub.h"
#include "tools/tool_paths.h"
#include "tools/tool_probe.h"

namespace tarv::support {
namespace {

std::string pretty(const Json& v) {
  foundation::PyDumpOptions o;
  o.indent = 2;
  o.ensure_ascii = false;
  return foundation::py_dumps(v, o);
}

std::string local_time(std::time_t t, const char* format) {
  std::tm tm = foundation::local_time(t).value_or(std::tm{});
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The extension build id shipped in the install folder, when it has the expected form.
Json expected_extension_build_id() {
  try {
    Json v = foundation::read_json_file_safe(foundation::app_paths().base_dir / "extension" / "build-id.json", Json());
    if (v.is_object() && v.contains("id") && v["id"].is_string() && !v["id"].get<std::string>().empty()) return v["id"];
  } catch (...) {
    // Unreadable: the report says the id is unknown.
  }
  return nullptr;
}

struct Entry {
  std::string name;
  std::string data;
};

// What zip's own default is: level 9 costs about twice the time on logs for a few per cent.
constexpr zip_uint32_t DEFLATE_LEVEL = 6;
constexpr zip_uint32_t REPORT_ENTRY_MODE = 0100644;  // S_IFREG | rw-r--r--

using foundation::rename_no_replace;

std::string zip_failure(zip_error_t* ze) {
  std::string msg = zip_error_strerror(ze);
  zip_error_fini(ze);
  return msg;
}

// One archive member deflated on the thread that made it: a one-entry archive in memory, which the final archive
// copies as it is (its compressed bytes are not deflated again), so the logs compress side by side and while the
// version commands run.
class PackedEntry {
 public:
  PackedEntry(const Entry& e, std::time_t stamp) : name_(e.name) {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &ze);
    if (!buffer) throw std::runtime_error("cannot compress " + name_ + ": " + zip_failure(&ze));
    zip_t* writer = zip_open_from_source(buffer, ZIP_TRUNCATE, &ze);
    if (!writer) {
      zip_source_free(buffer);
      throw std::runtime_error("cannot compress " + name_ + ": " + zip_failure(&ze));
    }
    zip_error_fini(&ze);
    // The buffer outlives the writer: it is read back below.
    zip_source_keep(buffer);
    zip_source_t* src = zip_source_buffer(writer, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = src ? zip_file_add(writer, name_.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0 ||
        zip_set_file_compression(writer, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0 ||
        zip_file_set_mtime(writer, static_cast<zip_uint64_t>(idx), stamp, 0) != 0 || zip_close(writer) != 0) {
      std::string msg = zip_strerror(writer);
      if (src && idx < 0) zip_source_free(src);
      zip_discard(writer);
      zip_source_free(buffer);
      throw std::runtime_error("cannot compress " + name_ + ": " + msg);
    }
    zip_error_init(&ze);
    reader_ = zip_open_from_source(buffer, ZIP_RDONLY, &ze);
    if (!reader_) {
      zip_source_free(buffer);
      throw std::runtime_error("cannot compress " + name_ + ": " + zip_failure(&ze));
    }
    zip_error_fini(&ze);
  }
  PackedEntry(PackedEntry&& o) noexcept : name_(std::move(o.name_)), reader_(std::exchange(o.reader_, nullptr)) {}
  PackedEntry& operator=(PackedEntry&&) = delete;
  ~PackedEntry() {
    if (reader_) zip_discard(reader_);
  }
  const std::string& name() const { return name_; }
  // A source of the compressed member for `into`; the entry must outlive `into`'s close.
  zip_source_t* source_for(zip_t* into) const { return zip_source_zip(into, reader_, 0, ZIP_FL_COMPRESSED, 0, -1); }

 private:
  std::string name_;
  zip_t* reader_ = nullptr;
};

void write_zip(const fs::path& part, const std::vector<PackedEntry>& packed, const std::vector<Entry>& entries,
               std::time_t stamp) {
  int err = 0;
  zip_t* za = zip_open(foundation::path_to_utf8(part).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    throw std::runtime_error("cannot write " + foundation::path_to_utf8(part.filename()) + ": " + zip_failure(&ze));
  }
  auto add = [&](const std::string& name, zip_source_t* src) {
    if (!src) {
      zip_discard(za);
      throw std::runtime_error("cannot add " + name);
    }
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      std::string msg = zip_strerror(za);
      zip_discard(za);
      throw std::runtime_error("cannot add " + name + ": " + msg);
    }
    // libzip stores an entry that does not shrink as is unless told: every entry is Deflate. A packed entry is
    // already Deflate, so its bytes are copied.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, DEFLATE_LEVEL);
    zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), stamp, 0);
    // A plain file readable by all, writable by its owner only, as unzip then restores it (libzip's default
    // is 0666, world-writable).
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, REPORT_ENTRY_MODE << 16);
  };
  for (const auto& p : packed) add(p.name(), p.source_for(za));
  for (const auto& e : entries) add(e.name, zip_source_buffer(za, e.data.data(), e.data.size(), 0));
  if (zip_close(za) != 0) {
    std::string msg = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("cannot write " + foundation::path_to_utf8(part.filename()) + ": " + msg);
  }
}

}  // namespace

std::optional<std::string> diag_first_line(const std::string& exe, const std::string& flag, double timeout_s) {
  try {
    auto r = plateforme::run_capture_split({exe, flag}, timeout_s);
    if (!r.started || r.timed_out) return std::nullopt;
    std::string out = plateforme::utf8_with_replacement(r.out);
    std::string err = plateforme::utf8_with_replacement(r.err);
    std::string text = foundation::strip_ascii(!out.empty() ? out : err);
    if (text.empty()) return std::nullopt;
    size_t e = text.find_first_of("\r\n");
    return foundation::strip_ascii(text.substr(0, e));
  } catch (...) {
    return std::nullopt;
  }
}

Json collect_diagnostic_system_info() {
  const auto& paths = foundation::app_paths();
  Json app = Json::object();
  auto version = foundation::app_version();
  app["version"] = version ? Json(*version) : Json();
#ifdef _WIN32
  app["build"] = paths.frozen ? "exe" : "source";
#else
  // How this Linux program was installed: the Debian package, an AppImage, or a build tree.
  const char* appimage = std::getenv("APPIMAGE");
  app["build"] = foundation::installed_by_package_manager() ? "deb"
                 : appimage && *appimage                    ? "appimage"
                 : paths.frozen                             ? "packaged"
                                                            : "source";
#endif
  app["extension_build_id"] = expected_extension_build_id();
  try {
    fs::path exe = paths.executable.empty() ? foundation::executable_file() : paths.executable;
    if (auto st = foundation::file_status(exe))
      app["modified"] = local_time(static_cast<std::time_t>(st->mtime_ns / 1000000000), "%Y-%m-%dT%H:%M:%S");
  } catch (...) {
    // The report leaves the date out.
  }
  Json info = Json::object();
  info["app"] = app;
  Json system = Json::object();
  if (auto u = foundation::system_name(); !u.system.empty())
    system["platform"] = u.system + "-" + u.release + "-" + u.version;
  for (const auto& [k, v] : plateforme::os_version()) system[k] = v ? Json(*v) : Json();
#ifdef _WIN32
  auto wv = webview2_version();
  info["webview2"] = wv ? Json(*wv) : Json();
  info["windows"] = system;
#else
  info["system"] = system;
#endif
  // The version lines: what the tools' probes already read (cached per binary) needs no run; the others run
  // side by side, each a whole start of a program (yt-dlp's alone is about half a second).
  auto node = tools::node_runtime_path();
  foundation::Beside<std::optional<std::string>> node_line("diag-version", [&node]() -> std::optional<std::string> {
    return node ? diag_first_line(*node, "--version") : std::nullopt;
  });
  struct Row {
    const char* name;
    const char* flag;
    std::optional<tools::Tool> probed;
  };
  const Row rows[] = {{"yt-dlp", "--version", tools::Tool::YtDlp},
                      {"gallery-dl", "--version", tools::Tool::GalleryDl},
                      {"ffmpeg", "-version", tools::Tool::Ffmpeg},
                      {"ffprobe", "-version", tools::Tool::Ffprobe},
                      {"gifsicle", "--version", std::nullopt}};
  std::vector<foundation::Beside<Json>> lines;
  for (const auto& row : rows)
    lines.emplace_back("diag-version", [row]() -> Json {
      try {
        fs::path p = tools::get_binary_path(row.name);
        std::error_code ec;
        if (p.empty() || !fs::exists(p, ec)) return nullptr;
        if (row.probed)
          if (auto known = tools::known_tool_options(*row.probed, p); known && !known->version.empty())
            return known->version;
        if (auto line = diag_first_line(foundation::path_to_utf8(p), row.flag)) return *line;
      } catch (...) {
        // The report gives no version for that tool.
      }
      return nullptr;
    });
  auto first_node = node_line.get();
  info["node"] = first_node ? Json(*first_node) : Json();
  Json engines = Json::object();
  for (size_t i = 0; i < lines.size(); ++i) engines[rows[i].name] = lines[i].get();
  info["engines"] = engines;
  info["gpu"] = ffmpeg::gpu_diagnostic_snapshot();
  return info;
}

fs::path build_diagnostic_report(const fs::path& dest_dir, const fs::path& data_dir, const std::string& home,
                                 const Json& system_info, std::optional<std::time_t> now) {
  return build_diagnostic_report(
      dest_dir, data_dir, home, [&system_info] { return system_info; }, now);
}

fs::path build_diagnostic_report(const fs::path& dest_dir, const fs::path& data_dir, const std::string& home,
                                 const std::function<Json()>& system_info, std::optional<std::time_t> now) {
  const std::time_t created = now ? *now : std::time(nullptr);
  std::error_code ec;
  fs::create_directories(dest_dir, ec);
  if (ec) throw std::runtime_error("cannot create " + foundation::path_to_utf8(dest_dir) + ": " + ec.message());
  std::vector<Entry> entries;
  // Logs: app.log and its backups in name order, then the other logs of the data folder.
  std::vector<std::string> logs;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = foundation::path_to_utf8(it->path().filename());
    if (name.rfind("app.log", 0) == 0) logs.push_back(name);
  }
  std::sort(logs.begin(), logs.end());
  for (auto n : config::DIAG_LOG_FILES) logs.emplace_back(n);
  // Each log is read, scrubbed and compressed on a thread of its own (megabytes each); the archive keeps their
  // order.
  std::vector<foundation::Beside<PackedEntry>> scrubbed;
  for (const auto& name : logs) {
    fs::path p = data_dir / foundation::path_from_utf8(name);
    if (!fs::is_regular_file(p, ec)) continue;
    scrubbed.emplace_back("diag-scrub", [p, name, &home, created]() -> PackedEntry {
      std::string error;
      auto tail = diag_read_tail(p, config::DIAG_LOG_MAX_BYTES, &error);
      if (tail) return PackedEntry({"logs/" + name, diag_scrub(*tail, home)}, created);
      return PackedEntry({"logs/" + name + ".unreadable.txt", diag_scrub(error, home)}, created);
    });
  }
  std::vector<PackedEntry> packed;
  for (auto& f : scrubbed) packed.push_back(f.get());
  Json history = foundation::read_history_file(data_dir / "history.json");
  Json settings = foundation::read_json_file_safe(data_dir / "app_settings.json", Json::object());
  if (!settings.is_object()) settings = Json::object();
  entries.push_back({"recent_failures.json", pretty(diag_failures(history, home, config::DIAG_FAILURES_MAX))});
  entries.push_back({"settings.json", pretty(diag_scrub_obj(settings, home))});
  Json sys = system_info();
  if (!sys.is_object()) sys = Json::object();
  entries.push_back({"system.json", pretty(diag_scrub_obj(sys, home))});
  Json gpu = Json::object();
  gpu["probe_cache"] = foundation::read_json_file_safe(data_dir / "cache" / "gpu_encoders.json", Json());
  gpu["cpu_fallbacks"] = foundation::read_json_file_safe(data_dir / "cache" / "gpu_fallbacks.json", Json::array());
  entries.push_back({"gpu.json", pretty(diag_scrub_obj(gpu, home))});
  entries.push_back({"README.txt", "Tarv - diagnostic report\nCreated " + local_time(created, "%Y-%m-%d %H:%M:%S") +
                                       "\n\nContents: app logs, the last failed jobs, versions, graphics cards and "
                                       "settings.\nNever included: cookies, account profiles, passwords, tokens.\n" +
                                       std::string("Your user folder is shown as ") +
                                       (home.empty() || home[0] == '/' ? "~" : "%USERPROFILE%") +
                                       ".\n\nNothing was sent. To get help, "
                                       "post this file on Discord:\n" +
                                       std::string(config::SUPPORT_DISCORD_URL) + "\n"});
  const std::string base = "Tarv diagnostic " + local_time(created, "%Y-%m-%d %H%M%S");
  // Two exports at once never share a file: a part file of its own, created exclusively, and a final
  // name that never replaces another archive.
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex rng_mu;
  fs::path part;
  for (int tries = 0;; ++tries) {
    uint64_t r;
    {
      std::lock_guard l(rng_mu);
      r = rng();
    }
    char tag[20];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(r));
    part = dest_dir / foundation::path_from_utf8(base + ".zip." + tag + ".part");
    int fd = foundation::open_file(part, foundation::OPEN_WRITE | foundation::OPEN_CREATE | foundation::OPEN_EXCLUSIVE,
                                   0600);
    if (fd >= 0) {
      foundation::close_file(fd);
      break;
    }
    if (errno != EEXIST || tries > 20)
      throw std::runtime_error("cannot create " + foundation::path_to_utf8(part) + ": " + std::strerror(errno));
  }
  write_zip(part, packed, entries, created);
  for (int n = 1; n < 100000; ++n) {
    fs::path final_path =
        dest_dir / foundation::path_from_utf8(n == 1 ? base + ".zip" : base + " (" + std::to_string(n) + ").zip");
    if (fs::exists(final_path, ec)) continue;
    if (rename_no_replace(part, final_path)) return final_path;
    if (errno != EEXIST) {
      // A file system without hard links: a plain rename of a name found free.
      fs::rename(part, final_path, ec);
      if (ec)
        throw std::runtime_error("cannot rename " + foundation::path_to_utf8(part.filename()) + ": " + ec.message());
      return final_path;
    }
  }
  throw std::runtime_error("no free archive name in " + foundation::path_to_utf8(dest_dir));
}

Json export_diagnostic_report(bool reveal) {
  fs::path path;
  try {
    fs::path dest = foundation::diag_desktop_dir();
    fs::path data = foundation::app_paths().documents_dir;
    std::string home = foundation::path_to_utf8(plateforme::home_dir());
    // The version commands (a program start each) run while the logs are scrubbed and compressed.
    foundation::Beside<Json> info("diag-system", collect_diagnostic_system_info);
    path = build_diagnostic_report(dest, data, home, [&info] { return info.get(); });
  } catch (const std::exception& e) {
    foundation::log_error(std::string("diagnostic report failed: ") + e.what());
    return Json{{"ok", false}, {"error", e.what()}};
  }
  foundation::log_info("diagnostic report written: " + foundation::path_to_utf8(path.filename()));
  if (reveal) {
    try {
      desktop::open_file_location(foundation::path_to_utf8(path));
    } catch (...) {
      // The report was written; opening its folder is only a convenience.
    }
  }
  return Json{
      {"ok", true}, {"path", foundation::path_to_utf8(path)}, {"name", foundation::path_to_utf8(path.filename())}};
}

}  // namespace tarv::support
