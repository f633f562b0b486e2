// The sign-in side of site sessions, without the window: the popup's command line, title and placement, the
// sign-in profile's status and the deletion of one service's cookies from it, and the reading of the
// gallery-dl answer that checks whether a site still accepts a session. Any thread; no state.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json.h"

namespace tarv::sessions {

// ---- Sign-in popup ----
inline constexpr int POPUP_WIDTH = 500;
inline constexpr int POPUP_HEIGHT = 700;
struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};
// "<Service> Login": first character upper case, the rest lower case (ASCII letters).
std::string popup_title(const std::string& service);
// The popup centred on the main window (division rounding toward negative infinity); none without a main
// window or when either coordinate comes out 0 (the window shell then places it).
std::optional<std::pair<int, int>> popup_position(const std::optional<WindowGeometry>& main_window);
// executable, "--auth", service, url[, x, y].
std::vector<std::string> popup_argv(const std::string& executable, const std::string& service, const std::string& url,
                                    const std::optional<std::pair<int, int>>& position);
// A sign-in page may be https, or plain http to 127.0.0.1 only.
bool signin_url_allowed(const std::string& url);
// The popup's own arguments (those after "--auth"): service, url, optional x and y.
struct PopupArgs {
  std::string service, url;
  std::optional<int> x, y;
};
// None with `error` set when fewer than two arguments are given, the page is not one `signin_url_allowed`
// accepts, or a coordinate is not an integer.
std::optional<PopupArgs> parse_popup_args(const std::vector<std::string>& args, std::string* error);
// What the sign-in window prints when it is given too little to open anything.
inline constexpr const char* POPUP_USAGE = "Usage: --auth <service_name> <url>";
// The window's arguments as the entry hands them (a label first, then those of parse_popup_args): none with
// `error` left empty when fewer than two follow the label (the window prints POPUP_USAGE and opens nothing),
// none with `error` set when they are refused.
std::optional<PopupArgs> popup_args_from_entry(const std::vector<std::string>& popup_argv, std::string* error);

// ---- Sign-in profile status (the profile's cookie database) ----
// Which of the twelve services have a login cookie among (host_key, name) rows, in table order.
std::vector<std::pair<std::string, bool>> services_signed_in(
    const std::vector<std::pair<std::string, std::string>>& rows);
// What the sign-in window's cookie store reported while it was open: (domain, name) → still held (the last
// report of a cookie wins).
using CookieReports = std::map<std::pair<std::string, std::string>, bool>;
// Whether (host_key, name) rows show every report: a held cookie among them, a removed one not (the domain's
// leading dot and case are ignored).
bool cookie_rows_show(const std::vector<std::pair<std::string, std::string>>& rows, const CookieReports& reports);
// The host patterns ("%domain%") whose cookies belong to a service; none for a key outside the twelve.
std::optional<std::vector<std::string>> service_cookie_patterns(const std::string& service);

// ---- Session check ----
enum class ProbeVerdict { Rejected, Media, Inconclusive, Unreadable };
// Reads gallery-dl's "-j" answer by the shape of its messages: an error message is an array whose second
// element is an object ({error, message}) or, in older gallery-dl, a text while its first is the error's
// name; a media message's second element is a text beginning with "http" or "ytdl:".
ProbeVerdict read_probe_answer(const std::string& stdout_text);

}  // namespace tarv::sessions
