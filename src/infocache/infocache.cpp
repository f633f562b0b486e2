/*
 * Keeps yt-dlp's info JSON on disk so that a later run for the same address can load it again. An
 * entry is two files under one key: the info text, and a small meta file with the auth tag, the
 * save time and the earliest expiry found in the media addresses. Storing filters the JSON,
 * derives the key, prunes old files and writes under that key's lock; lookup takes the same lock
 * and returns a path only if tag, age and expiry all pass. Store and lookup must derive key and
 * tag alike, or the entry is not found.
 */
#include "infocache/infocache.h"

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "linkrules/links.h"
#include "linkrules/output_rules.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "foundation/regex.h"
#include "foundation/safe_json.h"
#include "cookies/jars.h"
#include "tools/tools_support.h"

namespace tarv::infocache {

namespace fs = std::filesystem;
using foundation::Regex;

namespace {

// The casts matter: std::isspace is undefined for a negative char, which bytes above 0x7F can be.
std::string trim_ws(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// Joined with single blanks and no quoting: the result is for searching, not for running as a
// command.
std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

// Counts matches that do not overlap. The needle must not be empty, or pos would never advance.
size_t count_occurrences(std::string_view hay, std::string_view needle) {
  size_t n = 0, pos = 0;
  while ((pos = hay.find(needle, pos)) != std::string_view::npos) {
    ++n;
    pos += needle.size();
  }
  return n;
}

// Seconds since the epoch from the system clock, so the value can be compared with file times,
// with expiry stamps in addresses and with times saved by earlier runs.
double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// The entry number of a key: an integer, or the decimal text of one; none for null, 0, "" and anything else.
std::optional<long long> entry_number(const Json& entry) {
  if (entry.is_number_integer()) {
    long long v = entry.get<long long>();
    return v == 0 ? std::nullopt : std::optional<long long>(v);
  }
  if (entry.is_number_float()) {
    double d = entry.get<double>();
    // Only whole values count: 3.0 is entry 3, 3.5 is none.
    if (d != static_cast<double>(static_cast<long long>(d))) return std::nullopt;
    long long v = static_cast<long long>(d);
    return v == 0 ? std::nullopt : std::optional<long long>(v);
  }
  if (entry.is_string()) {
    std::string s = trim_ws(entry.get<std::string>());
    // Twelve characters at most keeps std::stoll below from overflowing.
    if (s.empty() || s.size() > 12) return std::nullopt;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    long long v = std::stoll(s);
    return v == 0 ? std::nullopt : std::optional<long long>(v);
  }
  return std::nullopt;
}

bool is_youtube_id(std::string_view id) {
  static const Regex re("[A-Za-z0-9_-]{11}");
  return re.fullmatch(id).has_value();
}

// Stores and lookups of one key never interleave inside the process, so a lookup never pairs one store's
// meta file with another store's info file.
std::shared_ptr<std::mutex> key_lock(const std::string& key) {
  static std::mutex mu;
  // Weak pointers let a mutex live only as long as some caller holds it. Callers that overlap on
  // one key get the same mutex; after the last one leaves, the next caller makes a new one.
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard l(mu);
  auto& w = locks[key];
  auto m = w.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    w = m;
  }
  if (locks.size() > 256) {
    // Drops keys nobody holds, so the map does not grow with every address seen. The entry just
    // handed out survives because m still owns its mutex.
    for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  }
  return m;
}

bool prepare_dir(const fs::path& dir) {
  if (!foundation::create_private_dirs(dir)) return false;
  // Set on each call, so a folder that already existed with wider rights is narrowed too.
  foundation::set_mode(dir, 0700);  // an info JSON may hold cookies in its formats' headers
  return true;
}

// Deletes .json files, info and meta alike, whose modification time is older than the limit.
// Errors on one file skip that file; an error of the directory walk ends the pass.
void prune(const fs::path& dir, double now) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    auto st = foundation::file_status(p);
    if (!st) continue;
    double m = st->mtime_s();
    if (now - m > INFO_JSON_MAX_AGE_S) fs::remove(p, e2);
  }
}

