// Rows of the desktop integration and notifications. On Linux the context-menu trio fronts the open-with
// entry.
#include "app/pageapi/rows.h"
#include "desktop/desktop.h"

namespace tarv::app::pageapi {

// Forwards the page's desktop calls straight to the desktop functions and returns their answers
// unchanged. No handler here converts or checks an argument: title, message, target_path and
// enabled are passed on as the JSON the page sent, so reading them is left to the called function.
void add_desktop_rows(Rows& t) {
  t.push_back(
      plain_row("register_context_menu", {}, owner::desktop, [](Args) { return desktop::register_context_menu(); }));
  t.push_back(plain_row("unregister_context_menu", {}, owner::desktop,
                        [](Args) { return desktop::unregister_context_menu(); }));
  t.push_back(plain_row("is_context_menu_registered", {}, owner::desktop,
                        [](Args) { return desktop::is_context_menu_registered(); }));
  // The target_path argument has a null default, so a notification can be asked for with a title
  // and message alone.
  t.push_back(plain_row("notify_windows", {{"title", {}}, {"message", {}}, {"target_path", Json(nullptr)}},
                        owner::desktop, [](Args a) { return desktop::notify_windows(a[0], a[1], a[2]); }));
  t.push_back(
      plain_row("get_launch_at_startup", {}, owner::desktop, [](Args) { return desktop::get_launch_at_startup(); }));
  t.push_back(plain_row("set_launch_at_startup", {{"enabled", {}}}, owner::desktop,
                        [](Args a) { return desktop::set_launch_at_startup(a[0]); }));
}

}  // namespace tarv::app::pageapi
