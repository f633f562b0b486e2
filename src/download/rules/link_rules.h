// Site tables and the small link tests the job runner needs: YouTube links, the sign-in service of a link,
// the sites where gallery-dl can take over. Pure; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::download {

extern const std::vector<std::string> SUPPORTED_DOWNLOAD_DOMAINS;   // 15 bare host names
extern const std::vector<std::string> GALLERY_DL_CAPABLE_DOMAINS;   // 7 bare host names

// An http(s) link whose host is YouTube's main or short-link domain, with at most one label in front,
// followed by "/" (case-insensitive). Tested at the start of the text.
bool is_youtube_url(std::string_view url);
// The same test anywhere in a command text.
bool contains_youtube_url(std::string_view text);
// Lower-case host of a link ("http://" assumed when it has no "://"); "" when none.
std::string url_host(std::string_view url);
// The sign-in service of a link ("youtube", "twitter", "instagram", ...), or none.
std::optional<std::string> service_from_url(std::string_view url);
bool is_gallery_dl_capable_domain(std::string_view url);

}  // namespace tarv::download
