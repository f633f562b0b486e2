// Linux branch of the desktop unit: XDG autostart and application entries, gsettings and kdeglobals.
#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "foundation/os_files.h"
#include "plateforme/child_process.h"
#include "plateforme/plateforme_bureau.h"
#include "foundation/threads.h"

#include <cctype>
#include <memory>
#include <thread>

namespace tarv::plateforme {

namespace fs = std::filesystem;

// Created on the first call and never deleted, so the reference stays usable even while other
// static objects are destroyed at exit.
Registry& system_registry() {
  static auto* empty = new MemoryRegistry();  // no registry here: every key is missing
  return *empty;
}

// An unset or empty HOME falls back to the password database, and then to "/", so the result is
// never an empty path.
fs::path home_dir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return foundation::path_from_utf8(h);
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return foundation::path_from_utf8(pw->pw_dir);
  return foundation::path_from_utf8("/");
}

// Replaces the file in one step: the text goes to a temporary file that is then renamed over the
// target, so a reader finds either the old content or the new, not half of it. Missing parent
// folders are made first. On failure the old file stays as it was.
OkError _write_text(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return {false, ec.message() + ": " + foundation::path_to_utf8(path.parent_path())};
  }
  // The temporary file sits beside the target because rename works only within one filesystem.
  // mkstemp fills in the six X in place, so from here on tmpl is the real name that rename and
  // unlink need. It creates the file for its owner alone, hence the fchmod.
  std::string tmpl = foundation::path_to_utf8(path) + ".tmpXXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return {false, std::string(std::strerror(errno)) + ": " + tmpl};
  ::fchmod(fd, 0644);
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from done; a call interrupted by a
  // signal is simply tried again.
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  int err = done == text.size() ? 0 : errno;
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // empty or partial file. Any earlier error skips both steps and leads to the unlink below.
  if (!err && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (!err && ::rename(tmpl.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmpl.c_str());
    return {false, std::string(std::strerror(err)) + ": " + foundation::path_to_utf8(path)};
  }
  return {};
}

