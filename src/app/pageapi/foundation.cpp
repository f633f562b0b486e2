// Rows of the application foundation: settings, presets, the page's log relay and history.
#include "app/pageapi/rows.h"
#include "foundation/history.h"
#include "foundation/log.h"
#include "foundation/presets.h"
#include "foundation/pystr.h"
#include "foundation/settings.h"

namespace tarv::app::pageapi {

namespace fd = tarv::foundation;

namespace {
// Connects the page to the stored settings, presets and history, and relays its log lines. Most
// rows hand raw JSON to a foundation function and return its answer; save_settings and
// add_to_history first have it read into a typed request. The log relay has a helper of its own,
// which turns the page's values into text and both a refused line and an exception into a page
// failure.
Json log_frontend(const Json& level, const Json& message) {
  try {
    // Null, or any message py_truth finds false, is logged as empty text and never reaches py_str.
    std::string text = (message.is_null() || !fd::py_truth(message)) ? std::string() : fd::py_str(message);
    // The fd:: prefix selects the foundation function, which takes text, over this helper of the
    // same name. The level gets no empty-text fallback: even null goes through py_str.
    auto r = fd::log_frontend(fd::py_str(level), text);
    if (r.ok) return Json{{"ok", true}};
    return page_failure(r.error);
  } catch (const std::exception& e) {
    return page_failure(e.what());
  }
}
}  // namespace

void add_foundation_rows(Rows& t) {
  t.push_back(plain_row("save_app_settings", {{"settings_json", {}}}, owner::settings,
                        [](Args a) { return fd::save_app_settings(a[0]); }));
  t.push_back(plain_row("load_app_settings", {}, owner::settings, [](Args) { return fd::load_app_settings(); }));
  // Unlike save_app_settings above, which passes its argument on untouched, this row goes through
  // with_request and saves a typed SettingsSave.
  t.push_back(plain_row("save_settings", {{"settings", {}}}, owner::settings, [](Args a) {
    return with_request<fd::SettingsSave>(a, [](const auto& q) { return fd::save_settings(q); });
  }));
  t.push_back(plain_row("get_settings", {}, owner::settings, [](Args) { return fd::get_settings(); }));
  // The PresetKind is the one thing that separates the three preset pairs, as they share the same
  // two functions. A save row and its load row must name the same kind, or the page would read
  // back another kind's presets.
  t.push_back(plain_row("save_custom_presets", {{"presets_json", {}}}, owner::settings,
                        [](Args a) { return fd::save_custom_presets(fd::PresetKind::VA, a[0]); }));
  t.push_back(plain_row("load_custom_presets", {}, owner::settings,
                        [](Args) { return fd::load_custom_presets(fd::PresetKind::VA); }));
  t.push_back(plain_row("save_custom_gif_presets", {{"presets_json", {}}}, owner::settings,
                        [](Args a) { return fd::save_custom_presets(fd::PresetKind::GIF, a[0]); }));
  t.push_back(plain_row("load_custom_gif_presets", {}, owner::settings,
                        [](Args) { return fd::load_custom_presets(fd::PresetKind::GIF); }));
  t.push_back(plain_row("save_custom_image_presets", {{"presets_json", {}}}, owner::settings,
                        [](Args a) { return fd::save_custom_presets(fd::PresetKind::IMAGE, a[0]); }));
  t.push_back(plain_row("load_custom_image_presets", {}, owner::settings,
                        [](Args) { return fd::load_custom_presets(fd::PresetKind::IMAGE); }));
  // Uses the save dialog the window shell registered (foundation::set_save_dialog); fails while none is.
  t.push_back(plain_row(
      "export_presets_dialog", {{"is_gif_mode", {}}, {"is_image_mode", Json(false)}}, owner::settings,
      [](Args a) { return fd::export_presets_dialog(fd::py_truth(a[0]), fd::py_truth(a[1]), fd::save_dialog()); }));
  // Unqualified, so this calls the helper above with the raw JSON values, not the foundation
  // function.
  t.push_back(plain_row("log_frontend", {{"level", {}}, {"message", {}}}, owner::settings,
                        [](Args a) { return log_frontend(a[0], a[1]); }));
  t.push_back(plain_row("get_history", {}, owner::settings, [](Args) { return fd::get_history(); }));
  // The item is read into a HistoryAddition before the history is touched, whereas
  // remove_history_item below passes its id on as raw JSON.
  t.push_back(plain_row("add_to_history", {{"item", {}}}, owner::settings, [](Args a) {
    return with_request<fd::HistoryAddition>(a, [](const auto& q) { return fd::add_to_history(q); });
  }));
  t.push_back(plain_row("remove_history_item", {{"item_id", {}}}, owner::settings,
                        [](Args a) { return fd::remove_history_item(a[0]); }));
  t.push_back(plain_row("clear_history", {}, owner::settings, [](Args) { return fd::clear_history(); }));
}

}  // namespace tarv::app::pageapi
