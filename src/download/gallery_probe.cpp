// Gallery posts and playlists before downloading: the gallery-dl preview of a post (caption, pictures and
// videos by type, counts), the X own-video test, the item counts of galleries and playlists, and the flat
// listing of a playlist's entries.
#include <filesystem>
#include <stdexcept>

#include "download/link_probe.h"
#include "download/link_probes.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "linkrules/links.h"
#include "linkrules/output_rules.h"
#include "linkrules/titles.h"
#include "foundation/pyfmt.h"
#include "foundation/pyjson.h"
#include "foundation/pystr.h"
#include "foundation/regex.h"
#include "jobs/job_support.h"
#include "jobs/temp_job_files.h"
#include "cookies/cookie_source.h"
#include "cookies/invalid_sessions.h"
#include "cookies/store.h"

namespace tarv::download {

namespace fs = std::filesystem;
using jobs::Backend;
using jobs::tool_path;
using jobs::tool_path_installed;
using jobs::write_temp_cookie_file;

namespace {

// Answers questions about a link by running gallery-dl or yt-dlp without downloading, then reading
// what the tool printed. The LinkProbes methods take loosely typed JSON from the page, hand clean
// values to the helpers here, and turn exceptions into answers with ok false. A probe finds the
// tool, checks the link, gathers cookies, runs the command with a time limit and parses the
// output. Cookie text goes to the tool through a temporary file that a JarFile removes when the
// probe's scope ends. Gallery previews go through _coalesced_run, while the count probes and the
// playlist listing start the tool directly.
struct ProbeTimeout : std::runtime_error {
  ProbeTimeout() : std::runtime_error("Timeout") {}
};

// Owns a temporary cookie file and deletes it on every way out of the scope. It must live until
// the tool has finished, because the command names the file by its path. Pass it by reference: a
// copy's destructor would delete the same file. Removal uses the error_code form, so a file that
// cannot be deleted does not throw out of the destructor.
struct JarFile {
  std::optional<std::string> path;
  ~JarFile() {
    if (!path) return;
    std::error_code ec;
    fs::remove(foundation::path_from_utf8(*path), ec);
  }
};

// An empty path counts as missing, and so does a path whose existence check fails, because the
// error_code form returns false instead of throwing.
bool tool_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(foundation::path_from_utf8(path), ec);
}

// Cookie options shared by the count probes: the given jar, else the stored browser session, else the
// sign-in profile's or a detected browser's options. The jar is deleted by `jar` when the probe ends.
void add_count_cookies(std::vector<std::string>& cmd, const std::string& url,
                       const std::optional<std::string>& cookies_txt, const std::string& purpose, JarFile& jar) {
  // Given text wins and the browser store is then not asked. An empty string counts as not given.
  std::optional<std::string> resolved =
      (cookies_txt && !cookies_txt->empty()) ? cookies_txt : cookies::browser_session_cookies_for(url);
  if (resolved && !resolved->empty()) {
    if (auto f = jobs::write_temp_cookie_file(purpose, *resolved)) {
      jar.path = foundation::path_to_utf8(*f);
      cmd.insert(cmd.end(), {"--cookies", foundation::path_to_utf8(*f)});
    }
    // Once there is cookie text, the default options are not added, even when the temporary file
    // could not be written; the probe then runs without cookies.
    return;
  }
  auto [args, is_profile] = cookies::get_default_cookie_args();
  (void)is_profile;
  cmd.insert(cmd.end(), args.begin(), args.end());
}

Json gallery_preview(LinkProbes& probes, Backend& b, const std::string& url,
                     const std::optional<std::string>& given_cookies, bool quoted,
                     const std::optional<std::string>& forced_auth_source);

}  // namespace

