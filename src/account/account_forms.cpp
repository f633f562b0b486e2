// The account screen's e-mail forms: sign-in, sign-up, terms acceptance and the password-reset request.
// Each checks its inputs one at a time, so the page shows the message under the input it concerns.
#include <mutex>

#include "account/account.h"
#include "config/config.h"
#include "foundation/regex.h"
#include "foundation/utf8.h"

namespace tarv::account {

namespace {

// Folds a non-object, a missing key and a non-string value into "", so callers need only one test
// for empty.
std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

FormAnswer field_error(const char* field, std::string error) { return FormRefusal{field, std::move(error)}; }

const std::string OFFLINE(config::ACCOUNT_OFFLINE_ERROR);
const char* const TOO_MANY = "Too many attempts. Wait a minute and try again.";

}  // namespace

// Returns the sentence for the first rule that fails, in the order length, letter, number, or ""
// when all hold. A long enough password of letters alone gets the number sentence.
std::string password_problem(const std::string& password) {
  // Length counts code points, not bytes: "é" takes two bytes in UTF-8 but counts once.
  std::u32string cps = foundation::utf8_to_u32(password);
  if (cps.size() < static_cast<size_t>(config::ACCOUNT_MIN_PASSWORD))
    return "Use at least " + std::to_string(config::ACCOUNT_MIN_PASSWORD) + " characters.";
  static const foundation::Regex letter(R"(\p{L})");
  // A digit is numeric type Decimal or Digit: \p{Nd} plus the digits that are not decimal (superscripts,
  // subscripts, circled digits ...), which \p{Nd} leaves out.
  static const foundation::Regex digit(
      R"([\p{Nd}\x{B2}-\x{B3}\x{B9}\x{1369}-\x{1371}\x{19DA}\x{2070}\x{2074}-\x{2079}\x{2080}-\x{2089})"
      R"(\x{2460}-\x{2468}\x{2474}-\x{247C}\x{2488}-\x{2490}\x{24EA}\x{24F5}-\x{24FD}\x{24FF}\x{2776}-\x{277E})"
      R"(\x{2780}-\x{2788}\x{278A}-\x{2792}\x{10A40}-\x{10A43}\x{10E60}-\x{10E68}\x{11052}-\x{1105A})"
      R"(\x{1F100}-\x{1F10A}])");
  std::string valid = foundation::utf8_replace_invalid(password);
  if (!letter.search(valid)) return "Add at least one letter.";
  if (!digit.search(valid)) return "Add at least one number.";
  return "";
}

// Asks only that the password is not empty. The rules of password_problem apply to new accounts,
// so an existing password that breaks them can still be sent.
FormAnswer form_sign_in(const std::string& email_arg, const std::string& password) {
  std::string email = norm_email(email_arg);
  if (!email_ok(email)) return field_error("email", "Enter a valid email address.");
  if (password.empty()) return field_error("password", "Enter your password.");
  return password_sign_in(email, password);
}

FormAnswer form_create(const std::string& name_arg, const std::string& email_arg, const std::string& password) {
  // Trims both ends and keeps inner spaces; a name of white space alone becomes empty and is
  // refused below.
  static const foundation::Regex edges(R"(^\s+|\s+$)");
  std::string name = edges.sub(name_arg, "");
  std::string email = norm_email(email_arg);
  if (name.empty()) return field_error("name", "Enter your name.");
  if (!email_ok(email)) return field_error("email", "Enter a valid email address.");
  if (auto p = password_problem(password); !p.empty()) return field_error("password", p);
  Json data = Json{{"name", name}};
  if (terms_asked()) {
    const Json meta = terms_meta();
    // Terms fields join the name in the same object; a field with the key "name" would replace it.
    for (auto& [k, v] : meta.items()) data[k] = v;
  }
  auto a = supabase_request("POST", "/auth/v1/signup", Json{{"email", email}, {"password", password}, {"data", data}});
  // Status 0 means no answer came, so it gets the same offline sentence as a server error.
  if (a.status == 0 || a.status >= 500) return field_error("password", OFFLINE);
  if (a.status == 429) return field_error("email", TOO_MANY);
  if (a.status != 200) {
    // "error_code" wins over "code". A numeric "code" reads as "" here and ends in the general
    // sentence.
    std::string code = text_of(a.payload, "error_code");
    if (code.empty()) code = text_of(a.payload, "code");
    if (code == "weak_password")
      return field_error("password", "Use at least 8 characters, with a letter and a number.");
    return field_error("email", "Could not create the account. Try again.");
  }
  // A 200 without an access token means the account waits for its e-mail confirmation, so no
  // session is stored.
  if (text_of(a.payload, "access_token").empty()) return FormDone{std::nullopt, true};
  // Tokens in the sign-up answer are not used: a second request signs in, and its refusal can come
  // back although the account now exists.
  return password_sign_in(email, password);
}

// The lock is held across the service requests too, so other users of the record wait until they
// end.
FormAnswer accept_terms() {
  // One pass under the record's lock: the refresh, the update and the save see one record.
  std::lock_guard lock(record_lock());
  Json data = account_load();
  if (data["session"].is_null()) return FormRefusal{"", "Sign in first."};
  // Copied before access_token, which may replace the tokens inside data; comparing the two values
  // afterwards shows whether a refresh took place.
  const std::string before = text_of(data["session"], "refresh_token");
  auto [token, err] = access_token(data);
  if (!token) return FormRefusal{"", err == "offline" ? OFFLINE : std::string("Sign in again.")};
  // A refreshed session is saved at once: its old refresh token is spent whatever happens next.
  if (text_of(data["session"], "refresh_token") != before) account_save(data);
  auto a = supabase_request("PUT", "/auth/v1/user", Json{{"data", terms_meta()}}, *token);
  if (a.status != 200) {
    if (a.status == 0 || a.status >= 500) return FormRefusal{"", OFFLINE};
    return FormRefusal{"", "Couldn't save your answer. Try again."};
  }
  Json meta = a.payload.contains("user_metadata") && a.payload["user_metadata"].is_object() ? a.payload["user_metadata"]
                                                                                            : Json::object();
  // Records the version the service answered with, not the one sent; an answer without it stores
  // "".
  data["session"]["user"]["terms_version"] = text_of(meta, "terms_version");
  auto [ok, error] = account_save(data);
  // At this point the service already holds the acceptance; only the local copy failed to save.
  if (!ok) return FormRefusal{"", "Could not save the session: " + error};
  return FormDone{account_public(data)};
}

// Any answer other than none, 429 or a server error counts as done, so a 400 looks the same to the
// page as a mail that was sent.
FormAnswer reset_password(const std::string& email_arg) {
  std::string email = norm_email(email_arg);
  if (!email_ok(email)) return field_error("email", "Enter a valid email address.");
  // quote(address, safe=""): everything but letters, digits and "_.-~" percent-encoded.
  std::string encoded;
  static const char* hex = "0123456789ABCDEF";
  // The bytes are unsigned because a negative char would be outside what isalnum accepts and would
  // give a wrong index into hex.
  for (unsigned char c : config::account_reset_url()) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // High half first, then low: ":" is 0x3A, so the digits are hex[3] and hex[10], giving
      // "%3A".
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  auto a = supabase_request("POST", "/auth/v1/recover?redirect_to=" + encoded, Json{{"email", email}});
  if (a.status == 0 || a.status >= 500) return field_error("email", OFFLINE);
  if (a.status == 429) return field_error("email", TOO_MANY);
  return FormDone{};
}

}  // namespace tarv::account
