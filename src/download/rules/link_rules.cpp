#include "download/rules/link_rules.h"

#include <utility>

#include "download/rules/output_rules.h"
#include "foundation/regex.h"

namespace tarv::download {

using foundation::Regex;

const std::vector<std::string> SUPPORTED_DOWNLOAD_DOMAINS = {
    "youtube.com", "youtu.be",    "tiktok.com",   "instagram.com",  "twitter.com",
    "x.com",       "twitch.tv",   "vimeo.com",    "soundcloud.com", "spotify.com",
    "facebook.com", "dailymotion.com", "dai.ly",  "reddit.com",     "redd.it"};

const std::vector<std::string> GALLERY_DL_CAPABLE_DOMAINS = {
    "instagram.com", "twitter.com", "x.com", "tiktok.com", "facebook.com", "reddit.com", "redd.it"};

namespace {
const char* const YOUTUBE_LINK = R"(https?://(?:[A-Za-z0-9_-]+\.)?(?:youtube\.com|youtu\.be)/)";

const std::vector<std::pair<std::string, std::vector<std::string>>>& services() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> t = {
      {"youtube", {"youtube.com", "youtu.be"}},
      {"twitter", {"twitter.com", "x.com"}},
      {"instagram", {"instagram.com"}},
      {"tiktok", {"tiktok.com"}},
      {"facebook", {"facebook.com"}},
      {"reddit", {"reddit.com", "redd.it"}},
      {"twitch", {"twitch.tv"}},
      {"vimeo", {"vimeo.com"}},
      {"soundcloud", {"soundcloud.com"}},
      {"dailymotion", {"dailymotion.com", "dai.ly"}},
  };
  return t;
}
}  // namespace

bool is_youtube_url(std::string_view url) {
  static const Regex re(YOUTUBE_LINK, Regex::IGNORECASE);
  return re.match(url).has_value();
}

bool contains_youtube_url(std::string_view text) {
  static const Regex re(YOUTUBE_LINK, Regex::IGNORECASE);
  return re.search(text).has_value();
}

std::string url_host(std::string_view url) {
  std::string u(url);
  auto scheme = u.find("://");
  std::string rest = scheme == std::string::npos ? u : u.substr(scheme + 3);
  auto end = rest.find_first_of("/?#");
  std::string netloc = rest.substr(0, end);
  auto at = netloc.rfind('@');
  if (at != std::string::npos) netloc = netloc.substr(at + 1);
  if (!netloc.empty() && netloc[0] == '[') {
    auto close = netloc.find(']');
    return ascii_lower(netloc.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  }
  auto colon = netloc.find(':');
  return ascii_lower(netloc.substr(0, colon));
}

std::optional<std::string> service_from_url(std::string_view url) {
  std::string host = url_host(url);
  if (host.empty()) return std::nullopt;
  for (const auto& [name, domains] : services()) {
    for (const auto& d : domains) {
      if (host == d || (host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
                        host[host.size() - d.size() - 1] == '.'))
        return name;
    }
  }
  return std::nullopt;
}

bool is_gallery_dl_capable_domain(std::string_view url) {
  // Host matching rather than a substring of the whole link: "x.com" must not match "box.com" or a link
  // that merely mentions the domain in its path or query.
  std::string host = url_host(url);
  for (const auto& d : GALLERY_DL_CAPABLE_DOMAINS) {
    if (host == d || (host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
                      host[host.size() - d.size() - 1] == '.'))
      return true;
  }
  return false;
}

}  // namespace tarv::download
