#include "foundation/settings.h"

#include "foundation/folders.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "foundation/pystr.h"
#include "foundation/safe_json.h"

namespace tarv::foundation {

namespace fs = std::filesystem;

fs::path settings_file_path() { return app_paths().documents_dir / "app_settings.json"; }

Json save_app_settings(const Json& settings_json) {
  {
    // A file that is not a settings object is set aside before the save replaces it.
    Json old = read_json_file_safe(settings_file_path(), Json::object());
    if (!old.is_object()) set_aside_corrupt_file(settings_file_path(), "the file does not hold a JSON object");
  }
  WriteResult r = settings_json.is_string()
                      ? write_json_file_safe(settings_file_path(), settings_json.get<std::string>())
                      : write_json_file_safe(settings_file_path(), settings_json);
  if (r.ok) return Json{{"ok", true}};
  return Json{{"ok", false}, {"error", r.error}};
}

Json load_app_settings() {
  Json v = read_json_file_safe(settings_file_path(), Json::object());
  return Json{{"ok", true}, {"data", py_dumps(v)}};
}

SettingsSave SettingsSave::of(const Json& settings) {
  return SettingsSave{py_dumps(settings), page_text(page_member(settings, "defaultOutput"))};
}

PageRequest<SettingsSave> SettingsSave::from_page(const PageArgs& args) { return of(page_arg(args, 0)); }

Json save_settings(const SettingsSave& asked) {
  // A new output folder that is there but cannot be written (read-only, not the user's) is refused here,
  // not found out by the first download that fails. A folder not made yet may still be created from the page.
  if (asked.default_output) {
    const std::string& folder = *asked.default_output;
    Json stored = read_json_file_safe(settings_file_path(), Json::object());
    const bool changed = !stored.is_object() || stored.value("defaultOutput", Json()) != Json(folder);
    std::error_code ec;
    const std::filesystem::path p = path_from_utf8(folder);
    if (changed && !folder.empty() && std::filesystem::is_directory(p, ec) && !dir_is_writable(p))
      return Json{
          {"ok", false},
          {"error", "Tarv cannot write to " + folder + " (it is read-only or not yours): choose another folder."}};
  }
  return save_app_settings(Json(asked.text));
}

Json get_settings() {
  Json loaded = load_app_settings();
  Json obj = Json::object();
  if (loaded.value("ok", false)) {
    const std::string data = loaded.value("data", std::string());
    if (!data.empty()) {
      if (auto v = parse_json(data)) obj = *v;
    }
  }
  if (!obj.is_object()) obj = Json::object();
  if (!obj.contains("defaultOutput") || !py_truth(obj["defaultOutput"])) {
    try {
      obj["defaultOutput"] = foundation::path_to_utf8(diag_desktop_dir());
    } catch (...) {
      // Without a Desktop folder the key stays as it was.
    }
  }
  return obj;
}

bool read_setting_bool(const std::string& key, const Json& default_value) {
  try {
    Json v = read_json_file_safe(settings_file_path(), Json::object());
    if (v.is_object() && v.contains(key)) return py_truth(v[key]);
  } catch (...) {
    // Unreadable settings mean the default.
  }
  return py_truth(default_value);
}

int64_t read_ext_prefs_at() {
  try {
    Json v = read_json_file_safe(settings_file_path(), Json::object());
    if (!v.is_object() || !v.contains("extPrefsAt")) return 0;
    const Json& x = v["extPrefsAt"];
    if (x.is_number_integer() && x.get<int64_t>() > 0) return x.get<int64_t>();
    if (x.is_number_unsigned() && x.get<uint64_t>() > 0 && x.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
      return static_cast<int64_t>(x.get<uint64_t>());
  } catch (...) {
    // Unreadable settings mean none.
  }
  return 0;
}

std::optional<std::string> read_app_theme() {
  try {
    Json v = read_json_file_safe(settings_file_path(), Json::object());
    if (v.is_object() && v.contains("appTheme") && v["appTheme"].is_string()) {
      std::string t = v["appTheme"].get<std::string>();
      if (t == "light" || t == "dark") return t;
    }
  } catch (...) {
    // Unreadable settings mean the default.
  }
  return std::nullopt;
}

fs::path diag_desktop_dir() {
  // The Desktop the system names first (a redirected or translated one), then the home folder's.
  if (auto d = user_desktop_folder(); d && !d->empty()) return path_from_utf8(*d);
  fs::path home = home_folder();
  std::error_code ec;
  fs::path desk = home / "Desktop";
  if (fs::is_directory(desk, ec)) return desk;
  return home;
}

}  // namespace tarv::foundation
