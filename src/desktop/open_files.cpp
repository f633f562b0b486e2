/*
 * Opens or reveals files through the desktop, answering page calls in JSON. A requested path is
 * first screened, then checked on disk, and the result decides between opening the file, selecting
 * it in the file manager and opening its folder. Windows goes through shell calls; elsewhere
 * helper programs are started through one launch function, which tests can replace. Errors known
 * during the call are returned as text and become the JSON answer, while an opener that fails
 * later is reported through a separately installed callback. The two replaceable callbacks are the
 * state shared between threads.
 */
#include "desktop/open_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/threads.h"
#include "plateforme/plateforme_bureau.h"
#include "plateforme/plateforme_process.h"

namespace tarv::desktop {
namespace fs = std::filesystem;
namespace {

// Guards both callbacks below. Users copy a callback under the lock and call it after releasing
// it, since a helper may be waited on for seconds and a callback may itself call one of the
// setters.
std::mutex g_launcher_mutex;
DesktopLauncher g_launcher;
OpenFailureReporter g_open_failure;

// A late failure of an opener is said with `message`, once it comes.
plateforme::HelperEnd late_report(const std::string& message) {
  // An empty message gives an empty callback, so callers that pass no late message get neither the
  // log line nor the notice.
  if (message.empty()) return {};
  return [message](int status) {
    if (status == 0) return;
    foundation::log_warning("opener failed after its call answered (status " + std::to_string(status) + ")");
    report_open_failure(message);
  };
}

// How long a helper is waited for: to its end, not at all, or its first moment only (an opener that stays with
// what it opened; its failure within that moment is reported).
enum class Wait { End, None, Briefly };

// `late_message`: said when the helper fails after the wait.
std::string launch(const std::vector<std::string>& argv, Wait wait, const std::string& late_message = "") {
  DesktopLauncher l;
  {
    std::lock_guard lock(g_launcher_mutex);
    l = g_launcher;
  }
  // A replacement launcher sees only a yes or no: Briefly and None both arrive as false, and the
  // late message is not passed on.
  if (l) return l(argv, wait == Wait::End);
  // These are upper limits in seconds: 10 for a helper whose result is needed, 1 to catch an
  // opener that fails at once, 0 to return without waiting.
  const double seconds = wait == Wait::End ? 10.0 : wait == Wait::Briefly ? 1.0 : 0.0;
  return plateforme::run_helper(argv, seconds, wait == Wait::Briefly, late_report(late_message));
}

bool is_regular_file(const std::string& p) {
  std::error_code ec;
  // The error_code overload turns a failed status query into false instead of an exception.
  return !p.empty() && fs::is_regular_file(foundation::path_from_utf8(p), ec);
}

// Percent-encodes byte by byte, so a space (0x20) becomes %20 from its high and low four bits. The
// path is made absolute first because a file URI has no working directory to start from.
std::string file_uri(const fs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : foundation::path_to_utf8(fs::absolute(p))) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Opens a file or folder with what the desktop associates with it.
std::string open_with_desktop(const fs::path& target, bool briefly) {
  // The shell call answers directly, so the wait choice and the late message apply to xdg-open
  // only.
  if (plateforme::IS_WINDOWS) return plateforme::shell_open(foundation::path_to_utf8(target));
  std::error_code ec;
  const std::string late = fs::is_directory(target, ec)
                               ? "No file manager could show this folder (" + foundation::path_to_utf8(target) + ")."
                               : "No application could open " + foundation::path_to_utf8(target.filename()) + ".";
  return launch({"xdg-open", foundation::path_to_utf8(target)}, briefly ? Wait::Briefly : Wait::None, late);
}

// Shows a file selected in the file manager; falls back to opening its folder.
std::string reveal(const fs::path& file) {
  if (plateforme::IS_WINDOWS) {
    std::string err = plateforme::shell_reveal(foundation::path_to_utf8(file));
    // The folder is opened only when selecting the file failed, and the error returned is then
    // that of the folder attempt.
    return err.empty() ? "" : open_with_desktop(file.parent_path(), true);
  }
  // The URI sits inside a quoted element of gdbus's array syntax. file_uri encodes an apostrophe
  // as %27, so a file name cannot close the quote. The call is waited for to its end because its
  // result decides whether the fallback runs.
  std::string err = launch({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                            "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                            "['" + file_uri(file) + "']", ""},
                           Wait::End);
  if (err.empty()) return "";
  return open_with_desktop(file.parent_path(), true);
}

}  // namespace

void set_open_failure_reporter(OpenFailureReporter reporter) {
  std::lock_guard lock(g_launcher_mutex);
  g_open_failure = std::move(reporter);
}

// May run on the thread that saw the helper end, long after the page call returned. With no
// reporter installed the message is dropped here.
void report_open_failure(const std::string& message) {
  OpenFailureReporter r;
  {
    std::lock_guard lock(g_launcher_mutex);
    r = g_open_failure;
  }
  if (r) r(message);
}

void set_desktop_launcher(DesktopLauncher launcher) {
  std::lock_guard lock(g_launcher_mutex);
  g_launcher = std::move(launcher);
}

// The extension is tested first, so a listed name is recognised even when the file does not exist.
// "Setup.EXE" is lowered to ".exe" and matches.
bool is_executable_like(const std::string& path) {
  static const char* const kinds[] = {".desktop", ".sh",       ".bash", ".zsh", ".csh", ".py",  ".pl",  ".rb",
                                      ".exe",     ".bat",      ".cmd",  ".com", ".msi", ".ps1", ".vbs", ".js",
                                      ".jar",     ".appimage", ".run",  ".bin", ".deb", ".rpm", ".lnk", ".scr",
                                      ".url",     ".jse",      ".wsf",  ".hta", ".cpl", ".elf", ".out", ".command"};
  std::string ext = foundation::path_to_utf8(foundation::path_from_utf8(path).extension());
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* k : kinds)
    if (ext == k) return true;
  auto st = foundation::file_status(foundation::path_from_utf8(path));
  // 0111 covers the execute bits of owner, group and others; one of them is enough. A file whose
  // status cannot be read counts as not executable.
  return st && (st->mode & 0111);
}

// Judges by name alone and does not touch the disk. HEIF extensions are compared separately, after
// the configured kinds have been tried.
bool is_openable_media(const std::string& path) {
  std::string name = foundation::path_to_utf8(foundation::path_from_utf8(path).filename());
  std::string_view kind = config::media_info_kind_of(name);
  if (kind == "video" || kind == "audio" || kind == "image") return true;
  std::string ext = foundation::path_to_utf8(foundation::path_from_utf8(name).extension());
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto h : config::HEIF_EXTS)
    if (ext == h) return true;
  return false;
}

