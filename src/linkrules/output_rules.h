// Pure rules that read the text lines printed by yt-dlp and gallery-dl: progress, side files, blocks,
// access errors, login walls, image-only posts and the readable error. No state; any thread.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include "foundation/text.h"

namespace tarv::linkrules {

struct YtdlpProgress {
  double percent = 0;
  std::string speed;  // "" when absent
  std::string eta;    // "" when absent
};

extern const std::set<std::string> YTDLP_SIDE_FILE_EXTENSIONS;
// The 15 bare host names of the supported sites.
extern const std::vector<std::string> SUPPORTED_DOWNLOAD_DOMAINS;

// A YouTube link (main or short-link domain, at most one label in front, then "/") anywhere in a command
// text, ignoring case.
bool contains_youtube_url(std::string_view text);

std::optional<YtdlpProgress> parse_ytdlp_progress(std::string_view text);
bool is_ytdlp_media_destination(std::string_view path);
// "rate_limited", "bot_check" or none.
std::optional<std::string> ytdlp_block_reason(std::string_view text);
// The bot-check and rate-limit patterns searched anywhere in a text (any line form).
bool has_ytdlp_bot_check(std::string_view text);
bool has_ytdlp_rate_limit(std::string_view text);
bool is_ytdlp_access_error_line(std::string_view line);
bool is_login_wall_text(std::string_view text);
bool is_session_rejected_text(std::string_view text);
bool is_image_only_post_error(std::string_view text, std::string_view url = {});
std::string extract_ytdlp_error(std::string_view stderr_text, std::string_view stdout_text = {});

// ASCII lower-casing (tool keywords are ASCII; other bytes pass unchanged): foundation's.
using foundation::ascii_lower;
std::string strip(std::string_view s);

}  // namespace tarv::linkrules
