// The cookie source of every yt-dlp, gallery-dl and player run: a jar given with the request, else the
// extension's stored snapshot of the link's service, else the sign-in profile, else a desktop browser found on
// this machine (each only when its cookie database holds cookies of the link's site), else nothing; YouTube
// links follow their own rule.
//
// Threads: any. Reads local state only (the session index and one snapshot, the sign-in profile folder, the
// browser detected once per process, the site names in their cookie databases); writes nothing.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarv::cookies {

struct CookieSource {
  std::string kind = "none";                // "explicit", "snapshot", "profile", "browser", "none"
  std::optional<std::string> cookies_txt;   // for "explicit" and "snapshot"
  std::optional<std::string> browser_spec;  // for "profile" and "browser" (after --cookies-from-browser)
  std::string auth_source = "none";         // "explicit", "browser", "authprofile", "none"
};

CookieSource select_cookie_source(const std::string& target,
                                  const std::optional<std::string>& cookies_txt = std::nullopt, bool session = true,
                                  bool youtube_anonymous = false);
// (["--cookies-from-browser", spec], names the sign-in profile) or ([], false).
std::pair<std::vector<std::string>, bool> get_default_cookie_args();
// The sign-in profile's cookie database (a regular file "Cookies" at any depth of AUTH_PROFILE_DIR; the
// usual places are tried before the walk), or none.
std::optional<std::filesystem::path> auth_profile_cookies_file();
// "edge:" + AUTH_PROFILE_DIR/EBWebView.
std::string auth_profile_browser_spec();

// Whether a Chromium or Firefox cookie database may hold a cookie for the link's host: false only when it was
// read and has none for that host or a parent domain of it.
bool _cookie_database_may_hold(const std::filesystem::path& database, const std::string& target);
// The cookie database yt-dlp reads for a detected browser, where this platform can name it (else none).
std::optional<std::filesystem::path> browser_cookie_database(const std::string& name);

// The browser detected once for this process (or none).
std::optional<std::string> _get_detected_browser();
// The first candidate browser that is installed here, tested afresh.
std::optional<std::string> detect_browser_for_cookies();
// Tests only: forget the detection so the next call runs it again.
void _reset_detected_browser_for_tests();

}  // namespace tarv::cookies
