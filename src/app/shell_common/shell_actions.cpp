/*
 * Carries two shell requests over to the page or the back end: one reads the settings, unwraps
 * them and evaluates them as a script through the channel, the other turns an update status into a
 * single action.
 */
#include "app/shell_common/shell_actions.h"

#include "app/shell_common/page_channel.h"
#include "app/shell_common/shell_rules.h"
#include "foundation/settings.h"
#include "foundation/threads.h"
#include "jobs/backend.h"

namespace tarv::app {

void push_settings_to_page(jobs::Backend& backend, PageChannel& channel,
                           const std::function<void(const std::string&)>& report) {
  try {
    Json settings = foundation::get_settings();
    // Until the settings methods exist the file itself is the same data.
    if (settings.is_object() && settings.contains("ok") && settings["ok"] == false) settings = read_settings_object();
    // An answer like {"ok": true, "settings": {"a": 1}} is reduced to {"a": 1}; an object without
    // that inner object goes on whole.
    if (settings.is_object() && settings.contains("settings") && settings["settings"].is_object())
      settings = settings["settings"];
    if (!settings.is_object() || settings.empty()) return;
    EvalResult r = channel.evaluate(settings_push_script(settings));
    // A failed evaluation comes back in the result, while the catch below covers what is thrown.
    if (!r.ok && report) report("[Settings] Error: " + r.error);
  } catch (const std::exception& e) {
    if (report) report(std::string("[Settings] Error: ") + e.what());
  }
}

void run_tray_update_line(jobs::Backend& backend, const std::string& status, const std::function<void()>& show_window,
                          const std::function<void()>& run_check) {
  if (show_window) show_window();
  switch (tray_update_action(status)) {
    case TrayUpdateAction::open_update_popup:
      backend._call_react_callback("onAppUpdateOpen", Json::array({Json::object()}));
      break;
    case TrayUpdateAction::nothing: break;
    case TrayUpdateAction::start_check:
      // Detached, so nothing joins it: whatever run_check refers to must outlive this call.
      if (run_check) foundation::start_thread("tray-update-check", run_check).detach();
      break;
  }
}

}  // namespace tarv::app
