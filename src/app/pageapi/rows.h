// What the row files of the page-API table share: each file adds the rows of one subsystem, in the order the
// table lists them (table.cpp). A row calls its subsystem's function; only rows that need the job slot or
// the page's sink use the Backend they are given.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/pageapi/page_api.h"
#include "ffmpeg/media_sniff.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/page_request.h"

namespace tarv::app::pageapi {

using jobs::Backend;
using Args = const std::vector<Json>&;
using Rows = std::vector<PageMethod>;

// A row whose call needs no Backend.
inline PageMethod plain_row(std::string name, std::vector<PageParam> params, int owner,
                            std::function<Json(Args)> call) {
  return PageMethod{std::move(name), std::move(params), owner, false,
                    [call = std::move(call)](Backend&, Args a) { return call(a); }};
}

// The page's answer to a call that failed: {ok: false, error} followed by the fields of `extra`; a null
// `error` (a call the user ended, nothing to tell) leaves "error" out. Every row builds that shape here.
inline Json page_failure(const Json& error, const Json& extra = Json::object()) {
  Json out{{"ok", false}};
  if (!error.is_null()) out["error"] = error;
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) out[k] = v;
  return out;
}

// The one way a row reads its parameters: `call` gets the request `Request::from_page` read from the call's
// arguments, or the page gets that sentence as its failure.
template <class Request, class F>
Json with_request(Args a, F&& call) {
  foundation::PageRequest<Request> asked = Request::from_page(a);
  if (auto* sentence = std::get_if<std::string>(&asked)) return page_failure(*sentence);
  return call(std::get<Request>(asked));
}
// A request reads the whole argument list: one JSON value given here would convert to a list only by throwing.
template <class Request, class F>
Json with_request(const Json& one_value, F&& call) = delete;

// The one input rule of every page method that opens a local file (ffmpeg::page_input_problem: media by its
// content, on this machine's drives, in no hidden folder, outside the program's data and install folders):
// the row's failure, with its own empty fields `extra`, when the page may not have `path` read; else none.
inline std::optional<Json> refused_input(const std::string& method, const std::string& path,
                                         const Json& extra = Json::object()) {
  auto bad = ffmpeg::page_input_problem(path);
  if (!bad) return std::nullopt;
  foundation::log_error("Blocked " + method + " input: " + *bad);
  return page_failure(ffmpeg::page_input_refusal(*bad), extra);
}

// The page path rule alone (foundation::page_path_problem), for the rows that read what a file holds without
// showing it (reports, track lists, folder listings): every text of `paths` (a text, a selection's pieces
// joined by "|MULTI|", or a list of texts) must be a place on this machine's drives. The row's failure with
// its own empty fields `extra`, or none.
inline std::optional<Json> refused_place(const std::string& method, const Json& paths,
                                         const Json& extra = Json::object()) {
  std::vector<std::string> texts;
  auto add = [&texts](const std::string& text) {
    for (size_t start = 0;;) {
      const size_t at = text.find("|MULTI|", start);
      texts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      start = at + 7;
    }
  };
  if (paths.is_string()) add(paths.get<std::string>());
  if (paths.is_array())
    for (const auto& p : paths)
      if (p.is_string()) add(p.get<std::string>());
  for (const auto& text : texts) {
    if (auto bad = foundation::page_path_problem(text)) {
      foundation::log_error("Blocked " + method + " path: " + *bad);
      return page_failure("Not a file Tarv may open: " + *bad, extra);
    }
  }
  return std::nullopt;
}

// A page call's exception as the page's {ok: false, error}: `fallback` when the call fails in any way.
template <class F>
Json or_failure(F&& f, const Json& fallback) {
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}

void add_foundation_rows(Rows& t);    // subsystem 1
void add_tools_rows(Rows& t);         // 4
void add_jobs_rows(Rows& t);          // 5
void add_ffmpeg_rows(Rows& t);        // 6
void add_download_rows(Rows& t);      // 7
void add_link_info_rows(Rows& t);     // 8
void add_sessions_rows(Rows& t);      // 9
void add_convert_rows(Rows& t);       // 10, 11
void add_mediainfo_rows(Rows& t);     // 13, 14
void add_contactsheet_rows(Rows& t);  // 15
void add_shell_rows(Rows& t);         // 16
void add_player_rows(Rows& t);        // 17, 18
void add_servers_rows(Rows& t);       // 20
void add_ipc_rows(Rows& t);           // 21
void add_desktop_rows(Rows& t);       // 22
void add_account_rows(Rows& t);       // 23
void add_support_rows(Rows& t);       // 24
void add_update_rows(Rows& t);        // 25

}  // namespace tarv::app::pageapi
