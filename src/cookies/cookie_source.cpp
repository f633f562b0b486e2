#include "cookies/cookie_source.h"

#include <atomic>
#include <mutex>

#include "config/config.h"
#include "linkrules/links.h"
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

std::optional<fs::path> auth_profile_cookies_file() {
  try {
    const fs::path dir = foundation::app_paths().auth_profile_dir;
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return std::nullopt;
    // Where the web view keeps it; a whole profile holds thousands of cache files, so these come first.
    for (const char* rel : {"EBWebView/Default/Network/Cookies", "EBWebView/Default/Cookies", "EBWebView/Cookies"}) {
      fs::path p = dir / rel;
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
  return "edge:" + (foundation::app_paths().auth_profile_dir / "EBWebView").string();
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
  auto [args, profile] = get_default_cookie_args();
  if (!args.empty() && (profile || !youtube))
    return CookieSource{profile ? "profile" : "browser", std::nullopt, args[1],
                        std::string(config::AUTH_SOURCE_PROFILE)};
  return CookieSource{"none", std::nullopt, std::nullopt, fallback};
}

}  // namespace tarv::cookies
