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

#include "foundation/json.h"
#include "plateforme/fwd.h"

namespace tarv::sessions {

// The (host_key, name) rows of the sign-in profile's cookie database `db`, read from a private copy (the web
// view may hold the file). None with `error` left empty when the file could not be copied; none with `error`
// set when its table could not be read.
std::optional<std::vector<std::pair<std::string, std::string>>> read_profile_cookie_rows(
    const std::filesystem::path& db, std::string* error);

class SignIn {
 public:
  Json fetch_remote_thumbnail(const Json& image_url, const Json& page_url);
  Json open_auth_window(const Json& service, const Json& url);
  Json check_auth_status();
  Json verify_service_session(const Json& service_name);
  Json delete_service_cookies(const Json& service_name);
  Json clean_auth_profile();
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
