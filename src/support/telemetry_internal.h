// Shared between the telemetry units only.
#pragma once
#include <string>

#include "support/telemetry.h"

namespace tarv::support::detail {
void record_install_id(const std::string& id);
TelemetryRequest default_request();
}  // namespace tarv::support::detail