// One entry: the old meta goes first, then the info file, then the new meta, each whole through a rename.
bool write_entry(const fs::path& dir, const std::string& key, const std::string& line, const std::string& auth_tag,
                 double now, std::optional<long long> min_expire) {
  // Declared before the guard so that it is destroyed after it: the mutex must outlive its
  // unlocking.
  auto lock = key_lock(key);
  std::lock_guard l(*lock);
  std::error_code ec;
  fs::path meta = dir / foundation::path_from_utf8(key + ".meta.json");
  fs::remove(meta, ec);
  // Removing a file that is not there is no error, so a first store passes. If an old meta cannot
  // be removed, the store stops, since that meta would otherwise describe the new info file.
  if (ec) return false;
  if (!foundation::write_file_atomic(dir / foundation::path_from_utf8(key + ".info.json"), line, 0600, true).ok)
    return false;
  // The meta is written last and acts as the commit mark: if the process stops before this point,
  // a lookup finds no meta and treats the entry as absent.
  Json m = Json::object();
  m["auth"] = auth_tag;
  m["saved_at"] = now;
  // Null records that no expiry was found; lookup then goes by age alone.
  m["min_expire"] = min_expire ? Json(*min_expire) : Json(nullptr);
  return foundation::write_file_atomic(meta, foundation::py_dumps(m), 0600, true).ok;
}

std::optional<std::string> read_small_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Follows Python's idea of a true value: null, empty containers, empty text, false and 0 all count
// as no formats.
bool non_empty_formats(const Json& o) {
  auto it = o.find("formats");
  if (it == o.end() || it->is_null()) return false;
  if (it->is_array() || it->is_object() || it->is_string())
    return !it->empty() && !(it->is_string() && it->get<std::string>().empty());
  return it->is_boolean() ? it->get<bool>() : (it->is_number() ? it->get<double>() != 0 : false);
}

// A video that names its one file at the top and has no "formats" at all (a direct link, a page's JSON-LD
// file): loading the info, yt-dlp takes that address as its only format, and so does the player.
bool its_own_format(const Json& o) {
  // An empty "formats" list is present and not null, so such a video fails both this test and
  // non_empty_formats.
  if (auto f = o.find("formats"); f != o.end() && !f->is_null()) return false;
  auto u = o.find("url");
  if (u == o.end() || !u->is_string()) return false;
  const std::string lower = foundation::ascii_lower(u->get<std::string>().substr(0, 8));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

bool video_type(const Json& o) {
  auto it = o.find("_type");
  // A missing or null type counts as a video; a playlist or any other named type does not.
  return it == o.end() || it->is_null() || (it->is_string() && it->get<std::string>() == "video");
}

std::string extractor_lower(const Json& o) {
  auto it = o.find("extractor");
  if (it == o.end() || it->is_null()) return "";
  // A value that is not text is searched in its JSON form instead of being refused.
  return foundation::ascii_lower(it->is_string() ? it->get<std::string>() : it->dump());
}

// Reads a whole number leniently: 2.0 gives 2, a fraction is cut off, and missing, null or
// non-numeric values give the default.
long long whole_or(const Json& o, const char* key, long long dflt) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return dflt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  return dflt;
}

std::vector<std::string> format_urls(const Json& info) {
  std::vector<std::string> out;
  if (!info.is_object()) return out;
  // Checked first because such a video has no "formats" to walk; its top address is the only one
  // whose expiry matters.
  if (its_own_format(info)) return {info["url"].get<std::string>()};
  auto it = info.find("formats");
  if (it == info.end() || !it->is_array()) return out;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    auto u = f.find("url");
    if (u == f.end() || u->is_null()) continue;
    out.push_back(u->is_string() ? u->get<std::string>() : u->dump());
  }
  return out;
}

}  // namespace

fs::path _info_json_dir() { return foundation::app_paths().documents_dir / "cache" / "info_json"; }

std::optional<std::string> x_info_json_key(std::string_view url) {
  static const Regex re(
      R"(https?://(?:(?:www|mobile)\.)?(?:x\.com|twitter\.com)/[^/?#]+/status/(\d+)(?:/video/(\d+))?/?(?:[?#].*)?)",
      Regex::IGNORECASE | Regex::DOTALL);
  std::string t = trim_ws(url);
  auto m = re.fullmatch(t);
  if (!m) return std::nullopt;
  std::string key = "x-" + m->group(1);
  if (m->matched(2)) key += "-v" + m->group(2);
  return key;
}

