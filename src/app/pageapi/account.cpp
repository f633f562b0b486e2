// Rows of the account on the hosted account service; an exception answers {ok: false, error: its text}.
#include "account/account.h"
#include "app/pageapi/rows.h"
#include "config/config.h"
#include "plateforme/plateforme_bureau.h"

namespace tarv::app::pageapi {

namespace {
template <class F>
Json guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return page_failure(e.what());
  } catch (...) {
    return page_failure("unknown error");
  }
}
}  // namespace

void add_account_rows(Rows& t) {
  t.push_back(plain_row("account_get", {}, owner::account,
                        [](Args) { return guarded([] { return account::session_payload(true); }); }));
  t.push_back(plain_row("account_sign_in", {{"email", {}}, {"password", {}}}, owner::account,
                        [](Args a) { return guarded([&] { return account::form_sign_in(a[0], a[1]); }); }));
  t.push_back(plain_row("account_create", {{"name", {}}, {"email", {}}, {"password", {}}}, owner::account,
                        [](Args a) { return guarded([&] { return account::form_create(a[0], a[1], a[2]); }); }));
  t.push_back(plain_row("account_accept_terms", {}, owner::account,
                        [](Args) { return guarded([] { return account::accept_terms(); }); }));
  t.push_back(plain_row("account_reset_password", {{"email", {}}}, owner::account,
                        [](Args a) { return guarded([&] { return account::reset_password(a[0]); }); }));
  t.push_back(plain_row("account_sign_in_google", {}, owner::account, [](Args) {
    return guarded([] { return account::sign_in_google(plateforme::open_url, config::ACCOUNT_GOOGLE_TIMEOUT); });
  }));
  t.push_back(plain_row("account_cancel_google", {}, owner::account, [](Args) {
    account::cancel_google();
    return Json{{"ok", true}};
  }));
  t.push_back(plain_row("account_sign_out", {}, owner::account,
                        [](Args) { return guarded([] { return account::sign_out(); }); }));
}

}  // namespace tarv::app::pageapi
