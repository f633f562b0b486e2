// The player's rules that need no engine, or only read one.
#include "foundation/os_files.h"
#include "player/player_rules.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "config/backend_constants.h"
#include "config/config.h"
#include "linkrules/links.h"
#include "linkrules/output_rules.h"
#include "ffmpeg/media_sniff.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/masking.h"
#include "foundation/pyfmt.h"
#include "foundation/regex.h"
#include "foundation/utf8.h"
#include "jobs/temp_job_files.h"
#include "mediainfo/media_report.h"
#include "cookies/player_helpers.h"
#include "tools/tool_paths.h"
#include "tools/tool_probe.h"

namespace tarv::player {

namespace fs = std::filesystem;
namespace fnd = foundation;
namespace cb = config::backend;
using jobs::seams::CookieSource;

namespace {

// Two cursors close in from both ends, so text made only of spaces ends with them meeting and
// gives an empty string. The casts matter because `std::isspace` is only defined for values an
// unsigned char can hold, and UTF-8 bytes may be negative as plain `char`.
std::string strip(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// Only `s` is lowered, so `prefix` must be given in lower case already or it can never match.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return foundation::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

// A JSON value read as a decimal number: numbers, booleans and numeric texts; none otherwise.
std::optional<double> as_number(const Json& v) {
  // Null counts as 0, like blank text further down, so a caller that must tell "no value" from
  // zero has to test for null itself, as `dim` in `_position_sous_titres` does.
  if (v.is_null()) return 0.0;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string t = strip(v.get<std::string>());
    if (t.empty()) return 0.0;
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    // `strtod` stops at the first character it can't use, so anything left over, as in "12px",
    // refuses the whole text. It does accept "inf" and "nan", which is why callers test the result
    // with `std::isfinite`.
    if (!end || *end) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// A missing key, a value that is no number and a non-finite one all read as 0, so the margin
// arithmetic below never meets NaN or infinity.
double number_in(const Json& map, const char* key) {
  if (!map.is_object()) return 0.0;
  auto it = map.find(key);
  if (it == map.end()) return 0.0;
  auto v = as_number(*it);
  return v && std::isfinite(*v) ? *v : 0.0;
}

}  // namespace

// ---------------------------------------------------------------- which source

int _index_video(const Json& page) {
  if (!page.is_object()) return 1;
  auto it = page.find("video_index");
  if (it == page.end() || !it->is_number_integer()) return 1;
  // Unsigned values have their own branch because one above the signed 64-bit maximum would turn
  // negative if read as `int64_t`. Both branches clamp before narrowing to `int`, so a huge index
  // becomes INT32_MAX instead of wrapping.
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    return u < 1 ? 1 : static_cast<int>(std::min<uint64_t>(u, INT32_MAX));
  }
  auto v = it->get<int64_t>();
  return v < 1 ? 1 : static_cast<int>(std::min<int64_t>(v, INT32_MAX));
}

// A source without the separator is returned untouched, whatever the index. Otherwise the pieces
// are trimmed and blank ones dropped before counting, so for the pieces "a", "" and "b" index 2
// gives "b" and index 3 gives none.
std::optional<std::string> _fichier_de_selection(const std::string& source, int index_video) {
  const std::string sep(cb::SEPARATEUR_SELECTION);
  if (source.find(sep) == std::string::npos) return source;
  std::vector<std::string> items;
  size_t a = 0;
  for (;;) {
    size_t b = source.find(sep, a);
    std::string piece = strip(std::string_view(source).substr(a, b == std::string::npos ? std::string::npos : b - a));
    if (!piece.empty()) items.push_back(piece);
    if (b == std::string::npos) break;
    a = b + sep.size();
  }
  if (index_video < 1 || static_cast<size_t>(index_video) > items.size()) return std::nullopt;
  return items[static_cast<size_t>(index_video) - 1];
}

// ---------------------------------------------------------------- audio tracks of a link

std::string _groupe_piste_audio_url(const std::string& label) {
  // The greedy group gives back characters until a final dash and number fit: "140-12 - audio
  // only" yields "140", and "en-US-3 - audio only" yields "en-US". A label of another shape is
  // returned whole and so forms a group of its own.
  static const fnd::Regex re(R"(^(\S+)-\d+\s*-\s*audio only)");
  if (auto m = re.match(label)) return m->group(1);
  return label;
}

// Tracks are grouped by label and exactly one group is kept. Sources that do not start with
// "http", and lists of at most one track, come back unchanged, which also ensures below that there
// is at least one group to keep.
Json _filtrer_pistes_audio_url(const Json& pistes, const std::string& source) {
  if (source.rfind("http", 0) != 0 || !pistes.is_object()) return pistes;
  auto it = pistes.find("audio");
  if (it == pistes.end() || !it->is_array() || it->size() <= 1) return pistes;
  // `groups` is sorted by key, so `order` records in which order the groups first appeared; both
  // choices below depend on it.
  std::vector<std::string> order;
  std::map<std::string, std::vector<Json>> groups;
  for (auto& e : *it) {
    std::string key;
    auto text_of = [&](const char* k) -> std::string {
      if (!e.is_object() || !e.contains(k) || !e[k].is_string()) return "";
      return e[k].get<std::string>();
    };
    std::string label = text_of("label");
    key = _groupe_piste_audio_url(label.empty() ? text_of("id") : label);
    if (!groups.count(key)) order.push_back(key);
    groups[key].push_back(e);
  }
  auto flagged = [](const Json& e) {
    return e.is_object() && (e.value("selected", false) == true || e.value("default", false) == true);
  };
  // `keep` points into `order`, which must not grow from here on or the pointer would dangle.
  const std::string* keep = nullptr;
  // The first group, in order of appearance, that holds a selected or default track wins, whatever
  // its size.
  for (auto& k : order)
    for (auto& e : groups[k])
      if (!keep && flagged(e)) keep = &k;
  if (!keep) {
    // With nothing flagged, the largest group wins. The strict comparison leaves a tie to the
    // group seen first: sizes 2, 3, 3 keep the second group.
    for (auto& k : order)
      if (!keep || groups[k].size() > groups[*keep].size()) keep = &k;
  }
  // Working on a copy keeps the other keys of `pistes`, and only the "audio" list is replaced.
  Json out = pistes;
  out["audio"] = Json(groups[*keep]);
  return out;
}

// ---------------------------------------------------------------- subtitles

std::string six_decimals(double v) {
  // A non-finite value is written as 0, so no option text ever reads "nan" or "inf".
  if (!std::isfinite(v)) v = 0;
  return fnd::format_f(v, 6);
}

BoxMargins box_margins_of(const std::array<std::optional<double>, 4>& marges) {
  auto side = [&](size_t i) { return marges[i] && std::isfinite(*marges[i]) ? *marges[i] : 0.0; };
  return BoxMargins{side(0), side(1), side(2), side(3)};
}

Json margins_json(const BoxMargins& m) {
  return Json{{"left", m.left}, {"top", m.top}, {"right", m.right}, {"bottom", m.bottom}};
}

// The scale is the share of the height left between the two margins: top 0.1 and bottom 0.15 give
// 0.75. It is held between 0.05 and 1, so margins that eat up the whole height still leave a
// positive scale.
double _echelle_sous_titres(const Json& marges) {
  double top = number_in(marges, "top"), bottom = number_in(marges, "bottom");
  return std::max(0.05, std::min(1.0, 1.0 - top - bottom));
}

// `part` is the share of the box's height, counted from its bottom, that the subtitles must stay
// above; it is limited to 0.6. The answer is a percentage from the top as whole-number text, "100"
// being the bottom.
std::string _position_sous_titres(const Json& part_v, const Json& marges, const Json& dims) {
  auto pn = as_number(part_v);
  double part = pn && std::isfinite(*pn) ? std::max(0.0, std::min(0.6, *pn)) : 0.0;
  if (part <= 0) return "100";
  // This is the answer when the sizes are unknown or unusable: a part of 0.2 gives 80, as if the
  // picture filled the box.
  double pos = 100 - 100 * part;
  auto dim = [&](const char* k) -> std::optional<double> {
    if (!dims.is_object() || !dims.contains(k)) return std::nullopt;
    auto v = as_number(dims[k]);
    if (!v || !std::isfinite(*v) || dims[k].is_null()) return std::nullopt;
    return v;
  };
  auto w = dim("w"), h = dim("h"), dw = dim("dw"), dh = dim("dh");
  if (w && h && dw && dh) {
    double left = number_in(marges, "left"), top = number_in(marges, "top");
    double right = number_in(marges, "right"), bottom = number_in(marges, "bottom");
    double bl = *w * (1 - left - right), bh = *h * (1 - top - bottom);
    // All sizes must be positive, since `dw`, `dh` and then `image` are divisors. Margins that
    // leave no box fail here and keep the simple position.
    if (std::min({*w, *h, *dw, *dh, bl, bh}) > 0) {
      // The picture is fitted into the box with its proportions kept and centred in height, then
      // the bar's top is expressed as a share of the picture. With a 1000x1000 surface, a 1600x800
      // video, no margins and part 0.3, the scale is 0.625, the picture is 500 high and starts at
      // 250, and the bar starts at 700, so the position is 90 instead of 70.
      double image = *dh * std::min(bl / *dw, bh / *dh);
      double image_top = *h * top + (bh - image) / 2;
      double bar_top = *h * top + bh * (1 - part);
      pos = (bar_top - image_top) / image * 100;
    }
  }
  // The bar can lie wholly below the picture, which gives more than 100: in the same case a part
  // of 0.2 gives 110 and is cut to 100.
  double c = std::max(0.0, std::min(100.0, pos));
  return std::to_string(static_cast<int>(std::nearbyint(c)));
}

// ---------------------------------------------------------------- memories

namespace {
// The two memories of failed opens, one per process, since every open asks them: the links that needed the
// account (tried signed in at once next time) and the sites whose streams proved private. Entries age out
// after APERCU_PRIVE_TTL_S on `clock` (the steady clock unless a test sets one).
struct OpenMemories {
  std::mutex mu;  // guards the members below
  std::map<std::string, double> links;
  std::map<std::string, double> sites;
  std::function<double()> clock;
};

// The function-local static is built once on first use, even when several threads arrive together,
// and does not depend on the initialization order of other globals.
OpenMemories& memories() {
  static OpenMemories m;
  return m;
}

// `m` must be one of the two maps inside `memories()`, because the lock taken here guards only
// those. An expired entry is erased when it is asked for; nothing else sweeps the maps by age.
bool retenu(std::map<std::string, double>& m, const std::string& key) {
  std::lock_guard l(memories().mu);
  auto it = m.find(key);
  if (it == m.end()) return false;
  // The clock runs while the mutex is held, and `std::mutex` is not recursive, so an injected
  // clock must not call back into the memory functions.
  double now = memories().clock
                   ? memories().clock()
                   : std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // An entry exactly as old as the limit still counts; only an older one is dropped.
  if (now - it->second > cb::APERCU_PRIVE_TTL_S) {
    m.erase(it);
    return false;
  }
  return true;
}
}  // namespace

// Stored times are compared with whatever clock is set later, so ages only make sense if the
// memories are cleared, or still empty, when the clock changes.
void set_horloge_lecteur(std::function<double()> clock) {
  std::lock_guard l(memories().mu);
  memories().clock = std::move(clock);
}

// The clock is copied under the lock and called after its release. Callers must not hold the
// mutex, as this function takes it.
double horloge_lecteur() {
  std::function<double()> c;
  {
    std::lock_guard l(memories().mu);
    c = memories().clock;
  }
  if (c) return c();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool _lien_retenu(const std::string& lien) { return retenu(memories().links, lien); }

void remember_link(const std::string& lien) {
  // The time is read before locking because `horloge_lecteur` takes the same mutex; the other
  // order would deadlock. Remembering a link again restarts its age.
  double now = horloge_lecteur();
  std::lock_guard l(memories().mu);
  memories().links[lien] = now;
}

void forget_link(const std::string& lien) {
  std::lock_guard l(memories().mu);
  memories().links.erase(lien);
}

bool _site_retenu(const std::optional<std::string>& cle) { return cle && retenu(memories().sites, *cle); }

void clear_player_memories() {
  std::lock_guard l(memories().mu);
  memories().links.clear();
  memories().sites.clear();
}

// The key is the service when the link belongs to a known one, otherwise the lower-case host, so
// every host mapped to one service shares a single entry. A link that gives neither has no key,
// and `_site_retenu` answers false for it.
std::optional<std::string> _cle_site(const std::optional<std::string>& lien) {
  std::string t = lien.value_or("");
  if (starts_with_ci(t, "ytdl://")) t = t.substr(7);
  std::string host;
  if (auto parts = linkrules::split_url(t)) host = foundation::ascii_lower(parts->host);
  if (auto s = linkrules::service_from_url(t)) return s;
  if (!host.empty()) return host;
  return std::nullopt;
}

// ---------------------------------------------------------------- classification

bool _flux_refuse_prive(const MoteurVideo& moteur) { return moteur.authentifie && moteur.refus_429 == 0; }

std::optional<std::string> link_open_failure(const std::vector<std::string>& erreurs, const std::string& lien) {
  static const foundation::Regex unreachable(
      "Connection refused|Failed to resolve|Name or service not known|Temporary failure in name resolution|"
      "Network is unreachable|No route to host|timed out|getaddrinfo failed",
      foundation::Regex::IGNORECASE);
  // All lines are searched for a connection failure before any is tested for a missing video, so
  // "timed out" on the last line outranks "Unsupported URL" on the first.
  for (const auto& l : erreurs)
    if (unreachable.search(l)) return "The site could not be reached: check the link and the connection.";
  for (const auto& l : erreurs)
    if (linkrules::is_image_only_post_error(l, lien) || l.find("Unsupported URL") != std::string::npos)
      return "There is no video at this link.";
  return std::nullopt;
}

std::optional<std::string> local_file_problem(const std::string& path) {
  const auto file = foundation::path_from_utf8(path);
  // An empty or relative path counts as not found and is never resolved against the working
  // directory. A folder ends the same way, since only a regular file passes.
  auto st = path.empty() || !file.is_absolute() ? std::nullopt : foundation::file_status(file);
  if (!st || !st->regular()) return std::string(FILE_NOT_FOUND);
  // Only the content's verdict is the player's: a file the check refuses for its place still plays.
  if (ffmpeg::page_media_input_problem(file, {}, true) == std::optional<std::string>("not a media file"))
    return std::string(mediainfo::NOT_MEDIA_FILE);
  return std::nullopt;
}

// The earliest line that matches decides, and within one line the bot check is tested before the
// rate limit.
std::optional<std::string> _blocage_ytdl(const std::vector<std::string>& erreurs) {
  for (auto& l : erreurs) {
    if (linkrules::has_ytdlp_bot_check(l)) return "bot_check";
    if (linkrules::has_ytdlp_rate_limit(l)) return "rate_limited";
  }
  return std::nullopt;
}

// Any `raison` other than "bot_check" gets the rate-limit wording. "reason" is the same for both
// cases, and "blocked" carries the distinction.
Json _resultat_bloque(const std::string& raison) {
  Json r = Json::object();
  r["ok"] = false;
  r["error"] = raison == "bot_check"
                   ? "The site asks to confirm you're not a bot. Wait a few minutes before opening another video."
                   : "The site is limiting requests (HTTP 429). Wait a few minutes before opening another video.";
  r["reason"] = "blocked";
  r["blocked"] = raison;
  return r;
}

namespace {
bool listed(const std::optional<std::string>& service) {
  if (!service) return false;
  for (auto& [k, v] : config::EXTENSION_AUTH_SERVICES)
    if (k == *service) return true;
  return false;
}
// None becomes an explicit JSON null, so the "service" key is present in the result either way.
Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
}  // namespace

// The lines are joined so that the classifier judges them together. Only "login_required" gives a
// result; "private video" in the text then changes the message and the "private" flag, while the
// reason stays the same.
std::optional<Json> _mur_de_connexion(const std::vector<std::string>& erreurs, const std::string& lien) {
  std::string text;
  for (size_t i = 0; i < erreurs.size(); ++i) text += (i ? "\n" : "") + erreurs[i];
  if (jobs::seams::classify_ytdlp_player_error(text) != std::optional<std::string>("login_required"))
    return std::nullopt;
  auto service = linkrules::service_from_url(lien);
  bool priv = foundation::ascii_lower(text).find("private video") != std::string::npos;
  Json r = Json::object();
  r["ok"] = false;
  r["error"] = priv ? "This video is private" : "This link requires a signed-in account";
  r["reason"] = "login_required";
  r["service"] = opt_json(service);
  r["private"] = priv;
  r["listed"] = listed(service);
  return r;
}

// With `retenir` the link's site enters the memory that `_site_retenu` reads, or has its age
// restarted; without it only the answer is built.
Json _resultat_prive(const std::string& lien, bool retenir) {
  if (retenir) {
    if (auto cle = _cle_site(lien)) {
      // Read before the lock, since `horloge_lecteur` locks the same mutex.
      double now = horloge_lecteur();
      std::lock_guard l(memories().mu);
      memories().sites[*cle] = now;
    }
  }
  std::string t = lien;
  if (auto p = t.find("ytdl://"); p != std::string::npos) t.erase(p, 7);
  auto service = linkrules::service_from_url(t);
  Json r = Json::object();
  r["ok"] = false;
  r["reason"] = "private_preview_unsupported";
  r["service"] = opt_json(service);
  r["listed"] = listed(service);
  r["error"] = "This private content can't be previewed";
  return r;
}

Json _resultat_flux_refuse() {
  Json r = Json::object();
  r["ok"] = false;
  r["reason"] = "stream_refused";
  r["error"] = "The server refused to stream this video to the player";
  return r;
}

void _diag_ytdl_resultat(MoteurVideo& moteur, const std::string& source, bool charge, double duree) {
  if (!moteur.diag_ytdl()) return;
  Json obj = Json::object();
  if (auto t = moteur.texte("user-data/mpv/ytdl/json-subprocess-result"); t && !t->empty()) {
    // Parsing is told not to throw. Broken or non-object text leaves `obj` empty, and the summary
    // line is still logged, with status "None" and no error lines.
    auto j = Json::parse(*t, nullptr, false);
    if (!j.is_discarded() && j.is_object()) obj = j;
  }
  std::string err = obj.contains("stderr") && obj["stderr"].is_string() ? strip(obj["stderr"].get<std::string>()) : "";
  std::string status = "None";
  if (obj.contains("status") && !obj["status"].is_null())
    status = obj["status"].is_string() ? obj["status"].get<std::string>() : obj["status"].dump();
  // Lines are newlines plus one, which holds because `strip` removed a trailing newline: "a\nb"
  // counts 2.
  size_t lignes = err.empty() ? 0 : static_cast<size_t>(std::count(err.begin(), err.end(), '\n')) + 1;
  fnd::log_info("diag ytdl | resultat | {} | charge={} | duree={}s | status={} | stderr_lignes={}",
                source_for_log(source), fnd::py_bool(charge), fnd::format_f(duree, 1), status, lignes);
  if (err.empty()) return;
  std::vector<std::string> ls;
  size_t a = 0;
  for (;;) {
    size_t b = err.find('\n', a);
    ls.push_back(err.substr(a, b == std::string::npos ? std::string::npos : b - a));
    if (b == std::string::npos) break;
    a = b + 1;
  }
  // Only the last 40 lines are logged: 55 lines start at index 15. The size is tested first
  // because the unsigned subtraction would wrap for a shorter list.
  for (size_t i = ls.size() > 40 ? ls.size() - 40 : 0; i < ls.size(); ++i)
    fnd::log_info("diag ytdl | stderr | {}", fnd::mask_secrets(fnd::utf8_prefix(ls[i], 300)));
}

// ---------------------------------------------------------------- cookie choice

namespace {
std::mutex& cookie_choice_mutex() {
  static std::mutex m;
  return m;
}
std::function<CookieSource(const std::string&)>& cookie_choice_cell() {
  static std::function<CookieSource(const std::string&)> f;
  return f;
}
}  // namespace

void set_choix_cookies(std::function<CookieSource(const std::string&)> f) {
  std::lock_guard l(cookie_choice_mutex());
  cookie_choice_cell() = std::move(f);
}

// The function is copied under the lock and called outside it, so it may be slow, or even call
// `set_choix_cookies`, without blocking or deadlocking.
CookieSource pick_cookie_source(const std::string& cible) {
  std::function<CookieSource(const std::string&)> f;
  {
    std::lock_guard l(cookie_choice_mutex());
    f = cookie_choice_cell();
  }
  if (f) return f(cible);
  return jobs::seams::select_cookie_source(cible, std::nullopt, true, false);
}

// ---------------------------------------------------------------- cached info JSON

namespace {

// None means the file can't be read, is not valid UTF-8 or holds no object on its first line. A
// blank first line gives an empty object instead, which callers treat as a readable file that says
// nothing.
std::optional<Json> first_line_json(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::string line;
  std::getline(f, line);
  // The stream is binary, so a Windows line ending leaves its "\r" on the line.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!fnd::is_valid_utf8(line)) return std::nullopt;
  if (strip(line).empty()) return Json::object();
  auto j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string lower_text(const Json& obj, const char* key) {
  if (!obj.contains(key) || !obj[key].is_string()) return "";
  return foundation::ascii_lower(obj[key].get<std::string>());
}

}  // namespace

bool _url_audio_seul_connu(const std::string& cible, int index) {
  std::vector<std::optional<std::string>> keys = {jobs::seams::url_info_json_key(cible, index)};
  // The key without an index is tried only for the first item, and after the more exact key.
  if (index == 1) keys.push_back(jobs::seams::url_info_json_key(cible));
  fs::path dir = jobs::seams::_info_json_dir();
  for (auto& k : keys) {
    if (!k || k->empty()) continue;
    auto j = first_line_json(dir / foundation::path_from_utf8(*k + ".info.json"));
    if (!j) continue;
    std::string vc = lower_text(*j, "vcodec"), ac = lower_text(*j, "acodec");
    // The first readable file settles the answer, even when it is no. A missing video codec counts
    // as none, but the audio codec must be named: "none" with "opus" is true, while a file naming
    // neither is false.
    return (vc.empty() || vc == "none") && !(ac.empty() || ac == "none");
  }
  return false;
}

std::optional<std::string> _info_json_lecteur(const std::string& cible, int index,
                                              const std::optional<std::string>& cookies_txt_in) {
  std::string low = foundation::ascii_lower(cible);
  if (low.rfind("http://", 0) != 0 && low.rfind("https://", 0) != 0) return std::nullopt;
  // Each candidate is a cache key and a flag, true for the key made without an index, whose file
  // needs the item check in `try_context`.
  std::vector<std::pair<std::string, bool>> cands;
  std::optional<std::string> cookies_txt = cookies_txt_in;
  if (linkrules::is_youtube_url(cible) && linkrules::youtube_video_id(cible)) {
    if (index != 1) return std::nullopt;
    cands.emplace_back(*linkrules::youtube_video_id(cible), false);
    // For a YouTube video the caller's cookies are set aside, so the lookup starts with the
    // anonymous file and then follows the player's own cookie choice.
    cookies_txt.reset();
  } else {
    if (auto k = jobs::seams::url_info_json_key(cible, index)) cands.emplace_back(*k, false);
    if (index == 1)
      if (auto k = jobs::seams::url_info_json_key(cible)) cands.emplace_back(*k, true);
  }
  fs::path dir = jobs::seams::_info_json_dir();
  std::vector<std::pair<std::string, bool>> present;
  std::error_code ec;
  for (auto& c : cands)
    if (!c.first.empty() && fs::exists(dir / foundation::path_from_utf8(c.first + ".info.json"), ec))
      present.push_back(c);
  // Leaving here spares the fingerprint and the cookie choice when no candidate file exists.
  if (present.empty()) return std::nullopt;

  // The tag names the identity a cached file was made under, so a file is reused only for the same
  // account, browser or anonymous access.
  auto try_context = [&](const std::string& tag) -> std::optional<std::string> {
    for (auto& [key, base] : present) {
      auto path = jobs::seams::reusable_info_json(key, tag);
      if (!path) continue;
      if (base) {
        std::ifstream f(*path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        auto j = Json::parse(ss.str(), nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        // A file found without an index may describe another item. It is accepted when
        // "playlist_index" is absent, null or equal to `index`; a value of 3 for item 1 moves on
        // to the next candidate.
        auto pi = j.find("playlist_index");
        if (pi != j.end() && !pi->is_null() && !(pi->is_number() && pi->get<double>() == index)) continue;
      }
      return path;
    }
    return std::nullopt;
  };

  // Given cookies bind the lookup to their account: without a fingerprint or a matching file the
  // answer is none, with no fallback to the anonymous file.
  if (cookies_txt && !cookies_txt->empty()) {
    auto fp = jobs::seams::_jar_account_fingerprint(*cookies_txt);
    if (!fp) return std::nullopt;
    return try_context("jar:" + *fp);
  }
  // The anonymous file comes first, so the cookie choice is only made when that file can't serve.
  if (auto p = try_context("anon")) return p;
  CookieSource s = pick_cookie_source(cible);
  if (s.cookies_txt && !s.cookies_txt->empty()) {
    if (auto fp = jobs::seams::_jar_account_fingerprint(*s.cookies_txt)) return try_context("jar:" + *fp);
  } else if (s.browser_spec && !s.browser_spec->empty()) {
    return try_context(jobs::seams::info_json_auth_tag_for({"--cookies-from-browser", *s.browser_spec}));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- options

std::pair<int, int> surface_size_of(const Json& taille) {
  // Each side falls back to its default alone when it is not a finite number. Numbers are clamped,
  // so [0.4, 99999] gives 1 and 16384.
  auto dim = [](const Json& v, int dflt) {
    if (!v.is_number()) return dflt;
    double d = v.get<double>();
    if (!std::isfinite(d)) return dflt;
    d = std::max(1.0, std::min(d, 16384.0));  // clamped before the conversion to an integer
    return std::max(1, static_cast<int>(d));
  };
  if (!taille.is_array() || taille.size() < 2) return {cb::TAILLE_RENDU.first, cb::TAILLE_RENDU.second};
  return {dim(taille[0], cb::TAILLE_RENDU.first), dim(taille[1], cb::TAILLE_RENDU.second)};
}

std::pair<int, int> surface_size_of(Size taille) {
  auto dim = [](int64_t v) { return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(v, 16384))); };
  return {dim(taille.first), dim(taille.second)};
}

std::optional<std::string> js_runtimes_entry() {
  // Ruling 3: an option the installed yt-dlp does not know would fail every run of the hook.
  if (!tools::tool_supports(tools::Tool::YtDlp, "--js-runtimes")) return std::nullopt;
  return "js-runtimes=" + jobs::seams::_mpv_kv_value(tools::js_runtimes_value());
}

MpvOptions base_options(const OptionsRequest& r) {
  MpvOptions o;
#ifdef _WIN32
  // The Windows library (mpv 0.35) has no libplacebo renderer: vo=gpu draws through the same Direct3D 11
  // context into the composition swapchain.
  o.set("vo", r.composition ? "gpu" : "null");
  o.set("gpu-api", "d3d11");
#else
  o.set("vo", r.composition ? "libmpv" : "null");
#endif
  o.set("hwdec", "auto-safe");
  o.set("terminal", "no");
  o.set("osc", "no");
  o.set("input-default-bindings", "no");
  o.set("input-vo-keyboard", "no");
  o.set("osd-level", "0");
  // With `keep-open` mpv stays on the file at its end instead of closing it, and `pause` makes
  // playback wait until it is resumed.
  o.set("keep-open", "yes");
  o.set("pause", "yes");
  fs::path ytdlp = tools::tool_paths().ytdlp;
  if (ytdlp.empty()) ytdlp = tools::get_binary_path("yt-dlp");
  // The path is length-quoted: one comma in it would void the whole option.
  std::string so = "ytdl_hook-ytdl_path=" + jobs::seams::_mpv_kv_value(foundation::path_to_utf8(ytdlp));
  // `script-opts` is a single comma-separated list, so this is appended to the same text; a second
  // value for the option would replace the path.
  if (r.est_url && r.audio_seul_connu) so += ",ytdl_hook-all_formats=no";
  o.set("script-opts", so);
  o.set("ytdl", "yes");
  // No cookie source is passed, so no cookie file is written here and `none` stays empty. An
  // attempt that needs cookies has to build its own options with `raw_ytdl_options`.
  std::optional<std::string> none;
  o.set("ytdl-raw-options", raw_ytdl_options(r.est_url, r.index_lien, std::nullopt, none));
  // The alternatives are tried from left to right: separate video up to 1080 lines with audio, a
  // combined stream within that height, then the best combined stream of any height.
  o.set("ytdl-format", "bestvideo[height<=1080]+bestaudio/best[height<=1080]/best");
  o.set("audio-display", "no");
#ifndef _WIN32
  o.set("ao", AO_LINUX);
#endif
  if (!r.est_hdr) o.set("target-peak", "203");
  if (r.composition) {
#ifdef _WIN32
    auto [w, h] = r.taille.value_or(std::pair<int, int>{cb::TAILLE_RENDU.first, cb::TAILLE_RENDU.second});
    o.set("gpu-context", "d3d11");
    o.set("d3d11-output-mode", "composition");
    o.set("d3d11-composition-size", std::to_string(w) + "x" + std::to_string(h));
    // libmpv 0.35 takes the colour in `background` itself and does not know `background-color`.
    o.set("background", std::string(cb::COUCHE_FOND));
#else
    // As on Windows, the colour is `background` itself; the render must not sleep until each frame's display
    // time on the GUI thread.
    o.set("background", std::string(cb::COUCHE_FOND));
    o.set("video-timing-offset", "0");
#endif
  }
  static const char* const SIDES[4] = {"left", "top", "right", "bottom"};
  Json marges = Json::object();  // the sides given, as the subtitle rules read them
  // A side left out sets no option, while a non-finite one is set to 0. The same values go into
  // `marges`, so the subtitle scale agrees with the margins the engine receives.
  for (size_t i = 0; i < 4; ++i) {
    if (!r.marges[i]) continue;
    const double v = std::isfinite(*r.marges[i]) ? *r.marges[i] : 0.0;
    marges[SIDES[i]] = v;
    o.set(std::string("video-margin-ratio-") + SIDES[i], six_decimals(v));
  }
  for (auto& [k, v] : cb::STYLE_SOUS_TITRES) {
#ifndef _WIN32
    // Ruling 7: Debian's own font where the Windows one is named.
    if (k == "sub-font") {
      o.set(std::string(k), "DejaVu Sans");
      continue;
    }
#endif
    o.set(std::string(k), std::string(v));
  }
  // No sizes are known yet, so this takes the simple rule: a `part_barre` of 0.2 gives "80"
  // whatever the margins.
  o.set("sub-pos", _position_sous_titres(r.part_barre, marges));
  o.set("sub-scale", six_decimals(_echelle_sous_titres(marges)));
  return o;
}

// Cookie text takes precedence over a browser. When its file can't be written the attempt goes on
// without cookies and does not turn to the browser.
std::string raw_ytdl_options(bool est_url, int index_lien, const std::optional<CookieSource>& src,
                             std::optional<std::string>& jar) {
  std::vector<std::string> e;
  if (auto js = js_runtimes_entry()) e.push_back(*js);
  if (est_url) e.push_back("playlist-items=" + std::to_string(index_lien));
  if (src && src->cookies_txt && !src->cookies_txt->empty()) {
    // Ruling 4: the jar goes to a private 0600 file (never the install folder), removed when the open ends.
    if (auto p = jobs::write_temp_cookie_file("player", *src->cookies_txt)) {
      // `jar` is filled only once the file exists and is otherwise left as it was. From then on
      // the caller owns the file and must remove it with `_supprimer_jar_cookies`.
      jar = foundation::path_to_utf8(*p);
      e.push_back("cookies=" + jobs::seams::_mpv_kv_value(*jar));
    } else {
      fnd::log_warning("lecteur : jar de cookies non ecrit (could not create the file)");
    }
  } else if (src && src->browser_spec && !src->browser_spec->empty()) {
    e.push_back("cookies-from-browser=" + jobs::seams::_mpv_kv_value(*src->browser_spec));
  }
  std::string out;
  for (size_t i = 0; i < e.size(); ++i) out += (i ? "," : "") + e[i];
  return out;
}

void _supprimer_jar_cookies(const std::string& chemin) {
  cookies::_supprimer_jar_cookies(foundation::path_from_utf8(chemin));
}

// ---------------------------------------------------------------- logs

std::string source_for_log(const std::string& source) {
  const std::string sep(cb::SEPARATEUR_SELECTION);
  std::string out;
  size_t a = 0;
  for (;;) {
    size_t b = source.find(sep, a);
    std::string item = source.substr(a, b == std::string::npos ? std::string::npos : b - a);
    // Each item of a selection is cut on its own, so the query of one link does not swallow the
    // items after it. When there is neither "?" nor "#", `find_first_of` gives `npos` and the item
    // stays whole.
    if (item.find("://") != std::string::npos) item = item.substr(0, item.find_first_of("?#"));
    out += item;
    if (b == std::string::npos) break;
    out += sep;
    a = b + sep.size();
  }
  return fnd::mask_secrets(out);
}

// Unlike `as_number`, null and blank text give none here instead of 0. Text such as "nan" or "inf"
// still passes, so a caller that needs a finite number must check.
std::optional<double> number_from_json(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string t = v.get<std::string>();
    size_t a = t.find_first_not_of(" \t\r\n"), b = t.find_last_not_of(" \t\r\n");
    if (a == std::string::npos) return std::nullopt;
    t = t.substr(a, b - a + 1);
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    if (!end || *end) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

}  // namespace tarv::player
