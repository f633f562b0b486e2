// The extension's requests rebuilt or refused: the media-settings, cookie and preset-name validators and
// the per-type rules of the whole request.
#include "ipc/extension_validation.h"

#include <filesystem>

#include <algorithm>

#include "config/config.h"
#include "foundation/os_files.h"
#include "foundation/pyjson.h"
#include "foundation/pystr.h"
#include "foundation/utf8.h"

namespace tarv::ipc {
namespace {
// These limits count code points, not bytes: 32 accented letters that take 64 bytes in UTF-8 still
// fit FIELD_MAX.
constexpr size_t FIELD_MAX = 32;
constexpr size_t ID_MAX = 64;
constexpr size_t TITLE_MAX = 300;
constexpr size_t SETTING_TEXT_MAX = 4096;
constexpr double CRF_MAX = 63;

// Works on a decoded code point. The byte loops below repeat the same two tests inline because
// they read raw bytes.
bool is_control(char32_t c) { return c <= 0x1F || c == 0x7F; }

// No double quote, backslash or control character.
bool free_of_unsafe(std::string_view s) {
  // The byte must be unsigned: as a signed char, a byte from 0x80 up would be negative, pass `c <=
  // 0x1F` and get non-ASCII text refused. Scanning bytes is enough because UTF-8 builds its
  // multi-byte characters only from bytes of 0x80 and above.
  for (unsigned char c : s)
    if (c == '"' || c == '\\' || c <= 0x1F || c == 0x7F) return false;
  return true;
}

// Looser than free_of_unsafe: quotes and backslashes pass. Preset names use it, and so does the
// defaultOutput setting, where a backslash can be a folder separator.
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x1F || c == 0x7F) return true;
  return false;
}

// Double quote, Unicode whitespace or control character anywhere.
bool has_url_unsafe(std::string_view s) {
  // The loop has no increment because utf8_next moves `i` past the character it decodes. Decoding
  // is needed here since Unicode whitespace such as U+00A0 spans several bytes.
  for (size_t i = 0; i < s.size();) {
    const char32_t c = foundation::utf8_next(s, i);
    if (c == U'"' || is_control(c) || foundation::is_python_space(c)) return true;
  }
  return false;
}

// Empty text counts as blank, and so does text made only of Unicode whitespace.
bool is_blank(std::string_view s) { return trim_unicode_space(s).empty(); }

// Sets only `error`, so a caller can return the result as it stands.
Checked refuse(std::string_view code, std::string_view message) {
  return {std::nullopt, extension_refusal(code, message)};
}
Checked accept(Json value) { return {std::move(value), std::nullopt}; }

// A JSON integer, never a boolean.
bool is_integer(const Json& v) { return v.is_number_integer(); }
bool is_number(const Json& v) { return v.is_number(); }

// The reference points into `obj` or to one shared null, so `obj` must outlive it. An absent key
// and an explicit null look the same to the caller; the rules that must tell them apart use
// contains() instead.
const Json& field(const Json& obj, const char* key) {
  static const Json null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// A value as Python would write it in a message.
std::string literal(const Json& v) {
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // Follows Python's choice of quotes: double quotes only when the text holds a single quote and
    // no double one. So it's is written "it's", while a text holding both kinds stays in single
    // quotes with its own single quotes escaped.
    const char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, quote);
    for (char c : s) {
      if (c == '\\' || c == quote) out += '\\';
      out += c;
    }
    return out + quote;
  }
  return foundation::py_dumps(v);
}

template <size_t N>
bool in_list(const std::array<std::string_view, N>& list, const Json& v) {
  // The type test comes first because reading a non-string as std::string would throw.
  return v.is_string() && config::contains(list, v.get<std::string>());
}

// An exact, case-sensitive match. The auth requests pass the name as sent; sessionSync lowers it
// first.
bool auth_service(std::string_view s) {
  for (const auto& [name, address] : config::EXTENSION_AUTH_SERVICES)
    if (name == s) return true;
  return false;
}

// Python's str.lower() for what can reach an ASCII service name: ASCII letters and the Kelvin sign.
std::string lower_for_service(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const char32_t c = foundation::utf8_next(s, i);
    if (c >= U'A' && c <= U'Z') out += static_cast<char>(c + 32);
    else if (c == 0x212A) out += 'k';
    else foundation::append_utf8(out, c);
  }
  return out;
}

