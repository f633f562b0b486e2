// Rows of the account on the hosted account service; an exception answers {ok: false, error: its text}.
#include "account/account.h"
#include "app/pageapi/account_page.h"
#include "app/pageapi/rows.h"
#include "config/config.h"
#include "plateforme/plateforme_bureau.h"

namespace tarv::app::pageapi {

namespace {

// Carries the page's account calls to the account functions and shapes their typed results as
// JSON. A row's handler reduces its arguments to text and runs the call inside guarded, where the
// result's type picks the to_page overload: session state or form answer. Both overloads build the
// account object through view_to_page, so it has the same keys in either answer.
Json view_to_page(const account::AccountView& v) {
  // The provider is a constant, not read from the view, so it does not vary with the way the user
  // signed in.
  return Json{{"id", ""},           {"email", v.email},    {"name", v.name},
              {"avatar", v.avatar}, {"provider", "email"}, {"termsRequired", v.terms_required}};
}

// A non-text argument counts as empty.
std::string text_arg(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// One wrapper serves both result types, since to_page is resolved from what f returns. The
// conversion sits inside the try as well, so a throw while building the JSON is answered like a
// throw from the call.
template <class F>
Json guarded(F&& f) {
  try {
    return to_page(f());
  } catch (const std::exception& e) {
    return page_failure(e.what());
  } catch (...) {
    // Reached by a thrown object not derived from std::exception, which has no what() to report.
    return page_failure("unknown error");
  }
}

}  // namespace

// Both keys come from the same optional, so they cannot disagree: with no account, signedIn is
// false and account is still present, as null.
Json to_page(const account::SessionState& state) {
  return Json{{"signedIn", state.account.has_value()},
              {"account", state.account ? view_to_page(*state.account) : Json()}};
}

Json to_page(const account::FormAnswer& answer) {
  if (const auto* refusal = std::get_if<account::FormRefusal>(&answer)) {
    Json extra = Json::object();
    if (!refusal->field.empty()) extra["field"] = refusal->field;
    // A cancelled attempt carries null in place of an error text; whatever refusal->error holds is
    // left out.
    if (refusal->cancelled) {
      extra["cancelled"] = true;
      return page_failure(nullptr, extra);
    }
    return page_failure(refusal->error, extra);
  }
  // The refusal has returned above, so this get finds FormDone; on another alternative it would
  // throw.
  const auto& done = std::get<account::FormDone>(answer);
  Json out{{"ok", true}};
  if (done.account) out["account"] = view_to_page(*done.account);
  // With no account and pending_confirm set, the answer is {"ok": true, "pending": "confirm"}.
  if (done.pending_confirm) out["pending"] = "confirm";
  return out;
}

void add_account_rows(Rows& t) {
  t.push_back(plain_row("account_get", {}, owner::account,
                        [](Args) { return guarded([] { return account::session_payload(true); }); }));
  t.push_back(plain_row("account_sign_in", {{"email", {}}, {"password", {}}}, owner::account, [](Args a) {
    return guarded([&] { return account::form_sign_in(text_arg(a[0]), text_arg(a[1])); });
  }));
  t.push_back(plain_row("account_create", {{"name", {}}, {"email", {}}, {"password", {}}}, owner::account, [](Args a) {
    return guarded([&] { return account::form_create(text_arg(a[0]), text_arg(a[1]), text_arg(a[2])); });
  }));
  t.push_back(plain_row("account_accept_terms", {}, owner::account,
                        [](Args) { return guarded([] { return account::accept_terms(); }); }));
  t.push_back(plain_row("account_reset_password", {{"email", {}}}, owner::account,
                        [](Args a) { return guarded([&] { return account::reset_password(text_arg(a[0])); }); }));
  t.push_back(plain_row("account_sign_in_google", {}, owner::account, [](Args) {
    // The browser opener and the time limit are passed in from here.
    return guarded([] { return account::sign_in_google(plateforme::open_url, config::ACCOUNT_GOOGLE_TIMEOUT); });
  }));
  t.push_back(plain_row("account_cancel_google", {}, owner::account, [](Args) {
    account::cancel_google();
    // The answer is a fixed success built from an empty FormDone; it does not tell whether a
    // sign-in was there to cancel.
    return to_page(account::FormAnswer{account::FormDone{}});
  }));
  t.push_back(plain_row("account_sign_out", {}, owner::account,
                        [](Args) { return guarded([] { return account::sign_out(); }); }));
}

}  // namespace tarv::app::pageapi
