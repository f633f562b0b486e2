// The desktop integration's page methods on Backend.
#include "desktop/desktop.h"
#include "jobs/backend.h"

namespace tarv::jobs {

Json Backend::register_context_menu() { return desktop::register_context_menu(); }
Json Backend::unregister_context_menu() { return desktop::unregister_context_menu(); }
Json Backend::is_context_menu_registered() { return desktop::is_context_menu_registered(); }
Json Backend::notify_windows(const Json& title, const Json& message, const Json& target_path) {
  return desktop::notify_windows(title, message, target_path);
}
Json Backend::get_launch_at_startup() { return desktop::get_launch_at_startup(); }
Json Backend::set_launch_at_startup(const Json& enabled) { return desktop::set_launch_at_startup(enabled); }

}  // namespace tarv::jobs
