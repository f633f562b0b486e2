// The page methods of site sign-in: the sign-in window, the sign-in profile's status and clean-up, the check
// that a site still accepts a session, the removal of one service's cookies, private thumbnails, and the
// refusal memory fed by real work.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <thread>

#include "config/config.h"
#include "foundation/os_files.h"
#include "linkrules/links.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/safe_json.h"
#include "foundation/utf8.h"
#include "jobs/job_support.h"
#include "jobs/temp_job_files.h"
#include "plateforme/child_process.h"
#include "plateforme/plateforme_process.h"
#include "cookies/cookie_source.h"
#include "cookies/invalid_sessions.h"
#include "cookies/store.h"
#include "sessions/remote_image.h"
#include "sessions/sign_in.h"
#include "sessions/signin.h"
#include "sessions/signin_hooks.h"
#include "sessions/sqlite_db.h"
#include "foundation/text.h"

namespace tarv::sessions {

namespace fs = std::filesystem;
namespace se = tarv::sessions;
using jobs::private_temp_dir;
using jobs::tool_path;
using jobs::tool_path_installed;
using jobs::uuid4_hex;
using jobs::with_utf8_output;
using jobs::write_temp_cookie_file;

namespace {

using foundation::ascii_lower;

void release_player(const std::optional<std::string>& service) { se::release_player_engines("compte", service); }

// Removes a file when the scope ends, whatever the path taken.
struct RemoveOnExit {
  fs::path path;
  // Uses the error_code form because a destructor must not throw. An empty path means there is
  // nothing to remove yet, which is how verify_service_session starts out.
  ~RemoveOnExit() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
};

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> read_profile_cookie_rows(const fs::path& db,
                                                                                         std::string* error) {
  // A private copy (0600 in the private folder, a name of its own), removed on every path.
  RemoveOnExit copy{private_temp_dir() / foundation::path_from_utf8("temp_cookies_check_" + uuid4_hex() + ".db")};
  {
    std::ifstream in(db, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened has its fail bit set without end-of-file, so it ends here
    // with `error` untouched. check_auth_status reads that as a locked profile.
    if (!in.good() && !in.eof()) return std::nullopt;
    if (!foundation::create_private_dirs(private_temp_dir()) ||
        !foundation::write_file_atomic(copy.path, bytes, 0600, true).ok)
      return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> rows;
  // Declared after `copy`, so it is destroyed first and the file is removed only once this object
  // is gone.
  se::SqliteDb sql(copy.path, true);
  if (!sql.exec("SELECT host_key, name FROM cookies", {},
                [&](const std::vector<std::string>& r) { rows.emplace_back(r.at(0), r.at(1)); })) {
    if (error) *error = sql.error();
    return std::nullopt;
  }
  return rows;
}

// Hands out a copy of the list so that callers can test and wait on processes without holding the
// mutex. The shared pointers keep each handle alive even if open_auth_window drops it from the
// list meanwhile.
std::vector<std::shared_ptr<plateforme::ChildProcess>> SignIn::popups() {
  std::lock_guard lock(mu_);
  return popups_;
}

bool SignIn::auth_popup_running() {
  for (auto& p : popups())
    if (p && p->running()) return true;
  return false;
}

// Works through a snapshot of the list one popup at a time, so a popup that ignores both requests
// can hold the caller for about 7 s (2 s to close, 5 s after the kill). Popups that have already
// ended do not count towards the result.
bool SignIn::stop_auth_popups() {
  auto list = popups();
  bool any = false;
  for (auto& p : list) {
    if (!p || !p->running()) continue;
    any = true;
    // Asked to close in order first (its cookie store is flushed as it closes), then ended.
    plateforme::request_close(p->pid());
    if (!p->wait(2.0)) {
      p->kill();
      p->wait(5.0);
    }
  }
  return any;
}

// Starts the popup as a child process running this same executable and tracks its handle. The
// service's refusal mark is cleared and its player engines are released before the arguments are
// checked, so a refused call has these effects too. Setup failures are thrown so that the one
// handler below logs them and returns their text.
Refusal SignIn::open_auth_window(const std::optional<std::string>& service_j, const std::optional<std::string>& url_j) {
  const std::string service = service_j.value_or("");
  try {
    const std::string key = ascii_lower(service);
    cookies::forget_session_invalid(key);
    // With no service name the key is empty, and the release is then asked for with no service
    // rather than with an empty one.
    release_player(key.empty() ? std::nullopt : std::optional<std::string>(key));
    if (!service_j || !url_j) return "service and url must be text";
    const std::string url = *url_j;
    if (!se::signin_url_allowed(url)) return "The sign-in page must be an https address.";
    // May be none; popup_argv then leaves the coordinates out of the command line.
    auto position = se::popup_position(se::main_window_geometry());
    const auto& paths = foundation::app_paths();
    std::string error;
    if (!foundation::create_private_dirs(paths.auth_profile_dir, &error)) throw std::runtime_error(error);
    plateforme::ChildSpec spec;
    spec.argv = se::popup_argv(foundation::path_to_utf8(paths.executable), service, url, position);
    spec.working_dir = paths.base_dir;
    auto child = plateforme::ChildProcess::start(std::move(spec), &error);
    if (!child) throw std::runtime_error(error);
    std::shared_ptr<plateforme::ChildProcess> handle(std::move(child));
    {
      // Taken only after the process has started, so a slow start does not block other threads
      // that need the list. Pruning and adding share one lock, so no reader sees a half-updated
      // list.
      std::lock_guard lock(mu_);
      // Ended popups are let go; every live one stays tracked.
      std::erase_if(popups_, [](const auto& p) { return !p || !p->running(); });
      popups_.push_back(handle);
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    foundation::log_error("open_auth_window failed for service=" + service + ": " + e.what());
    return e.what();
  }
}

// Reads the sign-in profile without contacting the sites. A running popup or a failed copy gives
// `locked`, a missing database gives a plain signed-out status, and a database that cannot be
// queried gives `error`. Only the missing-database and success paths fill `sessions`.
AuthStatusAnswer SignIn::check_auth_status() {
  AuthStatusAnswer answer;
  AuthStatus& status = answer.status;
  // Filled before anything can fail, so every answer, early or late, lists the configured services
  // as signed out by default.
  for (const auto& s : config::SESSION_SERVICES) status.services.emplace_back(std::string(s.key), false);
  auto tail = [&] {
    status.sessions = AuthStatus::Sessions{cookies::browser_session_states(), cookies::services_needing_session(),
                                           se::extension_build_outdated()};
  };
  try {
    if (auth_popup_running()) {
      answer.locked = true;
      return answer;
    }
    auto db = cookies::auth_profile_cookies_file();
    std::error_code ec;
    if (!db || !fs::is_regular_file(*db, ec)) {
      tail();
      return answer;
    }
    std::string sql_error;
    auto rows = read_profile_cookie_rows(*db, &sql_error);
    if (!rows) {
      // The text tells the two failures apart: set means the query failed, so it is thrown and
      // reported as an error; empty means the copy failed, so the profile is reported as locked.
      if (!sql_error.empty()) throw std::runtime_error(sql_error);
      answer.locked = true;
      return answer;
    }
    auto signed_in = se::services_signed_in(*rows);
    bool any = false;
    const auto invalid = cookies::invalid_sessions();
    std::vector<std::pair<std::string, std::string>> states;
    for (const auto& [svc, on] : signed_in) {
      // Matched by key, not by position, because the configured list and the rule table are
      // separate. A service found only in the rule table is appended.
      auto known = std::find_if(status.services.begin(), status.services.end(),
                                [&svc = svc](const auto& s) { return s.first == svc; });
      if (known != status.services.end()) known->second = on;
      else status.services.emplace_back(svc, on);
      any = any || on;
      // A remembered refusal outranks the cookie: a service with a login cookie and a refusal is
      // "invalid" here while its flag in `services` stays true. A cookie alone gives "unknown",
      // since its presence does not prove that the site still accepts it.
      const std::string state = invalid.count(svc) ? "invalid" : on ? "unknown" : "disconnected";
      auto seen = std::find_if(states.begin(), states.end(), [&svc = svc](const auto& s) { return s.first == svc; });
      if (seen != states.end()) seen->second = state;
      else states.emplace_back(svc, state);
    }
    status.authenticated = any;
    status.session_states = std::move(states);
    std::vector<std::string> keys;
    for (const auto& [k, u] : config::AUTH_SESSION_PROBE_URLS) keys.emplace_back(k);
    std::sort(keys.begin(), keys.end());
    status.verifiable = std::move(keys);
    tail();
    return answer;
  } catch (const std::exception& e) {
    foundation::log_error("check_auth_status failed: " + std::string(e.what()));
    answer.error = e.what();
    return answer;
  }
}

Refusal SignIn::clean_auth_profile() {
  try {
    const fs::path dir = foundation::app_paths().auth_profile_dir;
    std::error_code ec;
    // A missing folder counts as done, so the call can be repeated.
    if (!dir.empty() && fs::exists(dir, ec)) fs::remove_all(dir, ec);
    return std::nullopt;
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Asks gallery-dl to list one item of the service's probe page with the user's cookies, and judges
// the session by what it prints. The state starts as "unavailable", so early exits only add a
// reason. Only a clear rejection or a media result changes the remembered refusals; time-outs and
// unreadable or inconclusive answers leave them as they were.
SessionCheck SignIn::verify_service_session(const std::string& service_name) {
  const std::string service = ascii_lower(service_name);
  SessionCheck result;
  result.service = service;
  auto unavailable = [&](const std::string& reason) {
    result.reason = reason;
    return result;
  };
  const std::string probe_url = config::auth_session_probe_url(service);
  if (probe_url.empty()) return unavailable("no_probe_for_service");
  const auto gallery_dl_tool = tool_path_installed("gallery-dl");
  const std::string& gallery_dl = gallery_dl_tool.path;
  std::error_code ec;
  if (!gallery_dl_tool.error.empty()) {
    // Why the first-use installation failed, for the page to show.
    result.install_error = gallery_dl_tool.error;
    return unavailable("gallery_dl_missing");
  }
  if (gallery_dl.empty() || !fs::exists(foundation::path_from_utf8(gallery_dl), ec))
    return unavailable("gallery_dl_missing");
  // Checked before cookies are chosen, because an open popup is using the profile that may have to
  // supply them.
  if (auth_popup_running()) return unavailable("login_window_open");
  auto chosen = cookies::_load_chosen_browser_session(service);
  std::vector<std::string> cookie_args;
  std::string probe_auth(config::AUTH_SOURCE_PROFILE);
  std::optional<std::string> sent_jar;
  // Lives at function scope because the cookie file must still exist while gallery-dl runs; it
  // goes on return.
  RemoveOnExit jar;
  // The chosen browser session comes first. `sent_jar` is set only once its cookies are on disk,
  // so a failed write falls through to the sign-in profile below, just as having no session does.
  if (chosen) {
    if (auto f = write_temp_cookie_file("probe", chosen->cookies_txt)) {
      jar.path = *f;
      cookie_args = {"--cookies", foundation::path_to_utf8(*f)};
      result.source.emplace(chosen->source);
      probe_auth = config::AUTH_SOURCE_BROWSER;
      sent_jar = chosen->cookies_txt;
    }
  }
  if (!sent_jar) {
    cookie_args = cookies::get_default_cookie_args().first;
    result.source.emplace("AuthProfile");
  }
  if (cookie_args.empty()) return unavailable("no_cookie_source");
  // --simulate downloads nothing, -j prints JSON for read_probe_answer, and --range 1 stops at the
  // first item. The "--" added below ends the options, so the URL cannot be taken for one.
  std::vector<std::string> argv{gallery_dl, "--simulate", "-j", "--range", "1"};
  argv.insert(argv.end(), cookie_args.begin(), cookie_args.end());
  argv.push_back("--");
  argv.push_back(probe_url);
  argv = with_utf8_output(argv);
  plateforme::SplitCaptureOptions o;
  o.env = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
  o.working_dir = foundation::app_paths().base_dir;
  o.max_bytes = 16u << 20;
  auto run = plateforme::run_capture_split(argv, 30, o);
  if (run.timed_out) return unavailable("timeout");
  if (!run.started) return unavailable("probe_failed: " + run.error);
  switch (se::read_probe_answer(foundation::utf8_replace_invalid(run.out))) {
    case se::ProbeVerdict::Unreadable: return unavailable("unreadable_response");
    case se::ProbeVerdict::Inconclusive: return unavailable("inconclusive");
    case se::ProbeVerdict::Rejected:
      result.state = "invalid";
      // The mark is recorded with the source and jar actually sent; the jar is none when the
      // profile's cookies were used.
      cookies::mark_session_invalid(service, probe_auth, sent_jar);
      return result;
    case se::ProbeVerdict::Media:
      result.state = "valid";
      cookies::forget_session_invalid(service);
      return result;
  }
  return result;
}

// Drops the service's stored browser session and refusal mark, then deletes its rows from the
// profile's cookie database. The unknown-service and open-popup refusals come before the first
// change, so a refused call alters nothing.
Refusal SignIn::delete_service_cookies(const std::string& given) {
  const std::string key = ascii_lower(given);
  // Only the twelve keys: "%" or "" would match every cookie of the profile.
  auto patterns = se::service_cookie_patterns(key);
  if (!patterns) return "Unknown service: " + given;
  try {
    if (auth_popup_running()) return "Login window is currently open. Please close it first.";
    cookies::forget_browser_session(key);
    cookies::forget_session_invalid(key);
    release_player(key);
    auto db = cookies::auth_profile_cookies_file();
    std::error_code ec;
    // No database means no profile cookies to delete, which is success; the stored session has
    // already been forgotten above.
    if (!db || !fs::is_regular_file(*db, ec)) return std::nullopt;
    std::string where;
    // One placeholder per pattern, so text and bound values stay in step. For bilibili this gives
    // "host_key LIKE ? OR host_key LIKE ?", bound to "%bilibili.com%" and "%b23.tv%".
    for (size_t i = 0; i < patterns->size(); ++i) where += (i ? " OR " : "") + std::string("host_key LIKE ?");
    se::SqliteDb sql(*db, false, 5.0);
    if (!sql.exec("DELETE FROM cookies WHERE " + where, *patterns)) throw std::runtime_error(sql.error());
    return std::nullopt;
  } catch (const std::exception& e) {
    foundation::log_error("delete_service_cookies failed for " + given + ": " + e.what());
    return e.what();
  }
}

RemoteImageAnswer SignIn::fetch_remote_thumbnail(const std::optional<std::string>& image_url,
                                                 const std::optional<std::string>& page_url) {
  try {
    return se::remote_image_data_uri(image_url, page_url);
  } catch (const std::exception& e) {
    // A thrown failure becomes the text alternative of the answer, so the caller handles it like
    // an ordinary refusal.
    return std::string(e.what());
  }
}

}  // namespace tarv::sessions
