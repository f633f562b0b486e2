// What both window shells (Linux and Windows) do the same way around their window, over the back end: the settings the
// page starts with, the tray's update line and the page's loopback address. Qt-free; the threads are said.
#pragma once
#include <functional>
#include <string>

#include "foundation/json.h"
#include "jobs/fwd.h"

namespace tarv::app {

class PageChannel;

// The settings object pushed to the page at start (window.applyInitialSettings): get_settings through the
// page API, the settings file when that fails; none (nothing pushed) when empty. Errors go to `report` as
// "[Settings] Error: ...". A thread of its own: it waits for the page's load.
void push_settings_to_page(jobs::Backend& backend, PageChannel& channel,
                           const std::function<void(const std::string&)>& report);

// The tray's update line, with the application-update status: the window comes forward, then the update
// pop-up opens ("ready"), nothing happens (a check or download running) or a check starts on a thread of its
// own. Any thread but the UI thread.
void run_tray_update_line(jobs::Backend& backend, const std::string& status, const std::function<void()>& show_window,
                          const std::function<void()>& run_check);

}  // namespace tarv::app