// Counts a post's items by letting gallery-dl simulate the download and counting the lines it
// prints. In the answer, ok true means only that the tool ran within its time: the exit code is
// not consulted and count may be 0. signIn tells a sign-in failure apart from a post that simply
// has nothing.
Json _probe_gallery_count(const std::string& url_in, const std::optional<std::string>& cookies_txt, bool quoted) {
  const auto gdl_tool = jobs::tool_path_installed("gallery-dl");
  const std::string& gdl = gdl_tool.path;
  if (!gdl_tool.error.empty()) return Json{{"ok", false}, {"count", 0}, {"error", gdl_tool.error}};
  if (!tool_exists(gdl)) return Json{{"ok", false}, {"count", 0}};
  auto link = probe_link(url_in);
  if (!link) return Json{{"ok", false}, {"count", 0}, {"error", "Only http:// and https:// links can be read"}};
  const std::string url = *link;
  JarFile jar;
  std::vector<std::string> cmd = {gdl, "--simulate"};
  add_count_cookies(cmd, url, cookies_txt, "probe", jar);
  if (quoted) cmd.insert(cmd.end(), {"-o", "quoted=true"});
  // The "--" ends the options, so what follows can only be read as a link.
  cmd.insert(cmd.end(), {"--", url});
  auto run = run_tool_probe(cmd, 20);
  if (!run.started) return Json{{"ok", false}, {"count", 0}, {"error", run.start_error}};
  if (run.timed_out) return Json{{"ok", false}, {"count", 0}, {"error", "Timeout"}};
  size_t count = counted_lines(run.out).size();
  // Sign-in errors matter only when nothing was counted; a sign-in message beside real results
  // leaves signIn false.
  bool sign_in = count == 0 && gallery_sign_in_error(run.err);
  // An X post with no items and no sign-in error gets one more pass that includes quoted posts.
  // For example, 0 lines first and 3 lines with quoted=true returns a count of 3. Passing true for
  // quoted is what stops the recursion after the second pass.
  if (count == 0 && !sign_in && !quoted && linkrules::service_from_url(url) == std::optional<std::string>("twitter"))
    return _probe_gallery_count(url, cookies_txt, true);
  return Json{{"ok", true}, {"count", count}, {"signIn", sign_in}};
}

// With --flat-playlist the entries are listed without opening each one, and --print writes one
// line per entry, so the number of lines is the playlist's length. Three printed lines give count
// 3 and the first line as first; no lines give count 0 and a null first, still with ok true.
Json _probe_playlist_count(const std::string& url_in, const std::optional<std::string>& cookies_txt) {
  const auto ytdlp_tool = jobs::tool_path_installed("yt-dlp");
  const std::string& ytdlp = ytdlp_tool.path;
  if (!ytdlp_tool.error.empty()) return Json{{"ok", false}, {"count", 0}, {"error", ytdlp_tool.error}};
  if (!tool_exists(ytdlp)) return Json{{"ok", false}, {"count", 0}};
  auto link = probe_link(url_in);
  if (!link) return Json{{"ok", false}, {"count", 0}, {"error", "Only http:// and https:// links can be read"}};
  const std::string url = *link;
  JarFile jar;
  std::vector<std::string> cmd = {ytdlp, "--flat-playlist", "--no-warnings", "--print", "%(url)s"};
  add_count_cookies(cmd, url, cookies_txt, "pl_probe", jar);
  cmd.insert(cmd.end(), {"--", url});
  auto run = run_tool_probe(cmd, 20);
  if (!run.started) return Json{{"ok", false}, {"count", 0}, {"error", run.start_error}};
  if (run.timed_out) return Json{{"ok", false}, {"count", 0}, {"error", "Timeout"}};
  auto entries = counted_lines(run.out);
  return Json{{"ok", true}, {"count", entries.size()}, {"first", entries.empty() ? Json(nullptr) : Json(entries[0])}};
}

