// The info JSON a link probe printed, kept on disk for a short while so that the download, playback or probe
// of the same link can load it instead of extracting the link again. Entries are bound to the credentials
// they were resolved with (the auth tag), live briefly and are not reused near the expiry of their media
// links. Key and tag functions are pure; the store functions touch only the cache folder and report no
// failure (a failure costs the reuse). Any thread: stores of one key are serialised inside the process.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace tarv::infocache {

inline constexpr double INFO_JSON_MAX_AGE_S = 7200;
inline constexpr double INFO_JSON_EXPIRE_MARGIN_S = 900;
inline constexpr double INFO_JSON_REUSE_MAX_AGE_S = 600;
inline constexpr double INFO_JSON_REUSE_EXPIRE_MARGIN_S = 120;

// DOCUMENTS_DIR/cache/info_json (not created here).
std::filesystem::path _info_json_dir();

// "x-<status>[-v<n>]" for an X status link; none otherwise.
std::optional<std::string> x_info_json_key(std::string_view url);
// The universal key of a link ("x-..." or "u-" + 24 hex), "-e<entry>" appended for an entry >= 1 (a number or
// its decimal text; null, 0 and "" mean none). None for an empty link and a YouTube video link.
std::optional<std::string> url_info_json_key(std::string_view url, const Json& entry = nullptr);
// The YouTube video id when the link has one, else the universal key.
std::optional<std::string> info_json_key_for_url(std::string_view url);

// "anon", "authprofile" or "other" from the argument texts (a token list or one whole command line).
std::string _info_json_auth_tag(const std::vector<std::string>& cmd_args);
// Any tag: "jar:<account fingerprint>" for a jar the caller shows, "browser:<16 hex>" for one browser source.
std::string info_json_auth_tag_for(const std::vector<std::string>& cmd_args,
                                   const std::optional<std::string>& jar_txt = std::nullopt);

// Earliest expiry in the format URLs: YouTube's "expire" rule, and the wider rule of other sites.
std::optional<long long> _info_json_min_expire(const Json& info);
std::optional<long long> _format_urls_min_expire(const Json& info);

// A key is used as a file-name stem only when it is made of [A-Za-z0-9_-].
bool is_safe_info_json_key(std::string_view key);

// Stores one YouTube video's line; the info file's path or none. `now`: seconds since the epoch (tests).
std::optional<std::filesystem::path> store_info_json(std::string_view json_line, const std::string& auth_tag,
                                                     std::optional<double> now = std::nullopt);
// Stores the media lines of any other link (one per medium: formats listed, or the one file named at the top
// with no "formats", as a direct link or a page's JSON-LD file gives it); the info files written, in output
// order.
std::vector<std::filesystem::path> store_url_info_json(std::string_view url, std::string_view output,
                                                       const std::string& auth_tag,
                                                       std::optional<double> now = std::nullopt);
// The info file to load for `key` under `auth_tag`, or none (missing, other credentials, too old, near expiry).
std::optional<std::filesystem::path> reusable_info_json(const std::string& key, const std::string& auth_tag,
                                                        std::optional<double> now = std::nullopt);
// Deletes both files of a key; failures ignored.
void forget_info_json(const std::string& key);
// A yt-dlp line that says the formats of a loaded info JSON are dead (not a block).
bool is_stale_info_json_error(std::string_view line);

}  // namespace tarv::infocache
