/*
 * Fetches a signed list of command-line tools, compares it with the digests kept in a stamp file,
 * downloads what differs into a work folder and renames the results into the tool folder. The
 * stamp steers the flow: bins_a_telecharger compares against it, installer_bins removes it before
 * the first rename and writes it back after the last, and bins_linux_requis reads it to decide
 * whether a first installation is needed. Failures travel inside the result structs as a BinError.
 * The background pass runs the same installation but holds back updates of yt-dlp and gallery-dl.
 */
#include "tools/linux_bins.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "foundation/safe_json.h"
#include "tools/http_fetch.h"
#include "tools/tool_paths.h"
#include "tools/tool_probe.h"
#include "tools/tools_support.h"
#include "signing/signed_manifest.h"
#include "foundation/threads.h"

namespace tarv::tools {
namespace fs = std::filesystem;

namespace {
constexpr double DOWNLOAD_TIMEOUT_S = 30;
constexpr uint64_t MAX_UNANNOUNCED_BYTES = 1ull << 30;  // a tool without a size still has a bound
constexpr uint64_t MAX_MANIFEST_BYTES = 1ull << 20;

fs::path folder_or_default(const fs::path& dossier) {
  return dossier.empty() ? foundation::app_paths().persistent_bin_dir : dossier;
}

// One plain file name: no separator, not "." or "..", not hidden (the stamp and work folders are), no NUL.
bool safe_tool_name(const std::string& n) {
  if (n.empty() || n.size() > 255 || n[0] == '.') return false;
  // The name is later joined to the tool folder, so a separator could lead the path out of it, and
  // a NUL would cut the path short in system calls.
  return n.find('/') == std::string::npos && n.find('\\') == std::string::npos && n.find('\0') == std::string::npos;
}

// Lowercase only, because the digest is later compared as plain text with the download's digest
// and with the stamp.
bool hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A cause puts its word in both fields, so code that prints only `message` still shows something;
// general() leaves `cause` empty, which is what is_cause() tests.
BinError cause(const std::string& c) { return BinError{c, c}; }
BinError general(const std::string& m) { return BinError{"", m}; }

HttpOptions tools_http(double timeout_s, uint64_t max_bytes) {
  HttpOptions o;
  o.timeout_s = timeout_s;
  o.max_bytes = max_bytes;
  o.use_shipped_ca = false;  // the TLS library's default trust, as the rest of the Linux set-up
  o.headers = {"User-Agent: tarv-app"};
  return o;
}

struct Entry {
  std::string name, url, sha256;
  uint64_t size = 0;
};

// Validates the whole list before anything is downloaded.
bool parse_entries(const Json& entrees, std::vector<Entry>& out, std::string& error) {
  // On failure `out` may already hold the entries before the faulty one, so a caller must not use
  // it after false.
  if (!entrees.is_array()) {
    error = "The tools manifest's bin list is not a list";
    return false;
  }
  for (const auto& e : entrees) {
    if (!e.is_object()) {
      error = "A tools manifest entry is not an object";
      return false;
    }
    Entry x;
    // All three fields are checked before the first get<std::string>(), which would throw on a
    // missing or non-string value.
    for (const char* k : {"name", "url", "sha256"}) {
      if (!e.contains(k) || !e[k].is_string()) {
        error = std::string("A tools manifest entry lacks ") + k;
        return false;
      }
    }
    x.name = e["name"].get<std::string>();
    x.url = e["url"].get<std::string>();
    x.sha256 = e["sha256"].get<std::string>();
    if (!safe_tool_name(x.name)) {
      error = "Unsafe tool name in the tools manifest: " + x.name;
      return false;
    }
    if (!hex64(x.sha256)) {
      error = "Malformed SHA-256 in the tools manifest for " + x.name;
      return false;
    }
    // A missing size, null and false all mean "not announced" and become 0; installer_bins then
    // applies MAX_UNANNOUNCED_BYTES instead.
    const Json& s = e.contains("size") ? e["size"] : Json(nullptr);
    if (s.is_null() || (s.is_boolean() && !s.get<bool>())) {
      x.size = 0;
    } else if (s.is_number_unsigned()) {
      // Tested before is_number_integer(), which is also true for unsigned values: one above the
      // int64_t range would otherwise be read as negative.
      x.size = s.get<uint64_t>();
    } else if (s.is_number_integer()) {
      if (s.get<int64_t>() < 0) {
        error = "Invalid size in the tools manifest for " + x.name;
        return false;
      }
      x.size = static_cast<uint64_t>(s.get<int64_t>());
    } else if (s.is_number_float()) {
      double d = s.get<double>();
      // The bound keeps the cast below within uint64_t, since converting an out-of-range double is
      // undefined. A fraction is dropped: 1234.9 becomes 1234.
      if (!std::isfinite(d) || d < 0 || d > 1e15) {
        error = "Invalid size in the tools manifest for " + x.name;
        return false;
      }
      x.size = static_cast<uint64_t>(d);
    } else if (s.is_string() && !s.get<std::string>().empty() &&
               s.get<std::string>().find_first_not_of("0123456789") == std::string::npos &&
               s.get<std::string>().size() <= 15) {
      // At most 15 digits and nothing else, so stoull can neither throw nor overflow: "007" gives
      // 7, while "-5" falls through to the error.
      x.size = std::stoull(s.get<std::string>());
    } else if (s.is_boolean()) {
      x.size = 1;
    } else {
      error = "Invalid size in the tools manifest for " + x.name;
      return false;
    }
    out.push_back(x);
  }
  return true;
}
}  // namespace

std::string linux_bin_message(const std::string& c) {
  if (c == "offline") return "No internet connection. Check your connection and try again.";
  if (c == "corrupt") return "A downloaded file was damaged. Try again.";
  if (c == "disk") return "Can't write to the disk. Free some space and try again.";
  return "Can't reach the download server. Try again in a moment.";
}

std::string linux_bin_manifest_url() {
  const char* url = std::getenv("TARV_BIN_MANIFEST");
  if (url && *url) return url;
  return signing::app_update_origin() + "latest-linux.json";
}

ManifestResult charger_manifeste_bin(const std::string& url, double timeout_s) {
  ManifestResult r;
  std::string address = url.empty() ? linux_bin_manifest_url() : url;
  auto got = http_get(address, tools_http(timeout_s, MAX_MANIFEST_BYTES));
  if (!got.ok) {
    // Only "offline" keeps its own word; other fetch failures are folded into "server".
    r.error = cause(got.cause == "offline" ? "offline" : "server");
    return r;
  }
  auto payload = signing::parse_signed_latest(got.body);
  // A body that yields no verified payload and a payload without "bin" look the same to the
  // caller. The shape of "bin" is not checked here but in parse_entries.
  if (!payload || !payload->contains("bin")) {
    r.error = cause("server");
    return r;
  }
  r.ok = true;
  r.entries = (*payload)["bin"];
  return r;
}

std::map<std::string, std::string> bins_installes(const fs::path& dossier) {
  fs::path dir = folder_or_default(dossier);
  std::map<std::string, std::string> out;
  std::ifstream in(dir / foundation::path_from_utf8(LINUX_BIN_STAMP), std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = foundation::parse_json(ss.str());
  if (!j || !j->is_object()) return {};
  for (auto it = j->begin(); it != j->end(); ++it) {
    std::error_code ec;
    // One bad name or missing file voids the whole map. If ffprobe is listed but deleted, the
    // result is empty and bins_a_telecharger asks for all the tools again. Only presence is
    // tested; the files are not hashed.
    if (!safe_tool_name(it.key()) || !fs::is_regular_file(dir / foundation::path_from_utf8(it.key()), ec)) return {};
    // A value that is not a string is kept as its JSON text, for example true as "true", which
    // differs from a SHA-256 and so marks the tool as changed.
    out[it.key()] = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
  }
  return out;
}

Json bins_a_telecharger(const Json& entrees, const fs::path& dossier, const std::set<std::string>& garder) {
  auto stamp = bins_installes(dossier);
  Json out = Json::array();
  if (!entrees.is_array()) return out;
  for (const auto& e : entrees) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) continue;
    std::string name = e["name"].get<std::string>();
    std::string sha = e.contains("sha256") && e["sha256"].is_string() ? e["sha256"].get<std::string>() : "";
    auto it = stamp.find(name);
    bool changed = it == stamp.end() || it->second != sha;
    // `garder` holds back an update, not a first installation: a listed yt-dlp with an older
    // digest in the stamp is skipped, but one absent from the stamp is still returned.
    bool kept = garder.count(name) && it != stamp.end();
    if (changed && !kept) out.push_back(e);
  }
  return out;
}