// A short optional text: absent or null passes; otherwise at most 32 characters free of unsafe ones.
bool short_text_ok(const Json& v) {
  // Null is not a string and returns false here; the callers let null through before they call.
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  return code_points(s) <= FIELD_MAX && free_of_unsafe(s);
}

// The enqueue title, cleaned: runs of control characters become one space, '"' becomes "'", '\' "/",
// trimmed and cut at 300 characters; null when nothing is left.
Json clean_title(const Json& v) {
  // A bad title does not refuse the request: it becomes null and the enqueue goes on.
  if (!v.is_string()) return nullptr;
  std::string t = trim_unicode_space(v.get<std::string>());
  if (t.empty()) return nullptr;
  std::string out;
  bool in_run = false;
  // Example: a, CR, LF, double quote, b gives a, space, single quote, b. CR writes the space and
  // sets `in_run`, LF is then skipped, and the quote is swapped. Bytes of 0x80 and above are
  // copied unchanged, so multi-byte characters stay whole.
  for (unsigned char c : t) {
    if (c <= 0x1F || c == 0x7F) {
      if (!in_run) out += ' ';
      in_run = true;
      continue;
    }
    in_run = false;
    out += c == '"' ? '\'' : c == '\\' ? '/' : static_cast<char>(c);
  }
  // A second trim is needed because DEL is not whitespace to the first one: a leading DEL has just
  // become a leading space.
  out = trim_unicode_space(out);
  // The cut can fall just after a space, hence the trim of the shortened text.
  if (code_points(out) > TITLE_MAX) out = trim_unicode_space(foundation::utf8_prefix(out, TITLE_MAX));
  // Reached by a title made only of DEL characters: it passed the first emptiness test, then
  // shrank to nothing.
  if (out.empty()) return nullptr;
  return out;
}

// On success both members of the result are unset and the trimmed address is in `url`, so callers
// test `error` alone. `url` may also have been written when the result is a refusal.
Checked check_url(const Json& message, std::string& url) {
  const Json& raw = field(message, "url");
  if (!raw.is_string() || is_blank(raw.get<std::string>())) return refuse("INVALID_URL", "Missing url.");
  // Trimming comes before the length and character checks, so whitespace around the address is
  // tolerated and not counted, while whitespace inside it is refused.
  url = trim_unicode_space(raw.get<std::string>());
  if (code_points(url) > static_cast<size_t>(config::EXTENSION_MAX_URL_LEN))
    return refuse("INVALID_URL", "URL is too long.");
  if (has_url_unsafe(url)) return refuse("INVALID_URL", "URL contains a quote, whitespace or control character.");
  auto starts = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != scheme[i]) return false;
    }
    return true;
  };
  if (!starts("http://") && !starts("https://"))
    return refuse("INVALID_URL", "Only http:// and https:// URLs are accepted.");
  return {};
}

