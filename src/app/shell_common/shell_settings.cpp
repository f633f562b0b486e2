// The shell rules that read the settings file (shell_rules.h).
#include "app/shell_common/shell_rules.h"
#include "foundation/paths.h"
#include "foundation/safe_json.h"
#include "foundation/settings.h"

namespace tarv::app {

Json read_settings_object() {
  try {
    const auto& docs = foundation::app_paths().documents_dir;
    if (docs.empty()) return Json::object();
    Json s = foundation::read_json_file_safe(docs / "app_settings.json", Json::object());
    if (s.is_object()) return s;
  } catch (...) {
    // Unreadable settings mean the defaults.
  }
  return Json::object();
}

bool read_setting_bool(const std::string& key, bool default_value) {
  return foundation::read_setting_bool(key, Json(default_value));
}

}  // namespace tarv::app
