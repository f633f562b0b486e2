// The browser extension's requests, checked before anything acts on them: each request is rebuilt field
// by field into a fresh record holding only the keys listed for its type, or refused with a reply
// {ok: false, code, message}. Pure functions over decoded JSON; they never throw for any JSON value, log
// nothing and keep no state; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace tarv::ipc {

// Exactly one of `value` and `error` is set, except where said (both unset: nothing usable was sent).
struct Checked {
  std::optional<Json> value;
  std::optional<Json> error;
};

// {"ok": false, "code": code, "message": message}.
Json extension_refusal(std::string_view code, std::string_view message);

// One media-settings object (34 text fields of at most 32 characters free of '"', '\' and control
// characters, and vCrf from 0 to 63); null gives an empty object.
Checked validate_extension_media_settings(const Json& raw);
// settingsByMode: "av", "v", "a", "image" each through the media-settings check; null gives neither.
Checked validate_extension_settings_by_mode(const Json& raw);
// Netscape cookie text: at most 524288 characters, no control character but tab, LF, CR; null or blank
// gives neither.
Checked validate_extension_cookies(const Json& raw);
// A custom preset's name: a text, not blank, at most 64 characters before trimming, no control character.
bool valid_custom_preset_name(const Json& name);

// The whole request: the rebuilt record (first key "type") or the refusal.
Checked validate_extension_job(const Json& message);

// Text rules shared with the request handling: length in code points, the Unicode whitespace trim.
size_t code_points(std::string_view utf8);
std::string trim_unicode_space(std::string_view utf8);

}  // namespace tarv::ipc