std::optional<std::string> url_info_json_key(std::string_view url, const Json& entry) {
  std::string t = trim_ws(url);
  // YouTube addresses are refused here because their entries are keyed by the video id;
  // info_json_key_for_url tries that id first.
  if (t.empty() || linkrules::youtube_video_id(t)) return std::nullopt;
  std::string base;
  if (auto x = x_info_json_key(t)) {
    base = *x;
  } else {
    // The fragment is cut off before hashing, so addresses that differ only after '#' share an
    // entry; a different query gives a different key. When there is no '#', find returns npos and
    // the whole text is hashed.
    base = "u-" + tools::sha256_hex(t.substr(0, t.find('#'))).substr(0, 24);
  }
  // Entry 3 of a playlist adds "-e3". Null, 0 and unusable values add nothing and leave the key of
  // the address itself.
  if (auto n = entry_number(entry)) base += "-e" + std::to_string(*n);
  return base;
}

std::optional<std::string> info_json_key_for_url(std::string_view url) {
  if (auto id = linkrules::youtube_video_id(url)) return id;
  return url_info_json_key(url);
}

std::string _info_json_auth_tag(const std::vector<std::string>& cmd_args) {
  std::string l = foundation::ascii_lower(join_args(cmd_args));
  if (l.find("--cookies") == std::string::npos) return "anon";
  // "--cookies-from-browser" itself contains "--cookies", so a count of one means that it is the
  // only cookie option.
  if (l.find("--cookies-from-browser") != std::string::npos && l.find("authprofile") != std::string::npos &&
      count_occurrences(l, "--cookies") == 1)
    return "authprofile";
  return "other";
}

