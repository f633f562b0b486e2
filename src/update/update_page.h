// The self-update's page methods: the version, the update state, the notice after an update, the check (on
// a thread of its own) and the install request; and the pass with the page's callback that start-up and the
// tools manager's automatic check run. Any thread; none throws.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "foundation/json.h"

namespace tarv::update::page {

// Hears every change of the update state (the page's onAppUpdate(snapshot)).
using OnChange = std::function<void(const Json& snapshot)>;

Json get_app_version();
Json get_app_update_state();
Json take_updated_notice();
// Answers at once with the state and runs the pass on a thread of its own.
Json check_app_update(const OnChange& on_change);
Json install_app_update();
// The result of a pass that a package manager's install does not run.
inline constexpr const char* PACKAGE_MANAGER_RESULT = "package-manager";
// One pass on the calling thread; its result text. In a package manager's install, no pass: the listener
// hears the state once (packageManager true) and the result is PACKAGE_MANAGER_RESULT.
std::string run_app_update_check(bool download, const OnChange& on_change);
// The automatic check: "disabled", "recent" or the pass's result.
std::string auto_check_app_update(const OnChange& on_change, std::optional<double> now = std::nullopt);

}  // namespace tarv::update::page
