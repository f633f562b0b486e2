// The account's answers as JSON, for the page's rows and the extension bridge's replies (which carry the same
// session state and sign-out answer).
#pragma once
#include "account/account.h"
#include "foundation/json.h"

namespace tarv::app::pageapi {

// {signedIn, account}: the account's view, or null when signed out.
Json to_page(const account::SessionState& state);
// {ok: true[, account][, pending: "confirm"]}, or the failure with its "field" (and "cancelled").
Json to_page(const account::FormAnswer& answer);

}  // namespace tarv::app::pageapi
