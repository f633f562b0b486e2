/*
 * Classifies what the downloaders print by searching it with regular expressions and lower-case
 * substrings. Each expression is a function-local static, compiled on first use and then only
 * read. The checks build on one another: the access-error test first rules out what
 * ytdlp_block_reason recognises, and the rejected-session test includes the login-wall test.
 * Line-based checks go through split_lines and strip, so text is cut and trimmed the same way
 * throughout.
 */
#include "linkrules/output_rules.h"

#include <cstdlib>
#include <vector>

#include "foundation/regex.h"
#include "foundation/text.h"

namespace tarv::linkrules {

using foundation::Regex;

// Searched as substrings of a lower-cased link, so an entry must be lower case to match.
const std::vector<std::string> SUPPORTED_DOWNLOAD_DOMAINS = {
    "youtube.com",  "youtu.be",        "tiktok.com", "instagram.com",  "twitter.com",
    "x.com",        "twitch.tv",       "vimeo.com",  "soundcloud.com", "spotify.com",
    "facebook.com", "dailymotion.com", "dai.ly",     "reddit.com",     "redd.it"};

// Compared with a lower-cased extension cut after its last dot, so entries are lower case and
// carry no dot.
const std::set<std::string> YTDLP_SIDE_FILE_EXTENSIONS = {"srt",  "vtt",  "ass",  "ssa",  "lrc",   "ttml",
                                                          "srv1", "srv2", "srv3", "json", "json3", "description",
                                                          "png",  "jpg",  "jpeg", "webp"};

namespace {

const Regex& progress_re() {
  static const Regex re(R"(\[download\]\s+([\d.]+)%)");
  return re;
}
// From "at 2.50MiB/s" this captures "2.50MiB/s"; a speed without digits does not match and stays
// empty.
const Regex& speed_re() {
  static const Regex re(R"(\bat\s+([\d.]+\s*\w+/s))");
  return re;
}
const Regex& eta_re() {
  static const Regex re(R"(\bETA\s+([\d:]+))");
  return re;
}
// The gap accepts up to three non-word characters before "re", so "you're", "youre" and "you are"
// all match.
const Regex& bot_check_re() {
  static const Regex re(R"(confirm (?:that )?you(?:\W{0,3}re| are) not a bot)", Regex::IGNORECASE);
  return re;
}
const Regex& rate_limit_re() {
  static const Regex re("http error 429|too many requests", Regex::IGNORECASE);
  return re;
}

const char* const YTDLP_ACCESS_ERRORS[] = {"sign in",
                                           "confirm your age",
                                           "restricted",
                                           "private video",
                                           "members-only",
                                           "available to this channel's members",
                                           "requires authentication",
                                           "log in",
                                           "login"};

// Besides the usual blanks, 0x1c to 0x1f count, as in Python's str.strip; split_lines ends a line
// at 0x1c to 0x1e but not at 0x1f.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

using foundation::starts_with;

// Python's str.splitlines for the separators tools print.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The results are views into `text`, which must outlive them. Empty lines are kept, but a final
  // separator adds none: "a\r\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) {
      len = 1;
    } else if (c == '\r') {
      // CR LF is one separator; counted as two it would add an empty line.
      len = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      // U+0085 in UTF-8.
      len = 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 in UTF-8.
      len = 3;
    }
    if (len) {
      out.push_back(text.substr(start, i - start));
      i += len;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace

bool contains_youtube_url(std::string_view text) {
  static const Regex re(R"(https?://(?:[A-Za-z0-9_-]+\.)?(?:youtube\.com|youtu\.be)/)", Regex::IGNORECASE);
  return re.search(text).has_value();
}

std::string strip(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::optional<YtdlpProgress> parse_ytdlp_progress(std::string_view text) {
  auto m = progress_re().search(text);
  if (!m) return std::nullopt;
  std::string num = m->group(1);
  // A run such as "1.2.3" or "." is no number; yt-dlp never prints one, so the line is not progress.
  char* end = nullptr;
  // strtod stops at the first character it cannot use: "1.2.3" leaves ".3" unread, so `*end` is
  // not zero and the text is refused.
  double pct = std::strtod(num.c_str(), &end);
  if (num.empty() || !end || *end) return std::nullopt;
  YtdlpProgress p;
  p.percent = pct;
  // Speed and ETA are looked for only after the percentage; either may be missing without failing
  // the parse.
  std::string_view rest = text.substr(m->end(0));
  if (auto s = speed_re().search(rest)) p.speed = s->group(1);
  if (auto e = eta_re().search(rest)) p.eta = e->group(1);
  return p;
}

bool is_ytdlp_media_destination(std::string_view path) {
  std::string p = strip(path);
  size_t b = 0, e = p.size();
  while (b < e && p[b] == '"') ++b;
  while (e > b && p[e - 1] == '"') --e;
  p = p.substr(b, e - b);
  auto dot = p.rfind('.');
  // Only the last extension counts: "Clip.en.VTT" gives "vtt", a side file. A name without a dot
  // is compared whole.
  std::string ext = ascii_lower(dot == std::string::npos ? p : p.substr(dot + 1));
  return YTDLP_SIDE_FILE_EXTENSIONS.count(ext) == 0;
}

bool has_ytdlp_bot_check(std::string_view text) { return bot_check_re().search(text).has_value(); }
bool has_ytdlp_rate_limit(std::string_view text) { return rate_limit_re().search(text).has_value(); }

std::optional<std::string> ytdlp_block_reason(std::string_view text) {
  for (auto line : split_lines(text)) {
    std::string l = ascii_lower(strip(line));
    // Only error and warning lines count, so a video title holding "too many requests" on another
    // line reports no block.
    if (!starts_with(l, "error:") && !starts_with(l, "warning:")) continue;
    // The first matching line decides, and within one line the bot check goes before the rate
    // limit.
    if (bot_check_re().search(l)) return "bot_check";
    if (rate_limit_re().search(l)) return "rate_limited";
  }
  return std::nullopt;
}

bool is_ytdlp_access_error_line(std::string_view line) {
  std::string l = ascii_lower(strip(line));
  if (!starts_with(l, "error:")) return false;
  // Must come before the keyword search: "ERROR: Sign in to confirm you're not a bot" holds "sign
  // in" but is a block, not an access error.
  if (ytdlp_block_reason(line)) return false;
  for (const char* k : YTDLP_ACCESS_ERRORS)
    if (l.find(k) != std::string::npos) return true;
  return false;
}

bool is_login_wall_text(std::string_view text) {
  if (text.empty()) return false;
  std::string l = ascii_lower(text);
  return l.find("redirect to login") != std::string::npos || l.find("login page") != std::string::npos ||
         l.find("abortextraction") != std::string::npos;
}

bool is_session_rejected_text(std::string_view text) {
  if (text.empty()) return false;
  return is_login_wall_text(text) || ascii_lower(text).find("401 unauthorized") != std::string::npos;
}

bool is_image_only_post_error(std::string_view text, std::string_view url) {
  static const Regex sig(
      "no video formats found|no formats found|is not a video|no video could be found|"
      "only images are available for download",
      Regex::IGNORECASE);
  if (sig.search(text)) return true;
  if (url.empty()) return false;
  // An unsupported link hints at a picture post only when it names a supported site, so without a
  // link this wording proves nothing.
  if (ascii_lower(text).find("unsupported url") == std::string::npos) return false;
  std::string u = ascii_lower(url);
  for (const auto& d : SUPPORTED_DOWNLOAD_DOMAINS)
    if (u.find(d) != std::string::npos) return true;
  return false;
}

std::string extract_ytdlp_error(std::string_view stderr_text, std::string_view stdout_text) {
  // Standard output is read only when standard error is empty.
  std::string_view text = !stderr_text.empty() ? stderr_text : stdout_text;
  if (strip(text).empty()) return "yt-dlp produced no output -- the process may have been killed or crashed silently.";
  static const Regex err(R"(^ERROR:\s*(.+)$)", Regex::IGNORECASE | Regex::MULTILINE);
  // Drops the extractor tag and the id after it: "[youtube] abc123: Video unavailable" becomes
  // "Video unavailable".
  static const Regex tag(R"(^\[[\w.]+\]\s*(?:[\w-]+:\s*)?)");
  // Python's multi-line "$" holds before "\n" only; a CR LF ending keeps its CR in the capture, which the
  // strip below removes, as there.
  auto all = err.find_all(text);
  auto cut300 = [](const std::string& s) {
    // 300 characters, not bytes: never split a UTF-8 sequence.
    size_t count = 0, i = 0;
    while (i < s.size() && count < 300) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray
      // continuation byte counts as one character.
      i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
      ++count;
    }
    // A sequence cut short at the end of the text can carry `i` past it.
    return s.substr(0, std::min(i, s.size()));
  };
  if (!all.empty()) {
    // With several ERROR lines the last one is reported.
    std::string msg = strip(all.back().group(1));
    msg = tag.sub(msg, "", 1);
    return cut300(msg);
  }
  // The lines are views: the stripped text they point into must outlive them.
  const std::string stripped = strip(text);
  auto lines = split_lines(stripped);
  // Without an ERROR line, the last line that is not blank stands in for the message.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string t = strip(*it);
    if (!t.empty()) return cut300(t);
  }
  // Reached when the text holds only separators strip does not remove, such as a lone U+2028.
  return "Unknown error (no readable output from yt-dlp).";
}

}  // namespace tarv::linkrules