// Only the presence of a regular file counts; its content is not read. stat follows symbolic
// links, so a link to a regular file counts too.
bool get_autostart(const std::string& value_name) {
  struct stat st {};
  return ::stat(autostart_file(value_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> get_autostart_command(const std::string&) { return std::nullopt; }

// No command means switch off: the entry is deleted, and one that is already gone counts as
// success. Otherwise the entry is rewritten whole from argv, the command's other form,
// command_line, being unused here.
OkError set_autostart(const std::string& value_name, const std::optional<AutostartCommand>& command) {
  fs::path path = autostart_file(value_name);
  if (!command) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return {false, std::string(std::strerror(errno)) + ": " + foundation::path_to_utf8(path)};
    return {};
  }
  return _write_text(
      path, desktop_entry(value_name, command->argv, "", {}, {"X-GNOME-Autostart-enabled=true", "NoDisplay=true"}));
}

// Gives back the path of the written entry, or no path and the error text. The wm_class lets the
// desktop match a running window to this entry; when it is empty the line is left out rather than
// written without a value.
PathOrError write_window_entry(const std::vector<std::string>& exec_argv, const std::string& icon,
                               const std::string& wm_class) {
  fs::path path = applications_file(APP_ID);
  std::vector<std::string> extra{"NoDisplay=true"};
  if (!wm_class.empty()) extra.push_back("StartupWMClass=" + wm_class);
  auto r = _write_text(path, desktop_entry("Tarv", exec_argv, icon, {}, extra));
  if (!r.ok) return {std::nullopt, r.error};
  return {path, {}};
}

// The entry is written first and the user's MIME cache is cleaned only once that has worked, so a
// failed write leaves the cache alone.
PathOrError write_open_with(const std::vector<std::string>& exec_argv, const std::string& icon,
                            const std::vector<std::string>& mime_types) {
  fs::path path = applications_file();
  auto r = _write_text(
      path, desktop_entry("Tarv", exec_argv, icon, mime_types, {"Categories=AudioVideo;", "NoDisplay=true"}));
  if (!r.ok) return {std::nullopt, r.error};
  // No mimeinfo.cache is made for the user's folder: the desktop's lookups would read it before the system's
  // and make this entry every type's default (GIO lists the entry through the user's added associations).
  forget_in_user_mime_cache(foundation::path_to_utf8(path.filename()));
  return {path, {}};
}

// A missing entry is no error, and the cache is cleaned in that case too, so a second call can
// finish what an earlier one left.
OkError remove_open_with() {
  fs::path path = applications_file();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return {false, std::string(std::strerror(errno)) + ": " + foundation::path_to_utf8(path)};
  forget_in_user_mime_cache(foundation::path_to_utf8(path.filename()));
  return {};
}

namespace {

// A missing or unreadable file gives the same empty string as an empty one, which lets the lookups
// below go through candidate files without testing each first.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : std::string();
}

// Empty pieces are dropped: "a;;b;" gives "a" and "b". Split on newlines, a text therefore loses
// its blank lines. After the last piece, at becomes size + 1, which ends the loop.
std::vector<std::string> split_on(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t end = s.find(sep, at);
    if (end == std::string::npos) end = s.size();
    if (end > at) out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The entries of `key` in `section` of an INI-like text ("a.desktop;b.desktop;"); none when absent.
std::optional<std::vector<std::string>> ini_list(const std::string& text, const std::string& section,
                                                 const std::string& key) {
  // With an empty section name, the lines before the first header are searched.
  bool in_section = section.empty();
  for (auto line : split_on(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      in_section = line == "[" + section + "]";
      continue;
    }
    if (!in_section) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || line.substr(0, eq) != key) continue;
    // The first matching line decides. A key with nothing after "=" gives an empty list, not
    // nullopt, so "present but empty" and "absent" stay distinct.
    return split_on(line.substr(eq + 1), ';');
  }
  return std::nullopt;
}

// The order is the precedence: the user's folder comes first, then the system's in the order
// given. Relative entries in XDG_DATA_DIRS are ignored, and an empty variable counts as unset.
std::vector<fs::path> data_dirs() {
  std::vector<fs::path> out{_xdg("XDG_DATA_HOME", {".local", "share"})};
  const char* v = std::getenv("XDG_DATA_DIRS");
  for (const auto& d : split_on(v && *v ? v : "/usr/local/share/:/usr/share/", ':'))
    if (!d.empty() && d[0] == '/') out.push_back(foundation::path_from_utf8(d));
  return out;
}

bool desktop_file_exists(const std::string& id) {
  for (const auto& d : data_dirs()) {
    struct stat st {};
    if (::stat((d / "applications" / foundation::path_from_utf8(id)).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return true;
  }
  return false;
}

// The desktop files of a folder and its subfolders that name `mime_type` anywhere ("type;"), as xdg-mime's last
// resort greps them: each folder's files in name order, then its subfolders.
void files_naming(const fs::path& dir, const std::string& mime_type, int depth, std::vector<fs::path>& out) {
  std::error_code ec;
  std::vector<fs::path> files, folders;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) folders.push_back(it->path());
    else if (it->path().extension() == ".desktop") files.push_back(it->path());
  }
  // Directory iteration has no set order; sorting makes the result repeatable, which matters
  // because the caller settles ties by position.
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  for (const auto& f : files)
    if (read_text(f).find(mime_type + ";") != std::string::npos) out.push_back(f);
  // The first call passes depth 0, so folders down to level 8 are read and none below. The limit
  // also ends the recursion when a linked folder leads back to a parent.
  if (depth < 8)
    for (const auto& d : folders) files_naming(d, mime_type, depth + 1, out);
}

// An entry without the line counts as 0, and the first such line decides. The prefix is 18
// characters long, so "InitialPreference=12" leaves "12". At most 8 digits are accepted, which
// keeps stol within range even for a 32-bit long.
long initial_preference(const std::string& entry) {
  for (auto line : split_on(entry, '\n'))
    if (line.rfind("InitialPreference=", 0) == 0) {
      const std::string v = line.substr(18);
      if (!v.empty() && v.size() < 9 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::stol(v);
      return -1;  // not a number: the shell's test fails, the entry never wins
    }
  return 0;
}

}  // namespace

// Searches in three stages and stops at the first hit: the mimeapps lists, then defaults.list and
// mimeinfo.cache, then the desktop files themselves. The flag in the result is true only for the
// first stage. passing_over applies to the later two stages only, so an entry named in a mimeapps
// list is returned even if the caller asked to pass over it.
std::optional<DefaultApplication> default_application(const std::string& mime_type,
                                                      const std::vector<std::string>& passing_over) {
  auto passed_over = [&](const std::string& id) {
    return std::find(passing_over.begin(), passing_over.end(), id) != passing_over.end();
  };
  std::vector<fs::path> lists{_xdg("XDG_CONFIG_HOME", {".config"})};
  const char* cfg = std::getenv("XDG_CONFIG_DIRS");
  for (const auto& d : split_on(cfg && *cfg ? cfg : "/etc/xdg", ':')) lists.push_back(foundation::path_from_utf8(d));
  for (const auto& d : data_dirs()) lists.push_back(d / "applications");
  std::vector<std::string> desktops;
  // "KDE:GNOME" gives kde-mimeapps.list and gnome-mimeapps.list. The plain mimeapps.list is added
  // last, so within one folder a desktop's own list wins over it.
  if (const char* cur = std::getenv("XDG_CURRENT_DESKTOP"))
    for (auto name : split_on(cur, ':')) {
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      desktops.push_back(name + "-mimeapps.list");
    }
  desktops.push_back("mimeapps.list");
  // Folder order outranks file order. An id whose desktop file is not installed is skipped, and
  // the search goes on with the next id, file or folder.
  for (const auto& dir : lists)
    for (const auto& file : desktops)
      if (auto ids = ini_list(read_text(dir / foundation::path_from_utf8(file)), "Default Applications", mime_type))
        for (const auto& id : *ids)
          if (desktop_file_exists(id)) return DefaultApplication{id, true};
  // Both section names are tried in both files. Unlike the stage above, ids are taken without
  // checking that their desktop file exists.
  for (const auto& d : data_dirs())
    for (const char* file : {"defaults.list", "mimeinfo.cache"}) {
      const std::string text = read_text(d / "applications" / foundation::path_from_utf8(file));
      for (const char* section : {"Default Applications", "MIME Cache"})
        if (auto ids = ini_list(text, section, mime_type))
          for (const auto& id : *ids)
            if (!passed_over(id)) return DefaultApplication{id, false};
    }
  std::optional<DefaultApplication> best;
  long preference = -1;
  for (const auto& d : data_dirs()) {
    std::vector<fs::path> files;
    files_naming(d / "applications", mime_type, 0, files);
    for (const auto& f : files) {
      if (passed_over(foundation::path_to_utf8(f.filename()))) continue;
      // Starting from -1 with a strict comparison, an entry rated -1 cannot win and a tie keeps
      // the earlier one: ratings 0, 5, 5 choose the second file. Since data_dirs() starts with the
      // user's folder, its entries win ties.
      if (const long p = initial_preference(read_text(f)); p > preference) {
        preference = p;
        best = DefaultApplication{foundation::path_to_utf8(f.filename()), false};
      }
    }
  }
  return best;
}

namespace {
// Applies a change to the whole text of the user's list and writes only when something differs.
// The callback has already been given added by the time the write is tried, so a failed write
// empties it: the caller must not record entries that never reached the disk.
OkError write_choices(const std::function<std::string(const std::string&)>& change, MimeDefaults* added) {
  const fs::path file = user_mimeapps_file();
  const std::string before = read_text(file);
  const std::string after = change(before);
  if (after == before) return {};
  auto r = _write_text(file, after);
  if (!r.ok && added) added->clear();
  return r;
}

// The counterpart of write_choices for removals, which may also delete the file.
OkError take_choices(const std::function<std::string(const std::string&)>& change) {
  const fs::path file = user_mimeapps_file();
  const std::string before = read_text(file);
  const std::string after = change(before);
  if (after == before) return {};
  // Nothing but section headers left: the file Tarv's lines made goes with them.
  bool only_headers = true;
  // Blank lines and headers do not count as content, but a comment line does and keeps the file.
  // "[Default Applications]" alone therefore leads to deletion.
  for (auto line : split_on(after, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '[' && line.find_first_not_of(" \t") != std::string::npos) only_headers = false;
  }
  if (only_headers) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return {false, std::string(std::strerror(errno)) + ": " + foundation::path_to_utf8(file)};
    return {};
  }
  return _write_text(file, after);
}
}  // namespace

// With no pins the call succeeds without reading the file. The lambda may capture by reference
// because write_choices runs it before returning.
OkError pin_default_applications(const MimeDefaults& pins, MimeDefaults* added) {
  if (pins.empty()) return {};
  return write_choices([&](const std::string& t) { return mimeapps_with_defaults(t, pins, added); }, added);
}

OkError unpin_default_applications(const MimeDefaults& pins) {
  if (pins.empty()) return {};
  return take_choices([&](const std::string& t) { return mimeapps_without_defaults(t, pins); });
}

OkError add_associations(const MimeDefaults& pairs, MimeDefaults* added) {
  if (pairs.empty()) return {};
  return write_choices([&](const std::string& t) { return mimeapps_with_associations(t, pairs, added); }, added);
}

// Takes out associations only; defaults have their own removal in unpin_default_applications,
// though both edit the same file.
OkError remove_associations(const MimeDefaults& pairs) {
  if (pairs.empty()) return {};
  return take_choices([&](const std::string& t) { return mimeapps_without_associations(t, pairs); });
}

namespace {
fs::path user_mime_cache() { return _xdg("XDG_DATA_HOME", {".local", "share"}) / "applications" / "mimeinfo.cache"; }
}  // namespace

// Takes one desktop id out of each type's list in the user's cache. The outcome of the final write
// or unlink is not reported, so callers cannot tell whether it worked.
void forget_in_user_mime_cache(const std::string& desktop_id) {
  const fs::path cache = user_mime_cache();
  const std::string text = read_text(cache);
  // Also covers a missing cache, whose text is empty: nothing is created or rewritten then.
  if (text.find(desktop_id) == std::string::npos) return;
  std::string out;
  bool any = false;
  for (auto line : split_on(text, '\n')) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos && line[0] != '[') {
      std::string kept;
      for (const auto& id : split_on(line.substr(eq + 1), ';'))
        if (id != desktop_id) kept += id + ";";
      // For x.desktop, the line "audio/mpeg=a.desktop;x.desktop;" becomes "audio/mpeg=a.desktop;",
      // while "audio/mpeg=x.desktop;" is dropped, as a type with no entries has no use.
      if (kept.empty()) continue;
      line = line.substr(0, eq + 1) + kept;
    }
    // Headers are copied but do not set the flag, so a cache reduced to "[MIME Cache]" is deleted.
    if (!line.empty() && line[0] != '[') any = true;
    out += line + "\n";
  }
  // A cache that lists nothing else was Tarv's alone: it goes with its lines.
  if (!any) ::unlink(cache.c_str());
  else _write_text(cache, out);
}

