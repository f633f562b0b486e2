// Start with the system, the open-with and window entries, the page operations that front them, and the
// notification's choice between the desktop's service and the card.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <condition_variable>
#include <chrono>
#include <set>
#include <thread>

#include "config/config.h"
#include "desktop/desktop.h"
#include "desktop/desktop_registry.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/pystr.h"
#include "foundation/safe_json.h"
#include "foundation/settings.h"
#include "plateforme/plateforme_bureau.h"
#include "foundation/threads.h"

namespace tarv::desktop {
namespace fs = std::filesystem;
namespace pf = tarv::plateforme;
using foundation::app_paths;

namespace {

std::string text_of(const Json& v) {
  return v.is_string() ? v.get<std::string>() : (v.is_null() ? "" : foundation::py_str(v));
}

std::mutex g_hooks_mu;
std::mutex g_flight_mu;
std::condition_variable g_flight_cv;
int g_in_flight = 0;
CardPresenter g_card;
NotificationOpener g_opener;
BridgeUninstaller g_bridge;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Start with the system.

bool packaged() {
  const char* ai = std::getenv("APPIMAGE");
  return app_paths().frozen || (ai && *ai);
}

std::vector<std::string> _launch_argv() {
  const char* ai = std::getenv("APPIMAGE");
  if (ai && *ai) return {ai};
  return {foundation::path_to_utf8(app_paths().executable)};
}

fs::path _launcher_link() { return app_paths().user_data_root / "launch" / "tarv"; }

#ifndef _WIN32
namespace {
// A program path Debian 12's xdg-open runs as written: it splits the Exec line at blanks, reads it with the
// shell's `read` (which eats backslashes), hands the first word to `which` unquoted (globs) and only
// replaces whole field codes (a doubled percent sign stays doubled).
bool xdg_open_runs_bare(const std::string& path) {
  return !path.empty() && path[0] == '/' && path.find_first_of(" \t\n\r\"'\\><~|&;$*?#()`[]%") == std::string::npos;
}
}  // namespace
#endif

std::vector<std::string> _entry_launch_argv() {
  auto argv = _launch_argv();
#ifndef _WIN32
  if (argv.empty() || xdg_open_runs_bare(argv[0])) return argv;
  const fs::path link = _launcher_link();
  if (!xdg_open_runs_bare(foundation::path_to_utf8(link))) return argv;
  // Made beside and renamed over: the entries never name a missing link while it is re-pointed.
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  const fs::path fresh = foundation::path_from_utf8(foundation::path_to_utf8(link) + ".new");
  fs::remove(fresh, ec);
  fs::create_symlink(foundation::path_from_utf8(argv[0]), fresh, ec);
  if (!ec) fs::rename(fresh, link, ec);
  if (ec) {
    fs::remove(fresh, ec);
    foundation::log_warning("launcher link " + foundation::path_to_utf8(link) + ": " + ec.message());
    return argv;
  }
  argv[0] = foundation::path_to_utf8(link);
#endif
  return argv;
}

std::vector<std::string> _autostart_command() {
  auto argv = _entry_launch_argv();
  argv.push_back("--tray");
  return argv;
}

bool _get_autostart_enabled() { return pf::get_autostart(std::string(config::RUN_VALUE_NAME)); }

bool _set_autostart_enabled(bool enabled) {
  std::optional<pf::AutostartCommand> cmd;
  if (enabled) cmd = pf::AutostartCommand{{}, _autostart_command()};
  auto r = pf::set_autostart(std::string(config::RUN_VALUE_NAME), cmd);
  if (!r.error.empty()) foundation::log_error("Autostart registry write failed: " + r.error);
  return r.ok;
}

std::optional<std::string> autostart_file_target() {
  std::ifstream in(pf::autostart_file(std::string(config::RUN_VALUE_NAME)), std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Exec=", 0) != 0) continue;
    // Undo the value escaping (\\, \n, \t, \r, \s), then read the first word of the Exec quoting.
    std::string v;
    const std::string raw = line.substr(5);
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        char n = raw[++i];
        v += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n;
      } else {
        v += raw[i];
      }
    }
    std::string word;
    size_t i = 0;
    if (!v.empty() && v[0] == '"') {
      bool closed = false;
      for (i = 1; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) word += v[++i];
        else if (v[i] == '"') {
          closed = true;
          break;
        } else word += v[i];
      }
      if (!closed) return std::nullopt;
    } else {
      word = v.substr(0, v.find(' '));
    }
    std::string out;  // "%%" is a literal percent sign
    for (size_t k = 0; k < word.size(); ++k) {
      out += word[k];
      if (word[k] == '%' && k + 1 < word.size() && word[k + 1] == '%') ++k;
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

void _reconcile_autostart_linux() {
  const bool want = foundation::read_setting_bool("startWithWindows", Json(true));
  const bool present = _get_autostart_enabled();
  bool missing = false;
  if (present) {
    // An entry whose program is gone (an AppImage moved or deleted) still shows as enabled: rewrite it.
    auto target = autostart_file_target();
    std::error_code ec;
    missing = !target || !fs::is_regular_file(foundation::path_from_utf8(*target), ec);
  }
  switch (autostart_decision(want, present, missing)) {
    case AutostartAction::Write: _set_autostart_enabled(true); break;
    case AutostartAction::Remove: _set_autostart_enabled(false); break;
    case AutostartAction::Nothing: break;
  }
}

Json get_launch_at_startup() { return Json{{"ok", true}, {"enabled", _get_autostart_enabled()}}; }

Json set_launch_at_startup(const Json& enabled) {
  const bool on = foundation::py_truth(enabled);
  const bool ok = _set_autostart_enabled(on);
  if (ok) {
    // Storing the choice keeps the next start-up alignment from undoing it.
    Json settings = foundation::get_settings();
    if (!settings.is_object()) settings = Json::object();
    settings["startWithWindows"] = on;
    foundation::save_settings(foundation::SettingsSave::of(settings));
  }
  return Json{{"ok", ok}, {"enabled", _get_autostart_enabled()}};
}

// ---------------------------------------------------------------------------------------------
// Open-with and window entries.

std::vector<std::string> _open_with_mime_types() {
  static const std::map<std::string, std::string> fixed = {
      {".mkv", "video/x-matroska"}, {".srt", "application/x-subrip"}, {".ass", "text/x-ssa"},  {".ssa", "text/x-ssa"},
      {".vtt", "text/vtt"},         {".webm", "video/webm"},          {".flac", "audio/flac"}, {".opus", "audio/ogg"},
      {".m4a", "audio/mp4"},        {".webp", "image/webp"},          {".avif", "image/avif"}};
  // The standard extension table's rows for the remaining media extensions.
  static const std::map<std::string, std::string> standard = {
      {".3gp", "audio/3gpp"},      {".aac", "audio/aac"},   {".aif", "audio/x-aiff"},    {".aiff", "audio/x-aiff"},
      {".avi", "video/x-msvideo"}, {".bmp", "image/bmp"},   {".gif", "image/gif"},       {".heic", "image/heic"},
      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"}, {".mov", "video/quicktime"}, {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},       {".mpeg", "video/mpeg"}, {".mpg", "video/mpeg"},      {".png", "image/png"},
      {".tif", "image/tiff"},      {".tiff", "image/tiff"}, {".wav", "audio/x-wav"}};
  std::set<std::string> types;
  for (const auto& ext : media_info_extensions()) {
    if (auto f = fixed.find(ext); f != fixed.end()) types.insert(f->second);
    else if (auto s = standard.find(ext); s != standard.end()) types.insert(s->second);
  }
  return {types.begin(), types.end()};
}

fs::path _icone_linux() {
  const fs::path target = app_paths().documents_dir / "tarv_icon_64.png";
  std::error_code ec;
  fs::copy_file(app_paths().base_dir / "assets" / "tarv_icon_64.png", target, fs::copy_options::overwrite_existing, ec);
  return target;
}

namespace {
// A record of lines Tarv wrote into mimeapps.list ({MIME type: desktop id}), merged with `added`.
void record_lines(const fs::path& record, const pf::MimeDefaults& added) {
  if (added.empty()) return;
  Json kept = foundation::read_json_file_safe(record, Json::object());
  if (!kept.is_object()) kept = Json::object();
  for (const auto& [type, id] : added) kept[type] = id;
  if (auto w = foundation::write_json_file_safe(record, kept); !w.ok)
    foundation::log_warning("the lines written into mimeapps.list could not be recorded: " + w.error);
}

// Takes the recorded lines out again with `take` and removes the record; the lines taken ("type=id;"). Nothing
// when there is no record; the record stays when the write fails.
std::vector<std::string> release_lines(const fs::path& record,
                                       const std::function<pf::OkError(const pf::MimeDefaults&)>& take) {
  std::error_code ec;
  if (!fs::exists(record, ec)) return {};
  const Json kept = foundation::read_json_file_safe(record, Json::object());
  pf::MimeDefaults pairs;
  std::vector<std::string> lines;
  if (kept.is_object())
    for (const auto& [type, id] : kept.items())
      if (id.is_string()) {
        pairs.emplace_back(type, id.get<std::string>());
        lines.push_back(type + "=" + id.get<std::string>() + ";");
      }
  if (auto r = take(pairs); !r.ok) {
    foundation::log_warning("the lines written into mimeapps.list could not be taken back: " + r.error);
    return {};
  }
  fs::remove(record, ec);
  return lines;
}
}  // namespace

Json _register_open_with_linux() {
  if (!packaged()) return Json{{"ok", false}, {"error", PACKAGED_ONLY_ERROR}};
  const fs::path icon = _icone_linux();
  auto exec = _entry_launch_argv();
  exec.push_back("%f");
  // Offered in "Open with" in this account only, never a default on its own. The entry declares the types (the
  // package's entry declares none, so installing it changes no account) and joins no cache of the user's
  // folder: xdg-mime and GIO would read that cache before the system's, and after an `apt remove` xdg-mime
  // would still hand the files to the removed program (it reads no TryExec). GIO's file managers list it
  // through the user's added associations instead, which GIO passes over once the program is gone. GIO takes
  // an added association for the type's default when the user chose none: where another program's default
  // would be taken that way (or by xdg-mime's last resort, which reads the entries themselves), it is written
  // down as the user's choice first. Every line is recorded, so that removing the entry takes exactly those
  // lines away again.
  const std::string own = foundation::path_to_utf8(pf::applications_file().filename());
  const std::string window_entry = std::string(pf::APP_ID) + ".desktop";
  const auto types = _open_with_mime_types();
  pf::forget_in_user_mime_cache(own);  // an earlier version's cache of the user's folder named the entry first
  auto ours = [&](const std::string& id) { return id == own || id == window_entry; };
  // The default each type has now. GIO's, which the file managers open with, where it has one: it also reads a
  // type's parent (a subtitle file opens as text) and the user's added associations, which xdg-mime does not.
  std::vector<std::optional<std::string>> before;
  for (const auto& t : types) {
    std::optional<std::string> was = pf::gio_default_application(t);
    if (!was || ours(*was))
      if (auto d = pf::default_application(t, {own, window_entry})) was = d->desktop_id;
    before.push_back(was && !ours(*was) ? was : std::nullopt);
  }
  auto r = pf::write_open_with(exec, foundation::path_to_utf8(icon), types);
  if (!r.path) return Json{{"ok", false}, {"error", r.error}};
  pf::MimeDefaults wanted, associated;
  for (const auto& t : types) wanted.emplace_back(t, own);
  if (auto a = pf::add_associations(wanted, &associated); !a.ok)
    foundation::log_warning("Tarv could not be offered in \"Open with\": " + a.error);
  record_lines(_open_with_associations_file(), associated);
  pf::MimeDefaults pins;
  for (size_t i = 0; i < types.size(); ++i) {
    if (!before[i]) continue;
    const bool gio_takes =
        std::any_of(associated.begin(), associated.end(), [&](const auto& p) { return p.first == types[i]; });
    auto after = pf::default_application(types[i]);
    if (gio_takes || (after && !after->explicit_choice && ours(after->desktop_id)))
      pins.emplace_back(types[i], *before[i]);
  }
  pf::MimeDefaults added;
  if (auto pinned = pf::pin_default_applications(pins, &added); !pinned.ok)
    foundation::log_warning("the default applications could not be kept: " + pinned.error);
  record_lines(_kept_defaults_file(), added);
  return Json{{"ok", true}};
}

fs::path _kept_defaults_file() { return app_paths().user_data_root / "kept_defaults.json"; }
fs::path _open_with_associations_file() { return app_paths().user_data_root / "open_with_associations.json"; }

std::vector<std::string> _release_kept_defaults(const fs::path& record) {
  // Without the entry no lookup names Tarv (the package's entry declares no type): every line goes.
  return release_lines(record, [](const pf::MimeDefaults& p) { return pf::unpin_default_applications(p); });
}

std::vector<std::string> _release_open_with_associations(const fs::path& record) {
  return release_lines(record, [](const pf::MimeDefaults& p) { return pf::remove_associations(p); });
}

void _icone_fenetre_linux(const std::string& wm_class) {
  // An installed package's own entry of that name already names the window (and carries the icon); a user
  // copy marked NoDisplay would take its place and hide the program from the menus.
  if (auto installed = pf::system_applications_file(pf::APP_ID)) {
    foundation::log_info("icone de la fenetre : entree du paquet " + foundation::path_to_utf8(*installed));
    return;
  }
  const fs::path icon = _icone_linux();
  auto r = pf::write_window_entry(_entry_launch_argv(), foundation::path_to_utf8(icon), wm_class);
  if (!r.path) foundation::log_warning("icone de la fenetre : " + r.error);
}

bool _first_run_register_open_with(const fs::path& settings_path) {
  std::error_code ec;
  const fs::path removed = app_paths().user_data_root / foundation::path_from_utf8(DESKTOP_REMOVED_MARKER);
  const bool after_uninstall = fs::is_regular_file(removed, ec);
  if (fs::exists(settings_path, ec) && !after_uninstall) return false;
  try {
    _register_open_with_linux();
  } catch (...) {
    // Best effort: the program runs without the open-with entry; the first run is over either way.
  }
  if (after_uninstall) fs::remove(removed, ec);
  return true;
}

void startup_linux(const std::string& wm_class) {
  if (!packaged()) return;
  for (auto& step : std::vector<std::function<void()>>{
           [&] { _icone_fenetre_linux(wm_class); },
           [] { _first_run_register_open_with(foundation::settings_file_path()); },
           [] { _reconcile_autostart_linux(); },
           // Another program's update-desktop-database on the user's folder
           // would make the entry every type's default from then on.
           [] { pf::forget_in_user_mime_cache(foundation::path_to_utf8(pf::applications_file().filename())); }}) {
    try {
      step();
    } catch (...) {
      // Each desktop step is best effort and must not keep the next one or the start-up from running.
    }
  }
}

// On Windows the page operations write the Explorer context menu (desktop_windows.cpp).
#ifndef _WIN32
Json register_context_menu() { return _register_open_with_linux(); }

Json unregister_context_menu() {
  auto r = pf::remove_open_with();
  if (!r.ok) return Json{{"ok", false}, {"error", r.error}};
  _release_open_with_associations(_open_with_associations_file());
  _release_kept_defaults(_kept_defaults_file());
  return Json{{"ok", true}};
}

Json is_context_menu_registered() { return Json{{"ok", true}, {"registered", pf::open_with_registered()}}; }
#endif

// ---------------------------------------------------------------------------------------------
// Notifications.

void set_card_presenter(CardPresenter presenter) {
  std::lock_guard lock(g_hooks_mu);
  g_card = std::move(presenter);
}

bool _notify_toast_window(const std::string& headline, const std::string& sub) {
  CardPresenter card;
  {
    std::lock_guard lock(g_hooks_mu);
    card = g_card;
  }
  if (!card) {
    foundation::log_error("_notify_toast_window failed: no window to draw the card");
    return false;
  }
  try {
    return card(headline, sub);
  } catch (const std::exception& e) {
    foundation::log_error(std::string("_notify_toast_window thread start failed: ") + e.what());
    return false;
  }
}

void set_notification_opener(NotificationOpener opener) {
  std::lock_guard lock(g_hooks_mu);
  g_opener = std::move(opener);
}

std::vector<NotificationButton> notification_buttons(const std::optional<std::string>& target) {
  if (!target || target->empty()) return {};
  std::error_code ec;
  const fs::path p(foundation::path_from_utf8(*target));
  if (fs::is_regular_file(p, ec))
    return {{"default", "Open file", foundation::path_to_utf8(p), false},
            {"open", "Open file", foundation::path_to_utf8(p), false},
            {"folder", "Show in folder", foundation::path_to_utf8(p), true}};
  if (fs::is_directory(p, ec))
    return {{"default", "Show in folder", foundation::path_to_utf8(p), true},
            {"folder", "Show in folder", foundation::path_to_utf8(p), true}};
  return {};
}

// On Windows the sending task goes through the system's toast (desktop_windows.cpp).
#ifndef _WIN32
Shown _envoyer(const std::string& title, const std::string& message, const std::optional<std::string>& target) {
  const fs::path icon = _icone_linux();
  std::error_code ec;
  const std::string icon_path = fs::is_regular_file(icon, ec) ? foundation::path_to_utf8(icon) : std::string();
  NotificationOpener opener;
  {
    std::lock_guard lock(g_hooks_mu);
    opener = g_opener;
  }
  auto buttons = notification_buttons(target);
  if (opener && !buttons.empty() && pf::notifications_offer_actions()) {
    std::vector<pf::NotifyAction> actions;
    for (const auto& b : buttons) actions.push_back({b.name, b.label});
    auto on_action = [buttons, opener](const std::string& name) {
      for (const auto& b : buttons)
        if (b.name == name) {
          foundation::log_info("notification: " + b.label + " " + foundation::py_repr(b.path));
          opener(b.path, b.reveal);
          return;
        }
    };
    if (pf::notify_with_actions(title, message, icon_path, actions, on_action)) return Shown::system;
  }
  if (pf::notify(title, message, icon_path)) return Shown::system;
  foundation::log_info("toast natif indisponible -> fenetre maison");
  return _notify_toast_window(title, message) ? Shown::card : Shown::none;
}
#endif

Json notify_windows(const Json& title, const Json& message, const Json& target_path) {
  std::string t = text_of(title);
  if (t.empty()) t = "Tarv";
  const std::string m = text_of(message);
  foundation::log_info("notify_windows: " + foundation::py_repr(t) + " / " + foundation::py_repr(m));
  std::optional<std::string> target;
  if (std::string p = text_of(target_path); !p.empty()) target = p;
  {
    std::lock_guard lock(g_flight_mu);
    ++g_in_flight;
  }
  struct Done {
    ~Done() {
      std::lock_guard lock(g_flight_mu);
      --g_in_flight;
      g_flight_cv.notify_all();
    }
  } done;
  // Tried before the answer, so that the answer says what happened.
  Shown shown = Shown::none;
  std::string why = "neither the system's notification nor the app's own card could be shown";
  try {
    shown = _envoyer(t, m, target);
  } catch (const std::exception& e) {
    foundation::log_error(std::string("notification failed: ") + e.what());
    why = e.what();
  } catch (...) {
    // Not a std::exception: nothing more to say than that it failed.
    foundation::log_error("notification failed");
  }
  if (shown == Shown::system) return Json{{"ok", true}, {"shown", "toast"}};
  if (shown == Shown::card) return Json{{"ok", true}, {"shown", "card"}};
  return Json{{"ok", false}, {"error", "The notification could not be shown: " + why + "."}};
}

bool wait_notifications_sent(double timeout_s) {
  std::unique_lock lock(g_flight_mu);
  return g_flight_cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [] { return g_in_flight == 0; });
}

// ---------------------------------------------------------------------------------------------
// Bridge hook for the uninstall.

void set_bridge_uninstaller(BridgeUninstaller b) {
  std::lock_guard lock(g_hooks_mu);
  g_bridge = std::move(b);
}

BridgeUninstaller bridge_uninstaller() {
  std::lock_guard lock(g_hooks_mu);
  return g_bridge;
}

}  // namespace tarv::desktop