// `rec` arrives holding "type" and is owned here; a refusal drops the partly filled record. Every
// optional field is written even when nothing was sent, as null, false or an empty object, so an
// accepted record has the same keys each time.
Checked check_enqueue(const Json& m, Json rec) {
  std::string url;
  if (auto c = check_url(m, url); c.error) return c;
  rec["url"] = url;
  const Json& preset = field(m, "presetId");
  // Absent or null means no preset. Anything else must be a well-formed id: a blank string is
  // refused, not read as none.
  if (preset.is_null()) {
    rec["presetId"] = nullptr;
  } else {
    if (!preset.is_string()) return refuse("INVALID_PRESET", "Malformed presetId.");
    const std::string id = trim_unicode_space(preset.get<std::string>());
    if (id.empty() || code_points(id) > ID_MAX || !free_of_unsafe(id))
      return refuse("INVALID_PRESET", "Malformed presetId.");
    rec["presetId"] = id;
  }
  // Absent settings come back as an empty object, so once `error` is ruled out `value` is set and
  // can be dereferenced.
  auto settings = validate_extension_media_settings(field(m, "settings"));
  if (settings.error) return settings;
  rec["settings"] = *settings.value;
  auto by_mode = validate_extension_settings_by_mode(field(m, "settingsByMode"));
  if (by_mode.error) return by_mode;
  // Here neither member may be set, when the field was null or absent; it is then recorded as
  // null.
  rec["settingsByMode"] = by_mode.value ? *by_mode.value : Json();
  auto cookies = validate_extension_cookies(field(m, "cookies"));
  if (cookies.error) return cookies;
  rec["cookies"] = cookies.value ? *cookies.value : Json();
  rec["title"] = clean_title(field(m, "title"));
  // Converted by Python's truth rules instead of being type-checked, so a value of another type
  // does not refuse the request. `noStart` below is strict.
  rec["expandPlaylist"] = foundation::py_truth(field(m, "expandPlaylist"));
  rec["expandGallery"] = foundation::py_truth(field(m, "expandGallery"));
  auto positive = [](const Json& v) -> Json {
    // Unsigned values are tested first because one above the signed 64-bit range would turn
    // negative if read as long long. Results: 3 is kept; 0, -1, 2.0 and true become null.
    if (v.is_number_unsigned()) return v.get<unsigned long long>() > 0 ? v : Json();
    if (v.is_number_integer()) return v.get<long long>() > 0 ? v : Json();
    return nullptr;
  };
  rec["batchIndex"] = positive(field(m, "batchIndex"));
  rec["batchTotal"] = positive(field(m, "batchTotal"));
  rec["mediaFallback"] = foundation::py_truth(field(m, "mediaFallback"));
  const Json& kind = field(m, "mediaKind");
  const bool kind_ok = kind.is_string() && (kind == "video" || kind == "audio" || kind == "image");
  // An unknown kind is dropped to null, whereas an unknown `selection` just below refuses the
  // request.
  rec["mediaKind"] = kind_ok ? kind : Json();
  const Json& selection = field(m, "selection");
  if (!selection.is_null() && !(selection == "current" || selection == "all"))
    return refuse("BAD_REQUEST", "Malformed selection.");
  rec["selection"] = selection;
  // contains() separates absent, which means false, from an explicit null, which is refused as not
  // boolean.
  if (!m.contains("noStart")) {
    rec["noStart"] = false;
  } else {
    const Json& no_start = m.at("noStart");
    if (!no_start.is_boolean()) return refuse("BAD_REQUEST", "Malformed noStart.");
    rec["noStart"] = no_start;
  }
  return accept(std::move(rec));
}

// All or nothing: the first unknown key or bad value refuses the whole patch, and an empty patch
// is refused too.
Checked check_set_settings(const Json& m, Json rec) {
  const Json& patch = field(m, "patch");
  if (!patch.is_object() || patch.empty()) return refuse("BAD_REQUEST", "Malformed patch.");
  Json out = Json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    const auto* row =
        std::find_if(config::EXTENSION_SHARED_SETTING_TYPES.begin(), config::EXTENSION_SHARED_SETTING_TYPES.end(),
                     [&](const auto& r) { return r.first == key; });
    // This test must come before `row->second` is read, since the end position holds no row.
    if (row == config::EXTENSION_SHARED_SETTING_TYPES.end()) return refuse("BAD_REQUEST", "Unknown setting: " + key);
    // Starts false, so a setting type without a case in the switch is refused.
    bool typed = false;
    switch (row->second) {
      case config::SettingType::Text: typed = v.is_string(); break;
      case config::SettingType::Boolean: typed = v.is_boolean(); break;
      // 5 passes; 5.0 and true do not.
      case config::SettingType::Integer: typed = is_integer(v); break;
    }
    if (!typed) return refuse("BAD_REQUEST", "Malformed value for " + key + ".");
    if (v.is_string() && code_points(v.get<std::string>()) > SETTING_TEXT_MAX)
      return refuse("BAD_REQUEST", "Value too long for " + key + ".");
    // A setting's text may later reach a command line (the output folder above all): unsafe characters
    // are refused, and the output folder must be an absolute folder that exists.
    if (v.is_string()) {
      const std::string& text = v.get_ref<const std::string&>();
      // The conditional spans the whole test: for defaultOutput, control characters and double
      // quotes are refused and backslashes allowed; for any other key, free_of_unsafe decides and
      // backslashes are refused as well.
      if (key == "defaultOutput" ? has_control(text) || text.find('"') != std::string::npos : !free_of_unsafe(text))
        return refuse("BAD_REQUEST", "Malformed value for " + key + ".");
      // An empty defaultOutput is accepted without looking at the disk.
      if (key == "defaultOutput" && !text.empty()) {
        // With an error code, is_directory returns false instead of throwing when the folder
        // cannot be examined, so that case gets the ordinary refusal.
        std::error_code ec;
        const std::filesystem::path folder = foundation::path_from_utf8(text);
        if (!folder.is_absolute() || !std::filesystem::is_directory(folder, ec))
          return refuse("BAD_REQUEST", "defaultOutput must be an existing folder.");
      }
    }
    out[key] = v;
  }
  rec["patch"] = std::move(out);
  return accept(std::move(rec));
}

