// Small helpers of the player's use of yt-dlp with cookies, one of them shared with the job runner: the
// sign-in wall test of yt-dlp's error text, the removal of a temporary jar still held for a moment, and
// libmpv's length-prefixed quoting of a key=value list value. Any thread; no state.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarv::cookies {

// "login_required" when the text proves a sign-in wall (and no bot check or rate limit), else none.
std::optional<std::string> classify_ytdlp_player_error(const std::string& text);
// Deletes the jar (missing counts as deleted), retrying 20 times 0.05 s apart while the system says it is
// held (EACCES, EPERM, EBUSY); false with one warning naming only the file when it stays.
bool _supprimer_jar_cookies(const std::filesystem::path& chemin);
// "%<UTF-8 byte count>%<text>".
std::string _mpv_kv_value(const std::string& value);
std::string _mpv_kv_value(int64_t value);

}  // namespace tarv::cookies
