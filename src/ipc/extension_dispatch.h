// The extension's requests turned into replies: validated first, then answered by a call into the page
// (queue, presets, settings, history live there) or in the back end (custom preset files, account state,
// pushed site sessions, link counts, showing the window). Runs on the connection's thread; never throws.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "foundation/json.h"

namespace tarv::ipc {

struct ExtensionServices {
  // Evaluates a script expression in the page and answers its value (a Promise already awaited); none with
  // `*error` set when there is no page or the evaluation failed.
  std::function<std::optional<Json>(const std::string& script, std::string* error)> evaluate;
  std::function<void()> show_app;  // the window shown, restored and brought to the front
  // The build tracker: true once per mismatch between the reported and the expected build.
  std::function<bool(const Json& raw)> note_extension_build;
  std::function<std::string()> link_state;  // "none", "outdated" or "connected"
  // The default-application opener of a history file: {ok} / {ok, fallback} / NOT_FOUND / OPEN_FAILED.
  std::function<Json(const std::string& path, const Json& alternates)> open_with_default_app;
  // The stored account state {signedIn, account} read without asking the account service, and the
  // sign-out ({ok} or {ok: false, error}); until an account exists, signed out and {ok: true}.
  std::function<Json()> account_status;
  std::function<Json()> account_sign_out;
  // The diagnostic archive written to the desktop and shown selected: {ok, name, path} or {ok: false, error}.
  std::function<Json()> export_diagnostic;
  // The browser-session store for the extension's pushes: the policy's refusal ("missing_auth_cookie",
  // "same_revoked_credential") or none, the store itself (false on a technical failure), and the public
  // labels of the stored snapshot (its source and sync time, each none when unknown; never a cookie).
  // Without them sessionSync answers UNSUPPORTED.
  std::function<std::optional<std::string>(const std::string& service, const std::string& cookies)>
      session_refusal_reason;
  std::function<bool(const std::string& service, const std::string& cookies, const std::optional<std::string>& browser)>
      store_session;
  struct SessionLabels {
    std::optional<std::string> source, synced_at;
  };
  std::function<SessionLabels(const std::string& service, const std::optional<std::string>& browser)> session_metadata;
  // The link probes: gallery-dl's media count and yt-dlp's playlist count, with the extension's cookies
  // when it sent some ({ok, count, ...} or {ok: false, count: 0, error}). Without them: UNSUPPORTED.
  std::function<Json(const std::string& url, const std::optional<std::string>& cookies)> probe_gallery;
  std::function<Json(const std::string& url, const std::optional<std::string>& cookies)> probe_playlist;
  std::filesystem::path data_dir;  // where the custom preset files live
};

// "window.F ? window.F(args) : null" with the arguments as ASCII-escaped JSON joined by ", ".
std::string page_call_script(const std::string& function, const std::vector<Json>& args);

Json handle_extension_message(const ExtensionServices& services, const Json& message);

}  // namespace tarv::ipc
