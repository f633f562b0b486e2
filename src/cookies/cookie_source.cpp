#include "cookies/cookie_source.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>

#include "config/config.h"
#include "linkrules/links.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "cookies/store.h"

namespace tarv::cookies {

namespace fs = std::filesystem;

namespace {

struct Detected {
  std::once_flag once;
  std::optional<std::string> name;
};
std::atomic<Detected*> detected{new Detected};

}  // namespace

bool _cookie_database_may_hold(const fs::path& database, const std::string& target) {
  auto parts = linkrules::split_url(target);
  if (!parts || parts->host.empty()) return true;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(foundation::path_to_utf8(database).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return true;  // unreadable here: yt-dlp is left to read it
  }
  sqlite3_busy_timeout(db, 500);
  sqlite3_stmt* st = nullptr;
  // A Chromium profile's table, else Firefox's.
  bool read = sqlite3_prepare_v2(db, "SELECT host_key FROM cookies", -1, &st, nullptr) == SQLITE_OK;
  if (!read) {
    sqlite3_finalize(st);
    st = nullptr;
    read = sqlite3_prepare_v2(db, "SELECT host FROM moz_cookies", -1, &st, nullptr) == SQLITE_OK;
  }
  bool found = false;
  int rc = SQLITE_DONE;
  while (read && !found && (rc = sqlite3_step(st)) == SQLITE_ROW) {
    const unsigned char* key = sqlite3_column_text(st, 0);
    std::string domain = key ? reinterpret_cast<const char*>(key) : "";
    if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
    found = !domain.empty() && linkrules::host_matches(parts->host, domain);
  }
  read = read && (found || rc == SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return found || !read;
}

std::optional<fs::path> auth_profile_cookies_file() {
  try {
    const fs::path dir = foundation::app_paths().auth_profile_dir;
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return std::nullopt;
    // Where the web view keeps it; a whole profile holds thousands of cache files, so these come first.
    for (const char* rel : {"EBWebView/Default/Network/Cookies", "EBWebView/Default/Cookies", "EBWebView/Cookies"}) {
      fs::path p = dir / foundation::path_from_utf8(rel);
      if (fs::is_regular_file(p, ec)) return p;
    }
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code fe;
      if (it->path().filename() == "Cookies" && it->is_regular_file(fe)) return it->path();
    }
  } catch (...) {
    // An unreadable profile folder has no cookies to offer.
  }
  return std::nullopt;
}

std::string auth_profile_browser_spec() {
  return "edge:" + foundation::path_to_utf8(foundation::app_paths().auth_profile_dir / "EBWebView");
}

std::pair<std::vector<std::string>, bool> get_default_cookie_args() {
  if (auth_profile_cookies_file()) return {{"--cookies-from-browser", auth_profile_browser_spec()}, true};
  if (auto name = _get_detected_browser(); name && !name->empty()) return {{"--cookies-from-browser", *name}, false};
  return {{}, false};
}

std::optional<std::string> _get_detected_browser() {
  Detected* d = detected.load();
  std::call_once(d->once, [d] { d->name = detect_browser_for_cookies(); });
  return d->name;
}

void _reset_detected_browser_for_tests() {
  // The old record is kept alive: a caller may still be reading it.
  detected.store(new Detected);
}

CookieSource select_cookie_source(const std::string& target, const std::optional<std::string>& cookies_txt_in,
                                  bool session, bool youtube_anonymous) {
  const bool youtube = linkrules::is_youtube_url(target);
  const bool has_jar = cookies_txt_in && !cookies_txt_in->empty();
  const std::string fallback(has_jar ? config::AUTH_SOURCE_EXPLICIT : config::AUTH_SOURCE_NONE);
  auto explicit_source = [&] {
    return CookieSource{"explicit", *cookies_txt_in, std::nullopt, std::string(config::AUTH_SOURCE_EXPLICIT)};
  };
  auto snapshot = [&]() -> std::optional<CookieSource> {
    auto text = browser_session_cookies_for(target);
    if (text && !text->empty())
      return CookieSource{"snapshot", std::move(*text), std::nullopt, std::string(config::AUTH_SOURCE_BROWSER)};
    return std::nullopt;
  };
  if (youtube && youtube_anonymous) {
    if (has_jar) return explicit_source();
    if (session)
      if (auto s = snapshot()) return *s;
    return CookieSource{};
  }
  if (!youtube && has_jar) return explicit_source();
  if (!youtube && session)
    if (auto s = snapshot()) return *s;
  // The sign-in profile, else a browser found on this machine (never for YouTube, whose rule is the profile
  // only), each only for a link whose site it holds cookies of: a link of a site signed in nowhere (a loopback
  // one, say) reads no browser and its log names none.
  if (auto db = auth_profile_cookies_file(); db && _cookie_database_may_hold(*db, target))
    return CookieSource{"profile", std::nullopt, auth_profile_browser_spec(), std::string(config::AUTH_SOURCE_PROFILE)};
  if (auto name = _get_detected_browser(); !youtube && name && !name->empty()) {
    auto db = browser_cookie_database(*name);
    if (!db || _cookie_database_may_hold(*db, target))
      return CookieSource{"browser", std::nullopt, *name, std::string(config::AUTH_SOURCE_PROFILE)};
  }
  return CookieSource{"none", std::nullopt, std::nullopt, fallback};
}

}  // namespace tarv::cookies
