/*
 * Sorts pasted links by host and path, and turns yt-dlp metadata into answers and playlist items.
 * Most questions go through host_of, which trims the text, supplies a missing scheme and lets
 * split_url cut out a lower-case host. lookup then compares that host with a table by
 * host_matches. The YouTube checks instead run regular expressions over the raw text. Unusable
 * input gives none, false or a skipped line, and the only lasting state is function-local tables
 * and patterns, built on first use and then only read.
 */
#include "linkrules/links.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "config/config.h"
#include "foundation/regex.h"
#include "foundation/text.h"

namespace tarv::linkrules {
namespace {

using foundation::Regex;

using foundation::ascii_lower;

// Returns a view into the caller's text, so the result must not outlive it. The unsigned char
// casts matter because std::isspace is undefined for negative values, which UTF-8 bytes can be
// where char is signed.
std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

struct Row {
  const char* key;
  std::vector<const char*> domains;
};

const std::vector<Row>& platform_hosts() {
  static const std::vector<Row> rows = {
      {"youtube", {"youtube.com", "youtu.be"}},
      {"tiktok", {"tiktok.com"}},
      {"instagram", {"instagram.com"}},
      {"twitter", {"twitter.com", "x.com"}},
      {"twitch", {"twitch.tv"}},
      {"vimeo", {"vimeo.com"}},
      {"soundcloud", {"soundcloud.com"}},
      {"facebook", {"facebook.com"}},
      {"dailymotion", {"dailymotion.com", "dai.ly"}},
      {"reddit", {"reddit.com", "redd.it"}},
  };
  return rows;
}

// The sessions' service table decides which hosts belong to a service.
const std::vector<Row>& service_hosts() {
  // Row holds bare pointers, so the keys and domains in SESSION_SERVICES must be null-terminated
  // and stay alive as long as this table, which is until the program ends.
  static const std::vector<Row> rows = [] {
    std::vector<Row> out;
    for (const auto& s : config::SESSION_SERVICES) {
      Row r{s.key.data(), {}};
      for (auto d : s.domains)
        if (!d.empty()) r.domains.push_back(d.data());
      out.push_back(std::move(r));
    }
    return out;
  }();
  return rows;
}

const char* const GALLERY_DL_CAPABLE_DOMAINS[] = {"instagram.com", "twitter.com", "x.com",  "tiktok.com",
                                                  "facebook.com",  "reddit.com",  "redd.it"};

std::optional<std::string> host_of(std::string_view url) {
  if (url.empty()) return std::nullopt;
  std::string text(trim(url));
  // Without "//" split_url finds no authority, and it would take "example.com:8080/a" for a link
  // with the scheme "example.com". The added prefix makes both "youtu.be/abc" and that form yield
  // a host.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parts = split_url(text);
  if (!parts || parts->host.empty()) return std::nullopt;
  return parts->host;
}

// Rows are tried in table order and the first match wins, so the order would matter if two rows
// ever shared a domain.
std::optional<std::string> lookup(const std::vector<Row>& rows, std::string_view url) {
  auto host = host_of(url);
  if (!host) return std::nullopt;
  for (const auto& r : rows)
    for (const char* d : r.domains)
      if (host_matches(*host, d)) return std::string(r.key);
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or value, after the query has been cut at "&" and "=". Decoding earlier would
// turn an escaped "%26" into a separator. An incomplete or non-hex escape stays as written:
// "a%2Fb+c%zz" becomes "a/b c%zz".
std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Writes to out only on success. Callers rely on this: they start with an empty string and may try
// a second key into the same one. Missing keys, other types and empty strings all count as absent.
bool truthy_text(const Json& obj, const char* key, std::string& out) {
  if (!obj.contains(key)) return false;
  const Json& v = obj[key];
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
    out = v.get<std::string>();
    return true;
  }
  return false;
}

// str.splitlines() line breaks.
std::vector<std::string_view> split_lines(std::string_view text) {
  // "\r\n" stands first so that a Windows line end counts as one break, not two.
  static const Regex breaks("\r\n|[\n\r\x0b\x0c\x1c\x1d\x1e\\x{85}\\x{2028}\\x{2029}]");
  std::vector<std::string_view> out;
  size_t last = 0;
  for (const auto& m : breaks.find_all(text)) {
    out.push_back(text.substr(last, m.start() - last));
    last = m.end();
  }
  // A final line break adds no empty last line, while empty lines in the middle are kept.
  if (last < text.size()) out.push_back(text.substr(last));
  return out;
}

}  // namespace

// The host must end with the domain and have a dot just before it: "m.youtube.com" matches
// "youtube.com", "notyoutube.com" does not. The comparison is case-sensitive, so pass both in
// lower case, as split_url returns hosts.
bool host_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

std::optional<UrlParts> split_url(std::string_view text) {
  UrlParts p;
  std::string_view rest = text;
  // scheme: a letter then letters, digits, "+", "-", "." before the first ":".
  auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool ok = true;
    for (size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) ok = false;
    }
    if (ok) {
      p.scheme = ascii_lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  // Only text after "//" is an authority. Without it the host stays empty and the remainder
  // becomes path, query and fragment, which is still a successful result.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    p.authority = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    bool open = p.authority.find('[') != std::string::npos, close = p.authority.find(']') != std::string::npos;
    if (open != close) return std::nullopt;
    std::string hostport = p.authority;
    auto at = hostport.rfind('@');
    if (at != std::string::npos) hostport = hostport.substr(at + 1);
    // A bracketed IPv6 address contains colons itself, so it is cut at "]" and not at the first
    // colon: "[::1]:80" gives "::1".
    if (!hostport.empty() && hostport[0] == '[') {
      auto rb = hostport.find(']');
      if (rb == std::string::npos) return std::nullopt;
      p.host = hostport.substr(1, rb - 1);
    } else {
      p.host = hostport.substr(0, hostport.find(':'));
    }
    p.host = ascii_lower(p.host);
  }
  // The fragment comes off before the query is sought, so a "?" after "#" stays in the fragment.
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  p.path = std::string(rest);
  return p;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // "<=" lets pos equal the size after a trailing "&". The piece is then empty and the loop ends
  // at the break.
  while (pos <= query.size()) {
    size_t amp = query.find_first_of("&", pos);
    std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      if (eq != std::string_view::npos) {
        std::string value = form_decode(pair.substr(eq + 1));
        if (!value.empty()) out.emplace_back(form_decode(pair.substr(0, eq)), value);
      }
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Needs a scheme, at most one label before the domain and a slash after it, so it is stricter than
// platform_from_url. The search is not anchored, so a link inside longer text also counts.
bool is_youtube_url(std::string_view url) {
  static const Regex re(R"(https?://(?:[\w-]+\.)?(?:youtube\.com|youtu\.be)/)", Regex::IGNORECASE);
  return re.search(url).has_value();
}

std::optional<std::string> youtube_video_id(std::string_view url) {
  // The "&v=" form comes first so that a "v=" after an "&" wins over one right after "watch?".
  static const Regex re(
      R"(https?://(?:[\w-]+\.)?(?:youtube\.com/(?:watch\?[^"\s]*&v=|watch\?v=|shorts/|live/|embed/)|youtu\.be/)([A-Za-z0-9_-]{11}))",
      Regex::IGNORECASE);
  auto m = re.search(url);
  if (!m) return std::nullopt;
  return m->group(1);
}

