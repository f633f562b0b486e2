/*
 * Judges links by their text alone, with one pattern search for YouTube links and a stepwise cut
 * down to the host name.
 */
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
// The closing slash rejects longer hosts that merely begin with the name, and a second label in
// front, as in "a.b.youtube.com/", does not match.
const char* const YOUTUBE_LINK = R"(https?://(?:[A-Za-z0-9_-]+\.)?(?:youtube\.com|youtu\.be)/)";

}  // namespace

bool contains_youtube_url(std::string_view text) {
  static const Regex re(YOUTUBE_LINK, Regex::IGNORECASE);
  return re.search(text).has_value();
}

// Cuts in a fixed order: scheme, everything from the first "/", "?" or "#", user info up to the
// last "@", then the port. Brackets are handled before the colon, so "[::1]:8080" gives "::1".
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

// is_youtube_url, service_from_url and is_gallery_dl_capable_domain are defined with the other link
// classification rules (links.cpp).

}  // namespace tarv::download