std::optional<std::string> gio_default_application(const std::string& mime_type) {
  auto gio = find_executable("gio");
  if (!gio) return std::nullopt;
  // Its English answer: "Default application for “type”: id.desktop" (other lines list the registered ones).
  auto r = run_capture({foundation::path_to_utf8(*gio), "mime", mime_type}, 5,
                       {{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", std::nullopt}});
  if (!r.started || r.timed_out || r.exit_code != 0) return std::nullopt;
  const std::string first = r.output.substr(0, r.output.find('\n'));
  if (first.rfind("Default application for ", 0) != 0) return std::nullopt;
  // The id follows the last ": " on the line: an answer ending in "“audio/mpeg”: player.desktop"
  // gives "player.desktop".
  const size_t colon = first.rfind(": ");
  if (colon == std::string::npos) return std::nullopt;
  std::string id = first.substr(colon + 2);
  while (!id.empty() && (id.back() == '\r' || id.back() == ' ')) id.pop_back();
  // The suffix is 8 characters long, so a bare ".desktop" is refused, as is anything with a slash,
  // which would be a path and not an id.
  if (id.size() <= 8 || id.substr(id.size() - 8) != ".desktop" || id.find('/') != std::string::npos)
    return std::nullopt;
  return id;
}

bool open_with_registered() {
  struct stat st {};
  return ::stat(applications_file().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void _update_desktop_database(const fs::path& folder) {
  auto prog = find_executable("update-desktop-database");
  if (!prog) return;
  run_capture({foundation::path_to_utf8(*prog), foundation::path_to_utf8(folder)}, 10);
}

// Only a "dark" from gsettings settles the matter. Any other answer, a timeout or a missing
// program leads on to kdeglobals, and without that file the theme is light.
std::string _system_theme_posix() {
  if (auto gs = find_executable("gsettings")) {
    ChildSpec spec{.argv = {foundation::path_to_utf8(*gs), "get", "org.gnome.desktop.interface", "color-scheme"},
                   .timeout_s = 3};
    spec.discard_stderr = true;  // only standard output is read
    auto r = run_capture(std::move(spec));
    if (r.started && !r.timed_out && r.output.find("dark") != std::string::npos) return "dark";
  }
  std::ifstream in(_xdg("XDG_CONFIG_HOME", {".config"}) / "kdeglobals", std::ios::binary);
  if (!in) return "light";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return kde_theme(text);
}

std::string system_theme() { return _system_theme_posix(); }

std::optional<RegError> register_toast_aumid(const std::string& aumid, const std::string& display_name,
                                             const std::string& icon_uri, const std::string& background) {
  return register_toast_aumid(system_registry(), aumid, display_name, icon_uri, background);
}

bool toasts_enabled() { return false; }

// The empty callback means that a failure after the short wait goes unreported.
bool open_url(const std::string& url) { return open_url_reporting(url, {}); }

bool open_url_reporting(const std::string& url, std::function<void()> on_late_failure) {
  std::string lower = url.substr(0, 8);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("https://", 0) != 0 && lower.rfind("http://", 0) != 0) return false;
  ChildSpec spec;
  spec.argv = {"xdg-open", url};
  auto child = ChildProcess::start(std::move(spec));
  if (!child) return false;
  // An opener that finds no browser says so at once (xdg-open exits 3 or 4): that is a failure the caller
  // reports. One still running after a moment has handed the address on; it is waited for away from the caller.
  if (auto end = child->wait(1.5)) return end->exit_code == 0;
  // The lambda shares ownership of the child, which keeps it alive until the wait ends. The
  // callback runs on this thread, not the caller's, so whatever it touches must allow for that. A
  // wait without a result counts as a failure.
  foundation::start_thread("opener-wait", [c = std::shared_ptr<ChildProcess>(std::move(child)), on_late_failure] {
    auto end = c->wait();
    if (on_late_failure && (!end || end->exit_code != 0)) on_late_failure();
  }).detach();
  return true;
}

// A non-empty string means failure, as in the Windows branch, where success is "".
std::string shell_open(const std::string&) { return "not used on Linux"; }
std::string shell_reveal(const std::string&) { return "not used on Linux"; }

bool set_process_app_id(const std::string&) { return false; }
std::optional<std::string> process_app_id() { return std::nullopt; }

}  // namespace tarv::plateforme
#endif
