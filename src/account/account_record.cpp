// The service client and the stored session: account.json with its tokens as one protected blob, the
// refresh of the access token and the sign-in and sign-out that change the record.
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>

#include "account/account.h"
#include "config/config.h"
#include "foundation/base64.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "foundation/regex.h"
#include "foundation/safe_json.h"
#include "foundation/utf8.h"
#include "plateforme/plateforme_identite.h"
#include "tools/http_fetch.h"
#include "signing/signed_manifest.h"

namespace tarv::account {
namespace fs = std::filesystem;

namespace {

// Every load, refresh and save of the record, whoever asks (page, extension, telemetry), runs under this
// lock and re-reads the file under it: a sign-out is never undone by a refresh that started before it, and
// a rotated refresh token is never sent twice.
std::recursive_mutex& record_mutex() { return record_lock(); }

double now_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

bool is_nonempty_object(const Json& v) { return v.is_object() && !v.empty(); }

// Python's float(x) of a number or a numeric text; 0 for absent, null, "" and anything unreadable.
double as_seconds(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      size_t used = 0;
      std::string t = v.get<std::string>();
      double d = std::stod(t, &used);
      return std::isfinite(d) ? d : 0;
    } catch (...) {
      // Not a number: the value counts as 0.
    }
  }
  return 0;
}

constexpr const char* TOKENS_KEY = "tokens";  // base64 of the protected {"access_token", "refresh_token"}

}  // namespace

std::recursive_mutex& record_lock() {
  static std::recursive_mutex m;
  return m;
}

// ---------------------------------------------------------------- service client

std::string request_body_text(const Json& body) { return foundation::py_dumps(body); }

ServiceAnswer supabase_request(const std::string& method, const std::string& path, const Json& body,
                               const std::string& token) {
  ServiceAnswer a;
  tools::HttpOptions o;
  o.timeout_s = config::ACCOUNT_HTTP_TIMEOUT;
  o.max_bytes = 8u << 20;
  o.headers = {"apikey: " + config::account_service_key(), "Content-Type: application/json"};
  if (!token.empty()) o.headers.push_back("Authorization: Bearer " + token);
  // curl's own "Expect: 100-continue" would delay larger bodies by a second; no such header is ours.
  o.headers.push_back("Expect:");
  std::optional<std::string> text;
  if (!body.is_null()) text = request_body_text(body);
  auto r = tools::http_send(method, config::account_service_url() + path, text, o);
  if (!r.ok) {
    foundation::log_warning("Supabase " + path + ": " + r.error);
    return a;
  }
  a.status = r.status;
  std::string_view b = r.body;
  if (b.find_first_not_of(" \t\r\n") == std::string_view::npos) return a;
  if (auto v = foundation::parse_json(b); v && v->is_object()) a.payload = std::move(*v);
  return a;
}

// ---------------------------------------------------------------- record

fs::path account_path() {
  return foundation::app_paths().documents_dir / foundation::path_from_utf8(std::string(config::ACCOUNT_FILE_NAME));
}

Json account_load() {
  std::lock_guard lock(record_mutex());
  Json data = foundation::read_json_file_safe(account_path(), Json::object());
  if (!data.is_object()) data = Json::object();
  bool clear_tokens_found = false;
  if (data.contains("session") && data["session"].is_object()) {
    Json& s = data["session"];
    if (s.contains(TOKENS_KEY)) {
      // The tokens at rest: one protected blob; a blob that does not open reads as signed out.
      std::optional<Json> tokens;
      if (s[TOKENS_KEY].is_string())
        if (auto raw = foundation::base64_decode_strict(s[TOKENS_KEY].get<std::string>()))
          if (auto clear = plateforme::proteger(*raw, false)) tokens = foundation::parse_json(*clear);
      s.erase(TOKENS_KEY);
      if (tokens && tokens->is_object()) {
        s["access_token"] = text_of(*tokens, "access_token");
        s["refresh_token"] = text_of(*tokens, "refresh_token");
      } else {
        s["access_token"] = "";
        s["refresh_token"] = "";
      }
    } else if (s.contains("access_token") || s.contains("refresh_token")) {
      clear_tokens_found = !text_of(s, "access_token").empty() || !text_of(s, "refresh_token").empty();
    }
  }
  auto it = data.find("session");
  if (it == data.end() || !it->is_object() || text_of(*it, "refresh_token").empty() || !(*it).contains("user") ||
      !(*it)["user"].is_object()) {
    data["session"] = nullptr;
  }
  data.erase("accounts");
  // Tokens found in clear (an older record): written back protected at once.
  if (clear_tokens_found && !data["session"].is_null()) account_save(data);
  return data;
}