namespace {

// Builds a post's preview from gallery-dl's JSON output. Beside the cookies it tracks auth_source,
// the label of where they came from, because a login wall must be charged to the right session.
// For X posts without media it calls itself once more with quoted set.
Json gallery_preview(LinkProbes& probes, Backend& b, const std::string& url,
                     const std::optional<std::string>& given_cookies, bool quoted,
                     const std::optional<std::string>& forced_auth_source) {
  const std::string gdl = jobs::tool_path_installed("gallery-dl").path;
  if (!tool_exists(gdl)) return empty_gallery_preview();
  std::vector<std::string> cmd = {gdl, "--simulate", "-j"};
  std::optional<std::string> cookies = (given_cookies && !given_cookies->empty()) ? given_cookies : std::nullopt;
  std::string auth_source = cookies ? "explicit" : "none";
  if (!cookies) {
    if (auto snap = cookies::browser_session_cookies_for(url)) {
      cookies = snap;
      auth_source = "browser";
    }
  }
  JarFile jar;
  // Set only when the cookie text really reached the temporary file, so it describes what the tool
  // was given.
  std::optional<std::string> jar_txt;
  if (cookies) {
    if (auto f = jobs::write_temp_cookie_file("preview", *cookies)) {
      jar.path = foundation::path_to_utf8(*f);
      jar_txt = cookies;
      cmd.insert(cmd.end(), {"--cookies", foundation::path_to_utf8(*f)});
    } else {
      // The cookies could not be written and are not sent, so the label goes back to none before a
      // login wall can pass it on.
      auth_source = "none";
    }
  } else {
    auto [args, is_profile] = cookies::get_default_cookie_args();
    (void)is_profile;
    if (!args.empty()) {
      cmd.insert(cmd.end(), args.begin(), args.end());
      auth_source = "authprofile";
    }
  }
  // On the quoted pass the cookies arrive as an argument and would be labelled explicit. The
  // forced label keeps the real source, so a snapshot that began as browser stays browser.
  if (forced_auth_source) auth_source = *forced_auth_source;
  if (quoted) cmd.insert(cmd.end(), {"-o", "quoted=true"});
  cmd.insert(cmd.end(), {"--", url});
  auto key = run_memo_key(cmd, jar.path, jar_txt);
  LinkProbes::RunResult result;
  try {
    result = probes._coalesced_run(
        key,
        [cmd]() -> LinkProbes::RunResult {
          auto run = run_tool_probe(cmd, 20);
          // A failed start and a timeout are thrown, so neither becomes a FinishedRun. The catch
          // below turns the exception's text into the preview's error, "Timeout" for a run that
          // took too long.
          if (!run.started) throw std::runtime_error(run.start_error);
          if (run.timed_out) throw ProbeTimeout();
          auto rec = std::make_shared<LinkProbes::FinishedRun>();
          rec->args = cmd;
          rec->returncode = run.returncode;
          rec->stdout_text = std::move(run.out);
          rec->stderr_text = std::move(run.err);
          return rec;
        },
        [](const LinkProbes::FinishedRun& r) { return r.returncode == 0 && !linkrules::strip(r.stdout_text).empty(); });
  } catch (const std::exception& e) {
    Json p = empty_gallery_preview();
    p["error"] = e.what();
    return p;
  }
  if (!result) return empty_gallery_preview();
  // The output is parsed whatever the exit code was, so a run that ended with an error can still
  // give a preview if its JSON is readable.
  GalleryWalk walk = walk_gallery_json(result->stdout_text);
  if (!walk.parsed) return empty_gallery_preview();
  // Checked before the media count, so that a refused session is reported as login_required and
  // not retried as a post without media.
  if (walk.login_wall) {
    b._js_append_log("[Gallery Preview] Login wall detected for " + mask_link_for_log(url) +
                     " -- gallery-dl: " + *walk.login_wall);
    tarv::cookies::mark_session_invalid(linkrules::service_from_url(url).value_or(""), auth_source,
                                        jar_txt ? jar_txt : cookies);
    Json p = empty_gallery_preview();
    p["error"] = "login_required";
    return p;
  }
  if (walk.media == 0 && !quoted && linkrules::service_from_url(url) == std::optional<std::string>("twitter"))
    // The second pass keeps the first pass's credentials and their source, so a refused snapshot is still
    // revoked.
    return gallery_preview(probes, b, url, cookies, true, auth_source);
  return walk.preview;
}

}  // namespace

// Reads the page's values leniently: cookies that are not text, or are empty, count as none, and
// quoted goes by its truth. Failures come back as an empty preview with an error text.
Json LinkProbes::get_gallery_post_preview(Backend& b, const Json& url_j, const Json& cookies_txt_j,
                                          const Json& quoted_j) {
  try {
    auto link = download::probe_link(url_j);
    if (!link) {
      Json p = download::empty_gallery_preview();
      p["error"] = "Only http:// and https:// links can be read";
      return p;
    }
    std::optional<std::string> cookies;
    if (cookies_txt_j.is_string() && !cookies_txt_j.get<std::string>().empty())
      cookies = cookies_txt_j.get<std::string>();
    return gallery_preview(*this, b, *link, cookies, foundation::py_truth(quoted_j), std::nullopt);
  } catch (const std::exception& e) {
    Json p = download::empty_gallery_preview();
    p["error"] = e.what();
    return p;
  }
}

// Decides from the post's preview whether the video is the post's own: the preview must be ok and
// count at least one video. With ok true and videoCount 2 the answer is true; a failed probe gives
// false whatever it counted. The preview is returned too, so the caller need not probe again.
std::pair<bool, Json> LinkProbes::_amplify_video_is_own_media(Backend& b, const std::string& url,
                                                              const std::optional<std::string>& cookies_txt) {
  Json preview = get_gallery_post_preview(b, url, cookies_txt ? Json(*cookies_txt) : Json(nullptr), false);
  // A missing or non-numeric count reads as 0, which leads to a false answer instead of an
  // exception.
  long long videos = preview.value("videoCount", Json(0)).is_number() ? preview["videoCount"].get<long long>() : 0;
  bool own = preview.value("ok", false) && videos > 0;
  b._js_append_log("[Video Info] amplify_video only for " + download::mask_link_for_log(url) +
                   ": gallery-dl probe ok=" + foundation::py_bool(preview.value("ok", false)) +
                   " videoCount=" + std::to_string(videos) + " -> " + (own ? "own video" : "borrowed video"));
  return {own, preview};
}

