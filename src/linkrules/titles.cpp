#include "linkrules/titles.h"

#include <cctype>
#include <cmath>
#include <ctime>
#include <map>

#include "foundation/os_info.h"
#include "foundation/regex.h"
#include "foundation/utf8.h"
#include "foundation/text.h"

namespace tarv::linkrules {
namespace {

using foundation::Regex;

// Titles come from sites and extractors: a sequence of the right shape is kept as it is spelled, only
// broken shapes become U+FFFD.
std::u32string to_u32(std::string_view s) { return foundation::utf8_to_u32(s, foundation::Utf8Check::ShapeOnly); }

// Drops characters of the set from the chosen ends only; a string made wholly of them comes back
// empty.
std::u32string strip_chars(std::u32string s, std::u32string_view chars, bool left, bool right) {
  size_t b = 0, e = s.size();
  if (left)
    while (b < e && chars.find(s[b]) != std::u32string_view::npos) ++b;
  if (right)
    while (e > b && chars.find(s[e - 1]) != std::u32string_view::npos) --e;
  return s.substr(b, e - b);
}

using foundation::ends_with;

// The outer group keeps the alternation whole when it is joined into a larger pattern.
const char* const COUNTER_WORDS =
    "(?:views?|reactions?|likes?|comments?|shares?|plays?|vues?|réactions?|j[’']aime|commentaires?|partages?|"
    "lectures?|visualizaciones|reproducciones|reacciones|me gusta|comentarios|compartidos|visualizações|reações|"
    "curtidas|comentários|compartilhamentos|aufrufe|reaktionen|kommentare|mal geteilt|visualizzazioni|reazioni|"
    "mi piace|commenti|condivisioni)";

// The range test comes before the cast because converting NaN or an out-of-range double to an
// integer is undefined. The year is tested again since the local offset can push a time near the
// limit into year 10000.
std::optional<std::string> local_date(double timestamp) {
  if (!std::isfinite(timestamp) || std::fabs(timestamp) > 253402300799.0) return std::nullopt;
  std::time_t t = static_cast<std::time_t>(std::floor(timestamp));
  auto local = foundation::local_time(t);
  if (!local) return std::nullopt;
  const std::tm& tm = *local;
  if (tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999) return std::nullopt;
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H-%M-%S", &tm);
  return std::string(buf);
}

}  // namespace

// None means no title was given; an empty string means cleaning left nothing and `repli` is off.
// With `repli` on, the result is never empty.
std::optional<std::string> clean_post_title(const std::optional<std::string>& title, const PostTitleOptions& o) {
  if (!title) return std::nullopt;
  // Matches a run of counters only when a bar closes it: "1.2K views · 35 comments | My clip"
  // becomes "My clip", while "35 comments" alone stays.
  static const Regex counters(std::string(R"(^\s*(?:\d[\d.,\s\x{00A0}\x{202F}]*(?:K|M|B|Md|Mio|Mrd|mil|mill)?\.?\s*)") +
                                  COUNTER_WORDS + R"(\s*[\x{00B7}\x{2022},]?\s*)+\|\s*)",
                              Regex::IGNORECASE);
  static const Regex markdown(R"(\[([^\[\]]+)\]\([^()\s]+\))");
  static const Regex scheme_links(R"(\bhttps?://\S+)", Regex::IGNORECASE);
  static const Regex x_links(R"(\b(?:t\.co|pic\.twitter\.com|pic\.x\.com)/\S+)", Regex::IGNORECASE);
  static const Regex hashtags(R"(#\w+)");
  static const Regex emoji(R"([\x{1F300}-\x{1FAFF}\x{2600}-\x{27BF}\x{1F1E6}-\x{1F1FF}\x{1F900}-\x{1F9FF}])");
  static const Regex invisible(R"([\x{200B}-\x{200F}\x{2060}\x{FE0E}\x{FE0F}\x{20E3}])");
  static const Regex spaces(R"(\s+)");

  std::string text = counters.sub(*title, "", 1);
  std::string uploader = o.uploader.value_or("");
  if (!uploader.empty() && ends_with(text, " | " + uploader)) text.resize(text.size() - uploader.size() - 3);
  if (!uploader.empty()) {
    // At most one uploader prefix goes, so a name repeated in the title itself survives once.
    for (const char* sep : {" - ", ": "}) {
      std::string prefix = uploader + sep;
      if (text.rfind(prefix, 0) == 0) {
        text.erase(0, prefix.size());
        break;
      }
    }
  }
  text = markdown.sub(text, "\\1");
  text = scheme_links.sub(text, " ");
  text = x_links.sub(text, " ");
  text = hashtags.sub(text, " ");
  text = emoji.sub(text, "");
  // Takes the joiners, variation selectors and keycap marks that emoji sequences leave once their
  // pictures are gone.
  text = invisible.sub(text, "");
  text = spaces.sub(text, " ");
  std::u32string u = strip_chars(to_u32(text), U" .,-\u2026", true, true);

  size_t max_len = o.max_len > 0 ? static_cast<size_t>(o.max_len) : 0;
  if (u.size() > max_len) {
    std::u32string head = u.substr(0, max_len);
    size_t sp = head.rfind(U' ');
    // Cuts at a word unless that loses too much: with a limit of 60, a last space at index 21 or
    // later is used, an earlier one is ignored and the word is split. The ellipsis is added on top
    // of the limit.
    if (sp != std::u32string::npos && sp > max_len / 3) head = head.substr(0, sp);
    u = strip_chars(head, U" .,-", false, true) + U"\u2026";
  }
  if (!u.empty()) return foundation::u32_to_utf8(u);
  if (!o.repli) return std::string();

  std::optional<std::string> date;
  if (o.timestamp) date = local_date(*o.timestamp);
  // Used only when the timestamp gives no date. Eight digits are regrouped without a calendar
  // check: "20240131" becomes "2024-01-31".
  if (!date && o.upload_date && o.upload_date->size() == 8 &&
      o.upload_date->find_first_not_of("0123456789") == std::string::npos) {
    const std::string& d = *o.upload_date;
    date = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2);
  }
  if (!uploader.empty()) return date ? uploader + " - " + *date : uploader;
  static const std::map<std::string, std::string> fallback = {
      {"youtube", "YouTube video"},         {"tiktok", "TikTok video"},
      {"instagram", "Instagram video"},     {"twitter", "X video"},
      {"twitch", "Twitch video"},           {"vimeo", "Vimeo video"},
      {"soundcloud", "SoundCloud track"},   {"facebook", "Facebook video"},
      {"dailymotion", "Dailymotion video"}, {"reddit", "Reddit video"},
  };
  if (o.platform) {
    auto it = fallback.find(*o.platform);
    if (it != fallback.end()) return it->second;
  }
  return std::string("video");
}