InstallResult installer_bins(const Json& entrees, const fs::path& dossier, const Progress& progression,
                             const std::set<std::string>& garder) {
  InstallResult r;
  std::vector<Entry> all;
  std::string err;
  if (!parse_entries(entrees, all, err)) {
    r.error = general(err);
    return r;
  }
  fs::path dir = folder_or_default(dossier);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    r.error = general("Cannot create " + foundation::path_to_utf8(dir) + ": " + ec.message());
    return r;
  }
  Json todo_json = bins_a_telecharger(entrees, dir, garder);
  std::vector<Entry> todo;
  // These entries come from a list that has already passed parse_entries, so this call only
  // converts them and its result needs no check.
  parse_entries(todo_json, todo, err);
  // Nothing to download is a finished job only when a valid stamp exists. Without one, an empty
  // manifest list goes on and commits an empty stamp.
  if (todo.empty() && !bins_installes(dir).empty()) {
    r.ok = true;
    return r;
  }
  // `total` sums announced sizes only. A tool without a size adds to `fait` but not to `total`, so
  // a progress receiver must accept `fait` going past `total`.
  uint64_t total = 0, fait = 0;
  for (const auto& e : todo) total += e.size;

  std::string werr;
  // Created under the tool folder, so the commit renames stay within one folder tree; leaving
  // early before the commit keeps the installed tools and stamp as they were.
  auto work_folder = WorkFolder::create(dir, ".dl-", werr);
  if (!work_folder) {
    r.error = general(werr);
    return r;
  }
  const fs::path tmp = work_folder->path();

  // Every file is downloaded and verified before anything in the tool folder changes.
  for (const auto& e : todo) {
    if (!url_allowed(e.url)) {
      r.error = cause("server");
      return r;
    }
    // An announced size is also the limit: an entry of 1000 bytes is stopped beyond 1000. A
    // shorter file passes here and fails on its digest below.
    HttpOptions o = tools_http(DOWNLOAD_TIMEOUT_S, e.size > 0 ? e.size : MAX_UNANNOUNCED_BYTES);
    fs::path part = tmp / foundation::path_from_utf8(e.name + ".part");
    auto d = http_download(e.url, part, o, [&](uint64_t n) {
      fait += n;
      if (progression) progression(fait, total);
    });
    if (!d.ok) {
      // More bytes than the manifest announced cannot be the listed file.
      r.error = cause(d.cause == "size"      ? "corrupt"
                      : d.cause == "disk"    ? "disk"
                      : d.cause == "offline" ? "offline"
                                             : "server");
      return r;
    }
    if (d.sha256 != e.sha256) {
      r.error = cause("corrupt");
      return r;
    }
    // The mode is set while the file is still in the work folder, so a tool is already executable
    // when it appears in the tool folder.
    if (!foundation::set_mode(part, 0755)) {
      r.error = general("Cannot set the mode of " + foundation::path_to_utf8(part) + ": " + std::strerror(errno));
      return r;
    }
    // rename_file yields a true value on failure. Dropping ".part" gives the verified file the
    // name that the commit loop looks for.
    if (foundation::rename_file(part, tmp / foundation::path_from_utf8(e.name))) {
      r.error = cause("disk");
      return r;
    }
  }

  auto inst = bins_installes(dir);
  // Commit: the stamp goes first and comes back last, so an interrupted commit reads as "not installed".
  std::error_code unlinked;
  // remove() returns false without an error when there is no stamp, as on a first installation;
  // only false with an error set stops the commit.
  if (!fs::remove(dir / foundation::path_from_utf8(LINUX_BIN_STAMP), unlinked) && unlinked) {
    r.error = cause("disk");
    return r;
  }
  // A failure in this loop leaves no stamp, so the next call finds nothing installed and downloads
  // the whole list again, held-back tools included.
  for (const auto& e : todo) {
    if (foundation::rename_file(tmp / foundation::path_from_utf8(e.name), dir / foundation::path_from_utf8(e.name))) {
      r.error = cause("disk");
      return r;
    }
    inst[e.name] = e.sha256;
  }
  Json stamp = Json::object();
  std::set<std::string> listed;
  // Tools that the manifest no longer lists drop out of the stamp here; their files stay in the
  // folder.
  for (const auto& e : all) listed.insert(e.name);
  for (const auto& [name, sha] : inst)
    if (listed.count(name)) stamp[name] = sha;
  // Quiet: a failed stamp is reported to the caller as a disk error, not logged.
  auto written = foundation::write_file_atomic(tmp / foundation::path_from_utf8(LINUX_BIN_STAMP),
                                               foundation::py_dumps(stamp), 0644, true);
  // The stamp is written in full in the work folder and then renamed, so a reader does not meet a
  // half-written one.
  if (!written.ok || foundation::rename_file(tmp / foundation::path_from_utf8(LINUX_BIN_STAMP),
                                             dir / foundation::path_from_utf8(LINUX_BIN_STAMP))) {
    r.error = cause("disk");
    return r;
  }
  r.ok = true;
  for (const auto& e : todo) r.installed.push_back(e.name);
  // The new programs' facts (version, options) are read now, at install, not by the first job that needs them.
  for (const auto& name : r.installed) {
    // Names without a Tool value, gifsicle for example, are installed but not probed. The probe
    // results are not looked at: the installation already counts as done.
    std::optional<Tool> t = name == "yt-dlp"       ? std::optional<Tool>(Tool::YtDlp)
                            : name == "gallery-dl" ? std::optional<Tool>(Tool::GalleryDl)
                            : name == "ffprobe"    ? std::optional<Tool>(Tool::Ffprobe)
                            : name == "ffmpeg"     ? std::optional<Tool>(Tool::Ffmpeg)
                                                   : std::nullopt;
    if (!t) continue;
    probe_tool(*t, dir / foundation::path_from_utf8(name));
    if (*t == Tool::Ffmpeg)
      for (const char* f : {FACT_PALETTEGEN_HELP, FACT_PALETTEUSE_HELP})
        tool_fact(f, dir / foundation::path_from_utf8(name));
  }
  return r;
}