Json LinkProbes::probe_gallery_post(const Json& url_j, const Json& cookies_txt_j) {
  try {
    // Tested first because get<std::string>() throws on a value that is not text.
    if (!url_j.is_string())
      return Json{{"ok", false}, {"count", 0}, {"error", "Only http:// and https:// links can be read"}};
    std::optional<std::string> cookies;
    if (cookies_txt_j.is_string() && !cookies_txt_j.get<std::string>().empty())
      cookies = cookies_txt_j.get<std::string>();
    return download::_probe_gallery_count(url_j.get<std::string>(), cookies);
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"count", 0}, {"error", e.what()}};
  }
}

// Lists a playlist's entries in at most two runs, the first with cookies and the second without. A
// successful run ends the loop; a start failure, a timeout or a YouTube block returns at once.
Json LinkProbes::get_playlist_urls(const Json& playlist_url_j) {
  // Failure answers carry empty urls and entries, so a reader can go through both lists without
  // testing ok first.
  auto failure = [](const std::string& error, const std::optional<std::string>& blocked = std::nullopt) {
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = error;
    if (blocked) j["blocked"] = *blocked;
    j["urls"] = Json::array();
    j["entries"] = Json::array();
    return j;
  };
  try {
    const auto ytdlp = tool_path_installed("yt-dlp");
    std::error_code ec;
    if (!ytdlp.error.empty()) return failure(ytdlp.error);
    if (ytdlp.path.empty() || !fs::exists(foundation::path_from_utf8(ytdlp.path), ec))
      return failure("yt-dlp executable not found");
    auto link = download::probe_link(playlist_url_j);
    if (!link) return failure("Only http:// and https:// links can be read");
    const std::string url = *link;
    download::JarFile jar;
    if (auto snap = cookies::browser_session_cookies_for(url)) {
      if (auto f = write_temp_cookie_file("pl", *snap)) jar.path = foundation::path_to_utf8(*f);
    }
    std::string out;
    for (int attempt = 1; attempt <= 2; ++attempt) {
      // The command is rebuilt for each attempt, so the second one does not inherit the first
      // one's cookie options.
      auto cmd = download::ytdlp_probe_command(true, false);
      if (attempt == 1) {
        if (jar.path) {
          cmd.insert(cmd.end(), {"--cookies", *jar.path});
        } else {
          auto [args, is_profile] = cookies::get_default_cookie_args();
          (void)is_profile;
          cmd.insert(cmd.end(), args.begin(), args.end());
        }
      }
      cmd.insert(cmd.end(), {"--", url});
      auto run = download::run_tool_probe(cmd, 120);
      if (!run.started) return failure(run.start_error);
      if (run.timed_out) return failure("yt-dlp timed out after 120s");
      // Looked at before the retry below: a blocked YouTube link returns with its reason instead
      // of sending a second request.
      if (linkrules::is_youtube_url(url)) {
        if (auto reason = linkrules::ytdlp_block_reason(run.err))
          return failure("Failed to extract playlist URLs: " + linkrules::extract_ytdlp_error(run.err, run.out),
                         reason);
      }
      // The finished command is searched because cookies can come from the jar or from the default
      // options. The search also catches --cookies-from-browser, which contains the same text.
      bool uses_cookies = false;
      for (const auto& a : cmd)
        if (foundation::ascii_lower(a).find("--cookies") != std::string::npos) uses_cookies = true;
      std::string low = foundation::ascii_lower(run.err);
      auto has = [&](const char* s) { return low.find(s) != std::string::npos; };
      // A 403 counts as a cookie problem only if cookies were sent. "HTTP Error 403" on a run with
      // --cookies leads to a retry by this rule, while the same text on a run without them does
      // not.
      bool cookie_problem = (has("could not copy") && has("cookie")) || has("cookies are no longer valid") ||
                            has("rotated in the browser") || (run.err.find("403") != std::string::npos && uses_cookies);
      bool signature_problem = has("signature solving failed") || has("n challenge solving failed");
      // This comes before the exit code test, so a first run that reports such a problem is
      // repeated even if it ended with 0. Without cookies in the command this branch is skipped.
      if ((cookie_problem || signature_problem) && attempt == 1 && uses_cookies) {
        foundation::log_info("[Smart Fallback] get_playlist_urls: Problem with cookies. Retrying without cookies...");
        continue;
      }
      if (run.returncode == 0) {
        out = std::move(run.out);
        break;
      }
      // On the first attempt any other failure falls through to the second round; only the second
      // failure is reported.
      if (attempt == 2)
        return failure("Failed to extract playlist URLs: " + linkrules::extract_ytdlp_error(run.err, run.out));
    }
    // Reached only through the break above, so out holds the output of a run that ended with 0.
    auto [urls, entries] = linkrules::parse_flat_playlist_entries(out);
    foundation::log_info("[DEBUG] Extracted " + std::to_string(urls.size()) + " URLs from playlist");
    Json j = Json::object();
    j["ok"] = true;
    j["urls"] = urls;
    j["entries"] = entries;
    return j;
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace tarv::download
