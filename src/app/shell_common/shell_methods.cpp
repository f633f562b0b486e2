// The page methods of the main window and shell: window commands, dialogs, taskbar answers on Linux, the
// start-up file and the page's small file operations. Each runs on its own bridge thread.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "app/shell_common/shell_methods.h"
#include "app/shell_common/shell_rules.h"
#include "app/shell_common/window_host.h"
#include "config/runtime.h"
#include "desktop/open_files.h"
#include "foundation/chosen_folders.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "foundation/pystr.h"
#include "foundation/settings.h"
#include "foundation/regex.h"
#include "jobs/backend.h"
#include "jobs/job_support.h"
#include "linkrules/page_commands.h"
#include "plateforme/plateforme_fenetre.h"

namespace tarv::app {
namespace fs = std::filesystem;
namespace fw = plateforme::fenetre;

namespace {
Json fail(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }
Json ok() { return Json{{"ok", true}}; }
// The window's host is set by the window shell (Qt on Linux, Win32 on Windows), which carries out the commands.
Json window_not_found() { return fail("Window not found"); }

// The argument as Python's str() shows it, for messages that echo it.
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return foundation::py_dumps(v);
}

fs::path path_arg(const Json& v) {
  if (!v.is_string()) throw std::invalid_argument("the path must be a text");
  return foundation::path_from_utf8(v.get<std::string>());
}

Json window_action(const std::string& action, const std::string& edge = {}) {
  auto host = window_host();
  if (!host) return window_not_found();
  return host->window_action(action, edge);
}

std::vector<std::string> dialog(WindowHost::DialogKind kind, bool multiple, const std::string& directory,
                                const std::string& filename) {
  auto host = window_host();
  if (!host) return {};
  auto picked = host->file_dialog(kind, multiple, directory, filename);
  // A folder the user chose for outputs (a folder, or where a file is saved) becomes a root of the path rule.
  for (const auto& p : picked) {
    if (p.empty()) continue;
    if (kind == WindowHost::DialogKind::folder) foundation::record_chosen_folder(foundation::path_from_utf8(p));
    else if (kind == WindowHost::DialogKind::save)
      foundation::record_chosen_folder(foundation::path_from_utf8(p).parent_path());
  }
  return picked;
}
}  // namespace

Json get_startup_file() {
  auto p = take_startup_file();
  // Every file named on the command line (several open together) and those not found, which the page says.
  auto [files, missing] = config::take_startup_files();
  Json found = Json::array(), gone = Json::array();
  for (const auto& f : files)
    if (std::find(missing.begin(), missing.end(), f) == missing.end()) found.push_back(f);
  for (const auto& m : missing) gone.push_back(m);
  if (!p) return Json{{"path", nullptr}, {"paths", found}, {"missing", gone}};
  std::error_code ec;
  fs::path abs = fs::absolute(foundation::path_from_utf8(*p), ec);
  return Json{{"path", ec ? *p : foundation::path_to_utf8(abs)}, {"paths", found}, {"missing", gone}};
}

Json window_minimize() { return window_action("minimize"); }
Json window_toggle_maximize() { return window_action("toggle_maximize"); }
Json window_close() { return window_action("close"); }

Json window_state() {
  auto host = window_host();
  if (!host) return window_not_found();
  return host->window_state();
}

Json window_start_move() { return window_action("move"); }

Json window_start_resize(const Json& edge) {
  auto host = window_host();
  if (!host) return window_not_found();
  const std::string e = as_text(edge);
  if (!edge.is_string() || !is_resize_edge(e)) return fail("Unknown edge: " + e);
  return host->window_action("resize", e);
}

// The window cloaked before its first show is uncloaked once; on Linux nothing is cloaked (false).
Json window_reveal() { return Json{{"ok", true}, {"revealed", fw::reveal_main()}}; }

// The page scales its own fixed layout; nothing in the back end resizes the window any more.
Json resize_window(const Json&) { return ok(); }
Json apply_resize_instant(const Json&) { return ok(); }

Json flash_taskbar_icon() {
  const auto r = fw::flash_taskbar_icon(0);
  if (r.ok) return ok();
  return Json{{"ok", false}, {"reason", r.error}};
}

namespace {
// The progress read as a number the way the page's runtime would: null and false read 0, true 1, a text
// is parsed as a decimal number; anything else is refused.
fw::TaskbarProgress progress_of(const Json& v) {
  fw::TaskbarProgress p;
  if (v.is_null()) p.value = 0.0;
  else if (v.is_boolean()) p.value = v.get<bool>() ? 1.0 : 0.0;
  else if (v.is_number()) p.value = v.get<double>();
  else if (v.is_string()) p = fw::progress_from_text(v.get<std::string>());
  else p.error = "float() argument must be a string or a real number";
  return p;
}

}  // namespace

Json set_taskbar_progress(const Json& progress, const Json& state) {
  const std::string s = state.is_string() ? state.get<std::string>() : std::string("normal");
  const auto r = fw::set_taskbar_progress(progress_of(progress), s);
  if (r.ok) return ok();
  return Json{{"ok", false}, {"reason", r.error}};
}

// The page reports its colour scheme so the window's border follows it; only "light" and "dark" are
// recorded. Linux has no native border: the scheme is recorded and the answer is false.
Json set_frame_scheme(const Json& scheme) {
  if (!scheme.is_string()) return Json{{"ok", false}};
  return Json{{"ok", fw::set_frame_scheme(scheme.get<std::string>())}};
}

// The page's modal veil. On Linux the veil is recorded (the player reads it) and the answer is false: there
// is no native border to colour.
Json set_dark_frame(const Json& on) {
  const bool recorded = fw::set_dark_frame(foundation::py_truth(on), true, 0);
  return Json{{"ok", recorded && fw::has_native_frame()}};
}