// Names the account the command runs as, so that info fetched under one login is not reused under
// another. A jar's fingerprint comes first, then the fixed tags, then a hash of the browser spec;
// whatever cannot be pinned down is "other", which lookup refuses.
std::string info_json_auth_tag_for(const std::vector<std::string>& cmd_args,
                                   const std::optional<std::string>& jar_txt) {
  std::string joined = join_args(cmd_args);
  std::string l = foundation::ascii_lower(joined);
  size_t cookie_opts = count_occurrences(l, "--cookies");
  // The jar's text speaks for the command only when a cookie file is its single cookie option.
  if (jar_txt && !jar_txt->empty() && l.find("--cookies-from-browser") == std::string::npos && cookie_opts == 1) {
    auto fp = cookies::_jar_account_fingerprint(*jar_txt);
    return (fp && !fp->empty()) ? "jar:" + *fp : "other";
  }
  std::string tag = _info_json_auth_tag(cmd_args);
  // Past this line there is exactly one cookie option that is neither covered by a jar text nor
  // the program's own profile.
  if (tag != "other" || cookie_opts != 1) return tag;
  std::optional<std::string> spec;
  bool token_found = false;
  // Separate arguments are tried first, because a spec with blanks is still whole there, while the
  // joined text has lost its boundaries.
  for (size_t i = 0; i < cmd_args.size(); ++i) {
    if (cmd_args[i] == "--cookies-from-browser") {
      token_found = true;
      if (i + 1 < cmd_args.size()) spec = cmd_args[i + 1];
      break;
    }
  }
  if (!token_found) {
    // Covers an option and its value given inside one argument: a quoted spec may hold blanks, an
    // unquoted one ends at the first.
    static const Regex re(R"re(--cookies-from-browser\s+(?:"([^"]+)"|(\S+)))re", Regex::IGNORECASE);
    if (auto m = re.search(joined)) spec = m->matched(1) ? m->group(1) : m->group(2);
  }
  // A plain "--cookies" file whose text was not given ends here and stays "other".
  if (!spec || spec->empty()) return tag;
  // Hashed, so the meta file does not hold the browser spec itself.
  return "browser:" + tools::sha256_hex(*spec).substr(0, 16);
}

std::optional<long long> _info_json_min_expire(const Json& info) {
  // Matches both the query form "?expire=1700000000" and the path form "/expire/1700000000".
  // Eleven digits at most always fit a long long.
  static const Regex re(R"([?&/]expire[=/](\d{9,11}))");
  std::optional<long long> best;
  for (const auto& u : format_urls(info)) {
    if (auto m = re.search(u)) {
      // The earliest stamp wins, because the info is only as good as its first address to run out:
      // 1700000000 and 1690000000 give 1690000000.
      long long v = std::stoll(m->group(1));
      if (!best || v < *best) best = v;
    }
  }
  return best;
}

std::optional<long long> _format_urls_min_expire(const Json& info) {
  // The lookahead refuses longer digit runs, so a 13-digit millisecond stamp is not cut down to a
  // wrong time in seconds.
  static const Regex dec(R"([?&/](?:expire|expires|x-expires)[=/](\d{9,11})(?!\d))", Regex::IGNORECASE);
  // Here the time is written as eight hexadecimal digits: oe=65000000 is 1694498816.
  static const Regex hex(R"([?&]oe=([0-9a-f]{8})(?![0-9a-f]))", Regex::IGNORECASE);
  std::optional<long long> best;
  auto take = [&](long long v) {
    if (!best || v < *best) best = v;
  };
  // Every stamp in an address counts, not just the first, and decimal and hexadecimal ones compete
  // for the same minimum.
  for (const auto& u : format_urls(info)) {
    for (const auto& m : dec.find_all(u)) take(std::stoll(m.group(1)));
    for (const auto& m : hex.find_all(u)) take(std::stoll(m.group(1), nullptr, 16));
  }
  return best;
}

bool is_safe_info_json_key(std::string_view key) {
  // Dots and slashes are not allowed, so a key cannot name anything outside the cache folder. The
  // length limit leaves room for the endings added to it.
  static const Regex re("[A-Za-z0-9_-]+");
  return !key.empty() && key.size() <= 200 && re.fullmatch(key).has_value();
}

// Stores one YouTube video line under its id and returns the info file's path. Anything but a
// video object with usable formats is turned away before the disk is touched, and each failure,
// exceptions included, gives none.
std::optional<fs::path> store_info_json(std::string_view json_line, const std::string& auth_tag,
                                        std::optional<double> now_opt) {
  try {
    std::string line = trim_ws(json_line);
    auto parsed = foundation::parse_json(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& o = *parsed;
    if (!video_type(o) || extractor_lower(o).find("youtube") == std::string::npos || !non_empty_formats(o))
      return std::nullopt;
    auto id = o.find("id");
    if (id == o.end() || !id->is_string()) return std::nullopt;
    std::string key = id->get<std::string>();
    // The id comes from the site: it names a file only in YouTube's own shape.
    if (!is_youtube_id(key)) return std::nullopt;
    fs::path dir = _info_json_dir();
    if (!prepare_dir(dir)) return std::nullopt;
    // One time serves both the pruning and the saved_at of the new entry.
    double now = now_opt.value_or(wall_now());
    prune(dir, now);
    // The trimmed input line is stored as it came, not written out again from the parsed value.
    if (!write_entry(dir, key, line, auth_tag, now, _info_json_min_expire(o))) return std::nullopt;
    return dir / foundation::path_from_utf8(key + ".info.json");
  } catch (...) {
    return std::nullopt;
  }
}

// Stores the JSON lines found in a tool's output for one address outside YouTube. It works in two
// passes: the first collects usable lines, the second names and writes them, because the naming
// depends on how many there are.
std::vector<fs::path> store_url_info_json(std::string_view url, std::string_view output, const std::string& auth_tag,
                                          std::optional<double> now_opt) {
  std::vector<fs::path> written;
  try {
    auto base = url_info_json_key(url);
    // Info fetched with cookies that could not be identified is not stored, since no lookup could
    // match it.
    if (!base || auth_tag == "other" || !is_safe_info_json_key(*base)) return written;
    std::vector<std::pair<std::string, Json>> kept;
    size_t pos = 0;
    while (pos <= output.size()) {
      size_t nl = output.find('\n', pos);
      std::string_view raw = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      // Stepping past the end is what stops the loop, also when the last line has no line break.
      pos = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
      std::string t = trim_ws(raw);
      // A cheap test that skips log lines and blanks before any parsing.
      if (t.empty() || t[0] != '{') continue;
      auto parsed = foundation::parse_json(t);
      if (!parsed || !parsed->is_object()) continue;
      if (!video_type(*parsed) || !(non_empty_formats(*parsed) || its_own_format(*parsed))) continue;
      if (extractor_lower(*parsed).find("youtube") != std::string::npos) continue;
      kept.emplace_back(std::move(t), std::move(*parsed));
    }
    if (kept.empty()) return written;
    long long n_entries = whole_or(kept[0].second, "n_entries", 0);
    if (n_entries == 0) n_entries = 1;
    // One kept line is not enough: if n_entries says 5 and just one line was usable, that line is
    // still a playlist entry and gets an "-e" key instead of the key of the whole address.
    bool single = kept.size() == 1 && n_entries <= 1;
    fs::path dir = _info_json_dir();
    if (!prepare_dir(dir)) return written;
    double now = now_opt.value_or(wall_now());
    prune(dir, now);
    for (auto& [line, o] : kept) {
      std::string key;
      if (single) {
        key = *base;
      } else {
        long long idx = whole_or(o, "playlist_index", 0);
        // Without an index the entry would fall back to the key of the whole address, so it is
        // skipped.
        if (idx == 0) continue;
        auto k = url_info_json_key(url, Json(idx));
        if (!k) continue;
        key = *k;
      }
      if (!is_safe_info_json_key(key)) continue;
      // The first failed write ends the pass; the entries already written stay listed.
      if (!write_entry(dir, key, line, auth_tag, now, _format_urls_min_expire(o))) break;
      written.push_back(dir / foundation::path_from_utf8(key + ".info.json"));
    }
  } catch (...) {
    // The cache is an optimisation: what was written so far is kept, the rest is fetched again later.
  }
  return written;
}

// Returns the cached info file only if every check passes; a doubt of any kind gives none, and the
// caller sees an ordinary miss. The lock covers the reading of the meta and the test for the info
// file, but not the caller's later use of the path.
std::optional<fs::path> reusable_info_json(const std::string& key, const std::string& auth_tag,
                                           std::optional<double> now_opt) {
  try {
    if (key.empty() || auth_tag == "other" || !is_safe_info_json_key(key)) return std::nullopt;
    fs::path dir = _info_json_dir();
    auto lock = key_lock(key);
    std::lock_guard l(*lock);
    auto text = read_small_file(dir / foundation::path_from_utf8(key + ".meta.json"));
    if (!text) return std::nullopt;
    auto meta = foundation::parse_json(*text);
    if (!meta || !meta->is_object()) return std::nullopt;
    fs::path info = dir / foundation::path_from_utf8(key + ".info.json");
    std::error_code ec;
    if (!fs::is_regular_file(info, ec)) return std::nullopt;
    auto auth = meta->find("auth");
    // The tag must match exactly, so an anonymous result is not served to a command with a login,
    // nor the reverse.
    if (auth == meta->end() || !auth->is_string() || auth->get<std::string>() != auth_tag) return std::nullopt;
    double now = now_opt.value_or(wall_now());
    bool universal = key.rfind("x-", 0) == 0 || key.rfind("u-", 0) == 0;
    double max_age = universal ? INFO_JSON_REUSE_MAX_AGE_S : INFO_JSON_MAX_AGE_S;
    double margin = universal ? INFO_JSON_REUSE_EXPIRE_MARGIN_S : INFO_JSON_EXPIRE_MARGIN_S;
    double saved_at = 0;
    auto sa = meta->find("saved_at");
    if (sa != meta->end() && !sa->is_null()) {
      if (!sa->is_number()) return std::nullopt;
      saved_at = sa->get<double>();
    }
    // A missing or null saved_at leaves 0, which makes the age the whole of `now`.
    if (now - saved_at > max_age) return std::nullopt;
    auto me = meta->find("min_expire");
    if (me != meta->end() && !me->is_null()) {
      if (!me->is_number()) return std::nullopt;
      double v = me->get<double>();
      // The addresses must stay good for at least the margin. With a margin of 600, an expiry 500
      // seconds ahead is refused and one 700 ahead passes. An expiry of 0 counts as none.
      if (v != 0 && v - now < margin) return std::nullopt;
    }
    return info;
  } catch (...) {
    return std::nullopt;
  }
}

// Removes both files under the key's lock, so a store of the same key in this process cannot run
// in between. Files already gone are no error, and an unsuitable key does nothing.
void forget_info_json(const std::string& key) {
  if (!is_safe_info_json_key(key)) return;
  fs::path dir = _info_json_dir();
  auto lock = key_lock(key);
  std::lock_guard l(*lock);
  std::error_code ec;
  fs::remove(dir / foundation::path_from_utf8(key + ".info.json"), ec);
  fs::remove(dir / foundation::path_from_utf8(key + ".meta.json"), ec);
}

bool is_stale_info_json_error(std::string_view line) {
  static const Regex re(
      "http error (?:403|404|410)|unable to download video data|requested format is not available|"
      "no video formats found|fragment");
  std::string l = foundation::ascii_lower(line);
  // Only error lines are judged: a progress line that merely mentions a fragment stops here.
  if (l.rfind("error:", 0) != 0 && l.find("http error") == std::string::npos) return false;
  // A line that linkrules recognises as a block is not put down to stale info, even when it
  // carries a 403.
  if (linkrules::ytdlp_block_reason(line)) return false;
  return re.search(l).has_value();
}

}  // namespace tarv::infocache