// Serves three request types that share the `kind` check: customPresets needs nothing more,
// saveCustomPresets carries a map of presets, and what remains, saveCustomPreset, carries one name
// with its settings.
Checked check_custom_presets(const std::string& type, const Json& m, Json rec) {
  const Json& kind = field(m, "kind");
  if (!in_list(config::EXTENSION_CUSTOM_PRESET_KINDS, kind)) return refuse("BAD_REQUEST", "Malformed kind.");
  rec["kind"] = kind;
  if (type == "customPresets") return accept(std::move(rec));
  if (type == "saveCustomPresets") {
    const Json& presets = field(m, "presets");
    // The count is taken on the names as sent, before trimming can merge two of them.
    if (!presets.is_object() || presets.size() > static_cast<size_t>(config::CUSTOM_PRESET_COUNT_MAX))
      return refuse("BAD_REQUEST", "Malformed presets.");
    Json out = Json::object();
    for (auto it = presets.begin(); it != presets.end(); ++it) {
      if (!valid_custom_preset_name(Json(it.key()))) return refuse("BAD_REQUEST", "Malformed preset name.");
      auto settings = validate_extension_media_settings(it.value());
      if (settings.error) return settings;
      // When two names trim to the same text, the later settings replace the earlier ones.
      out[trim_unicode_space(it.key())] = *settings.value;  // a repeated trimmed name keeps its first place
    }
    rec["presets"] = std::move(out);
    return accept(std::move(rec));
  }
  const Json& name = field(m, "name");
  if (!valid_custom_preset_name(name)) return refuse("BAD_REQUEST", "Malformed preset name.");
  auto settings = validate_extension_media_settings(field(m, "settings"));
  if (settings.error) return settings;
  rec["name"] = trim_unicode_space(name.get<std::string>());
  rec["settings"] = *settings.value;
  const Json& keep = field(m, "keepExisting");
  // A missing or non-boolean value means false and is not refused.
  rec["keepExisting"] = keep.is_boolean() && keep.get<bool>();
  return accept(std::move(rec));
}

