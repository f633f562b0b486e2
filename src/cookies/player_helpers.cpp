/*
 * Sorts yt-dlp's error text by fixed phrases, deletes temporary jars with retries, and quotes
 * values for mpv's key=value lists. The three jobs are independent of one another.
 */
#include "cookies/player_helpers.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "foundation/log.h"
#include "foundation/os_files.h"

namespace tarv::cookies {

// The text is lower-cased in ASCII first, so new phrases must be written in lower case. The bot
// and rate-limit phrases are tested first and win over a sign-in phrase in the same text.
std::optional<std::string> classify_ytdlp_player_error(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string l = text;
  for (auto& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The typographic apostrophe (U+2019) becomes a plain one, so that "you've" in the list below
  // matches either spelling.
  for (size_t p; (p = l.find("\xE2\x80\x99")) != std::string::npos;) l.replace(p, 3, "'");
  static const char* const not_wall[] = {"not a bot", "rate-limit", "rate limit", "too many requests",
                                         "http error 429"};
  for (const char* m : not_wall)
    if (l.find(m) != std::string::npos) return std::nullopt;
  static const char* const wall[] = {"private video",
                                     "video is private",
                                     "sign in if you've been granted access",
                                     "requires authentication",
                                     "only available for registered users",
                                     "members-only content",
                                     "to provide account credentials",
                                     "protected tweet"};
  for (const char* m : wall)
    if (l.find(m) != std::string::npos) return "login_required";
  return std::nullopt;
}

bool _supprimer_jar_cookies(const std::filesystem::path& chemin) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Relies on remove_file leaving the reason in errno, which is therefore read before any other
    // call can change it.
    if (foundation::remove_file(chemin) == 0 || errno == ENOENT) return true;
    const int err = errno;
    // Another kind of error will not pass by waiting, so it ends the loop at once. A jar held
    // throughout costs about 20 x 50 ms = 1 s.
    if (err != EACCES && err != EPERM && err != EBUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  foundation::log_warning("jar de cookies du lecteur non supprime : " + foundation::path_to_utf8(chemin.filename()));
  return false;
}

// The byte count lets a value contain the list's own separators: "a,b" becomes "%3%a,b".
std::string _mpv_kv_value(const std::string& value) { return "%" + std::to_string(value.size()) + "%" + value; }
std::string _mpv_kv_value(int64_t value) { return _mpv_kv_value(std::to_string(value)); }

}  // namespace tarv::cookies
