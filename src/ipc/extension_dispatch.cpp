// The extension's requests dispatched by type: page calls in the one "window.F ? window.F(...) : null"
// form, the custom preset files, pushed site sessions, link counts, the account state and the window's show.
#include "foundation/os_files.h"
#include "ipc/extension_dispatch.h"

#include <filesystem>

#include "config/config.h"
#include "foundation/log.h"
#include "foundation/masking.h"
#include "foundation/pyjson.h"
#include "foundation/safe_json.h"
#include "ipc/extension_validation.h"
#include "plateforme/plateforme_bureau.h"

namespace tarv::ipc {
namespace fs = std::filesystem;

namespace {
// The guard's answer to a failure: one error line (masked: a page's text may hold a link with a secret).
Json app_error(const std::string& text) {
  foundation::log_error("Extension message handling failed: " + foundation::mask_secrets(text));
  return extension_refusal("APP_ERROR", text);
}

// Reached in three ways: no evaluator is set, the evaluation gave neither a value nor an error
// text, or the page gave an empty answer, as it does while the function is not defined yet.
Json not_ready() { return extension_refusal("APP_NOT_READY", "Tarv is starting up. Try again in a moment."); }

// Script-like emptiness, but wider: null, false, 0, "" and also [] and {} count as empty, so a
// page function that answers {} is reported as not ready.
bool falsy(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  // The JSON type calls a string never empty: its text is what counts.
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// The page's answer to a call: its JSON text parsed; not ready for an empty answer.
struct PageAnswer {
  std::optional<Json> value;  // parsed answer
  Json reply;                 // the reply when there is no usable value
};

// The value is set only on success. Otherwise the reply holds either the not-ready or the error
// answer, so callers test the value first and pass the reply on unchanged.
PageAnswer page_call(const ExtensionServices& s, const std::string& function, const std::vector<Json>& args) {
  if (!s.evaluate) return {std::nullopt, not_ready()};
  std::string error;
  auto v = s.evaluate(page_call_script(function, args), &error);
  if (!v) {
    // Only an error text tells a failed evaluation from a page that is not there yet.
    if (!error.empty()) return {std::nullopt, app_error(error)};
    return {std::nullopt, not_ready()};
  }
  // This tests the raw answer before any parsing: the null of a missing function stops here, while
  // the text "{}" is not empty and is parsed below into a usable value.
  if (falsy(*v)) return {std::nullopt, not_ready()};
  if (!v->is_string()) return {*v, Json()};  // a page function that answers an object directly
  auto parsed = foundation::parse_json(v->get<std::string>());
  if (!parsed) return {std::nullopt, app_error("The page's answer is not JSON.")};
  return {*parsed, Json()};
}

// The page's own answer becomes the whole reply, with nothing added or checked here.
Json page_reply(const ExtensionServices& s, const std::string& function, const std::vector<Json>& args = {}) {
  auto a = page_call(s, function, args);
  return a.value ? *a.value : a.reply;
}

// For notices whose outcome must not change the reply: a missing evaluator, an error text and an
// exception all end here.
void evaluate_ignored(const ExtensionServices& s, const std::string& script) {
  if (!s.evaluate) return;
  try {
    std::string error;
    s.evaluate(script, &error);
  } catch (...) {
    // Ignored by name: the page may be gone.
  }
}

// A kind that is not listed gives an empty path, not a path to the data folder itself.
fs::path preset_file(const ExtensionServices& s, const std::string& kind) {
  for (const auto& [k, file] : config::CUSTOM_PRESET_FILES)
    if (k == kind) return s.data_dir / foundation::path_from_utf8(std::string(file));
  return {};
}

Json write_presets(const fs::path& path, const Json& presets) {
  auto w = foundation::write_json_file_safe(path, presets);
  if (w.ok) return Json{{"ok", true}};
  return extension_refusal("WRITE_FAILED", w.error);
}

// The shared null is static because a reference is returned. The caller must keep the record alive
// while it uses the result, so a temporary record must not be passed.
const Json& key_or_null(const Json& rec, const char* key) {
  static const Json null_value;
  auto it = rec.find(key);
  return it == rec.end() ? null_value : *it;
}

// A missing key, a null and a value of another type all read as none, so optional fields never
// throw.
std::optional<std::string> text_or_none(const Json& rec, const char* key) {
  const Json& v = key_or_null(rec, key);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// A site session pushed by the extension: a policy refusal is an answer the extension need not retry (the
// stored snapshot stays); a failed store can be retried; the reply never carries a cookie.
Json session_sync(const ExtensionServices& s, const Json& rec) {
  // All three callbacks are required before any is used, so nothing is stored without the policy
  // having been asked first.
  if (!s.session_refusal_reason || !s.store_session || !s.session_metadata)
    return extension_refusal("UNSUPPORTED", "Site sessions are not available in this version of Tarv.");
  const std::string service = rec.at("service").get<std::string>();
  const std::string cookies = rec.at("cookies").get<std::string>();
  const std::optional<std::string> browser = text_or_none(rec, "browser");
  if (auto reason = s.session_refusal_reason(service, cookies))
    return Json{{"ok", true}, {"stored", false}, {"reason", *reason}, {"service", service}};
  if (!s.store_session(service, cookies, browser))
    return extension_refusal("SESSION_STORE_FAILED", "Could not store the browser session.");
  // Read after the store, so the labels describe the snapshot that was just accepted.
  const auto labels = s.session_metadata(service, browser);
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
  return Json{{"ok", true},
              {"service", service},
              {"source", text_or_null(labels.source)},
              {"syncedAt", text_or_null(labels.synced_at)}};
}

// Expects the validator's record: at() throws when a required key is missing, and
// handle_extension_message turns that into an APP_ERROR reply.
Json dispatch(const ExtensionServices& s, const Json& rec) {
  const std::string type = rec.at("type").get<std::string>();
  if (type == "ping") {
    // A ping succeeds even without a page; only "ready" depends on it.
    bool ready = false;
    if (s.evaluate) {
      std::string error;
      // The double negation makes the answer a plain boolean, because a function itself has no
      // JSON form.
      auto v = s.evaluate("!!window.tarvEnqueue", &error);
      ready = v && !falsy(*v);
    }
    return Json{{"ok", true}, {"app", std::string(config::APP_WINDOW_TITLE)}, {"ready", ready}};
  }
  if (type == "sessionSync") return session_sync(s, rec);
  if (type == "probeGallery" || type == "probePlaylist") {
    const auto& probe = type == "probeGallery" ? s.probe_gallery : s.probe_playlist;
    if (!probe) return extension_refusal("UNSUPPORTED", "Link counts are not available in this version of Tarv.");
    return probe(rec.at("url").get<std::string>(), text_or_none(rec, "cookies"));
  }
  if (type == "presets") return page_reply(s, "tarvGetPresets");
  if (type == "mediaOptions") return page_reply(s, "tarvGetMediaOptions");
  if (type == "history") return page_reply(s, "tarvGetExtensionHistory");
  if (type == "progress") return page_reply(s, "tarvGetExtensionProgress");
  if (type == "exportDiagnostic") {
    Json r = s.export_diagnostic ? s.export_diagnostic() : Json();
    // The object test must come first, since value() throws on other types. A missing exporter
    // gives null and fails here too.
    if (!r.is_object() || r.value("ok", false) != true || !r["name"].is_string())
      return extension_refusal("DIAGNOSTIC_FAILED", "Could not create the report.");
    Json reply{{"ok", true}, {"name", r["name"]}};
    // The folder it went to (the desktop, or the home folder without one), the home written as ~: the popup
    // says where to find it.
    if (r.contains("path") && r["path"].is_string()) {
      std::string folder =
          foundation::path_to_utf8(foundation::path_from_utf8(r["path"].get<std::string>()).parent_path());
      const std::string home = foundation::path_to_utf8(plateforme::home_dir());
      // The slash after the home keeps sibling folders apart: with home "/home/u",
      // "/home/u/Desktop" becomes "~/Desktop" but "/home/u2" stays whole. A home of "/" is
      // skipped, as it would otherwise match as the folder itself.
      if (!home.empty() && home != "/" && (folder == home || folder.rfind(home + "/", 0) == 0))
        folder = "~" + folder.substr(home.size());
      reply["folder"] = folder;
    }
    return reply;
  }
  if (type == "openHistoryFile") {
    // The page resolves the history id first; the back end opens the file only for mode "file"
    // after an ok answer. In other cases the page's answer is the reply.
    auto a = page_call(s, "tarvOpenHistoryFile", {rec.at("id"), rec.at("mode")});
    if (!a.value) return a.reply;
    const Json& answer = *a.value;
    // The default is a Json and not a bool, so an "ok" of another type compares unequal instead of
    // throwing.
    if (rec.at("mode") == "file" && answer.is_object() && answer.value("ok", Json(false)) == true &&
        s.open_with_default_app) {
      const Json& path = key_or_null(answer, "path");
      return s.open_with_default_app(path.is_string() ? path.get<std::string>() : std::string(),
                                     key_or_null(answer, "alternates"));
    }
    return answer;
  }
  if (type == "codecOptions")
    return page_reply(s, "tarvGetCodecOptions",
                      {Json{{"vCodec", key_or_null(rec, "vCodec")},
                            {"aCodec", key_or_null(rec, "aCodec")},
                            {"container", key_or_null(rec, "container")}}});
  if (type == "imageOptions")
    return page_reply(s, "tarvGetImageOptions", {Json{{"container", key_or_null(rec, "container")}}});
  if (type == "customPresets") {
    Json presets = foundation::read_json_file_safe(preset_file(s, rec.at("kind")), Json::object());
    // A file that holds valid JSON of another shape, such as a list, is answered as having no
    // presets.
    if (!presets.is_object()) presets = Json::object();
    return Json{{"ok", true}, {"presets", presets}};
  }
  // Replaces the whole file of that kind, unlike saveCustomPreset below, which reads it and
  // changes one entry.
  if (type == "saveCustomPresets") return write_presets(preset_file(s, rec.at("kind")), rec.at("presets"));
  if (type == "saveCustomPreset") {
    const fs::path path = preset_file(s, rec.at("kind"));
    Json presets = foundation::read_json_file_safe(path, Json::object());
    if (!presets.is_object()) presets = Json::object();
    const std::string name = rec.at("name");
    // With keepExisting, a name already present keeps its settings and the file is not written;
    // the reply is still ok.
    if (rec.at("keepExisting") == true && presets.contains(name)) return Json{{"ok", true}};
    presets[name] = rec.at("settings");
    return write_presets(path, presets);
  }
  if (type == "getModeSnapshot") return page_reply(s, "tarvGetModeSnapshot", {Json{{"mode", rec.at("mode")}}});
  if (type == "saveModeSnapshot")
    return page_reply(s, "tarvSaveModeSnapshot", {Json{{"mode", rec.at("mode")}, {"settings", rec.at("settings")}}});
  if (type == "getSettings") return page_reply(s, "tarvGetSettings");
  if (type == "setSettings") {
    Json patch = rec.at("patch");
    if (!patch.is_object()) patch = Json::object();
    return page_reply(s, "tarvSetSettings", {Json{{"patch", patch}}});
  }
  if (type == "authStatus") return page_reply(s, "tarvGetAuthStatus");
  if (type == "account") {
    // Signed out is the starting point; each field of the stored state then overwrites or extends
    // it.
    Json reply{{"ok", true}, {"signedIn", false}, {"account", nullptr}};
    if (s.account_status) {
      const Json state = s.account_status();
      if (state.is_object())
        for (auto it = state.begin(); it != state.end(); ++it) reply[it.key()] = it.value();
    }
    // Set after the merge, so a field of the same name in the account state cannot replace the
    // link state.
    reply["extension"] = s.link_state ? s.link_state() : std::string("connected");
    return reply;
  }
  if (type == "accountSignOut") {
    Json result = s.account_sign_out ? s.account_sign_out() : Json{{"ok", true}};
    // The page is told after the sign-out has returned, whatever its result, so it reads the state
    // that follows.
    evaluate_ignored(s, "window.tarvAccountChanged ? window.tarvAccountChanged() : null");
    return result;
  }
  if (type == "authConnect") {
    // The address comes from the configured list, not from the request; a service that is not
    // listed leaves it empty.
    std::string url;
    for (const auto& [name, address] : config::EXTENSION_AUTH_SERVICES)
      if (name == rec.at("service").get<std::string>()) url = address;
    return page_reply(s, "tarvAuthConnect", {Json{{"service", rec.at("service")}, {"url", url}}});
  }
  if (type == "authDisconnect") return page_reply(s, "tarvAuthDisconnect", {Json{{"service", rec.at("service")}}});
  if (type == "authVerify") return page_reply(s, "tarvAuthVerify", {Json{{"service", rec.at("service")}}});
  if (type == "setAutoDetectMediaType")
    return page_reply(s, "tarvSetAutoDetectMediaType", {Json{{"value", rec.at("value")}}});
  if (type == "showApp") {
    // The window is shown before the tab is switched. A null tab leaves the page where it is, and
    // the reply is ok even if the switch fails.
    if (s.show_app) s.show_app();
    if (!rec.at("tab").is_null())
      evaluate_ignored(s,
                       "window.tarvShowTab ? window.tarvShowTab(" + foundation::py_dumps(rec.at("tab")) + ") : null");
    return Json{{"ok", true}};
  }
  if (type == "queueControl") return page_reply(s, "tarvQueueControl", {Json{{"action", rec.at("action")}}});
  return page_reply(s, "tarvEnqueue", {rec});  // enqueue: the validator lets no other type through
}
}  // namespace

// For f with the arguments 1 and "a" this gives: window.f ? window.f(1, "a") : null. The function
// name goes in unescaped, so it must be a fixed identifier and never request text.
std::string page_call_script(const std::string& function, const std::vector<Json>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ", ";
    joined += foundation::py_dumps(args[i]);  // ASCII-escaped: also a valid script literal
  }
  return "window." + function + " ? window." + function + "(" + joined + ") : null";
}

Json handle_extension_message(const ExtensionServices& s, const Json& message) {
  try {
    auto checked = validate_extension_job(message);
    // A refused request returns here, before its build fields can reach the tracker.
    if (checked.error) return *checked.error;
    try {
      // The tracker gets the raw message, while the dispatcher gets the checked record. The inner
      // try keeps a tracker failure from costing the request its reply.
      if (s.note_extension_build && s.note_extension_build(message))
        evaluate_ignored(s, "window.tarvExtensionOutdated?.()");
    } catch (...) {
      // The outdated notice is optional; the job goes on.
    }
    return dispatch(s, *checked.value);
  } catch (const std::exception& e) {
    // Exceptions from the dispatcher and the service callbacks become a reply here, so the
    // extension still gets an answer.
    return app_error(e.what());
  } catch (...) {
    return app_error("unknown failure");
  }
}

}  // namespace tarv::ipc
