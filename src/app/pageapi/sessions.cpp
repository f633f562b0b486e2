// Rows of the site sessions and sign-in, on the program's sign-in object.
#include "app/pageapi/rows.h"
#include "app/pageapi/sessions_page.h"
#include "sessions/sign_in.h"

namespace tarv::app {

// The object is built on the first call, and C++ makes that safe when several threads arrive
// together. Later calls return the same one.
sessions::SignIn& sign_in() {
  // Never destroyed: the shutdown ends its popups, and a page call may still be answering as the process ends.
  static auto* one = new sessions::SignIn;
  return *one;
}

namespace pageapi {

namespace {

// Keeps a missing text apart from an empty one: null or 5 gives nullopt, while "" gives an empty
// string.
std::optional<std::string> text_of(const Json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// A non-text argument counts as empty.
std::string text_arg(const Json& v) { return text_of(v).value_or(""); }

// A set refusal holds the sentence for the page; an unset one means success.
Json to_page(const sessions::Refusal& refusal) { return refusal ? page_failure(*refusal) : Json{{"ok", true}}; }

Json to_page(const sessions::RemoteImageAnswer& answer) {
  if (const auto* sentence = std::get_if<std::string>(&answer)) return page_failure(*sentence);
  return Json{{"ok", true}, {"thumbnail", std::get<sessions::RemoteImage>(answer).data_uri}};
}

// Starts from an object so that no pairs give {} and not null.
template <class Pairs>
Json object_of(const Pairs& pairs) {
  Json out = Json::object();
  for (const auto& [k, v] : pairs) out[k] = v;
  return out;
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// Stands outside the unnamed namespaces, so other source files can link to it. The answer is keyed
// by service, and a service without browsers still gets an empty list.
Json to_page(const cookies::BrowserSessionStates& states) {
  Json out = Json::object();
  for (const auto& [service, s] : states) {
    Json browsers = Json::array();
    for (const auto& b : s.browsers)
      browsers.push_back({{"source", text_or_null(b.source)},
                          {"state", b.revoked ? "revoked" : "synced"},
                          {"syncedAt", text_or_null(b.synced_at)},
                          {"inUse", b.in_use}});
    out[service] = {{"state", s.state},
                    {"source", text_or_null(s.source)},
                    {"syncedAt", text_or_null(s.synced_at)},
                    {"browsers", std::move(browsers)}};
  }
  return out;
}

namespace {

// The optional parts are left out when unset, not sent as null, so the page can tell "not
// determined" from an empty value.
Json to_page(const sessions::AuthStatus& s) {
  Json out{{"authenticated", s.authenticated}, {"services", object_of(s.services)}};
  if (s.session_states) out["session_states"] = object_of(*s.session_states);
  if (s.verifiable) out["verifiable"] = *s.verifiable;
  if (s.sessions) {
    // The qualifier is needed: the to_page overloads in the unnamed namespace hide the outer one
    // from a plain call.
    out["browser_sessions"] = pageapi::to_page(s.sessions->browser_sessions);
    out["needs_session"] = s.sessions->needs_session;
    out["extension_outdated"] = s.sessions->extension_outdated;
  }
  return out;
}

Json to_page(const sessions::AuthStatusAnswer& answer) {
  // A failure still carries the status, giving {ok: false, error, status}.
  if (answer.error) return page_failure(*answer.error, {{"status", to_page(answer.status)}});
  Json out{{"ok", true}, {"status", to_page(answer.status)}};
  // Sent only when true; an absent "locked" means false.
  if (answer.locked) out["locked"] = true;
  return out;
}

Json to_page(const sessions::SessionCheck& c) {
  Json out{{"ok", true}, {"service", c.service}, {"state", c.state}};
  // "ok" stays true beside this "error": the check itself gave an answer, and only the install
  // reported a problem.
  if (c.install_error) out["error"] = *c.install_error;
  if (c.source) out["source"] = text_or_null(*c.source);
  if (c.reason) out["reason"] = *c.reason;
  return out;
}

}  // namespace

void add_sessions_rows(Rows& t) {
  // The {} after a parameter name is an unset default, not an empty JSON value, so both arguments
  // are required. Sending null satisfies that and reaches the sign-in object as nullopt.
  t.push_back(plain_row("fetch_remote_thumbnail", {{"image_url", {}}, {"page_url", {}}}, owner::sessions, [](Args a) {
    return to_page(sign_in().fetch_remote_thumbnail(text_of(a[0]), text_of(a[1])));
  }));
  t.push_back(plain_row("open_auth_window", {{"service", {}}, {"url", {}}}, owner::sessions,
                        [](Args a) { return to_page(sign_in().open_auth_window(text_of(a[0]), text_of(a[1]))); }));
  t.push_back(
      plain_row("check_auth_status", {}, owner::sessions, [](Args) { return to_page(sign_in().check_auth_status()); }));
  // Here text_arg turns a non-text name into "", so null and "" are the same to the call.
  t.push_back(plain_row("verify_service_session", {{"service_name", {}}}, owner::sessions,
                        [](Args a) { return to_page(sign_in().verify_service_session(text_arg(a[0]))); }));
  t.push_back(plain_row("delete_service_cookies", {{"service_name", {}}}, owner::sessions,
                        [](Args a) { return to_page(sign_in().delete_service_cookies(text_arg(a[0]))); }));
  t.push_back(plain_row("clean_auth_profile", {}, owner::sessions,
                        [](Args) { return to_page(sign_in().clean_auth_profile()); }));
}

}  // namespace pageapi

}  // namespace tarv::app