std::optional<int> _instagram_carousel_index(std::string_view url) {
  auto parts = split_url(url);
  if (!parts || !host_matches(parts->host, "instagram.com")) return std::nullopt;
  if (parts->path.find("/p/") == std::string::npos) return std::nullopt;
  // The first img_index decides, even when its value is refused. One or two digits are accepted,
  // which also keeps atoi within range: "05" gives 5, while "0", "51" and "007" give none.
  for (const auto& [k, v] : parse_query(parts->query)) {
    if (k != "img_index") continue;
    if (v.empty() || v.size() > 2 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    int n = std::atoi(v.c_str());
    if (n >= 1 && n <= 50) return n;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> platform_from_url(std::string_view url) { return lookup(platform_hosts(), url); }

std::optional<std::string> service_from_url(std::string_view url) { return lookup(service_hosts(), url); }

bool is_gallery_dl_capable_domain(std::string_view url) {
  if (url.empty()) return false;
  // The link's host or a dot-separated suffix of it: "box.com" is not "x.com".
  auto host = host_of(url);
  if (!host) return false;
  for (const char* d : GALLERY_DL_CAPABLE_DOMAINS)
    if (host_matches(ascii_lower(*host), d)) return true;
  return false;
}

std::optional<std::string> _site_of(std::string_view url) {
  if (auto s = service_from_url(url)) return s;
  auto parts = split_url(url);
  if (!parts) return std::nullopt;
  std::string host = parts->host;
  if (host.rfind("www.", 0) == 0) host.erase(0, 4);
  if (host.empty()) return std::nullopt;
  return host;
}

bool is_foreign_linked_media(std::string_view url, const Json& info_dict) {
  if (!is_gallery_dl_capable_domain(url)) return false;
  std::string page;
  if (!info_dict.is_object() || !truthy_text(info_dict, "webpage_url", page)) return false;
  auto a = _site_of(url), b = _site_of(page);
  // Both sites must be known before they can differ; an unreadable address on either side gives
  // false.
  return a && b && *a != *b;
}

bool is_amplify_video_only(const Json& info_dict) {
  if (!info_dict.is_object() || !info_dict.contains("formats")) return false;
  const Json& formats = info_dict["formats"];
  // An empty list must be refused here, because the loop below would otherwise pass it as true.
  if (!formats.is_array() || formats.empty()) return false;
  for (const auto& f : formats) {
    std::string u;
    if (f.is_object() && f.contains("url") && f["url"].is_string()) u = f["url"].get<std::string>();
    // One format without the marker settles the answer. A format with no text url leaves u empty
    // and so also gives false.
    if (u.find("amplify_video") == std::string::npos) return false;
  }
  return true;
}

std::pair<std::vector<std::string>, std::vector<Json>> parse_flat_playlist_entries(std::string_view text) {
  static const Regex yt_id("^[A-Za-z0-9]{11}$");
  std::pair<std::vector<std::string>, std::vector<Json>> out;
  for (auto raw : split_lines(text)) {
    auto line = trim(raw);
    if (line.empty()) continue;
    // The false argument turns off exceptions: a line that is not JSON comes back discarded and is
    // skipped, so other output mixed into the text does not stop the run.
    Json obj = Json::parse(line.begin(), line.end(), nullptr, false);
    if (obj.is_discarded() || !obj.is_object()) continue;
    std::string link, id;
    if (!truthy_text(obj, "url", link)) truthy_text(obj, "webpage_url", link);
    truthy_text(obj, "id", id);
    if (link.empty() && yt_id.fullmatch(id)) link = "https://www.youtube.com/watch?v=" + id;
    if (link.empty()) continue;
    std::string thumb;
    if (obj.contains("thumbnails") && obj["thumbnails"].is_array()) {
      const Json& list = obj["thumbnails"];
      // Read from the end, so the last thumbnail with a usable url is taken.
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        std::string u;
        if (it->is_object() && truthy_text(*it, "url", u)) {
          thumb = u;
          break;
        }
      }
    }
    std::string title;
    truthy_text(obj, "title", title);
    double duration = 0;
    if (obj.contains("duration")) {
      const Json& d = obj["duration"];
      if (d.is_number()) {
        duration = d.get<double>();
      } else if (d.is_boolean()) {
        duration = d.get<bool>() ? 1 : 0;
      } else if (d.is_string()) {
        char* end = nullptr;
        std::string s = d.get<std::string>();
        // strtod reads a leading number, and end stays at the start when there is none, which
        // leaves the duration at 0.
        double v = std::strtod(s.c_str(), &end);
        if (end && end != s.c_str()) duration = v;
      }
    }
    // Both lists grow together, after every skip above, so index i in one always belongs to index
    // i in the other. Duplicate links are kept, in input order.
    out.first.push_back(link);
    out.second.push_back(
        Json{{"url", link}, {"id", id}, {"title", title}, {"duration", duration}, {"thumbnail", thumb}});
  }
  return out;
}

}  // namespace tarv::linkrules