// Checks the type against the known list, then lets one branch per type copy its checked fields
// into `rec`. Keys that no branch reads are left out of the record without a refusal.
Checked check_job(const Json& m) {
  if (!m.is_object()) return refuse("BAD_REQUEST", "Expected a JSON object.");
  const Json& type_value = field(m, "type");
  if (!in_list(config::EXTENSION_MESSAGE_TYPES, type_value))
    return refuse("BAD_REQUEST", "Unknown message type: " + literal(type_value));
  const std::string type = type_value.get<std::string>();
  Json rec = Json::object();
  rec["type"] = type;

  // These types take no parameters; whatever else was sent with them is ignored. The array size
  // must follow the list: a larger size would leave empty entries at the end.
  static const std::array<std::string_view, 10> bare = {"ping",     "presets",          "mediaOptions", "history",
                                                        "progress", "exportDiagnostic", "authStatus",   "getSettings",
                                                        "account",  "accountSignOut"};
  if (config::contains(bare, type)) return accept(std::move(rec));

  if (type == "openHistoryFile") {
    const Json& id = field(m, "id");
    if (!id.is_string()) return refuse("BAD_REQUEST", "Malformed id.");
    const std::string raw = id.get<std::string>();
    // The length is measured before trimming, so surrounding whitespace counts towards the 64; a
    // presetId is measured after trimming.
    if (is_blank(raw) || code_points(raw) > ID_MAX || !free_of_unsafe(raw))
      return refuse("BAD_REQUEST", "Malformed id.");
    // Only an absent mode defaults to "folder"; an explicit null fails the next test.
    Json mode = m.contains("mode") ? m.at("mode") : Json("folder");
    if (!(mode == "file" || mode == "folder")) return refuse("BAD_REQUEST", "Malformed mode.");
    rec["id"] = trim_unicode_space(raw);
    rec["mode"] = mode;
    return accept(std::move(rec));
  }
  if (type == "codecOptions" || type == "imageOptions") {
    const std::vector<const char*> names = type == "codecOptions"
                                               ? std::vector<const char*>{"vCodec", "aCodec", "container"}
                                               : std::vector<const char*>{"container"};
    for (const char* name : names) {
      const Json& v = field(m, name);
      // A null or absent option leaves its key out of the record, unlike `tab` or `browser`
      // further down, which are recorded as null.
      if (v.is_null()) continue;
      if (!short_text_ok(v)) return refuse("BAD_REQUEST", std::string("Malformed ") + name + ".");
      rec[name] = v;
    }
    return accept(std::move(rec));
  }
  if (type == "getModeSnapshot" || type == "saveModeSnapshot") {
    const Json& mode = field(m, "mode");
    if (!in_list(config::EXTENSION_MODE_SNAPSHOT_MODES, mode)) return refuse("BAD_REQUEST", "Malformed mode.");
    rec["mode"] = mode;
    if (type == "getModeSnapshot") return accept(std::move(rec));
    auto settings = validate_extension_media_settings(field(m, "settings"));
    if (settings.error) return settings;
    rec["settings"] = *settings.value;
    return accept(std::move(rec));
  }
  if (type == "authConnect" || type == "authDisconnect" || type == "authVerify") {
    const Json& service = field(m, "service");
    if (!service.is_string() || !auth_service(service.get<std::string>()))
      return refuse("BAD_REQUEST", "Unknown service.");
    rec["service"] = service;
    return accept(std::move(rec));
  }
  if (type == "setAutoDetectMediaType") {
    const Json& v = field(m, "value");
    if (!v.is_boolean()) return refuse("BAD_REQUEST", "Malformed value.");
    rec["value"] = v;
    return accept(std::move(rec));
  }
  if (type == "showApp") {
    const Json& tab = field(m, "tab");
    if (!tab.is_null() && !in_list(config::EXTENSION_SHOW_TABS, tab)) return refuse("BAD_REQUEST", "Malformed tab.");
    rec["tab"] = tab;
    return accept(std::move(rec));
  }
  if (type == "queueControl") {
    const Json& action = field(m, "action");
    if (!in_list(config::EXTENSION_QUEUE_ACTIONS, action)) return refuse("BAD_REQUEST", "Malformed queue action.");
    rec["action"] = action;
    return accept(std::move(rec));
  }
  if (type == "sessionSync") {
    const Json& service = field(m, "service");
    // The type is checked again below because a non-string gives an empty name here. The record
    // receives the lowered name, not the one sent.
    const std::string lowered = service.is_string() ? lower_for_service(service.get<std::string>()) : std::string();
    if (!service.is_string() || !auth_service(lowered)) return refuse("BAD_REQUEST", "Unknown session service.");
    auto cookies = validate_extension_cookies(field(m, "cookies"));
    if (cookies.error) return cookies;
    // Missing or blank cookies are an error for this type, since they are what it delivers; the
    // probe and enqueue requests accept them as null.
    if (!cookies.value) return refuse("BAD_REQUEST", "Empty session payload.");
    const Json& browser = field(m, "browser");
    if (!browser.is_null() && !short_text_ok(browser)) return refuse("BAD_REQUEST", "Malformed browser.");
    rec["service"] = lowered;
    rec["cookies"] = *cookies.value;
    rec["browser"] = browser;
    return accept(std::move(rec));
  }
  if (type == "customPresets" || type == "saveCustomPreset" || type == "saveCustomPresets")
    return check_custom_presets(type, m, std::move(rec));
  if (type == "setSettings") return check_set_settings(m, std::move(rec));
  if (type == "probeGallery" || type == "probePlaylist") {
    std::string url;
    if (auto c = check_url(m, url); c.error) return c;
    auto cookies = validate_extension_cookies(field(m, "cookies"));
    if (cookies.error) return cookies;
    rec["url"] = url;
    rec["cookies"] = cookies.value ? *cookies.value : Json();
    return accept(std::move(rec));
  }
  // Reached by any listed type that no branch above handled. A type added to
  // EXTENSION_MESSAGE_TYPES without its own branch would be checked as an enqueue request.
  return check_enqueue(m, std::move(rec));  // the last of the 29
}
}  // namespace

