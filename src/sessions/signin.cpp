/*
 * Holds the decisions behind site sign-in as functions that start no process and open no file: the
 * popup's command line and placement, which addresses it may open, and what cookie rows and
 * gallery-dl output say about a session. popup_argv builds the arguments that parse_popup_args
 * reads back in the popup process, and both ends rely on signin_url_allowed. Two separate
 * per-service tables serve detecting a login and deleting cookies, so a new service needs an entry
 * in each. The only lasting state is those constant tables.
 */
#include "sessions/signin.h"

#include <cmath>

#include "config/config.h"
#include "linkrules/links.h"
#include "linkrules/output_rules.h"
#include "foundation/text.h"

namespace tarv::sessions {

namespace {

using foundation::ascii_lower;

// Rounds towards minus infinity, unlike integer division: -3 gives -2, not -1. This matters when
// the main window is smaller than the popup.
int floor_half(int v) { return static_cast<int>(std::floor(v / 2.0)); }

// Accepts an optional sign and decimal digits between blanks: " +12\n" gives 12, while "12px", "-"
// and "" fail. Checking the digits first matters because std::stoi would accept "12px" as 12.
// Values too large for int make it throw, which also returns false and leaves `out` unchanged.
bool parse_int(const std::string& s, int& out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  size_t e = s.size();
  while (e > i && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n')) --e;
  std::string t = s.substr(i, e - i);
  if (t.empty()) return false;
  size_t k = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (k == t.size()) return false;
  for (size_t j = k; j < t.size(); ++j)
    if (t[j] < '0' || t[j] > '9') return false;
  try {
    out = std::stoi(t);
  } catch (...) {
    return false;
  }
  return true;
}

// The sign-in profile's rule table: the hosts (containment) and login cookie names of each service.
struct StatusRule {
  const char* service;
  std::vector<const char*> domains;
  std::vector<const char*> names;
};
// The order here is the order of the services_signed_in result, which pairs rules and results by
// index.
const std::vector<StatusRule>& status_rules() {
  static const std::vector<StatusRule> rules = {
      {"youtube", {"youtube.com", "google.com"}, {"SID", "HSID", "SSID", "SAPISID"}},
      {"instagram", {"instagram.com"}, {"sessionid"}},
      {"twitter", {"x.com", "twitter.com"}, {"auth_token"}},
      {"tiktok", {"tiktok.com"}, {"sessionid", "sessionid_ss", "sid_tt"}},
      {"facebook", {"facebook.com"}, {"c_user", "xs"}},
      {"reddit", {"reddit.com"}, {"reddit_session"}},
      {"vimeo", {"vimeo.com"}, {"vimeo"}},
      {"twitch", {"twitch.tv"}, {"auth-token"}},
      {"patreon", {"patreon.com"}, {"session_id"}},
      {"bilibili", {"bilibili.com", "b23.tv"}, {"SESSDATA"}},
      {"dailymotion", {"dailymotion.com", "dai.ly"}, {"access_token"}},
      {"soundcloud", {"soundcloud.com"}, {"oauth_token"}},
  };
  return rules;
}

}  // namespace

std::string popup_title(const std::string& service) {
  std::string t = ascii_lower(service);
  if (!t.empty() && t[0] >= 'a' && t[0] <= 'z') t[0] = static_cast<char>(t[0] - 'a' + 'A');
  return t + " Login";
}

// Centres the popup on the main window: with the window at x = 100 and 200 wider than the popup, x
// is 200. A result of exactly 0 on either axis is treated as no position, and negative values are
// kept.
std::optional<std::pair<int, int>> popup_position(const std::optional<WindowGeometry>& w) {
  if (!w) return std::nullopt;
  int x = w->x + floor_half(w->width - POPUP_WIDTH);
  int y = w->y + floor_half(w->height - POPUP_HEIGHT);
  if (x == 0 || y == 0) return std::nullopt;
  return std::make_pair(x, y);
}

std::vector<std::string> popup_argv(const std::string& executable, const std::string& service, const std::string& url,
                                    const std::optional<std::pair<int, int>>& position) {
  std::vector<std::string> argv{executable, "--auth", service, url};
  if (position) {
    argv.push_back(std::to_string(position->first));
    argv.push_back(std::to_string(position->second));
  }
  return argv;
}

bool signin_url_allowed(const std::string& url) {
  auto parts = linkrules::split_url(url);
  if (!parts) return false;
  std::string lower = ascii_lower(url);
  if (lower.rfind("https://", 0) == 0) return !parts->host.empty();
  if (lower.rfind("http://", 0) == 0) return parts->host == "127.0.0.1";
  return false;
}

std::optional<PopupArgs> parse_popup_args(const std::vector<std::string>& args, std::string* error) {
  if (args.size() < 2) {
    if (error) *error = "usage: --auth SERVICE URL [X Y]";
    return std::nullopt;
  }
  // The window applies the page call's own rule: however it was started, it opens no page that is not https.
  if (!signin_url_allowed(args[1])) {
    if (error) *error = "The sign-in page must be an https address.";
    return std::nullopt;
  }
  PopupArgs p{args[0], args[1], std::nullopt, std::nullopt};
  // Arguments after Y are ignored, and X may come alone, leaving `y` unset. A coordinate that is
  // not a number rejects the whole command line.
  for (size_t i = 2; i < args.size() && i < 4; ++i) {
    int v = 0;
    if (!parse_int(args[i], v)) {
      if (error) *error = "invalid literal for int() with base 10: '" + args[i] + "'";
      return std::nullopt;
    }
    (i == 2 ? p.x : p.y) = v;
  }
  return p;
}

std::optional<PopupArgs> popup_args_from_entry(const std::vector<std::string>& popup_argv, std::string* error) {
  // Drops the leading flag, so ["--auth", service, url] becomes [service, url]. The test for an
  // empty list keeps the start iterator from passing the end.
  const std::vector<std::string> args(popup_argv.begin() + (popup_argv.empty() ? 0 : 1), popup_argv.end());
  std::string why;
  auto parsed = parse_popup_args(args, &why);
  // Too few arguments give none with an empty error, so the usage text is not passed on; a refused
  // address or a bad coordinate keeps its message.
  if (error) *error = parsed || args.size() < 2 ? std::string() : why;
  return parsed;
}

// One matching row is enough: a "c_user" cookie on ".facebook.com" signs facebook in without "xs".
// Hosts match by containment in lower case, whereas cookie names must match exactly, including
// case.
std::vector<std::pair<std::string, bool>> services_signed_in(
    const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& r : status_rules()) out.emplace_back(r.service, false);
  for (const auto& [host_raw, name] : rows) {
    const std::string host = ascii_lower(host_raw);
    for (size_t i = 0; i < status_rules().size(); ++i) {
      const auto& r = status_rules()[i];
      bool host_ok = false, name_ok = false;
      for (const char* d : r.domains) host_ok = host_ok || host.find(d) != std::string::npos;
      for (const char* n : r.names) name_ok = name_ok || name == n;
      if (host_ok && name_ok) out[i].second = true;
    }
  }
  return out;
}

// Tells whether the stored rows agree with each report: a cookie reported as held must be present,
// and one reported as gone must be absent. Lower case and the removal of one leading dot apply to
// both sides, so ".Example.com" equals "example.com". With no reports the answer is true.
bool cookie_rows_show(const std::vector<std::pair<std::string, std::string>>& rows, const CookieReports& reports) {
  auto host = [](const std::string& domain) {
    return ascii_lower(domain.size() > 1 && domain[0] == '.' ? domain.substr(1) : domain);
  };
  std::set<std::pair<std::string, std::string>> stored;
  for (const auto& [h, name] : rows) stored.emplace(host(h), name);
  for (const auto& [cookie, held] : reports)
    if (stored.count({host(cookie.first), cookie.second}) != (held ? 1u : 0u)) return false;
  return true;
}

// Expects the key already in lower case, as delete_service_cookies passes it. An unknown key gives
// none rather than an empty list, which would leave the caller's WHERE clause without a condition.
std::optional<std::vector<std::string>> service_cookie_patterns(const std::string& service) {
  static const std::vector<std::pair<const char*, std::vector<const char*>>> table = {
      {"youtube", {"youtube.com", "google.com", "youtu.be"}},
      {"instagram", {"instagram.com"}},
      {"twitter", {"twitter.com", "x.com"}},
      {"tiktok", {"tiktok.com", "byteoversea.com"}},
      {"facebook", {"facebook.com", "fb.com"}},
      {"reddit", {"reddit.com"}},
      {"vimeo", {"vimeo.com"}},
      {"twitch", {"twitch.tv"}},
      {"patreon", {"patreon.com"}},
      {"bilibili", {"bilibili.com", "b23.tv"}},
      {"dailymotion", {"dailymotion.com", "dai.ly"}},
      {"soundcloud", {"soundcloud.com"}},
  };
  for (const auto& [key, domains] : table) {
    if (service != key) continue;
    std::vector<std::string> out;
    for (const char* d : domains) out.push_back(std::string("%") + d + "%");
    return out;
  }
  return std::nullopt;
}

ProbeVerdict read_probe_answer(const std::string& stdout_text) {
  // Parsing with exceptions off yields a discarded value for bad JSON, so broken output becomes
  // Unreadable instead of a throw.
  Json doc = Json::parse(stdout_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return ProbeVerdict::Unreadable;
  auto text_of = [](const Json& v) -> std::string {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    return v.dump();
  };
  bool media = false;
  for (const auto& m : doc) {
    if (!m.is_array() || m.size() < 2) continue;
    const Json& second = m[1];
    std::string message;
    bool is_error = false;
    // An object counts as a possible error even when it is ordinary metadata; without "error" and
    // "message" its text is a single space.
    if (second.is_object()) {
      is_error = true;
      message = (second.contains("error") ? text_of(second["error"]) : "") + " " +
                (second.contains("message") ? text_of(second["message"]) : "");
    } else if (second.is_string() && m[0].is_string()) {
      // ["HttpError", "'401 Unauthorized' for '<url>'"]: the error's name and its text.
      is_error = true;
      message = m[0].get<std::string>() + " " + second.get<std::string>();
    }
    if (second.is_string()) {
      const auto& s = second.get_ref<const std::string&>();
      if (s.rfind("http", 0) == 0 || s.rfind("ytdl:", 0) == 0) {
        media = true;
        is_error = false;
      }
    }
    // A rejection ends the scan at once, even after media was seen, so it outranks media wherever
    // it stands in the list. Other errors are passed over, and a list with neither, such as [], is
    // Inconclusive.
    if (is_error && linkrules::is_session_rejected_text(message)) return ProbeVerdict::Rejected;
  }
  return media ? ProbeVerdict::Media : ProbeVerdict::Inconclusive;
}

}  // namespace tarv::sessions
