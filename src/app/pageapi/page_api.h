// The page-API table: every method the page may call, with its positional parameters, their defaults and
// the subsystem that owns it. The bridge and tarv-call reach Backend only through this table.
// Thread-safe: the table is built once and never changed; calls may come from any thread.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"
#include "jobs/backend.h"
#include "download/fwd.h"
#include "sessions/fwd.h"

namespace tarv::app {

struct PageParam {
  std::string name;
  std::optional<Json> default_value;  // none: the page must pass it
};

// The subsystem that owns a row, by its number in ARCHITECTURE.md's owner table (2, 3, 12 and 19 own no row).
namespace owner {
inline constexpr int settings = 1;  // settings, presets, history, front-end log
inline constexpr int tools = 4;
inline constexpr int jobs = 5;
inline constexpr int ffmpeg = 6;
inline constexpr int download = 7;
inline constexpr int link_info = 8;
inline constexpr int sessions = 9;
inline constexpr int gif = 10;
inline constexpr int image = 11;  // image conversion and frames
inline constexpr int media_report = 13;
inline constexpr int local_input = 14;
inline constexpr int contact_sheets = 15;
inline constexpr int shell = 16;  // main window and shell
inline constexpr int player_engine = 17;
inline constexpr int composition = 18;
inline constexpr int servers = 20;
inline constexpr int ipc = 21;  // single instance, hand-off, extension
inline constexpr int desktop = 22;
inline constexpr int account = 23;
inline constexpr int support = 24;  // diagnostics and reports
inline constexpr int update = 25;
}  // namespace owner

struct PageMethod {
  std::string name;
  std::vector<PageParam> params;
  int owner = 0;                                                       // one of owner::
  bool job_starter = false;                                            // answers at once, then ends with onComplete
  std::function<Json(jobs::Backend&, const std::vector<Json>&)> call;  // receives every parameter, defaults filled
  // Answers at once, then ends with this callback (sent exactly once); empty for the others.
  std::string ends_with = {};
  bool extra_args_ignored = false;  // arguments past the declared ones are dropped instead of refused
};

const std::vector<PageMethod>& page_api();
const PageMethod* find_page_method(std::string_view name);

// Runs one page call: `args` is the JSON array the page sent. A wrong name, count or type, or any exception,
// becomes {"ok": false, "error": ...}; nothing escapes.
Json call_page_method(jobs::Backend& backend, std::string_view name, const Json& args);

// The same for one row: the trailing defaults fill what the page left out.
Json invoke_page_method(const PageMethod& method, jobs::Backend& backend, const Json& args);

// The rows the page may reach: a name that is empty, starts with "_" or repeats an earlier row is dropped
// (the first row of a name wins).
std::vector<PageMethod> exposed_methods(std::vector<PageMethod> rows);

// The program's site sign-in: one per process, as its popups share the sign-in profile. The table's rows
// and the window's shutdown reach it here.
sessions::SignIn& sign_in();

// The program's link probes: one per process, sharing their kept runs. The table's rows and the window's
// shutdown (which stops them before the Backend they call back goes) reach them here.
download::LinkProbes& link_probes();

}  // namespace tarv::app