// Counts every byte except UTF-8 continuation bytes, which have the form 10xxxxxx. For é (C3 A9),
// C3 counts and A9 does not, giving 1.
size_t code_points(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string trim_unicode_space(std::string_view s) {
  // Decode to find the first and last non-space characters; byte offsets keep the text as it was.
  size_t begin = s.size(), end = 0;
  // `begin` equal to s.size() means no non-space character seen yet. For " ab ", `begin` becomes 1
  // at the a and `end` reaches 3 after the b, so two bytes from offset 1 are returned. Whitespace
  // inside the text is kept.
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const char32_t c = foundation::utf8_next(s, i);
    if (!foundation::is_python_space(c)) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  if (begin == s.size()) return {};
  return std::string(s.substr(begin, end - begin));
}

Json extension_refusal(std::string_view code, std::string_view message) {
  return Json{{"ok", false}, {"code", std::string(code)}, {"message", std::string(message)}};
}

Checked validate_extension_media_settings(const Json& raw) {
  if (raw.is_null()) return accept(Json::object());
  if (!raw.is_object()) return refuse("INVALID_SETTINGS", "settings must be an object.");
  Json out = Json::object();
  // Walks the allowed names, not the input: unknown keys are dropped and the output follows the
  // order of this list.
  for (std::string_view name_view : config::EXTENSION_MEDIA_STRING_FIELDS) {
    const std::string name(name_view);
    auto it = raw.find(name);
    if (it == raw.end()) continue;
    // An absent field is skipped, but one present as null is refused.
    if (!it->is_string()) return refuse("INVALID_SETTINGS", name + " must be a string.");
    const std::string v = it->get<std::string>();
    if (code_points(v) > FIELD_MAX || !free_of_unsafe(v)) return refuse("INVALID_SETTINGS", "Malformed " + name + ".");
    out[name] = v;
  }
  if (auto it = raw.find("vCrf"); it != raw.end()) {
    if (!is_number(*it)) return refuse("INVALID_SETTINGS", "vCrf must be a number.");
    const double crf = it->get<double>();
    // Written as a negated range so that a NaN, which fails both comparisons, is refused too. Both
    // 0 and 63 are accepted.
    if (!(crf >= 0 && crf <= CRF_MAX)) return refuse("INVALID_SETTINGS", "vCrf out of range.");
    // The number is stored as it was sent: 23 stays an integer and is not turned into the double
    // used for the range test.
    out["vCrf"] = *it;
  }
  return accept(std::move(out));
}

Checked validate_extension_settings_by_mode(const Json& raw) {
  if (raw.is_null()) return {};
  if (!raw.is_object()) return refuse("INVALID_SETTINGS", "settingsByMode must be an object.");
  Json out = Json::object();
  for (std::string_view mode_view : config::EXTENSION_MODE_SNAPSHOT_MODES) {
    const std::string mode(mode_view);
    auto it = raw.find(mode);
    if (it == raw.end()) continue;
    // A mode present as null becomes an empty object, while an absent mode gets no key. One bad
    // mode refuses the whole set.
    auto cleaned = validate_extension_media_settings(*it);
    if (cleaned.error) return {std::nullopt, cleaned.error};
    out[mode] = *cleaned.value;
  }
  return accept(std::move(out));
}

Checked validate_extension_cookies(const Json& raw) {
  if (raw.is_null()) return {};
  if (!raw.is_string()) return refuse("BAD_REQUEST", "Malformed cookies.");
  const std::string text = raw.get<std::string>();
  if (code_points(text) > static_cast<size_t>(config::EXTENSION_MAX_COOKIES_LEN))
    return refuse("BAD_REQUEST", "Cookies payload too large.");
  for (unsigned char c : text)
    if ((c <= 0x1F && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
      return refuse("BAD_REQUEST", "Malformed cookies.");
  // Blank text is tested after the size and character checks, so an oversized run of spaces is
  // refused, not treated as nothing sent.
  if (is_blank(text)) return {};
  // The text is kept untrimmed, line breaks and tabs included.
  return accept(text);
}

// Judges the name as sent and does not trim it; callers store the trimmed form themselves.
bool valid_custom_preset_name(const Json& name) {
  if (!name.is_string()) return false;
  const std::string s = name.get<std::string>();
  if (is_blank(s)) return false;
  if (code_points(s) > static_cast<size_t>(config::CUSTOM_PRESET_NAME_MAX)) return false;
  return !has_control(s);
}

Checked validate_extension_job(const Json& message) {
  try {
    return check_job(message);
  } catch (const std::exception& e) {
    // Not expected for any decoded JSON; a fault is still a refusal rather than an exception on a pipe thread.
    return refuse("BAD_REQUEST", std::string("Invalid request: ") + e.what());
  }
}

}  // namespace tarv::ipc