std::pair<bool, std::string> account_save(const Json& data) {
  std::lock_guard lock(record_mutex());
  Json out = data;
  if (out.contains("session") && out["session"].is_object()) {
    Json& s = out["session"];
    Json tokens = {{"access_token", text_of(s, "access_token")}, {"refresh_token", text_of(s, "refresh_token")}};
    auto blob = plateforme::proteger(foundation::py_dumps(tokens), true);
    if (!blob) return {false, "the tokens could not be protected"};
    Json kept = Json::object();
    kept[TOKENS_KEY] = foundation::base64_encode(*blob);
    for (auto& [k, v] : s.items())
      if (k != "access_token" && k != "refresh_token") kept[k] = v;
    s = std::move(kept);
  }
  auto r = foundation::write_json_file_safe(account_path(), out);
  return {r.ok, r.error};
}

std::string norm_email(const std::string& email) {
  std::string e = email;
  // Python's str.strip() and str.lower(): blanks of any kind, and every cased letter.
  static const foundation::Regex edges(R"(^\s+|\s+$)");
  e = edges.sub(e, "");
  // Unicode lower case from the system's table (never the process locale).
  std::u32string cps = foundation::utf8_to_u32(e);
  for (auto& c : cps) {
    if (c < 0x80) c = static_cast<char32_t>(std::tolower(static_cast<int>(c)));
    else c = foundation::unicode_lower(c);
  }
  return foundation::u32_to_utf8(cps);
}

bool email_ok(const std::string& email) {
  static const foundation::Regex re{std::string(config::ACCOUNT_EMAIL_RE)};
  return re.match(email).has_value();
}

bool terms_asked() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

Json terms_meta() {
  std::time_t t = std::time(nullptr);
  std::tm tm = foundation::utc_time(t).value_or(std::tm{});
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return Json{{"terms_version", std::string(config::ACCOUNT_TERMS_VERSION)}, {"terms_accepted_at", buf}};
}

bool has_session_tokens(const Json& auth) {
  return auth.is_object() && !text_of(auth, "access_token").empty() && !text_of(auth, "refresh_token").empty();
}

void keep_session(Json& data, const Json& auth) {
  Json user =
      auth.is_object() && auth.contains("user") && is_nonempty_object(auth["user"]) ? auth["user"] : Json::object();
  Json meta = user.contains("user_metadata") && is_nonempty_object(user["user_metadata"]) ? user["user_metadata"]
                                                                                          : Json::object();
  Json s = Json::object();
  s["access_token"] = text_of(auth, "access_token");
  s["refresh_token"] = text_of(auth, "refresh_token");
  s["expires_at"] = now_s() + as_seconds(auth.is_object() && auth.contains("expires_in") ? auth["expires_in"] : Json());
  Json u = Json::object();
  u["email"] = text_of(user, "email");
  u["name"] = text_of(meta, "name");
  u["avatar"] = meta.contains("avatar") && meta["avatar"].is_object() ? meta["avatar"] : Json(nullptr);
  u["terms_version"] = text_of(meta, "terms_version");
  s["user"] = u;
  data["session"] = s;
}

