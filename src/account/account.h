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

#include "foundation/json.h"

namespace tarv::account {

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
std::string norm_email(const Json& email);
bool email_ok(const std::string& email);
bool terms_asked();
Json terms_meta();
void keep_session(Json& data, const Json& auth);
Json account_public(const Json& data);
// (token, "") or (none, "offline") or (none, "revoked"); may refresh, changing `data` in memory only.
std::pair<std::optional<std::string>, std::string> access_token(Json& data);
Json session_payload(bool sync);
// The answer to a sign-in whose service answered 200 with `auth`: the session stored, or a failure on
// `field` when the answer holds no tokens.
Json finish_sign_in(const Json& auth, const std::string& field = "password");
inline constexpr std::string_view ACCOUNT_UNREADABLE_ERROR =
    "The Tarv server sent an answer that could not be read. Try again.";
// True when a service answer carries an access and a refresh token.
bool has_session_tokens(const Json& auth);
Json password_sign_in(const std::string& email, const std::string& password);
Json sign_out();
// The signed-in user's access token for other subsystems (telemetry): refreshed and saved when needed.
std::optional<std::string> current_access_token();

// ---- Forms ----

std::string password_problem(const std::string& password);
Json form_sign_in(const Json& email, const Json& password);
Json form_create(const Json& name, const Json& email, const Json& password);
Json accept_terms();
Json reset_password(const Json& email);

// ---- Google sign-in ----

std::pair<std::string, std::string> pkce_pair();  // (verifier, challenge)
using UrlOpener = std::function<bool(const std::string& url)>;
Json sign_in_google(const UrlOpener& open_url, double timeout_s);
void cancel_google();

}  // namespace tarv::account