Json delete_file(jobs::Backend& backend, const Json& file_path) {
  try {
    const fs::path p = path_arg(file_path);
    // The one rule of every path a page call can remove (a run's clean-up path obeys it too).
    if (auto refusal = linkrules::removal_refusal(p, backend._page_path_context())) return fail(*refusal);
    std::error_code ec;
    if (!fs::remove(p, ec)) return fail(ec ? ec.message() : "File not found");
    return ok();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Json create_directory(const Json& dir_path) {
  try {
    const fs::path p = path_arg(dir_path);
    // A folder is made only where a page's job may write: visible, outside the program's data.
    if (auto bad = linkrules::output_folder_problem(foundation::path_to_utf8(p), linkrules::page_command_rules())) {
      foundation::log_error("Blocked create_directory: " + *bad);
      return fail("Folder refused: " + *bad);
    }
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return fail(ec.message() + ": '" + foundation::path_to_utf8(p) + "'");
    if (!fs::is_directory(p, ec)) return fail("File exists: '" + foundation::path_to_utf8(p) + "'");
    return ok();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Json check_output_folder(const Json& folder_path) {
  try {
    const fs::path p = path_arg(folder_path);
    std::error_code ec;
    // Only the machine's own drives: a share's status alone would open a connection to the host it names.
    if (p.empty() || foundation::page_path_problem(foundation::path_to_utf8(p)) || !fs::is_directory(p, ec))
      return Json{{"ok", true}, {"exists", false}, {"writable", false}};
    if (foundation::dir_is_writable(p)) return Json{{"ok", true}, {"exists", true}, {"writable", true}};
    // The sentence Settings gives for the same folder.
    return Json{{"ok", false},
                {"exists", true},
                {"writable", false},
                {"error", "Tarv cannot write to " + foundation::path_to_utf8(p) +
                              " (it is read-only or not yours): choose another folder."}};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Json count_images_in_folder(const Json& folder_path) {
  auto failure = [](const std::string& error) {
    return Json{{"ok", false}, {"count", 0}, {"size", 0}, {"error", error}};
  };
  try {
    const fs::path folder = path_arg(folder_path);
    std::error_code ec;
    if (foundation::page_path_problem(foundation::path_to_utf8(folder)) || !fs::is_directory(folder, ec))
      return failure("Folder not found");
    // File names compare case-sensitively on Linux: b.JPG is not an image here.
    static const char* const suffixes[] = {".png", ".jpg", ".jpeg", ".tiff", ".tif", ".bmp"};
    std::vector<std::string> names;
    fs::directory_iterator it(folder, ec);
    if (ec) return failure(ec.message());
    std::vector<std::string> all;
    for (const auto& entry : it) all.push_back(foundation::path_to_utf8(entry.path().filename()));
    for (const char* suffix : suffixes) {
      const std::string sfx(suffix);
      for (const auto& name : all) {
        if (name.empty() || name[0] == '.') continue;  // hidden names are not matched by a "*" pattern
        if (name.size() >= sfx.size() && name.compare(name.size() - sfx.size(), sfx.size(), sfx) == 0)
          names.push_back(name);
      }
    }
    if (names.empty()) return Json{{"ok", true}, {"count", 0}, {"size", 0}};
    static const foundation::Regex seq_re(R"(_(\d+)\.[a-z]+$)", foundation::Regex::IGNORECASE);
    unsigned long long size = 0;
    long long highest = 0;
    for (const auto& name : names) {
      const fs::path p = folder / foundation::path_from_utf8(name);
      auto st = foundation::file_status(p);
      if (!st) return failure(std::error_code(errno, std::generic_category()).message());
      size += static_cast<unsigned long long>(st->size);
      if (auto m = seq_re.search(name)) {
        const std::string digits = m->group(1);
        long long n = 0;
        bool ascii = true;
        for (char c : digits) {
          if (c < '0' || c > '9') {
            ascii = false;
            break;
          }
          if (n < 1000000000000LL) n = n * 10 + (c - '0');
        }
        if (ascii && n > highest) highest = n;
      }
    }
    const long long count = highest > 0 ? highest : static_cast<long long>(names.size());
    return Json{{"ok", true}, {"count", count}, {"size", size}};
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

// Desktop integration (tray, autostart, desktop entries, notifications) exists on Linux too.
Json get_desktop_shell() { return Json{{"ok", true}, {"available", true}}; }

Json browse_input() {
  auto paths = dialog(WindowHost::DialogKind::open, true, "", "");
  if (paths.empty()) return nullptr;
  if (paths.size() == 1) return paths[0];
  Json arr = Json::array();
  for (auto& p : paths) arr.push_back(p);
  return arr;
}

Json browse_output(const Json& default_filename, const Json& directory) {
  const std::string name = default_filename.is_string() ? default_filename.get<std::string>() : "";
  if (!name.empty()) {
    const std::string dir = directory.is_string() ? directory.get<std::string>() : "";
    auto paths = dialog(WindowHost::DialogKind::save, false, dir, name);
    if (paths.empty() || paths[0].empty()) return nullptr;
    return paths[0];
  }
  auto paths = dialog(WindowHost::DialogKind::folder, false, "", "");
  if (paths.empty() || paths[0].empty()) return nullptr;
  std::string p = paths[0];
  // The page joins file names to a chosen folder: it always ends with a separator.
  if (p.back() != '/' && p.back() != '\\') p += '/';
  return p;
}

Json browse_media_folder() {
  auto paths = dialog(WindowHost::DialogKind::folder, false, "", "");
  if (paths.empty() || paths[0].empty()) return nullptr;
  return paths[0];
}

}  // namespace tarv::app
