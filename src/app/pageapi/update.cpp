// Rows of the self-update. They take no arguments; extra ones from the page are ignored.
#include "app/pageapi/listeners.h"
#include "app/pageapi/rows.h"
#include "update/update_page.h"

namespace tarv::app::pageapi {

// Exposes the self-update calls to the page and builds the listener that passes update snapshots
// on to it as onAppUpdate. The listener holds the backend by reference, so the backend must
// outlive every copy of it.
update::page::OnChange app_update_listener(Backend& backend) {
  return [&backend](const Json& snapshot) { backend._call_react_callback("onAppUpdate", Json::array({snapshot})); };
}

void add_update_rows(Rows& t) {
  auto row = [&t](std::string name, std::function<Json(Backend&)> call) {
    // Built by hand because these calls receive the Backend and the row needs a flag set before it
    // is stored.
    PageMethod m{
        std::move(name), {}, owner::update, false, [call = std::move(call)](Backend& b, Args) { return call(b); }};
    m.extra_args_ignored = true;
    t.push_back(std::move(m));
  };
  row("get_app_version", [](Backend&) { return update::page::get_app_version(); });
  row("get_app_update_state", [](Backend&) { return update::page::get_app_update_state(); });
  row("take_updated_notice", [](Backend&) { return update::page::take_updated_notice(); });
  // The check gets a listener tied to the calling Backend, so changes of state reach that page as
  // well as the returned answer.
  row("check_app_update", [](Backend& b) { return update::page::check_app_update(app_update_listener(b)); });
  row("install_app_update", [](Backend&) { return update::page::install_app_update(); });
}

}  // namespace tarv::app::pageapi