// Reads the title back from a template or path. None when the name is blank, still holds a field,
// or is a temporary one.
std::optional<std::string> gallery_title_from_output(std::string_view output_path) {
  if (output_path.empty()) return std::nullopt;
  auto cut = output_path.find_last_of("/\\");
  std::string name(cut == std::string_view::npos ? output_path : output_path.substr(cut + 1));
  if (ends_with(name, ".%(ext)s")) {
    name.resize(name.size() - 8);
  } else if (auto dot = name.rfind('.'); dot != std::string::npos) {
    name.resize(dot);
  }
  // This field must go before the "%(" test below, which would otherwise reject every numbered
  // template.
  const std::string prefix = "%(playlist_index&{} - |)s";
  for (size_t p; (p = name.find(prefix)) != std::string::npos;) name.erase(p, prefix.size());
  bool blank = name.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
  if (blank || name.find("%(") != std::string::npos || name.rfind("__temp_", 0) == 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    out += name[i];
    // Skips the second sign of an escaped pair: "100%% real" gives "100% real".
    if (name[i] == '%' && i + 1 < name.size() && name[i + 1] == '%') ++i;
  }
  return out;
}

// Builds a gallery-dl format string, not a finished name; none when no usable character remains.
std::optional<std::string> gallery_dl_filename(const std::optional<std::string>& title, bool numbered) {
  static const Regex spaces(R"(\s+)");
  std::string t;
  // Control characters never reach a file name (tabs and line breaks count as blanks below).
  for (char c : title.value_or("")) {
    // Unsigned, so that UTF-8 bytes above 0x7F are not taken for negative control values and
    // isspace gets a valid argument.
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && !std::isspace(b)) || b == 0x7F) continue;
    t += std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos ? '_' : c;
  }
  t = spaces.sub(t, " ");
  // A name never starts with a dot: the file would be hidden.
  std::u32string u = strip_chars(to_u32(t), U". ", true, false);
  u = strip_chars(u, U". ", false, true);
  if (u.size() > 100) u.resize(100);
  // The cut at 100 can expose a new trailing dot or space.
  u = strip_chars(u, U". ", false, true);
  if (u.empty()) return std::nullopt;
  std::string kept = foundation::u32_to_utf8(u);
  if (is_reserved_device_name(kept)) kept = "_" + kept;
  std::string out;
  // Braces are doubled last, so the length limit counts them once and cannot split a pair: "{a}"
  // becomes "{{a}}.{extension}".
  for (char c : kept) {
    out += c;
    if (c == '{' || c == '}') out += c;
  }
  out += numbered ? "{num:? #//}.{extension}" : ".{extension}";
  return out;
}

// Compares only the part before the first dot, without trailing spaces and ASCII case: "nul .txt"
// is reserved, "null.txt" is not.
bool is_reserved_device_name(std::string_view stem) {
  std::string base(stem.substr(0, stem.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  std::string up;
  for (char c : base) up += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  static const char* const names[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* n : names)
    if (up == n) return true;
  if (up.size() == 4 && (up.rfind("COM", 0) == 0 || up.rfind("LPT", 0) == 0) && up[3] >= '0' && up[3] <= '9')
    return true;
  // Superscript digits count as digits there too.
  if (up.size() == 5 && (up.rfind("COM", 0) == 0 || up.rfind("LPT", 0) == 0) &&
      (up.substr(3) == "\xC2\xB9" || up.substr(3) == "\xC2\xB2" || up.substr(3) == "\xC2\xB3"))
    return true;
  return false;
}

// The result may be empty, and may exceed `max_chars` by the one underscore put before a device
// name.
std::string safe_file_title(std::string_view title, size_t max_chars) {
  std::u32string in = to_u32(title), out;
  bool in_space = false;
  for (char32_t c : in) {
    bool space = c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                 (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
                 c == 0x3000;
    // Tested before the control characters, whose range includes tab and line feed: "a\nb" becomes
    // "a b" rather than "ab".
    if (space) {
      if (!in_space) out += U' ';
      in_space = true;
      continue;
    }
    in_space = false;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;                                         // control characters
    if (c == 0xFEFF || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) continue;  // BOM, bidi overrides
    if (std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) c = U'_';
    out += c;
  }
  // A name never starts with a dot: the file would be hidden (".. title" would make "..title.mp4").
  out = strip_chars(out, U". ", true, false);
  out = strip_chars(out, U" ", false, true);
  if (out.size() > max_chars) out.resize(max_chars);
  out = strip_chars(out, U". ", false, true);
  std::string text = foundation::u32_to_utf8(out);
  if (!text.empty() && is_reserved_device_name(text)) text = "_" + text;
  return text;
}

}  // namespace tarv::linkrules
