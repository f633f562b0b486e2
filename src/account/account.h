// The user's account on the hosted account service: the one request function, the stored session
// (account.json, tokens kept only as a protected blob), the e-mail forms and the Google sign-in.
// Any thread: every load, refresh and save of the record runs under one process-wide lock.
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "foundation/json.h"

namespace tarv::account {

// ---- Answers ----

// What the page shows of the signed-in user.
struct AccountView {
  std::string email, name;
  Json avatar;  // the avatar object as the record keeps it, or null
  bool terms_required = false;
  bool operator==(const AccountView&) const = default;
};

// The stored session as the page and the extension see it: no account when signed out.
struct SessionState {
  std::optional<AccountView> account;
  bool operator==(const SessionState&) const = default;
};

// A form that went through: the account it signed in, or nothing more (a reset sent, a sign-out, a sign-up
// waiting for its e-mail confirmation).
struct FormDone {
  std::optional<AccountView> account;
  bool pending_confirm = false;
  bool operator==(const FormDone&) const = default;
};
// A form that did not: the user's sentence, under the input `field` names ("" for the whole form). A Google
// sign-in the user cancelled has no sentence.
struct FormRefusal {
  std::string field;
  std::string error;
  bool cancelled = false;
  bool operator==(const FormRefusal&) const = default;
};
using FormAnswer = std::variant<FormDone, FormRefusal>;

// ---- Service client ----

struct ServiceAnswer {
  long status = 0;                // the HTTP status; 0 when no answer came
  Json payload = Json::object();  // the body when it is a JSON object, else {}
};

// One JSON request to the service address followed by `path` (appended as is). `body` null: no body;
// `token` empty: no Authorization header. Never fails: a transport failure is (0, {}) and one WARNING line
// "Supabase <path>: <failure>".
ServiceAnswer supabase_request(const std::string& method, const std::string& path, const Json& body = nullptr,
                               const std::string& token = "");

// The request body as Python's json.dumps writes it (", " and ": ", \u escapes); exposed for tests.
std::string request_body_text(const Json& body);

// ---- Record, session and tokens ----

// The lock every load-change-save of the record runs under (recursive: the functions below take it too).
std::recursive_mutex& record_lock();
std::filesystem::path account_path();
// The record with `session` in clear form (tokens unprotected); never fails.
Json account_load();
// Writes the record with the session's tokens protected. (ok, error)
std::pair<bool, std::string> account_save(const Json& data);
std::string norm_email(const std::string& email);
bool email_ok(const std::string& email);
bool terms_asked();
Json terms_meta();
void keep_session(Json& data, const Json& auth);
AccountView account_public(const Json& data);
// (token, "") or (none, "offline") or (none, "revoked"); may refresh, changing `data` in memory only.
std::pair<std::optional<std::string>, std::string> access_token(Json& data);
SessionState session_payload(bool sync);
// The answer to a sign-in whose service answered 200 with `auth`: the session stored, or a failure on
// `field` when the answer holds no tokens.
FormAnswer finish_sign_in(const Json& auth, const std::string& field = "password");
inline constexpr std::string_view ACCOUNT_UNREADABLE_ERROR =
    "The Tarv server sent an answer that could not be read. Try again.";
// True when a service answer carries an access and a refresh token.
bool has_session_tokens(const Json& auth);
FormAnswer password_sign_in(const std::string& email, const std::string& password);
FormAnswer sign_out();
// The signed-in user's access token for other subsystems (telemetry): refreshed and saved when needed.
std::optional<std::string> current_access_token();

// ---- Forms ----

std::string password_problem(const std::string& password);
FormAnswer form_sign_in(const std::string& email, const std::string& password);
FormAnswer form_create(const std::string& name, const std::string& email, const std::string& password);
FormAnswer accept_terms();
FormAnswer reset_password(const std::string& email);

// ---- Google sign-in ----

std::pair<std::string, std::string> pkce_pair();  // (verifier, challenge)
using UrlOpener = std::function<bool(const std::string& url)>;
FormAnswer sign_in_google(const UrlOpener& open_url, double timeout_s);
void cancel_google();

}  // namespace tarv::account
