// Listeners that carry a subsystem's events to the page through one Backend's sink, for the callers outside
// the table that start the same work (start-up, the tray, the tools manager's update loop). The Backend must
// outlive the listener.
#pragma once
#include "jobs/backend.h"
#include "update/update_page.h"

namespace tarv::app::pageapi {

// The page's onAppUpdate(snapshot) for every change of the self-update's state.
update::page::OnChange app_update_listener(jobs::Backend& backend);

}  // namespace tarv::app::pageapi
