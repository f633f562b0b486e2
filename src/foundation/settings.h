// The settings file app_settings.json of the data folder: the page's whole settings object, stored as the
// page hands it over, and single keys read straight from the file by the rest of the back end.
// Any thread; nothing is cached, each call reads the file anew.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/json.h"
#include "foundation/page_request.h"

namespace tarv::foundation {

std::filesystem::path settings_file_path();  // DOCUMENTS_DIR/app_settings.json

// Page methods. `settings_json` is JSON text (a non-text value is stored as that value).
Json save_app_settings(const Json& settings_json);  // {ok} or {ok: false, error}
Json load_app_settings();                           // {ok: true, data: text}; "{}" when nothing usable
// The page's whole settings object to store (the file is the page's: kept as it came), with the one key
// the back end checks before the save.
struct SettingsSave {
  std::string text;                           // the object as the file stores it, on one line
  std::optional<std::string> default_output;  // "defaultOutput" when it is text
  // The page's call: [settings].
  static PageRequest<SettingsSave> from_page(const PageArgs& args);
  // A settings object the program builds itself.
  static SettingsSave of(const Json& settings);
};
Json save_settings(const SettingsSave& asked);  // save_app_settings of `text`; a folder it cannot write refused
Json get_settings();                            // the object itself, defaultOutput filled in

// The settings file's value as stored (JSON inside, the page's own keys), for the readers that summarise it.
struct StoredSettings {
  Json value;  // null: none
};

// The truth value of the stored `key`, or of `default_value` when the file, the object or the key is missing.
bool read_setting_bool(const std::string& key, const Json& default_value);

// extPrefsAt for the extension: a whole number above 0, else 0 (booleans and fractions count as 0).
int64_t read_ext_prefs_at();

// appTheme for the first paint: "light" or "dark" as stored; none (follow the system theme) otherwise.
std::optional<std::string> read_app_theme();

// The Desktop folder rule: the platform's Desktop folder, else home/Desktop when it is a folder, else home.
std::filesystem::path diag_desktop_dir();

}  // namespace tarv::foundation
