// Backend's page methods of the application foundation: thin wrappers over foundation/.
#include "foundation/history.h"
#include "foundation/log.h"
#include "foundation/presets.h"
#include "foundation/pystr.h"
#include "foundation/settings.h"
#include "jobs/backend.h"

namespace tarv::jobs {

namespace fd = tarv::foundation;

Json Backend::save_app_settings(const Json& settings_json) { return fd::save_app_settings(settings_json); }
Json Backend::load_app_settings() { return fd::load_app_settings(); }
Json Backend::save_settings(const Json& settings) { return fd::save_settings(settings); }
Json Backend::get_settings() { return fd::get_settings(); }

// Three preset pairs share one save and one load function, told apart only by PresetKind. A pair's
// save and load must name the same kind, or the load would ask for another kind's presets.
Json Backend::save_custom_presets(const Json& p) { return fd::save_custom_presets(fd::PresetKind::VA, p); }
Json Backend::load_custom_presets() { return fd::load_custom_presets(fd::PresetKind::VA); }
Json Backend::save_custom_gif_presets(const Json& p) { return fd::save_custom_presets(fd::PresetKind::GIF, p); }
Json Backend::load_custom_gif_presets() { return fd::load_custom_presets(fd::PresetKind::GIF); }
Json Backend::save_custom_image_presets(const Json& p) { return fd::save_custom_presets(fd::PresetKind::IMAGE, p); }
Json Backend::load_custom_image_presets() { return fd::load_custom_presets(fd::PresetKind::IMAGE); }

// The two flags arrive as Json and become plain bools through py_truth, so a value that isn't a
// boolean is accepted too. Their order matters: GIF first, image second.
Json Backend::export_presets_dialog(const Json& is_gif_mode, const Json& is_image_mode) {
  return fd::export_presets_dialog(fd::py_truth(is_gif_mode), fd::py_truth(is_image_mode), fd::save_dialog());
}

// Both conversions run inside the try, so a std::exception from them or from the logging call
// becomes an answer with ok false and the error text, the same shape as a refused log.
Json Backend::log_frontend(const Json& level, const Json& message) {
  try {
    // Null is tested first, so py_truth is not asked about it. A null or false-like message is
    // passed on as empty text, not as its py_str form.
    std::string text = (message.is_null() || !fd::py_truth(message)) ? std::string() : fd::py_str(message);
    auto r = fd::log_frontend(fd::py_str(level), text);
    if (r.ok) return Json{{"ok", true}};
    return Json{{"ok", false}, {"error", r.error}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

// Items and ids are handed on as received, with no check or conversion here.
Json Backend::get_history() { return fd::get_history(); }
Json Backend::add_to_history(const Json& item) { return fd::add_to_history(item); }
Json Backend::remove_history_item(const Json& item_id) { return fd::remove_history_item(item_id); }
Json Backend::clear_history() { return fd::clear_history(); }
std::string Backend::_get_history_file_path() { return fd::history_file_path().string(); }

}  // namespace tarv::jobs
