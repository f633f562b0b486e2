// The extension's requests turned into replies: validated first, then answered by a call into the page
// (queue, presets, settings, history live there) or in the back end (custom preset files, account state,
// showing the window). Runs on the connection's thread; never throws.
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
  std::filesystem::path data_dir;  // where the custom preset files live
};

// "window.F ? window.F(args) : null" with the arguments as ASCII-escaped JSON joined by ", ".
std::string page_call_script(const std::string& function, const std::vector<Json>& args);

Json handle_extension_message(const ExtensionServices& services, const Json& message);

}  // namespace tarv::ipc
