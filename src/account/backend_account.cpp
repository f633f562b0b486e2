// The page's account methods: thin doors to the account subsystem; none of them ever throws to the page.
#include "account/account.h"
#include "config/config.h"
#include "jobs/backend.h"
#include "plateforme/plateforme_bureau.h"

namespace tarv::jobs {

namespace {
// Runs f at once and turns its result into Json inside the try, so an exception from the call or
// from that conversion becomes an ok=false answer.
template <class F>
Json guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  } catch (...) {
    // Something thrown that is not a std::exception carries no what() to pass on, hence the fixed
    // text.
    return Json{{"ok", false}, {"error", "unknown error"}};
  }
}
}  // namespace

// With true, a token with 60 seconds or less left is refreshed first; a revoked session is
// cleared, while an offline service still yields the stored account.
Json Backend::account_get() { return guarded([] { return account::session_payload(true); }); }
Json Backend::account_sign_in(const Json& email, const Json& password) {
  // Capturing by reference holds because guarded calls the lambda before returning.
  return guarded([&] { return account::form_sign_in(email, password); });
}
Json Backend::account_create(const Json& name, const Json& email, const Json& password) {
  return guarded([&] { return account::form_create(name, email, password); });
}
Json Backend::account_accept_terms() { return guarded([] { return account::accept_terms(); }); }
Json Backend::account_reset_password(const Json& email) {
  return guarded([&] { return account::reset_password(email); });
}
Json Backend::account_sign_in_google() {
  return guarded([] { return account::sign_in_google(plateforme::open_url, config::ACCOUNT_GOOGLE_TIMEOUT); });
}
Json Backend::account_cancel_google() {
  account::cancel_google();
  return Json{{"ok", true}};
}
// The stored session is cleared whatever the service answers; a refusal comes from a failed save.
Json Backend::account_sign_out() { return guarded([] { return account::sign_out(); }); }

}  // namespace tarv::jobs