bool is_deletable_kind(const std::string& path) {
  std::string name = foundation::path_to_utf8(foundation::path_from_utf8(path).filename());
  // Tested before the media kinds, so ".clip.mp4" is refused although its extension is a video's.
  if (name.empty() || name[0] == '.') return false;
  if (is_openable_media(path) || config::media_info_kind_of(name) == "subtitle") return true;
  std::string ext = foundation::path_to_utf8(foundation::path_from_utf8(name).extension());
  // Lowering the case is why the last prefix below is written ".part-frag": "clip.mp4.part-Frag12"
  // has the extension ".part-Frag12", which becomes ".part-frag12" and matches.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  // A download's unfinished pieces: "<name>.part", "<name>.ytdl", "<name>.part-Frag<n>".
  return ext == ".part" || ext == ".ytdl" || ext.rfind(".part-frag", 0) == 0;
}

// A path that is not a string is treated as empty. The alternates are then tried in order, and the
// first one that passes the same screening and is a regular file replaces it.
Json _open_with_default_app(const Json& path_value, const Json& alternates) {
  try {
    std::string path = path_value.is_string() ? path_value.get<std::string>() : "";
    // Only the machine's own drives: even a share's status would open a connection to the host it names.
    if (foundation::page_path_problem(path)) path.clear();
    if (!is_regular_file(path) && alternates.is_array()) {
      for (const auto& alt : alternates) {
        if (alt.is_string() && !foundation::page_path_problem(alt.get<std::string>()) &&
            is_regular_file(alt.get<std::string>())) {
          path = alt.get<std::string>();
          break;
        }
      }
    }
    Json result = {{"ok", true}};
    fs::path target = foundation::path_from_utf8(path);
    bool show_only = false;
    if (path.empty() || !is_regular_file(path)) {
      std::error_code ec;
      // The folder can stand in only if it still exists. If a.mp4 is gone from an existing Videos
      // folder, Videos opens with fallback and missing set; if Videos is gone too, the answer is
      // NOT_FOUND.
      if (path.empty() || !fs::is_directory(foundation::path_from_utf8(path).parent_path(), ec)) {
        return Json{
            {"ok", false}, {"code", "NOT_FOUND"}, {"message", "File not found. It may have been moved or deleted."}};
      }
      target = foundation::path_from_utf8(path).parent_path();
      result["fallback"] = "folder";
      result["missing"] = true;  // the page says why the folder opened instead
    } else if (is_executable_like(path) || !is_openable_media(path)) {
      // Produced names come from remote sites: never run or hand on what was downloaded, show it instead.
      show_only = true;
      // Set without "missing", so the page can tell a file that was shown instead of opened from
      // one that is gone.
      result["fallback"] = "folder";
    }
    // Opening does not wait, so an ok answer means the opener was started; a failure after that
    // goes to the reporter. Revealing waits for its helper.
    std::string err = show_only ? reveal(target) : open_with_desktop(target, false);
    if (!err.empty()) {
      foundation::log_warning("open_file: " + err);
      return Json{{"ok", false},
                  {"code", "OPEN_FAILED"},
                  {"message", show_only || result.contains("fallback") ? "No file manager could show this folder."
                                                                       : "No application could open this file."}};
    }
    return result;
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"code", "OPEN_FAILED"}, {"message", e.what()}};
  }
}

// An empty argument list or program name is refused before the launcher is reached. No late
// message is given, so a program that starts and then fails is not reported.
std::string launch_program(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return "no program";
  return launch(argv, Wait::None);
}

Json open_file_location(const Json& path_value) {
  std::string path = path_value.is_string() ? path_value.get<std::string>() : "";
  if (path.empty()) return Json{{"ok", false}, {"error", "Empty path"}};
  // A refused path gets the same answer as a missing one, before any query touches the disk.
  if (foundation::page_path_problem(path)) return Json{{"ok", false}, {"error", "Path does not exist"}};
  try {
    std::error_code ec;
    fs::path p = foundation::path_from_utf8(path);
    if (!fs::exists(p, ec)) {
      if (!fs::is_directory(p.parent_path(), ec)) return Json{{"ok", false}, {"error", "Path does not exist"}};
      // From here p is a folder, so the choice below opens it rather than trying to select a file
      // that no longer exists.
      p = p.parent_path();
    }
    std::string err = fs::is_regular_file(p, ec) ? reveal(p) : open_with_desktop(p, true);
    if (!err.empty()) {
      // The helper's own words ("xdg-open failed (status 3)") say nothing to a person: the log keeps them.
      foundation::log_warning("open_file_location: " + err);
      return Json{{"ok", false},
                  {"error", "No file manager could show this folder (" + foundation::path_to_utf8(p) + ")."}};
    }
    return Json{{"ok", true}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace tarv::desktop
