// The player's page rows as the page calls them: the page's JSON goes through the row, which reads it into
// the player's request, and comes back as the page's answer (a request the JSON does not make included).
#pragma once
#include <string_view>

#include "app/pageapi/page_api.h"
#include "jobs/backend.h"

namespace tarv::testing {

// Rows that hand the player the page's sink (show, switch) use `backend`'s.
inline Json page_row(jobs::Backend& backend, std::string_view method, const Json& param) {
  return app::call_page_method(backend, method, Json::array({param}));
}

// The other rows: no Backend of the test's is needed.
inline Json page_row(std::string_view method, const Json& param) {
  static auto* backend = new jobs::Backend();  // never destroyed: rows may still answer while the test exits
  return page_row(*backend, method, param);
}
inline Json page_row(std::string_view method) {
  static auto* backend = new jobs::Backend();
  return app::call_page_method(*backend, method, Json::array());
}

}  // namespace tarv::testing