AccountView account_public(const Json& data) {
  const Json& u = data["session"]["user"];
  AccountView v;
  v.email = text_of(u, "email");
  v.name = text_of(u, "name");
  v.avatar = u.contains("avatar") && u["avatar"].is_object() ? u["avatar"] : Json(nullptr);
  v.terms_required = terms_asked() && text_of(u, "terms_version") != config::ACCOUNT_TERMS_VERSION;
  return v;
}

std::pair<std::optional<std::string>, std::string> access_token(Json& data) {
  Json& s = data["session"];
  double expires_at = s.contains("expires_at") && s["expires_at"].is_number() ? s["expires_at"].get<double>() : 0;
  std::string current = text_of(s, "access_token");
  if (!current.empty() && expires_at - 60 > now_s()) return {current, ""};
  auto a = supabase_request("POST", "/auth/v1/token?grant_type=refresh_token",
                            Json{{"refresh_token", text_of(s, "refresh_token")}});
  if (a.status == 0 || a.status >= 500 || a.status == 429) return {std::nullopt, "offline"};
  if (a.status != 200) return {std::nullopt, "revoked"};
  if (!has_session_tokens(a.payload)) return {std::nullopt, "offline"};  // an answer that holds no session
  keep_session(data, a.payload);
  return {text_of(data["session"], "access_token"), ""};
}

SessionState session_payload(bool sync) {
  std::lock_guard lock(record_mutex());
  Json data = account_load();
  if (data["session"].is_null()) return SessionState{};
  if (sync) {
    const Json before = data["session"];
    auto [token, err] = access_token(data);
    if (err == "revoked") {
      data["session"] = nullptr;
      account_save(data);
      return SessionState{};
    }
    // A refreshed session is stored as soon as it exists (its old refresh token is spent); a fresh one is
    // left as it is on disk, so the common call writes nothing.
    if (token && data["session"] != before) account_save(data);
  }
  return SessionState{account_public(data)};
}

std::optional<std::string> current_access_token() {
  std::lock_guard lock(record_mutex());
  Json data = account_load();
  if (data["session"].is_null()) return std::nullopt;
  const Json before = data["session"];
  auto [token, err] = access_token(data);
  if (token && data["session"] != before) account_save(data);
  return token;
}

FormAnswer finish_sign_in(const Json& auth, const std::string& field) {
  // A success answer without a session (not JSON, no tokens) stores nothing and is no sign-in.
  if (!has_session_tokens(auth)) return FormRefusal{field, std::string(ACCOUNT_UNREADABLE_ERROR)};
  std::lock_guard lock(record_mutex());
  Json data = account_load();
  keep_session(data, auth);
  auto [ok, error] = account_save(data);
  if (!ok) return FormRefusal{"", "Could not save the session: " + error};
  return FormDone{account_public(data)};
}

FormAnswer password_sign_in(const std::string& email, const std::string& password) {
  auto a =
      supabase_request("POST", "/auth/v1/token?grant_type=password", Json{{"email", email}, {"password", password}});
  if (a.status == 0 || a.status >= 500) return FormRefusal{"password", std::string(config::ACCOUNT_OFFLINE_ERROR)};
  if (a.status != 200) {
    std::string code = text_of(a.payload, "error_code");
    if (code.empty()) code = text_of(a.payload, "code");
    if (code == "email_not_confirmed")
      return FormRefusal{"email", "Confirm your email first. Open the link we sent you."};
    if (a.status == 429) return FormRefusal{"password", "Too many attempts. Wait a minute and try again."};
    return FormRefusal{"password", "Wrong email or password."};
  }
  return finish_sign_in(a.payload);
}

FormAnswer sign_out() {
  std::lock_guard lock(record_mutex());
  Json data = account_load();
  if (!data["session"].is_null()) {
    // The service's answer does not matter: the local sign-out happens in every case.
    supabase_request("POST", "/auth/v1/logout?scope=local", Json::object(), text_of(data["session"], "access_token"));
  }
  data["session"] = nullptr;
  auto [ok, error] = account_save(data);
  if (!ok) return FormRefusal{"", error};
  return FormDone{};
}

}  // namespace tarv::account
