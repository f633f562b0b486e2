/*
 * Answers the page's questions about tool versions and carries out updates, turning failures into
 * JSON answers. A combined check first claims a process-wide flag, then looks for running jobs,
 * then takes the tools one after the other; a tool that belongs to another installer is skipped. A
 * successful update writes the time and version to the tool's state file, and the status calls
 * read that file back. Two pieces of state are shared between threads: the flag, which is atomic,
 * and the job hook, which has its own mutex.
 */
#include "foundation/os_files.h"
#include "tools/update_calls.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "foundation/log.h"
#include "foundation/os_info.h"
#include "foundation/paths.h"
#include "foundation/pyfmt.h"
#include "foundation/safe_json.h"
#include "plateforme/plateforme_process.h"
#include "tools/tool_paths.h"
#include "tools/tool_probe.h"
#include "tools/tools_support.h"
#include "tools/ytdlp_folder.h"

namespace tarv::tools {
namespace fs = std::filesystem;

namespace {
// Set while a combined check runs. The direct update calls neither test nor set it.
std::atomic<bool> g_updates_running{false};
std::mutex g_hook_mutex;
std::function<bool()> g_job_running_hook;

constexpr double VERSION_TIMEOUT_S = 10;
constexpr double SELF_UPDATE_TIMEOUT_S = 120;

Json fail(const std::string& e) { return Json{{"ok", false}, {"error", e}}; }

bool file_exists(const fs::path& p) {
  std::error_code ec;
  // A folder does not count as a program: a folder build lives in a folder that carries the tool's
  // own name, so a plain existence test could accept the folder itself.
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// {ok:false,error} when the state file holds JSON other than an object; else its last_check as it stands.
std::optional<Json> stored_last_check(const std::string& tool, std::string& error) {
  Json st = foundation::read_json_file_safe(update_state_file(tool), Json::object());
  if (!st.is_object()) {
    error = foundation::path_to_utf8(update_state_file(tool).filename()) + " does not hold a JSON object";
    return std::nullopt;
  }
  auto it = st.find("last_check");
  // A state without the key gives a JSON null, which is an answer. The empty optional is kept for
  // the error case, so callers must tell the two apart.
  return it == st.end() ? Json(nullptr) : *it;
}

void write_state(const std::string& tool, const std::string& last_check, const std::optional<std::string>& version) {
  Json st = Json::object();
  st["last_check"] = last_check;
  st["version"] = version ? Json(*version) : Json(nullptr);
  foundation::write_json_file_safe(update_state_file(tool), st);
}

// Runs the tool's own "-U" into `run`; the failure answer when it did not start, timed out or failed.
std::optional<Json> run_self_update(const std::string& tool, const fs::path& exe, SplitRun& run) {
  run = run_split_capture({foundation::path_to_utf8(exe), "-U"}, SELF_UPDATE_TIMEOUT_S);
  if (!run.started || run.timed_out) return fail(run.error);
  // Standard error is preferred as the reason, and standard output stands in when the tool wrote
  // nothing there. A run ended by a signal also comes here, since its exit code stays -1.
  if (run.exit_code != 0) return fail("Failed to update " + tool + ":\n" + (run.err.empty() ? run.out : run.err));
  return std::nullopt;
}

// Records the finished check in the tool's state file and gives the page's answer.
Json record_update(const std::string& tool, const std::string& out, const std::string& err, bool updated,
                   const std::optional<std::string>& version) {
  // One time stamp serves both the file and the answer, so the page shows the same text that a
  // later status call reads. Failed updates return before this point and leave the earlier check
  // in place.
  std::string now = foundation::iso_format(std::chrono::system_clock::now());
  write_state(tool, now, version);
  return Json{{"ok", true},
              {"stdout", out},
              {"stderr", err},
              {"updated", updated},
              {"version", version ? Json(*version) : Json(nullptr)},
              {"last_check", now}};
}

// The whole trimmed output is taken as the version. A failed start, a time-out, a non-zero exit
// code and blank output all give none.
std::optional<std::string> run_version(const fs::path& p) {
  auto r = run_probe({foundation::path_to_utf8(p), "--version"}, VERSION_TIMEOUT_S);
  if (!r.started || r.timed_out || r.exit_code != 0) return std::nullopt;
  std::string v = trim(r.output);
  if (v.empty()) return std::nullopt;
  return v;
}
// A tool outside the program's tool folders (the per-user one, the program's own bin) came with the system
// (a package's /usr/bin/yt-dlp) or is the user's own installation: its updates are its installer's, and
// asking it to update itself only fails.
bool outside_tool_folders(const fs::path& tool) {
  std::error_code ec;
  // Links are resolved first, so a link inside a tool folder that points to a system program
  // counts as outside. The weak form also accepts a path whose last parts do not exist.
  const fs::path file = fs::weakly_canonical(tool, ec);
  const auto& paths = foundation::app_paths();
  for (const fs::path& folder : {paths.persistent_bin_dir, paths.base_dir / "bin"}) {
    // An empty base_dir leaves the bare relative path "bin", which would be resolved against the
    // current directory and could match an unrelated folder.
    if (folder.empty() || folder == "bin") continue;
    const fs::path rel = file.lexically_relative(fs::weakly_canonical(folder, ec));
    // For the folder /a/bin, the file /a/bin/yt-dlp/x gives "yt-dlp/x" and is inside, while
    // /usr/bin/x gives "../../usr/bin/x" and is outside. An empty result means that no relative
    // path exists, as between two Windows drives.
    if (!rel.empty() && *rel.begin() != "..") return false;
  }
  return true;
}

// A tool of the system's (or the user's own installation), which the checks leave alone.
bool left_to_its_installer(const std::string& name) {
  // An overridden tool is not passed over in silence: it goes on to the update call, which refuses
  // it with a message that names the variable.
  if (binary_override(name)) return false;
  const fs::path tool = get_binary_path(name);
  // A missing tool is not left to an installer either, so the check goes on and reports that the
  // program was not found.
  return file_exists(tool) && outside_tool_folders(tool);
}

}  // namespace

fs::path update_state_file(const std::string& tool) {
  const auto& docs = foundation::app_paths().documents_dir;
  return docs / foundation::path_from_utf8(tool == "yt-dlp" ? "ytdlp_update.json" : "gallerydl_update.json");
}

void set_job_running_hook(std::function<bool()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_job_running_hook = std::move(hook);
}

std::optional<std::chrono::system_clock::time_point> parse_local_iso(const std::string& t) {
  // YYYY-MM-DDTHH:MM:SS or with .ffffff (1 to 6 digits)
  if (t.size() < 19) return std::nullopt;
  // Reads exactly n decimal digits. Signs and blanks are refused, which a library number parser
  // might accept.
  auto digits = [&](size_t pos, size_t n, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (i >= t.size() || t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, s;
  if (!digits(0, 4, Y) || t[4] != '-' || !digits(5, 2, M) || t[7] != '-' || !digits(8, 2, D) ||
      (t[10] != 'T' && t[10] != ' ') || !digits(11, 2, h) || t[13] != ':' || !digits(14, 2, m) || t[16] != ':' ||
      !digits(17, 2, s))
    return std::nullopt;
  long micro = 0;
  if (t.size() > 19) {
    // A point must be followed by 1 to 6 digits, which makes the whole text 21 to 26 characters
    // long.
    if (t[19] != '.' || t.size() < 21 || t.size() > 26) return std::nullopt;
    int frac = 0;
    size_t n = t.size() - 20;
    if (!digits(20, n, frac)) return std::nullopt;
    micro = frac;
    // The fraction is scaled to microseconds: ".5" is read as 5 with one digit, then multiplied by
    // ten five times to give 500000.
    for (size_t k = n; k < 6; ++k) micro *= 10;
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || s > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // A negative value lets mktime find out whether daylight saving time applied at that local time.
  tm.tm_isdst = -1;
  std::time_t tt = std::mktime(&tm);
  // -1 is mktime's error value but also a real time, the last second before the epoch. In local
  // time that second falls in 1969 or 1970 depending on the zone, so those years are let through.
  if (tt == static_cast<std::time_t>(-1) && !(Y == 1969 || Y == 1970)) return std::nullopt;
  // mktime moves an impossible date forward instead of refusing it: 2023-02-30 becomes March 2,
  // and the changed day and month give it away.
  if (tm.tm_mday != D || tm.tm_mon != M - 1) return std::nullopt;  // e.g. February 30
  return std::chrono::system_clock::from_time_t(tt) + std::chrono::microseconds(micro);
}

std::vector<std::pair<int, std::string>> child_processes(int root) {
  std::vector<std::pair<int, std::string>> out;
  for (auto& [pid, name] : plateforme::list_descendants_named(root)) out.emplace_back(static_cast<int>(pid), name);
  return out;
}

bool update_job_running() {
  std::function<bool()> hook;
  {
    // The hook is copied under the lock and called after its release, so a slow hook does not
    // block set_job_running_hook, and a hook that calls that function does not deadlock.
    std::lock_guard lock(g_hook_mutex);
    hook = g_job_running_hook;
  }
  if (hook) {
    try {
      if (hook()) return true;
    } catch (...) {
      // A failing check counts as no job running.
    }
  }
  for (const auto& [pid, name] : child_processes(static_cast<int>(foundation::process_id()))) {
    std::string low = name;
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Comparing the start of the lowered name also catches variants such as "yt-dlp_linux" or
    // "FFmpeg.exe".
    for (const char* prefix : UPDATE_BUSY_PREFIXES)
      if (low.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::vector<std::pair<std::string, LastCheck>> update_last_checks() {
  std::vector<std::pair<std::string, LastCheck>> out;
  for (const char* tool : {"yt-dlp", "gallery-dl"}) {
    if (left_to_its_installer(tool)) continue;
    LastCheck lc;
    Json st = foundation::read_json_file_safe(update_state_file(tool), Json::object());
    if (st.is_object()) {
      auto it = st.find("last_check");
      if (it != st.end() && it->is_string() && !it->get<std::string>().empty()) {
        lc.when = parse_local_iso(it->get<std::string>());
        // The text is kept only when it parsed, so a reader that finds `when` set can show the
        // text. A damaged entry looks the same as a tool that was never checked.
        if (lc.when) lc.text = it->get<std::string>();
      }
    }
    out.emplace_back(tool, lc);
  }
  return out;
}

namespace {
// A tool's version and its last update check, for the page. The version is probed once per binary (cached
// under its identity); a run only when that fails.
Json tool_version_answer(Tool tool, const std::string& name) {
  try {
    fs::path p = get_binary_path(name);
    if (!file_exists(p)) return fail(name + " binary not found");
    std::optional<std::string> v;
    if (auto probed = probe_tool(tool, p)) v = probed->version;
    // The plain run is the fallback both for a failed probe and for a probe without a version. If
    // it fails too, the answer is still ok, with a null version.
    if (!v) v = run_version(p);
    std::string err;
    auto lc = stored_last_check(name, err);
    if (!lc) return fail(err);
    return Json{{"ok", true}, {"version", v ? Json(*v) : Json(nullptr)}, {"last_check", *lc}};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
}  // namespace

Json get_ytdlp_version() { return tool_version_answer(Tool::YtDlp, "yt-dlp"); }

Json get_gallery_dl_version() { return tool_version_answer(Tool::GalleryDl, "gallery-dl"); }

Json update_ytdlp_at(const fs::path& exe) {
  try {
    if (!file_exists(exe)) return fail("yt-dlp binary not found");
    std::string out, err;
    bool updated = false;
    // A folder build cannot go through "-U" here: the whole folder is exchanged instead. For
    // <bin>/yt-dlp/<exe>, the parent's parent is the <bin> that update_ytdlp_dir expects.
    if (exe.parent_path().filename() == foundation::path_from_utf8(YTDLP_DIR_NAME)) {
      // When the installed program does not tell its version, this is none, and update_ytdlp_dir
      // then skips the comparison and fetches the release. This also replaces a broken build.
      auto current = read_exe_version(exe);
      auto r = update_ytdlp_dir(exe.parent_path().parent_path(), current, {}, foundation::path_to_utf8(exe.filename()));
      if (!r.ok) return fail("Failed to update yt-dlp:\n" + r.error);
      out = r.message;
      updated = r.updated;
    } else {
      SplitRun run;
      if (auto failed = run_self_update("yt-dlp", exe, run)) return *failed;
      out = run.out;
      err = run.err;
      // An exit code of 0 covers "already up to date" as well, so the tool's own message decides
      // whether something changed.
      updated = run.out.find("Updated yt-dlp to") != std::string::npos;
    }
    // The version is read again from the program on disk after the update, so the state file
    // records what is really installed.
    return record_update("yt-dlp", out, err, updated, run_version(exe));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Json update_binaries() {
  if (binary_override("yt-dlp"))
    return fail(std::string("yt-dlp is a test binary (") + binary_override_env("yt-dlp") + "): update refused");
  return update_ytdlp_at(get_binary_path("yt-dlp"));
}

std::optional<std::string> read_gallery_dl_version(const fs::path& gdl_path) {
  try {
    fs::path p = gdl_path.empty() ? get_binary_path("gallery-dl") : gdl_path;
    if (!file_exists(p)) return std::nullopt;
    return run_version(p);
  } catch (...) {
    return std::nullopt;
  }
}

Json update_gallery_dl() {
  try {
    if (binary_override("gallery-dl"))
      return fail(std::string("gallery-dl is a test binary (") + binary_override_env("gallery-dl") +
                  "): update refused");
    fs::path p = get_binary_path("gallery-dl");
    if (!file_exists(p)) return fail("gallery-dl binary not found");
    auto before = read_gallery_dl_version(p);
    SplitRun run;
    if (auto failed = run_self_update("gallery-dl", p, run)) return *failed;
    auto after = read_gallery_dl_version(p);
    // The change is judged by comparing the two versions, such as 1.26.0 with 1.26.1. When one of
    // them could not be read, the update is still recorded, but as not updated.
    bool updated = before && after && !before->empty() && !after->empty() && *before != *after;
    return record_update("gallery-dl", run.out, run.err, updated, after);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Json get_update_status() {
  auto checks = update_last_checks();
  const LastCheck* oldest = nullptr;
  for (const auto& [tool, lc] : checks) {
    // One tool without a valid check makes the combined answer null; the other tool's date would
    // claim more than was done.
    if (!lc.when) return Json{{"ok", true}, {"last_check", nullptr}};
    // The older date wins: checks on March 10 and March 8 give March 8. The pointer refers into
    // `checks`, which lives until the return. With both tools left to their installers the list is
    // empty and the answer is null.
    if (!oldest || *lc.when < *oldest->when) oldest = &lc;
  }
  return Json{{"ok", true}, {"last_check", oldest ? Json(oldest->text) : Json(nullptr)}};
}

Json check_for_updates(const Json& components) {
  // Test and claim in one step: two concurrent checks never both run.
  bool expected = false;
  if (!g_updates_running.compare_exchange_strong(expected, true))
    return Json{{"ok", false}, {"busy", true}, {"error", "A job is running"}};
  // The job test comes after the claim, so a second caller is turned away by the flag while this
  // one is still listing processes.
  bool busy = false;
  try {
    busy = update_job_running();
  } catch (...) {
    // A failing check counts as no job running.
  }
  if (busy) {
    // The flag is cleared by hand here because the guard that does it for the later exits is
    // created after this branch.
    g_updates_running = false;
    return Json{{"ok", false}, {"busy", true}, {"error", "A job is running"}};
  }
  struct Release {
    ~Release() { g_updates_running = false; }
  } release;
  std::vector<std::string> steps;
  if (components.is_array() && !components.empty()) {
    // A value that is not a string is turned into its JSON text, so the number 5 ends as "Unknown
    // component: 5" instead of an exception.
    for (const auto& c : components) steps.push_back(c.is_string() ? c.get<std::string>() : c.dump());
  } else {
    steps = {"yt-dlp", "gallery-dl"};
  }
  bool updated = false;
  std::vector<std::string> errors;
  Json system_tools = Json::array();
  for (const auto& name : steps) {
    Json r;
    try {
      if ((name == "yt-dlp" || name == "gallery-dl") && left_to_its_installer(name)) {
        system_tools.push_back(name);
        foundation::log_info("updates: " + name + " at " + foundation::path_to_utf8(get_binary_path(name)) +
                             " is updated by its own installer");
        // A skipped tool counts neither as updated nor as an error, so a check that skips both
        // tools still answers ok.
        continue;
      }
      if (name == "yt-dlp") r = update_binaries();
      else if (name == "gallery-dl") r = update_gallery_dl();
      else r = fail("Unknown component: " + name);
    } catch (const std::exception& e) {
      r = fail(e.what());
    } catch (...) {
      r = fail("unknown error");
    }
    if (r.value("ok", false)) {
      if (r.value("updated", false)) {
        updated = true;
        std::string v = r.contains("version") && r["version"].is_string() ? r["version"].get<std::string>() : "None";
        foundation::log_info("updates: " + name + " updated to " + v);
      }
    } else {
      // An error does not end the loop: the remaining tools get their turn, and the messages are
      // gathered for one answer.
      errors.push_back(name + ": " +
                       (r.contains("error") && r["error"].is_string() ? r["error"].get<std::string>() : ""));
    }
  }
  Json out = Json::object();
  out["ok"] = errors.empty();
  out["updated"] = updated;
  // Read back from the state files after the steps, so it includes the checks just recorded and
  // follows the same oldest-date rule as the status call.
  out["last_check"] = get_update_status()["last_check"];
  if (!system_tools.empty()) out["system"] = system_tools;
  if (!errors.empty()) {
    std::string joined, piped;
    for (size_t i = 0; i < errors.size(); ++i) {
      joined += (i ? "\n" : "") + errors[i];
      // The page gets one error per line; the log gets them on a single line, parted by bars.
      piped += (i ? " | " : "") + errors[i];
    }
    out["error"] = joined;
    foundation::log_info("updates: check failed: " + piped);
  }
  return out;
}

}  // namespace tarv::tools
