/*
 * Writes, checks and removes Tarv's Windows registry entries: Explorer verbs for media files, the
 * toast identity and the start-with-Windows value. Registry access goes through the `Registry`
 * passed in, and nothing is remembered between calls. Registration, removal and the clean-up of
 * former names walk the same extension list and build their paths with `verb_key`.
 * `windows_startup_steps` ties most of this together: the clean-up runs first and its answer
 * decides whether the menu is registered again, then the stored start command is compared with the
 * setting.
 */
#include "desktop/desktop_registry.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>
#include <variant>

#include "config/config.h"
#include "foundation/os_files.h"

namespace tarv::desktop {
namespace fs = std::filesystem;
namespace pf = tarv::plateforme;

// The four configured lists are merged and sorted before `unique`, which only drops neighbouring
// duplicates; an extension present in two lists would otherwise be handled twice.
std::vector<std::string> media_info_extensions() {
  std::vector<std::string> out;
  for (auto e : config::MEDIA_INFO_VIDEO_EXTS) out.emplace_back(e);
  for (auto e : config::MEDIA_INFO_AUDIO_EXTS) out.emplace_back(e);
  for (auto e : config::MEDIA_INFO_IMAGE_EXTS) out.emplace_back(e);
  for (auto e : config::MEDIA_INFO_SUBTITLE_EXTS) out.emplace_back(e);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string verb_key(const std::string& ext, const std::string& verb) {
  return std::string(SYSTEM_FILE_ASSOCIATIONS) + ext + "\\shell\\" + verb;
}

std::string context_menu_command(const std::string& exe_path) { return "\"" + exe_path + "\" \"%1\""; }

void _delete_open_with_app_key(pf::Registry& reg, const std::string& app_key) {
  // Listed from the deepest key up, since the plain Windows key deletion refuses a key that still
  // has subkeys.
  pf::delete_keys(reg, {app_key + "\\shell\\open\\command", app_key + "\\shell\\open", app_key + "\\shell", app_key});
}

bool _delete_reg_tree(pf::Registry& reg, const std::string& path) { return pf::delete_reg_tree(reg, path); }

pf::OkError register_context_menu_reg(pf::Registry& reg, const std::string& exe_path,
                                      const std::function<void()>& notify_changed) {
  const std::string command = context_menu_command(exe_path);
  // No result comes back from this deletion, so a leftover old key cannot stop the new verbs from
  // being written.
  _delete_open_with_app_key(reg, std::string(config::OPEN_WITH_APP_KEY));
  for (const auto& ext : media_info_extensions()) {
    const std::string key = verb_key(ext);
    // An empty value name means the key's default value: the menu text on the verb key, the line
    // to run on `command`.
    if (auto e = reg.set_string(pf::RegRoot::CurrentUser, key, "", CONTEXT_MENU_LABEL)) return {false, e->text()};
    if (auto e = reg.set_string(pf::RegRoot::CurrentUser, key, "Icon", exe_path)) return {false, e->text()};
    if (auto e = reg.set_string(pf::RegRoot::CurrentUser, key + "\\command", "", command)) return {false, e->text()};
  }
  if (notify_changed) notify_changed();
  return {};
}

pf::OkError unregister_context_menu_reg(pf::Registry& reg, const std::function<void()>& notify_changed) {
  for (const auto& ext : media_info_extensions()) {
    const std::string key = verb_key(ext);
    for (const std::string& k : {key + "\\command", key}) {
      auto e = reg.delete_key(pf::RegRoot::CurrentUser, k);
      // A key already gone counts as deleted, so removal can be repeated or can undo a partial
      // registration. Any other error returns at once, before the open-with key is touched and
      // without a notification.
      if (e && e->code != pf::REG_ERROR_FILE_NOT_FOUND) return {false, e->text()};
    }
  }
  _delete_open_with_app_key(reg, std::string(config::OPEN_WITH_APP_KEY));
  if (notify_changed) notify_changed();
  return {};
}

// One extension is taken as the sign for the whole set. A missing key is a valid answer (`ok`
// true, `registered` false); another error clears `ok`, so test `ok` before reading `registered`.
RegisteredState is_context_menu_registered_reg(pf::Registry& reg) {
  auto e = reg.open_key(pf::RegRoot::CurrentUser, verb_key(".mp4") + "\\command", false);
  if (!e) return {true, true, {}};
  if (e->code == pf::REG_ERROR_FILE_NOT_FOUND) return {true, false, {}};
  return {false, false, e->text()};
}

bool _cleanup_legacy_registry(pf::Registry& reg, const std::function<void()>& notify_changed,
                              const std::function<void(const std::string&)>& log_error) {
  // Only the former verb keys set this, not the run value, toast or open-with entries. It is
  // declared outside the `try` so that keys found before an exception are still reported, although
  // the notification is then skipped.
  bool existed = false;
  try {
    pf::delete_run_value(reg, std::string(config::LEGACY_RUN_VALUE_NAME));
    _delete_reg_tree(reg, pf::aumid_key_path(std::string(config::LEGACY_TOAST_AUMID)));
    _delete_reg_tree(reg, std::string(config::LEGACY_OPEN_WITH_APP_KEY));
    for (const auto& ext : media_info_extensions())
      if (_delete_reg_tree(reg, verb_key(ext, std::string(config::LEGACY_CONTEXT_VERB)))) existed = true;
    if (existed && notify_changed) notify_changed();
  } catch (const std::exception& e) {
    if (log_error) log_error(std::string("legacy registry cleanup failed: ") + e.what());
  }
  return existed;
}

std::optional<fs::path> notification_icon_copy(const fs::path& base_dir, const fs::path& documents_dir) {
  try {
    const fs::path src = base_dir / "assets" / "tarv_icon_64.png";
    const fs::path dst = documents_dir / "tarv_notification_icon.png";
    std::error_code ec;
    if (!fs::is_regular_file(src, ec)) return std::nullopt;
    auto src_size = fs::file_size(src, ec);
    if (ec) return std::nullopt;
    std::error_code ec2;
    auto dst_size = fs::file_size(dst, ec2);
    // Equal sizes are taken as an up-to-date copy; the contents are not compared. A missing `dst`
    // sets `ec2` and so triggers the copy too.
    if (ec2 || dst_size != src_size) {
      std::ifstream in(src, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) return std::nullopt;
      std::ofstream out(dst, std::ios::binary | std::ios::trunc);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      // Closing before the test flushes the buffer, so a write that fails late, on a full disk for
      // instance, is still seen.
      out.close();
      if (!out) return std::nullopt;
    }
    return fs::absolute(dst, ec);
  } catch (...) {
    return std::nullopt;
  }
}

void _register_toast_aumid(pf::Registry& reg, const fs::path& base_dir, const fs::path& documents_dir,
                           const std::function<void(const std::string&)>& log_error) {
  auto icon = notification_icon_copy(base_dir, documents_dir);
  // Without an icon copy the identity is still registered, with an empty icon path.
  auto e = pf::register_toast_aumid(reg, std::string(config::TOAST_AUMID), std::string(config::TOAST_DISPLAY_NAME),
                                    icon ? foundation::path_to_utf8(*icon) : std::string(),
                                    std::string(config::TOAST_ICON_BACKGROUND));
  if (e && log_error) log_error("toast AUMID registration failed: " + e->text());
}

bool _autostart_target_missing(const std::optional<std::string>& command) {
  if (!command || command->empty()) return false;
  const std::string ws = " \t\r\n\v\f";
  size_t b = command->find_first_not_of(ws);
  if (b == std::string::npos) return false;
  std::string t = command->substr(b, command->find_last_not_of(ws) - b + 1);
  std::string target;
  // For `"C:\T.exe" --tray` the closing quote is at index 9, so 8 characters from index 1 give
  // `C:\T.exe`. Without a closing quote, the rest of the string is the target.
  if (t[0] == '"') {
    size_t end = t.find('"', 1);
    target = t.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  } else {
    target = t.substr(0, t.find(' '));
  }
  if (target.empty()) return false;
  std::error_code ec;
  // A status error also makes the test false, so a path that cannot be examined counts as missing.
  return !fs::is_regular_file(foundation::path_from_utf8(target), ec);
}

// A wanted entry whose program still exists gives Nothing, whichever program it names; an unwanted
// and absent one gives Nothing too.
AutostartAction autostart_decision(bool want, bool present, bool target_missing) {
  if (want && !present) return AutostartAction::Write;
  if (want && target_missing) return AutostartAction::Write;
  if (!want && present) return AutostartAction::Remove;
  return AutostartAction::Nothing;
}

std::string autostart_command(const std::string& exe) { return "\"" + exe + "\" --tray"; }

void windows_startup_steps(pf::Registry& reg, const WindowsStartup& w) {
  if (!w.packaged) return;
  auto log = [&w](const std::string& line) {
    if (w.log_error) w.log_error(line);
  };
  // On a first run that also finds former keys, the menu is registered here and again below, with
  // the same values.
  if (_cleanup_legacy_registry(reg, w.notify_changed, w.log_error)) {
    auto r = register_context_menu_reg(reg, w.exe, w.notify_changed);
    if (!r.ok) log("context menu registration failed: " + r.error);
  }
  if (w.first_run) {
    auto r = register_context_menu_reg(reg, w.exe, w.notify_changed);
    if (!r.ok) log("context menu registration failed: " + r.error);
  }
  const std::string name(config::RUN_VALUE_NAME);
  const auto stored = pf::get_autostart_command_reg(reg, name);
  // Starts as a success so that the Nothing case logs no failure.
  pf::OkError r{true, ""};
  switch (autostart_decision(w.start_with_windows, stored.has_value(), _autostart_target_missing(stored))) {
    case AutostartAction::Write: r = pf::set_autostart_reg(reg, name, autostart_command(w.exe)); break;
    case AutostartAction::Remove: r = pf::set_autostart_reg(reg, name, std::nullopt); break;
    case AutostartAction::Nothing: break;
  }
  if (!r.ok) log("autostart alignment failed: " + r.error);
}

}  // namespace tarv::desktop
