// The stored browser sessions' states as JSON: the page's sign-in status carries them, and the sessions tool
// prints them.
#pragma once
#include "cookies/store.h"
#include "foundation/json.h"

namespace tarv::app::pageapi {

// {service: {state, source, syncedAt, browsers: [{source, state, syncedAt, inUse}]}}, in the table's order.
Json to_page(const cookies::BrowserSessionStates& states);

}  // namespace tarv::app::pageapi
