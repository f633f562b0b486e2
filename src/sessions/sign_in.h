// Site sign-in as the page reaches it: the sign-in window (a popup process on the sign-in profile), the
// profile's status and clean-up, the check that a site still accepts a session, the removal of one service's
// cookies, and private thumbnails. The application keeps one for the process (its popups share one profile)
// and ends its popups at shutdown. Each method runs on its caller's thread; the popup list is locked.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cookies/store.h"
#include "plateforme/fwd.h"
#include "sessions/remote_image.h"

namespace tarv::sessions {

// The user's sentence when a call failed; none when it was done.
using Refusal = std::optional<std::string>;

// The sign-in profile's status: the services with a login cookie in it, and the views of the sessions.
struct AuthStatus {
  bool authenticated = false;
  std::vector<std::pair<std::string, bool>> services;  // every session service, in the table's order
  // Read from the profile's cookies: each service's state ("invalid", "unknown", "disconnected") and the
  // services whose session can be checked.
  std::optional<std::vector<std::pair<std::string, std::string>>> session_states;
  std::optional<std::vector<std::string>> verifiable;
  // The extension's sessions, the services still needing one and whether the extension is older than the
  // shipped one; none while the profile is locked or unread.
  struct Sessions {
    cookies::BrowserSessionStates browser_sessions;
    std::vector<std::string> needs_session;
    bool extension_outdated = false;
  };
  std::optional<Sessions> sessions;
};
// The status (locked: a sign-in window holds the profile, or its database could not be copied), or the
// reason it could not be read with the status as far as it got.
struct AuthStatusAnswer {
  AuthStatus status;
  bool locked = false;
  Refusal error;
};

// Whether a site still accepts a service's session.
struct SessionCheck {
  std::string service;
  std::string state = "unavailable";         // "valid", "invalid", "unavailable"
  std::optional<std::string> reason;         // why it is unavailable
  std::optional<std::string> install_error;  // why gallery-dl could not be installed
  // Which cookies were sent: the snapshot's "source" label (none when it has none) or "AuthProfile"; unset
  // when the check ended before it chose.
  std::optional<std::optional<std::string>> source;
};

// The (host_key, name) rows of the sign-in profile's cookie database `db`, read from a private copy (the web
// view may hold the file). None with `error` left empty when the file could not be copied; none with `error`
// set when its table could not be read.
std::optional<std::vector<std::pair<std::string, std::string>>> read_profile_cookie_rows(
    const std::filesystem::path& db, std::string* error);

class SignIn {
 public:
  // Each text argument is none when the page gave no text.
  RemoteImageAnswer fetch_remote_thumbnail(const std::optional<std::string>& image_url,
                                           const std::optional<std::string>& page_url);
  Refusal open_auth_window(const std::optional<std::string>& service, const std::optional<std::string>& url);
  AuthStatusAnswer check_auth_status();
  SessionCheck verify_service_session(const std::string& service_name);
  Refusal delete_service_cookies(const std::string& service_name);
  Refusal clean_auth_profile();
  // A sign-in popup is still running (the profile is in use).
  bool auth_popup_running();
  // Ends every tracked popup (asked to close, 2 s, then killed); true when one was running.
  bool stop_auth_popups();

 private:
  std::mutex mu_;
  // Every popup started and still tracked: all are tested for "running" and all are ended at shutdown.
  std::vector<std::shared_ptr<plateforme::ChildProcess>> popups_;
  std::vector<std::shared_ptr<plateforme::ChildProcess>> popups();
};

}  // namespace tarv::sessions