InstallResult installer_bins_du_manifeste(const Progress& progression, const std::set<std::string>& garder) {
  auto m = charger_manifeste_bin();
  if (!m.ok) {
    InstallResult r;
    r.error = m.error;
    return r;
  }
  return installer_bins(m.entries, {}, progression, garder);
}

void maj_bins_linux_pass() {
  try {
    // Tools recorded in the stamp under these two names keep their version here; the others are
    // refreshed when their digest changes.
    auto r = installer_bins_du_manifeste({}, {"yt-dlp", "gallery-dl"});
    if (!r.ok) {
      foundation::log_warning("Linux binaries update skipped: " + r.error.message);
      return;
    }
    if (!r.installed.empty()) {
      std::string list = "[";
      // Builds a list such as ['ffmpeg', 'ffprobe'], with the separator placed before each name
      // but the first.
      for (size_t i = 0; i < r.installed.size(); ++i) list += (i ? ", '" : "'") + r.installed[i] + "'";
      foundation::log_info("Linux binaries updated: " + list + "]");
    }
  } catch (const std::exception& e) {
    foundation::log_warning(std::string("Linux binaries update skipped: ") + e.what());
  }
}

void maj_bins_linux_en_arriere_plan(double delai_s) {
  // The delay is captured by value because this function returns while the thread is still
  // sleeping.
  foundation::start_thread("bins-update", [delai_s] {
    std::this_thread::sleep_for(std::chrono::duration<double>(delai_s));
    maj_bins_linux_pass();
  }).detach();
}

bool system_tools_present() {
  // All or nothing: a single tool that is neither overridden nor found makes the answer false.
  for (const char* name : {"ffmpeg", "ffprobe", "yt-dlp", "gallery-dl", "gifsicle"})
    if (!binary_override(name) && !which(name)) return false;
  return true;
}

bool bins_linux_requis() {
#ifdef _WIN32
  return false;
#else
  const char* appimage = std::getenv("APPIMAGE");
  // The AppImage runtime sets APPIMAGE; an empty value counts as unset. A run that is not packaged
  // stops at this test and reads neither the stamp nor the search path.
  bool packaged = foundation::app_paths().frozen || (appimage && *appimage);
  // The system's tools (a package's dependencies) serve as they are: nothing to download, no network needed.
  return packaged && bins_installes().empty() && !system_tools_present();
#endif
}

}  // namespace tarv::tools
