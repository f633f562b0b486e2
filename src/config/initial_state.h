// The initial values of the process-wide state maps that the configuration fixes and their owners keep
// (each owner holds its own locked cell and starts it from these): telemetry session, application update,
// extension build report, window frame and reveal.
#pragma once
#include "foundation/json.h"

namespace tarv::config {

// {"id": null, "started": null, "counters": {}, "ended": false, "saved": 0.0, "phase": "starting"}
Json telemetry_initial_state();
// {"status": "idle", "version": null, "notes": [], "done": 0, "total": 0, "error": null, "checked_at": null,
//  "path": null}
Json app_update_initial_state();
// {"seen": false, "reported": null, "reported_at": null, "notified": null, "version": null, "packaged": false}
Json extension_build_initial_state();
// {"proc": null, "hwnd": 0, "etat_reduit_ou_agrandi": false, "garde": null}
Json cadre_initial_state();
// {"hwnd": 0}
Json reveal_initial_state();

}  // namespace tarv::config
