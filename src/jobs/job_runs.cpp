// The two page calls that start a run: run_ffmpeg and run_ytdlp.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/log.h"
#include "foundation/os_files.h"
#include "linkrules/links.h"
#include "linkrules/option_guard.h"
#include "linkrules/output_rules.h"
#include "foundation/regex.h"
#include "jobs/backend.h"
#include "jobs/gallery_fallback.h"
#include "jobs/job_slot.h"
#include "jobs/seams.h"
#include "infocache/infocache.h"
#include "ffmpeg/source_timecode.h"
#include "plateforme/child_process.h"
#include "tools/tool_paths.h"
#include "tools/tool_probe.h"

namespace tarv::jobs {

namespace fs = std::filesystem;
using foundation::Regex;

namespace {

// Known without running yt-dlp (a job never waits for its probe); unknown counts as absent.
bool ytdlp_knows(const std::string& ytdlp, const std::string& option) {
  return tools::tool_knows(tools::Tool::YtDlp, option, foundation::path_from_utf8(ytdlp)) == tools::Knowledge::Yes;
}

// The download's side of the info JSON cache: a command with exactly one http(s) link and at most one numeric
// --playlist-items looks its link up under its own credentials' tag; on a hit the link is replaced by
// --load-info-json "<path>" and kept as the fallback the worker falls back to when the entry is stale.
void reuse_probed_info_json(bool as_list, std::vector<std::string>& list, std::string& text,
                            const std::vector<std::string>& front, const std::optional<std::string>& jar_txt,
                            Backend::RunOptions& o) {
  static const Regex link_re(R"re("(https?://[^"]*)"|(https?://[^\s"]+))re");
  static const Regex items_re(R"re(--playlist-items(?:=|\s+)"?([^\s"]*)"?)re");
  std::string link;
  std::vector<std::string> items;
  size_t link_pos = 0;
  if (as_list) {
    int links = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& a = list[i];
      if (a.rfind("http://", 0) == 0 || a.rfind("https://", 0) == 0) {
        ++links;
        link = a;
        link_pos = i;
      }
      if (a == "--playlist-items") items.push_back(i + 1 < list.size() ? list[i + 1] : "");
      else if (a.rfind("--playlist-items=", 0) == 0) items.push_back(a.substr(17));
    }
    if (links != 1) return;
  } else {
    auto links = link_re.find_all(text);
    if (links.size() != 1) return;
    link = links[0].matched(1) ? links[0].group(1) : links[0].group(2);
    for (const auto& m : items_re.find_all(text)) items.push_back(m.group(1));
  }
  Json entry = nullptr;
  if (items.size() > 1) return;
  if (items.size() == 1) {
    const auto& v = items[0];
    if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return;
    entry = std::stoll(v);
  }
  auto key = infocache::url_info_json_key(link, entry);
  if (!key) return;
  std::string whole;
  for (const auto& f : front) whole += f + " ";
  if (as_list) {
    for (const auto& a : list) whole += a + " ";
  } else {
    whole += text;
  }
  std::string tag = infocache::info_json_auth_tag_for({whole}, jar_txt);
  auto cached = infocache::reusable_info_json(*key, tag);
  if (!cached) return;
  if (as_list) {
    list[link_pos] = foundation::path_to_utf8(*cached);
    list.insert(list.begin() + static_cast<long>(link_pos), "--load-info-json");
  } else {
    auto m = link_re.find_all(text)[0];
    text = text.substr(0, m.start()) + "--load-info-json \"" + foundation::path_to_utf8(*cached) + "\"" +
           text.substr(m.end());
  }
  o.info_json_fallback_url = link;
  o.info_json_fallback_key = *key;
}

}  // namespace

// The source's start time code carried into a MOV or MP4 output.
std::string with_source_timecode(const std::string& args) {
  try {
    if (args.find("-timecode") != std::string::npos || args.find("-ss ") != std::string::npos) return args;
    static const Regex input_re(R"re(-i\s+"([^"]+)")re");
    static const Regex output_re(R"re("[^"]*\.(?:mov|mp4)"\s*$)re", Regex::IGNORECASE);
    auto inputs = input_re.find_all(args);
    auto out = output_re.search(args);
    if (inputs.size() != 1 || !out) return args;
    std::string input = inputs[0].group(1);
    std::error_code ec;
    if (!fs::is_regular_file(foundation::path_from_utf8(input), ec)) return args;
    // An ISO media source whose boxes hold no time-code track and no "timecode" entry has none: no ffprobe
    // run (a second process before every such job). Other sources, and ones that may have one, are asked.
    if (ffmpeg::iso_media_may_carry_timecode(input) == false) return args;
    auto r = plateforme::run_capture({tool_path("ffprobe"), "-v", "error", "-show_entries",
                                      "format_tags=timecode:stream_tags=timecode", "-of", "default=nw=1:nk=1", input},
                                     15.0);
    if (!r.started || r.timed_out) return args;
    const std::string& text = r.output;
    static const Regex tc_re(R"(^\d{2}:\d{2}:\d{2}[:;.]\d{2,3}$)");
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      std::string line =
          linkrules::strip(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (tc_re.search(line))
        return args.substr(0, out->start(0)) + "-timecode " + line + " " + args.substr(out->start(0));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  } catch (...) {
    // No timecode could be read: the arguments go unchanged.
  }
  return args;
}

Json Backend::run_ffmpeg(const std::string& args, bool signal_completion, const ProgressRange& progress_range,
                         const std::optional<std::string>& cleanup_input_path) {
#ifdef _WIN32
  // A drive-letter output's folder is made first (Windows paths only: elsewhere "http://..." would match).
  try {
    static const Regex out_re(
        R"(["']?([A-Za-z]:[\\/][^"']+\.(?:png|jpg|jpeg|tiff|mov|mp4|mkv|webm|mp3|flac|wav|m4a|gif))["']?\s*$)",
        Regex::IGNORECASE);
    if (auto m = out_re.search(args)) {
      std::string path = m->group(1);
      auto slash = path.find_last_of("\\/");
      std::string folder = path.substr(0, slash);
      std::error_code ec;
      if (!fs::exists(foundation::path_from_utf8(folder), ec)) {
        fs::create_directories(foundation::path_from_utf8(folder), ec);
        if (!ec) _js_append_log("[Info] Created output directory: " + folder);
      }
    }
  } catch (...) {
    // The folder is made ahead only as a courtesy; ffmpeg reports a missing one itself.
  }
#endif
  RunOptions o;
  o.signal_completion = signal_completion;
  o.range_start = progress_range.start;
  o.range_end = progress_range.end;
  o.cleanup_input_path = cleanup_input_path;
  return _run_command(tool_path("ffmpeg"), with_source_timecode(args), o);
}

Json Backend::run_ytdlp(const Json& args, bool signal_completion, const ProgressRange& progress_range,
                        const std::optional<std::string>& cookies_txt,
                        const std::optional<std::string>& gallery_dl_range, bool confirmed_image_gallery,
                        std::optional<long long> gallery_expected_count, bool gallery_images_only,
                        bool gallery_convert_to_temp, const std::optional<std::string>& gallery_title) {
  const bool as_list = args.is_array();
  std::string text;
  std::vector<std::string> list;
  if (as_list) {
    for (const auto& a : args) list.push_back(a.get<std::string>());
    for (const auto& a : list) text += (text.empty() ? "" : " ") + a;  // for the text tests only
  } else {
    text = args.get<std::string>();
  }
  const std::string ytdlp = tool_path("yt-dlp");
  RunOptions o;
  o.signal_completion = signal_completion;
  o.range_start = progress_range.start;
  o.range_end = progress_range.end;
  o.gallery_dl_range = gallery_dl_range;
  o.confirmed_image_gallery = confirmed_image_gallery;
  o.gallery_expected_count = gallery_expected_count;
  o.gallery_images_only = gallery_images_only;
  o.gallery_convert_to_temp = gallery_convert_to_temp;
  o.gallery_title = gallery_title;

  const bool is_youtube = linkrules::contains_youtube_url(text);
  o.auth_source = (cookies_txt && !cookies_txt->empty()) ? "explicit" : "none";
  bool caller_cookies;
  if (as_list) {
    caller_cookies = std::find(list.begin(), list.end(), "--cookies-from-browser") != list.end() ||
                     std::find(list.begin(), list.end(), "--cookies") != list.end();
  } else {
    caller_cookies =
        text.find("--cookies-from-browser") != std::string::npos || text.find("--cookies ") != std::string::npos;
  }
  static const Regex link_re(R"re("(https?://[^"]*)"|(https?://[^\s"]+))re");
  std::string target = text;
  if (as_list) {
    for (const auto& a : list)
      if (a.rfind("http://", 0) == 0 || a.rfind("https://", 0) == 0) target = a;
  } else {
    auto links = link_re.find_all(text);
    if (!links.empty()) target = links.back().matched(1) ? links.back().group(1) : links.back().group(2);
  }
  // A stored session (or the page's cookies) never goes with a command that changes where its requests go.
  bool routes_kept = false;
  {
    const auto table = ytdlp_options(ytdlp);
    std::string unread;
    if (as_list) routes_kept = linkrules::keeps_request_routes(list, table ? &*table : nullptr);
    else if (auto words = split_command_args(text, &unread))
      routes_kept = linkrules::keeps_request_routes(*words, table ? &*table : nullptr);
  }
  if (!routes_kept) {
    _js_append_log("[Auth] No site session sent: this command changes where its requests go");
    caller_cookies = true;  // nothing of ours is added: no session, no profile, no browser
  }
  auto source = routes_kept ? seams::select_cookie_source(target, cookies_txt, true, true) : seams::CookieSource{};
  if (source.kind == "snapshot") {
    o.auth_source = "browser";
    _js_append_log("[Auth] Using the browser session synced by the extension");
  }
  std::vector<std::string> prefix;  // options put in front, in order
  std::optional<std::string> written;
  if (is_youtube && !caller_cookies && !source.cookies_txt) {
    std::optional<std::string> session =
        (cookies_txt && !cookies_txt->empty()) ? cookies_txt : seams::browser_session_cookies_for(target);
    if (session) {
      if (auto f = write_temp_cookie_file("yt", *session)) {
        o.youtube_session_path = foundation::path_to_utf8(*f);
        o.cleanup_cookies_path = foundation::path_to_utf8(*f);
        written = foundation::path_to_utf8(*f);
      }
    }
  }
  if (!caller_cookies && source.cookies_txt) {
    if (auto f = write_temp_cookie_file("ext", *source.cookies_txt)) {
      prefix.insert(prefix.end(), {"--cookies", foundation::path_to_utf8(*f)});
      o.cleanup_cookies_path = foundation::path_to_utf8(*f);
      written = foundation::path_to_utf8(*f);
      if (source.kind == "explicit") _js_append_log("[Auth] Using fresh cookies from the browser extension");
    } else {
      source = seams::select_cookie_source(target, std::nullopt, false, true);
    }
  }
  if (!caller_cookies && source.browser_spec) {
    prefix.insert(prefix.end(), {"--cookies-from-browser", *source.browser_spec});
    o.auth_source = "authprofile";
    // Say what really happens: whose cookies yt-dlp is about to read (its own log names the profile's kind).
    if (source.kind == "profile") {
      _js_append_log("[Auth] Using Custom Login Profile for cookies");
      _js_append_log(
          "[Auth] yt-dlp reads the cookies kept by Tarv's sign-in window (a Chromium profile, \"edge\" in "
          "its log); a site never signed in there has none");
    } else if (source.kind == "browser") {
      _js_append_log("[Auth] Using the cookies of the browser found on this computer (" + *source.browser_spec + ")");
    }
  }
  // Which rank of cookies the run uses (never the cookies themselves), for the application log.
  if (!caller_cookies) foundation::log_info("[Auth] cookie source: " + source.kind + " (" + o.auth_source + ")");
  // The extractor option goes only to a run without cookies (the cookie option counts too).
  std::string with_prefix = text;
  for (const auto& p : prefix) with_prefix += " " + p;
  std::vector<std::string> front;
  if (with_prefix.find("youtube:player_client") == std::string::npos &&
      with_prefix.find("--cookies") == std::string::npos)
    front.insert(front.end(), {"--extractor-args", "youtube:player_client=default,visionos"});
  if (text.find("--js-runtimes") == std::string::npos) {
    if (ytdlp_knows(ytdlp, "--js-runtimes")) front.insert(front.end(), {"--js-runtimes", tools::js_runtimes_value()});
  }
  front.insert(front.end(), prefix.begin(), prefix.end());
  o.own_leading_args = front.size();
  // A link probed a moment ago with the same credentials: load its info JSON instead of extracting it again.
  if (!is_youtube && text.find("--load-info-json") == std::string::npos &&
      text.find("--yes-playlist") == std::string::npos) {
    reuse_probed_info_json(as_list, list, text, front, written ? source.cookies_txt : std::nullopt, o);
  }
  Json reply;
  if (as_list) {
    std::vector<std::string> argv = front;
    argv.insert(argv.end(), list.begin(), list.end());
    reply = _run_command_argv(ytdlp, argv, o);
  } else {
    std::string pre;
    for (size_t i = 0; i < front.size(); ++i) {
      bool value = i % 2 == 1;
      pre += (value ? "\"" + front[i] + "\"" : front[i]) + " ";
    }
    reply = _run_command(ytdlp, pre + text, o);
  }
  if (!reply.value("ok", false) && written) {
    std::error_code ec;
    fs::remove(foundation::path_from_utf8(*written), ec);
  }
  return reply;
}

}  // namespace tarv::jobs
