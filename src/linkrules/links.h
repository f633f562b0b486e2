// What a pasted link is: YouTube video id, platform badge, sign-in service, gallery-dl capability, carousel
// item, and whether yt-dlp's metadata for a post holds another site's media. Pure; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json.h"

namespace tarv::linkrules {

// The parts of a URL in the generic syntax; none when the authority cannot be read (unbalanced brackets).
struct UrlParts {
  std::string scheme, authority, host, path, query, fragment;
};
std::optional<UrlParts> split_url(std::string_view text);
// application/x-www-form-urlencoded pairs of a query (empty values dropped).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

bool is_youtube_url(std::string_view url);
std::optional<std::string> youtube_video_id(std::string_view url);
std::optional<int> _instagram_carousel_index(std::string_view url);
std::optional<std::string> platform_from_url(std::string_view url);
std::optional<std::string> service_from_url(std::string_view url);
bool is_gallery_dl_capable_domain(std::string_view url);
std::optional<std::string> _site_of(std::string_view url);
bool is_foreign_linked_media(std::string_view url, const Json& info_dict);
bool is_amplify_video_only(const Json& info_dict);

// A host matches a domain when it is the domain or a subdomain of it at any depth.
bool host_matches(std::string_view host, std::string_view domain);

// Playlist items of a "--flat-playlist --dump-json" run: item links and {url,id,title,duration,thumbnail}.
std::pair<std::vector<std::string>, std::vector<Json>> parse_flat_playlist_entries(std::string_view text);

}  // namespace tarv::linkrules
