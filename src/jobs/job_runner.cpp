// Starting a run and the worker: attempts, line rules, retries, gallery-dl fallback and the run's end.

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "linkrules/links.h"
#include "linkrules/option_guard.h"
#include "linkrules/output_rules.h"
#include "linkrules/own_options.h"
#include "linkrules/page_paths.h"
#include "foundation/masking.h"
#include "ffmpeg/source_adapt.h"
#include "ffmpeg/subtitles.h"
#include "foundation/folders.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/regex.h"
#include "jobs/backend.h"
#include "jobs/download_names.h"
#include "jobs/gallery_fallback.h"
#include "jobs/job_slot.h"
#include "jobs/progress_rules.h"
#include "jobs/seams.h"
#include "plateforme/plateforme_process.h"
#include "cookies/cookie_source.h"
#include "foundation/threads.h"
#include "foundation/text.h"

namespace tarv::jobs {

namespace fs = std::filesystem;
using download::ascii_lower;

namespace {

const char* const YOUTUBE_SABR_EXTRACTOR_ARGS[2] = {"--extractor-args", "youtube:player_client=default,visionos"};

bool contains(const std::string& s, std::string_view p) { return s.find(p) != std::string::npos; }
using foundation::starts_with;

bool any_arg_contains(const std::vector<std::string>& cmd, std::string_view p, bool lower = false) {
  for (const auto& a : cmd)
    if (contains(lower ? ascii_lower(a) : a, p)) return true;
  return false;
}

// Options go in front of the end-of-options marker, which stands before the link.
void append_options(std::vector<std::string>& cmd, std::initializer_list<std::string> opts) {
  auto dd = std::find(cmd.begin(), cmd.end(), "--");
  cmd.insert(dd, opts.begin(), opts.end());
}

// Drops every argument containing "--cookies" with the argument after it; notes an AuthProfile value.
std::vector<std::string> drop_cookie_pairs(const std::vector<std::string>& cmd, bool* removed_profile) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < cmd.size(); ++i) {
    if (contains(cmd[i], "--cookies")) {
      if (i + 1 < cmd.size() && contains(ascii_lower(cmd[i + 1]), "authprofile") && removed_profile)
        *removed_profile = true;
      ++i;
      continue;
    }
    kept.push_back(cmd[i]);
  }
  return kept;
}

// The one lookup of the sign-in profile's cookie database.
bool auth_profile_has_cookies() { return sessions::auth_profile_cookies_file().has_value(); }

std::string unquote(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}

// Kills a process and every descendant it has now (a stop rule must also end yt-dlp's own ffmpeg).
void kill_tree(const std::shared_ptr<JobProcess>& p) {
  if (!p) return;
  auto kids = descendant_pids(p->pid());
  p->kill();
  for (int k : kids) plateforme::kill_pid(k);
}

}  // namespace

std::vector<std::string> with_utf8_output(const std::vector<std::string>& cmd) {
  std::vector<std::string> out = cmd;
  if (out.empty()) return out;
  std::string name = ascii_lower(fs::path(out[0]).filename().string());
  if (contains(name, "yt-dlp")) {
    if (std::find(out.begin(), out.end(), "--encoding") == out.end())
      out.insert(out.begin() + 1, {"--encoding", "utf-8"});
  } else if (contains(name, "gallery-dl")) {
    std::vector<std::string> add;
    for (const char* v : {"output.stdout.encoding=utf-8", "output.stderr.encoding=utf-8"})
      if (std::find(out.begin(), out.end(), v) == out.end()) {
        add.push_back("-o");
        add.push_back(v);
      }
    out.insert(out.begin() + 1, add.begin(), add.end());
  }
  return out;
}

std::vector<std::string> with_ignored_config(const std::vector<std::string>& cmd) {
  // The process layer applies it to every run too; done here so that the recorded run command shows it.
  return plateforme::without_tool_configuration(cmd);
}

namespace {

// A produced file named like a tool's configuration is renamed with a "_" prefix, so that no later run of
// the tool (ours ignore configuration files; the user's own may not) reads a remote site's file as one.
// Candidates: the files the run reported (whatever their modification time: a tool sets it from the server's
// Last-Modified), and those names in the job's output folder created or changed since `since`.
void rename_tool_config_outputs(Backend& b, const std::vector<std::string>& cmd, std::vector<std::string> produced,
                                std::chrono::system_clock::time_point since, const ProgressSink& sink) {
  try {
    std::vector<std::string> found;
    for (size_t i = 1; i + 1 < cmd.size(); ++i) {
      if (cmd[i] != "-o" && cmd[i] != "--output" && cmd[i] != "-D") continue;
      fs::path folder = cmd[i] == "-D" ? fs::path(cmd[i + 1]) : fs::path(cmd[i + 1]).parent_path();
      if (folder.empty()) folder = ".";
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!download::is_tool_config_name(it->path().string())) continue;
        auto changed = foundation::last_change_time(it->path());
        if (changed && *changed + std::chrono::seconds(2) >= since) found.push_back(it->path().string());
      }
      break;
    }
    produced.insert(produced.end(), found.begin(), found.end());
    std::sort(produced.begin(), produced.end());
    produced.erase(std::unique(produced.begin(), produced.end()), produced.end());
    for (const auto& f : produced) {
      if (!download::is_tool_config_name(f)) continue;
      std::error_code ec;
      auto st = fs::symlink_status(f, ec);
      if (ec || !fs::is_regular_file(st)) continue;
      fs::path p(f);
      fs::path target = p.parent_path() / ("_" + p.filename().string());
      for (int k = 0; k < 20 && fs::exists(fs::symlink_status(target, ec)); ++k)
        target = p.parent_path() / ("_" + target.filename().string());
      fs::rename(p, target, ec);
      if (ec) continue;
      b._js_append_log("[Info] Renamed " + p.filename().string() + " to " + target.filename().string() +
                       " (a tool would read it as its configuration)");
      sink.output(target.string());
    }
  } catch (...) {
    // Renaming is best effort; the files stay where the tool wrote them.
  }
}

// The command with its output template (-o) naming the first free "name (n)" beside `existing`, the file
// yt-dlp found in place; none when the command has no plain template to change.
std::optional<std::vector<std::string>> with_free_output_name(const std::vector<std::string>& cmd,
                                                              const std::string& existing) {
  const fs::path taken = foundation::path_from_utf8(existing);
  const fs::path free = foundation::free_output_path(taken);
  std::string stem;
  for (char c : foundation::path_to_utf8(free.stem())) stem += c == '%' ? std::string("%%") : std::string(1, c);
  const std::string tmpl =
      foundation::path_to_utf8(taken.parent_path() / foundation::path_from_utf8(stem)) + ".%(ext)s";
  std::vector<std::string> out = cmd;
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] == "--") break;
    if ((out[i] == "-o" || out[i] == "--output") && i + 1 < out.size()) {
      // A typed template ("thumbnail:...") is not the media's.
      if (out[i + 1].find(':') != std::string::npos && out[i + 1].find(':') < out[i + 1].find_first_of("/\\"))
        return std::nullopt;
      out[i + 1] = tmpl;
      return out;
    }
    if (starts_with(out[i], "--output=")) {
      out[i] = "--output=" + tmpl;
      return out;
    }
  }
  return std::nullopt;
}

// A run's clean-up path comes from the page: it is removed only under delete_file's rule (a media or
// partial file that a job produced or that lies in the output folder). True when it was removed.
bool remove_cleanup_input(Backend& b, const Backend::RunOptions& opt) {
  if (!opt.cleanup_input_path) return false;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*opt.cleanup_input_path, ec))) return false;
  if (auto refusal = download::removal_refusal(*opt.cleanup_input_path, b._page_path_context())) {
    app_log(LogLevel::WARNING, "Clean-up path kept (" + *refusal + "): " + *opt.cleanup_input_path);
    return false;
  }
  return fs::remove(*opt.cleanup_input_path, ec);
}

// The folders a run writes into: that of each plain output template (its text before the first field),
// ffmpeg's output folder; the working folder when none is named. A file a tool's line
// names elsewhere is never the job's.
std::vector<fs::path> job_output_folders(bool is_ytdlp, const std::vector<std::string>& cmd) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  auto add = [&](const fs::path& folder) {
    fs::path abs = folder.empty() ? cwd : (folder.is_relative() ? cwd / folder : folder);
    out.push_back(fs::weakly_canonical(abs.lexically_normal(), ec));
  };
  if (is_ytdlp) {
    static const foundation::Regex typed(R"(^[A-Za-z_]{2,}(?:,[A-Za-z_]+)*:)");
    for (size_t i = 1; i + 1 < cmd.size(); ++i) {
      if (cmd[i] != "-o" && cmd[i] != "--output") continue;
      const std::string& v = cmd[i + 1];
      if (typed.search(v)) continue;
      // The text before the first field, "%%" read as the "%" it writes.
      std::string literal;
      const std::string head = v.substr(0, v.find("%("));
      for (size_t k = 0; k < head.size(); ++k) {
        literal += head[k];
        if (head[k] == '%' && k + 1 < head.size() && head[k + 1] == '%') ++k;
      }
      const fs::path p = foundation::path_from_utf8(literal);
      add(literal.empty() || !p.has_filename() ? p : p.parent_path());
    }
  } else if (cmd.size() > 1) {
    add(foundation::path_from_utf8(cmd.back()).parent_path());
  }
  if (out.empty()) add(cwd);
  return out;
}

bool lies_in_any(const std::string& path, const std::vector<fs::path>& folders) {
  std::error_code ec;
  fs::path p = foundation::path_from_utf8(path);
  if (p.is_relative()) p = fs::current_path(ec) / p;
  const fs::path where = fs::weakly_canonical(p.parent_path(), ec) / p.filename();
  for (const auto& f : folders)
    if (download::lies_inside_folder(where, f)) return true;
  return false;
}

struct WorkerInputs {
  std::string binary_path;
  std::vector<std::string> args_list;
  Backend::RunOptions opt;
};

void run_worker(Backend& b, JobSlot& s, WorkerInputs in) {
  const auto& opt = in.opt;
  ProgressRange range{opt.range_start, opt.range_end};
  const auto run_started = std::chrono::system_clock::now();
  std::vector<std::string> reported;
  // A two-phase job's download phase writes its temporary source: kept for the pipeline, never announced.
  const bool hold_outputs = s.hold_run_outputs.load();
  {
    std::lock_guard l(s.mu);
    s.last_run_outputs.clear();
  }
  ProgressSink sink{[&b](double pct, const std::string& speed, const std::string& eta) {
                      b._call_react_callback("onProgress", Json::array({pct, speed, eta}));
                    },
                    [&b, &reported, hold_outputs](const std::string& path) {
                      if (std::find(reported.begin(), reported.end(), path) != reported.end()) return;
                      reported.push_back(path);
                      if (!hold_outputs) b._call_react_callback("onOutputDetected", Json::array({path}));
                    },
                    nullptr};
  {
    std::vector<std::string> whole{in.binary_path};
    whole.insert(whole.end(), in.args_list.begin(), in.args_list.end());
    const bool ytdlp = contains(ascii_lower(in.binary_path), "yt-dlp");
    auto folders = job_output_folders(ytdlp, whole);
    sink.in_job = [folders](const std::string& path) { return lies_in_any(path, folders); };
    // Every file the run reports passes the same test, whichever rule found it.
    sink.output = [out = sink.output, folders](const std::string& path) {
      if (lies_in_any(path, folders)) out(path);
      else app_log(LogLevel::WARNING, "A tool named a file outside its job; not taken as an output: " + path);
    };
  }
  try {
    std::vector<std::string> cmd{in.binary_path};
    cmd.insert(cmd.end(), in.args_list.begin(), in.args_list.end());
    const bool is_ytdlp = contains(ascii_lower(in.binary_path), "yt-dlp");
    const bool skip_ytdlp = is_ytdlp && opt.confirmed_image_gallery;
    const int MAX_RETRIES = skip_ytdlp ? 0 : 3;
    int current_try = 0;
    bool used_auth_profile = any_arg_contains(cmd, "authprofile", true);
    const std::string fallback_link = opt.info_json_fallback_url.value_or("");
    bool has_load_info = std::find(cmd.begin(), cmd.end(), "--load-info-json") != cmd.end();
    bool targets_youtube = false, targets_instagram = false;
    if (is_ytdlp) {
      for (const auto& a : cmd) targets_youtube = targets_youtube || download::is_youtube_url(a);
      targets_youtube = targets_youtube || (has_load_info && download::is_youtube_url(fallback_link));
      for (const auto& a : cmd) targets_instagram = targets_instagram || download::service_from_url(a) == "instagram";
      targets_instagram = targets_instagram || download::service_from_url(fallback_link) == "instagram";
    }
    std::optional<std::string> info_json_retry_url = opt.info_json_fallback_url;
    const auto original_cookie_args = seams::cookie_args_of(cmd);
    bool output_already_exists = false;
    OutputState out;
    int stream_copy_retries = 0, settings_retries = 0;
    bool gpu_fallback_done = false, youtube_403_retry_done = false, tried_youtube_session = false,
         tried_youtube_anonymous = false, instagram_rate_limited = false;
    std::vector<std::string> startup_lines, startup_lines_raw;
    s.set_blocked(std::nullopt);
    {
      std::lock_guard l(s.mu);
      s.last_run_served_title.reset();
    }
    // Media files this job's own attempts wrote, and how often a file found in place sent it elsewhere.
    std::set<std::string> made_by_job;
    int elsewhere_runs = 0;
    std::optional<std::string> taken_by_other;

    while (current_try < MAX_RETRIES) {
      ++current_try;
      bool retry_without_cookies = false, retry_auth_profile = false, retry_youtube_session = false,
           retry_youtube_anonymous = false, info_json_stale = false;
      auto run_argv = with_ignored_config(with_utf8_output(cmd));
      std::string error;
      // A run the user paused before this attempt existed starts suspended, and stays so until resumed.
      auto p = JobProcess::start(run_argv, &error, s.proc_paused);
      if (!p) throw std::runtime_error(error);
      s.set_proc(p);
      b._record_run_command(run_argv);
      s.proc_started_event.set();
      out.reset_attempt();
      startup_lines.clear();
      startup_lines_raw.clear();

      const bool is_using_cookies = any_arg_contains(cmd, "--cookies", true);
      bool stopped = false;
      auto read_line = [&](const std::string& line) -> bool {
        std::string text = line;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        if (text.empty()) return true;
        std::string lower = ascii_lower(text);
        startup_lines.push_back(lower);
        startup_lines_raw.push_back(text);
        bool cookie_error = (contains(lower, "could not copy") && contains(lower, "cookie")) ||
                            contains(lower, "cookies are no longer valid") ||
                            contains(lower, "rotated in the browser") ||
                            (contains(lower, "http error 403") && is_using_cookies);
        bool signature_failing =
            contains(lower, "signature solving failed") || contains(lower, "n challenge solving failed");
        bool no_formats = contains(lower, "requested format is not available") ||
                          contains(lower, "only images are available for download");
        bool rate_limited = contains(lower, "http error 429") || contains(lower, "too many requests");
        std::optional<std::string> block_reason = targets_youtube ? download::ytdlp_block_reason(text) : std::nullopt;
        // 1. A blocked YouTube run stops without retrying.
        if (block_reason) {
          b._js_append_log(text);
          s.set_blocked(block_reason);
          b._js_append_log(*block_reason == "rate_limited"
                               ? "[Blocked] YouTube is rate-limiting requests (HTTP 429). Stopped without retrying - "
                                 "wait before trying again, and prefer smaller batches."
                               : "[Blocked] YouTube asked to confirm you're not a bot. Stopped without retrying - "
                                 "wait before trying again.");
          return false;
        }
        // 2. The reused info JSON has expired.
        if (info_json_retry_url && has_load_info && seams::is_stale_info_json_error(text)) info_json_stale = true;
        // 3. Instagram rate limit.
        if (targets_instagram && rate_limited && starts_with(lower, "error:")) {
          b._js_append_log(text);
          b._js_append_log(
              "[Rate limit] Instagram is rate-limiting requests (HTTP 429). Stopped without retrying - wait before "
              "trying again.");
          instagram_rate_limited = true;
          return false;
        }
        // 4. Cookies that fail: retry without them.
        if (is_ytdlp && is_using_cookies && !info_json_stale &&
            (cookie_error || signature_failing || no_formats || rate_limited)) {
          if (rate_limited)
            b._js_append_log(
                "[Smart Fallback] Rate-limited by YouTube (HTTP 429) on the signed-in session. Retrying "
                "anonymously (without cookies)...");
          else if (contains(lower, "403") || contains(lower, "rotated") || contains(lower, "no longer valid"))
            b._js_append_log(
                "[Smart Fallback] Cookies invalid, rotated or blocked (HTTP 403). Retrying without cookies...");
          else if (contains(lower, "could not copy"))
            b._js_append_log("[Smart Fallback] Cookie database locked. Retrying without cookies...");
          else b._js_append_log("[Smart Fallback] Signature solving failed with cookies. Retrying without cookies...");
          retry_without_cookies = true;
          return false;
        }
        // 5. Throttled even anonymously: nothing left to fall back to.
        if (is_ytdlp && rate_limited && !is_using_cookies)
          b._js_append_log(
              "[Rate limit] YouTube is throttling this connection (HTTP 429), even anonymously. Nothing "
              "left to fall back to - wait a few minutes before retrying, and prefer smaller batches.");
        // 6. yt-dlp too old for the site.
        if (is_ytdlp && contains(lower, "the page needs to be reloaded")) {
          b._js_append_log(text);
          b._js_append_log("[YTDLP_OUTDATED] yt-dlp needs to be updated. Go to Settings > Update to fix this.");
          return false;
        }
        // 7. A throttled YouTube stream with the session: retry anonymously.
        if (targets_youtube && !tried_youtube_anonymous && starts_with(text, "[hlsnative] Downloading m3u8 manifest") &&
            any_arg_contains(cmd, "--cookies")) {
          b._js_append_log(
              "[Smart Auth] YouTube only offers a throttled stream with your session. Retrying without cookies...");
          retry_youtube_anonymous = true;
          return false;
        }
        // 8. YouTube wants an account: retry with the kept-aside session.
        if (targets_youtube && opt.youtube_session_path && !tried_youtube_session) {
          std::string ltrim = text.substr(text.find_first_not_of(" \t"));
          if (starts_with(ltrim, "ERROR") && seams::classify_ytdlp_player_error(text) == "login_required") {
            b._js_append_log(
                "[Smart Auth] YouTube requires an account for this video. Retrying with your browser session...");
            retry_youtube_session = true;
            return false;
          }
        }
        // 9. Access denied: retry with the sign-in profile when it holds cookies.
        if (is_ytdlp && !used_auth_profile && download::is_ytdlp_access_error_line(text) &&
            auth_profile_has_cookies()) {
          b._js_append_log("[Smart Auth] Access denied. Retrying with Authenticated Profile...");
          retry_auth_profile = true;
          return false;
        }
        // 10. ffmpeg refused to overwrite.
        if (!is_ytdlp && contains(lower, "already exists. exiting")) output_already_exists = true;
        b._js_append_log(text);
        auto dest_before = out.ytdlp_last_download_dest;
        apply_output_rules(is_ytdlp, text, out, range, sink);
        if (is_ytdlp && out.ytdlp_last_download_dest != dest_before) {
          std::lock_guard l(s.mu);
          s.cancel_partial = out.ytdlp_last_download_dest;
        }
        return true;
      };
      p->read_lines([&](const std::string& line) {
        bool go_on = read_line(line);
        stopped = !go_on;
        return go_on;
      });
      // A stop rule ends the reading: that attempt is killed with its whole tree (yt-dlp's own ffmpeg
      // included), so that nothing of it survives into the retry.
      p->close_output();
      auto cur = s.get_proc();
      if (stopped && cur) kill_tree(cur);
      if (cur) cur->wait();
      // After a cancel no retry of any kind starts; the run ends as cancelled.
      if (s.cancelled_by_user) break;

      // After-exit decisions.
      cur = s.get_proc();
      std::optional<int> code = cur ? cur->exit_code() : std::nullopt;
      bool failed = cur && code && *code != 0 && !s.cancelled_by_user;
      bool blocked = s.get_blocked().has_value();
      // One file found in place and nothing downloaded: a file this job did not make (an older, unrelated
      // download of the same name) is never its result. The download runs again under the first free name.
      if (is_ytdlp && !failed && out.ytdlp_kept.size() == 1 && !out.ytdlp_first_media_dest &&
          !made_by_job.count(out.ytdlp_kept.front())) {
        const std::string existing = out.ytdlp_kept.front();
        auto next = elsewhere_runs < 3 ? with_free_output_name(cmd, existing) : std::nullopt;
        if (next) {
          ++elsewhere_runs;
          cmd = *next;
          --current_try;
          b._js_append_log("[Info] " + foundation::path_to_utf8(foundation::path_from_utf8(existing).filename()) +
                           " is already in the folder and was not made by this download: downloading beside it.");
          continue;
        }
        taken_by_other = existing;
      }
      if (out.ytdlp_first_media_dest) made_by_job.insert(*out.ytdlp_first_media_dest);
      if (out.ytdlp_last_download_dest && out.ytdlp_kept.empty()) made_by_job.insert(*out.ytdlp_last_download_dest);
      made_by_job.insert(reported.begin(), reported.end());
      if (info_json_stale && info_json_retry_url && failed && !blocked && has_load_info) {  // D1
        auto it = std::find(cmd.begin(), cmd.end(), "--load-info-json");
        if (it != cmd.end()) {
          size_t i = static_cast<size_t>(it - cmd.begin());
          cmd.erase(cmd.begin() + static_cast<long>(i), cmd.begin() + static_cast<long>(std::min(i + 2, cmd.size())));
          cmd.insert(cmd.begin() + static_cast<long>(i), *info_json_retry_url);
        }
        if (opt.info_json_fallback_key) seams::forget_info_json(*opt.info_json_fallback_key);
        else if (auto k = seams::info_json_key_for_url(*info_json_retry_url)) seams::forget_info_json(*k);
        b._js_append_log("[Info cache] The reused metadata has expired - extracting this video again (once).");
        info_json_retry_url.reset();
        has_load_info = std::find(cmd.begin(), cmd.end(), "--load-info-json") != cmd.end();
        continue;
      }
      if (!is_ytdlp && stream_copy_retries < 2 && failed) {  // D2
        if (auto next = seams::stream_copy_reencode_args(cmd, startup_lines)) {
          ++stream_copy_retries;
          cmd = *next;
          --current_try;
          b._js_append_log(
              "[Stream copy] The output container can't hold the source codec as-is - re-encoding that stream "
              "instead.");
          continue;
        }
      }
      if (!is_ytdlp && !gpu_fallback_done && failed) {  // D3
        if (auto next = seams::gpu_encoder_cpu_fallback_args(cmd, startup_lines)) {
          gpu_fallback_done = true;
          std::string failed_enc = seams::gpu_encoder_of(cmd) ? seams::gpu_encoder_of(cmd)->first : "";
          seams::forget_cached_gpu_encoder(failed_enc);
          auto failure = seams::gpu_encoder_failure_line(failed_enc, startup_lines);
          std::string replacement = seams::gpu_software_replacement(failed_enc);
          app_log(LogLevel::WARNING,
                  "[GPU fallback] " + failed_enc + " -> " + replacement + ": " + failure.value_or("None"));
          seams::record_gpu_fallback(failed_enc, replacement, failure);
          cmd = *next;
          --current_try;
          b._js_append_log(
              "[GPU fallback] The graphics card could not encode this video - encoding on the CPU instead (slower).");
          continue;
        }
      }
      if (!is_ytdlp && settings_retries < 3 && failed) {  // D4
        if (auto next = seams::encoder_settings_fallback_args(cmd, startup_lines)) {
          ++settings_retries;
          cmd = *next;
          --current_try;
          b._js_append_log(
              "[Settings fallback] The encoder refused a setting for this source - adjusting it and retrying.");
          continue;
        }
      }
      if (is_ytdlp && targets_youtube && !youtube_403_retry_done && !retry_without_cookies && failed && !blocked &&
          !any_arg_contains(cmd, "--cookies", true) &&
          std::any_of(startup_lines.begin(), startup_lines.end(), [](const std::string& l) {
            return starts_with(l, "error:") && contains(l, "http error 403");
          })) {  // D5
        youtube_403_retry_done = true;
        --current_try;
        b._js_append_log(
            "[Retry] YouTube refused the video data partway (HTTP 403) - starting the download again (once).");
        continue;
      }
      if (retry_without_cookies) {  // D6
        b._js_append_log("[Smart Fallback] Preparing retry without cookies...");
        bool removed_profile = false;
        cmd = drop_cookie_pairs(cmd, &removed_profile);
        if (removed_profile) used_auth_profile = true;
        continue;
      }
      if (retry_youtube_anonymous) {  // D7
        std::vector<std::string> kept;
        for (size_t i = 0; i < cmd.size(); ++i) {
          if (starts_with(cmd[i], "--cookies") || (i > 0 && starts_with(cmd[i - 1], "--cookies"))) continue;
          kept.push_back(cmd[i]);
        }
        cmd = kept;
        if (!any_arg_contains(cmd, "youtube:player_client"))
          cmd.insert(cmd.begin() + 1, {YOUTUBE_SABR_EXTRACTOR_ARGS[0], YOUTUBE_SABR_EXTRACTOR_ARGS[1]});
        tried_youtube_anonymous = true;
        continue;
      }
      if (retry_youtube_session) {  // D8
        std::vector<std::string> kept;
        for (size_t i = 0; i < cmd.size(); ++i) {
          if (contains(cmd[i], "--cookies") || (i > 0 && contains(cmd[i - 1], "--cookies"))) continue;
          kept.push_back(cmd[i]);
        }
        cmd = kept;
        cmd.insert(cmd.begin() + 1, {"--cookies", *opt.youtube_session_path});
        tried_youtube_session = true;
        continue;
      }
      if (retry_auth_profile) {  // D9
        b._js_append_log("[Smart Fallback] Preparing retry with Auth Profile...");
        cmd = drop_cookie_pairs(cmd, nullptr);
        fs::path profile = foundation::app_paths().auth_profile_dir;
        std::error_code ec;
        if (!profile.empty() && fs::is_directory(profile, ec))
          append_options(cmd, {"--cookies-from-browser", "edge:" + (profile / "EBWebView").string()});
        used_auth_profile = true;
        continue;
      }
      break;  // D10
    }

    // End of the run.
    auto fallback_url = [&]() -> std::optional<std::string> {
      if (opt.info_json_fallback_url && !opt.info_json_fallback_url->empty()) return opt.info_json_fallback_url;
      if (!in.args_list.empty()) return unquote(in.args_list.back());
      return std::nullopt;
    };
    auto scale = [range](double raw) { return range.scale(raw); };
    if (skip_ytdlp) {  // E1
      s.proc_started_event.set();
      auto url = fallback_url();
      GalleryOptions g;
      g.range_limit = opt.gallery_dl_range;
      g.expected_count = opt.gallery_expected_count;
      g.images_only = opt.gallery_images_only;
      g.convert_to_temp = opt.gallery_convert_to_temp;
      g.progress_scale = scale;
      g.auth_source = opt.auth_source;
      g.title = opt.gallery_title;
      bool ok = url && try_gallery_dl_fallback(b, s, *url, seams::with_original_cookies(cmd, original_cookie_args), g);
      int code;
      if (s.cancelled_by_user.exchange(false)) {
        s.last_run_cancelled = true;
        code = 130;
      } else {
        code = ok ? 0 : -1;
      }
      s.last_run_final_code = code;
      rename_tool_config_outputs(b, cmd, reported, run_started, sink);
      if (opt.signal_completion && !s.last_run_cancelled) b._js_download_finished(code);
    } else if (s.cancelled_by_user.exchange(false)) {  // E2
      s.last_run_cancelled = true;
      s.last_run_final_code = 130;
      remove_cleanup_input(b, opt);
    } else if (!s.get_proc()) {  // E3
      s.last_run_final_code = -1;
      if (opt.signal_completion) b._js_download_finished(-1);
    } else {  // E4
      auto cur = s.get_proc();
      int final_code = cur->wait();
      if (output_already_exists && final_code == 0) {
        final_code = -1;
        b._js_append_log("[Error] Output file already exists and Overwrite is off -- nothing was written.");
      } else if (taken_by_other && final_code == 0) {
        final_code = -1;
        b._js_append_log("[Error] " + *taken_by_other +
                         " is already there and was not made by this download -- nothing was downloaded.");
      } else if (!is_ytdlp && final_code != 0 && seams::remove_empty_ffmpeg_output(cmd)) {
        b._js_append_log("[Cleanup] Removed the empty output file left by the failed conversion.");
      }
      if (is_ytdlp && final_code == 0) {
        // Files of a list found in place (its entries kept from before) are the list's.
        for (const auto& kept : out.ytdlp_kept)
          if (kept != out.ytdlp_last_download_dest) sink.output(kept);
      }
      if (is_ytdlp && final_code == 0 && !out.ytdlp_output_detected && out.ytdlp_last_download_dest) {
        std::string file = *out.ytdlp_last_download_dest;
        const bool kept = std::find(out.ytdlp_kept.begin(), out.ytdlp_kept.end(), file) != out.ytdlp_kept.end();
        if (!kept) {
          // The file is named after what it is: its container's extension, and the server's name when the
          // link's own said nothing. A two-phase job's temporary source keeps its stem.
          auto named = name_downloaded_file(foundation::path_from_utf8(file), fallback_url(), hold_outputs);
          if (named.renamed) {
            const std::string now = foundation::path_to_utf8(named.path);
            b._js_append_log("[Info] Saved as " + foundation::path_to_utf8(named.path.filename()) + " (was " +
                             foundation::path_to_utf8(foundation::path_from_utf8(file).filename()) + ")");
            file = now;
          }
          if (named.served) {
            std::lock_guard l(s.mu);
            s.last_run_served_title = named.served;
          }
        }
        sink.output(file);
      }
      // A download that failed leaves none of its partial file (a full disk, a lost connection).
      if (is_ytdlp && final_code != 0 && !s.last_run_cancelled && out.ytdlp_last_download_dest &&
          !made_by_job.empty() && remove_partial_download(*out.ytdlp_last_download_dest) > 0)
        b._js_append_log(
            "[Cleanup] Removed the partial download of " +
            foundation::path_to_utf8(foundation::path_from_utf8(*out.ytdlp_last_download_dest).filename()));
      // A finished ffmpeg run names the file it wrote, so that the page can open it and show it in its folder.
      if (!is_ytdlp && final_code == 0) {
        auto target = cancel_output_target(in.binary_path, std::vector<std::string>(cmd.begin() + 1, cmd.end()));
        std::error_code fec;
        const fs::path written = target ? foundation::path_from_utf8(target->path) : fs::path();
        if (target && fs::is_regular_file(written, fec))
          sink.output(foundation::path_to_utf8(fs::absolute(written, fec).lexically_normal()));
      }
      auto url = fallback_url();
      if (is_ytdlp && final_code != 0 && url && download::is_gallery_dl_capable_domain(*url) &&
          !instagram_rate_limited) {
        GalleryOptions g;
        g.range_limit = opt.gallery_dl_range;
        g.auth_source = opt.auth_source;
        bool ok = try_gallery_dl_fallback(b, s, *url, seams::with_original_cookies(cmd, original_cookie_args), g);
        if (s.cancelled_by_user.exchange(false)) {
          s.last_run_cancelled = true;
          final_code = 130;
        } else if (ok) {
          final_code = 0;
        } else if (s.last_gallery_fallback_login_required) {
          b._js_append_log(
              "[Image Fallback] gallery-dl was redirected to a login page -- the connected account's "
              "session looks invalid or expired.");
          b._js_append_log("ERROR: Login required -- reconnect this account in Settings > Accounts.");
        } else {
          std::string joined;
          for (const auto& l : startup_lines_raw) joined += (joined.empty() ? "" : "\n") + l;
          std::string original_error = download::extract_ytdlp_error(joined);
          b._js_append_log("[Image Fallback] gallery-dl did not find anything to download either -- original error: " +
                           original_error);
          b._js_append_log("ERROR: " + original_error);
        }
      }
      s.last_run_final_code = final_code;
      rename_tool_config_outputs(b, cmd, reported, run_started, sink);
      if (remove_cleanup_input(b, opt)) b._js_append_log("[Media Pipeline] Temporary source file cleaned up.");
      if (opt.signal_completion && !s.last_run_cancelled) b._js_download_finished(final_code);
    }
  } catch (const std::exception& e) {  // E5
    app_log(LogLevel::ERROR,
            "Process execution failed (binary=" + fs::path(in.binary_path).filename().string() + "): " + e.what());
    b._js_append_log(std::string("ERROR running process: ") + e.what());
    s.last_run_final_code = -1;
    if (s.cancelled_by_user.exchange(false)) {
      s.last_run_cancelled = true;
      s.last_run_final_code = 130;
    } else if (opt.signal_completion) {
      b._js_download_finished(-1);
    }
  } catch (...) {
    b._js_append_log("ERROR running process: unknown failure");
    s.last_run_final_code = -1;
    if (opt.signal_completion) b._js_download_finished(-1);
  }
  std::error_code ec;
  if (opt.cleanup_cookies_path && fs::exists(*opt.cleanup_cookies_path, ec)) fs::remove(*opt.cleanup_cookies_path, ec);
  // A pipeline's downloaded source goes whatever ended the run (a run that could not even start included).
  remove_cleanup_input(b, opt);
  {
    std::lock_guard l(s.mu);
    s.last_run_outputs = reported;
  }
  s.worker_done_event.set();
}

}  // namespace

Json Backend::_run_command(const std::string& binary_path, const std::string& arg_string, const RunOptions& options) {
  std::string error;
  auto args = split_command_args(arg_string, &error);
  if (!args) {
    JobSlot& s = *job_slot_;
    bool logged;
    {
      std::lock_guard l(s.mu);
      logged = s.job_started_at.has_value();
    }
    if (!logged) _log_job_start(binary_path + " " + arg_string);
    s.job_active = true;
    app_log(LogLevel::ERROR, "Command argument parsing failed: " + error);
    _js_append_log("ERROR parsing args: " + error);
    // A pipeline waiting on this phase must neither hang nor read the previous job's code.
    s.last_run_final_code = -1;
    s.last_run_cancelled = false;
    s.worker_done_event.set();
    if (options.signal_completion) _js_download_finished(-1);
    return Json{{"ok", false}};
  }
  return _run_command_argv(binary_path, std::move(*args), options);
}

Json Backend::_run_command_argv(const std::string& binary_path, std::vector<std::string> args,
                                const RunOptions& options) {
  JobSlot& s = *job_slot_;
  bool logged;
  {
    std::lock_guard l(s.mu);
    logged = s.job_started_at.has_value();
  }
  // A run the page started directly (not through the download dispatch) still gets its job start line.
  if (!logged) {
    std::vector<std::string> line{binary_path};
    line.insert(line.end(), args.begin(), args.end());
    _log_job_start(format_run_argv(line));
  }
  s.job_active = true;
  // ffmpeg runs: one .srt output per chosen subtitle track, and language maps matched to the input.
  args = ffmpeg::apply_subtitle_rewrites(binary_path, args);
  // ffmpeg runs: what the source holds (a display rotation, HDR, subtitles) kept in the output or told.
  {
    auto adapted = ffmpeg::apply_source_adaptations(binary_path, args);
    args = std::move(adapted.args);
    for (const auto& line : adapted.log_lines) _js_append_log(line);
  }
  {
    auto stems = temp_job_stems(args);
    auto target = cancel_output_target(binary_path, args);
    std::lock_guard l(s.mu);
    s.cancel_temp_stems = std::move(stems);
    s.cancel_output = std::move(target);
    s.cancel_partial.reset();
  }
  bool is_ytdlp = contains(ascii_lower(binary_path), "yt-dlp");
  if (is_ytdlp) {
    // The application's own leading options (its cookie file) are not the page's text.
    std::vector<std::string> inspect(args.begin() + std::min(options.own_leading_args, args.size()), args.end());
    if (options.info_json_fallback_url && !options.info_json_fallback_url->empty() &&
        std::count(args.begin(), args.end(), "--load-info-json") == 1) {
      auto it = std::find(inspect.begin(), inspect.end(), "--load-info-json");
      if (it + 1 != inspect.end()) {
        std::error_code ec;
        fs::path file = fs::weakly_canonical(fs::absolute(*(it + 1), ec), ec);
        fs::path cache = fs::weakly_canonical(foundation::app_paths().documents_dir / "cache" / "info_json", ec);
        std::string name = file.filename().string();
        if (!ec && file.parent_path() == cache && name.size() > 10 &&
            name.compare(name.size() - 10, 10, ".info.json") == 0)
          inspect.erase(it, it + 2);
      }
    }
    // The media pipeline's own title capture into its private folder (never text from the page).
    inspect = download::without_own_print_to_file(inspect);
    auto table = ytdlp_options(binary_path);
    auto bad = download::find_dangerous_ytdlp_arg(inspect, table ? &*table : nullptr);
    if (!bad) bad = download::find_out_of_job_write(inspect, "", table ? &*table : nullptr);
    if (bad) {
      // Logged and shown masked: a refused word may carry a secret option's value ("-Up<password>").
      std::string flag = download::refused_option_for_log(*bad, table ? &*table : nullptr);
      app_log(LogLevel::ERROR, "Blocked injected yt-dlp option: " + flag);
      _js_append_log("ERROR: blocked unsafe download option '" + flag +
                     "'. The URL or a field likely contains a stray quote (\").");
      s.last_run_final_code = -1;
      s.last_run_cancelled = false;
      s.worker_done_event.set();
      if (options.signal_completion) _js_download_finished(-1);
      return Json{{"ok", false}, {"error", "unsafe option blocked"}};
    }
    // The link goes after the end-of-options marker, so that no link can be read as an option.
    if (!args.empty() && std::find(args.begin(), args.end(), "--") == args.end()) {
      std::string last = ascii_lower(unquote(args.back()));
      if (starts_with(last, "http://") || starts_with(last, "https://")) args.insert(args.end() - 1, "--");
    }
  }
  if (!is_ytdlp && contains(ascii_lower(fs::path(binary_path).filename().string()), "ffmpeg")) {
    // Whatever the page's command text holds, ffmpeg writes only a media output outside the program's data,
    // and its side files beside that output.
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (auto bad = download::ffmpeg_write_refusal(args, _page_path_context(), cwd)) {
      const std::string shown = foundation::mask_secrets(*bad);
      app_log(LogLevel::ERROR, "Blocked ffmpeg output: " + shown);
      _js_append_log("ERROR: blocked unsafe output '" + shown + "'.");
      s.last_run_final_code = -1;
      s.last_run_cancelled = false;
      s.worker_done_event.set();
      if (options.signal_completion) _js_download_finished(-1);
      return Json{{"ok", false}, {"error", "unsafe option blocked"}};
    }
  }
  std::lock_guard tl(s.thread_mu);
  if (s.worker.joinable()) {
    if (s.worker.get_id() == std::this_thread::get_id()) s.worker.detach();
    else s.worker.join();
  }
  s.proc_started_event.clear();
  s.worker_done_event.clear();
  s.proc_paused = false;
  s.cancelled_by_user = false;
  s.last_run_cancelled = false;
  s.set_blocked(std::nullopt);
  WorkerInputs in{binary_path, std::move(args), options};
  s.worker = foundation::start_thread(
      "job-worker", [this, &s, in = std::move(in)]() mutable { run_worker(*this, s, std::move(in)); });
  return Json{{"ok", true}};
}

std::optional<int> Backend::_stop_running_job() {
  JobSlot& s = *job_slot_;
  auto p = s.get_proc();
  if (!p || p->exited()) return std::nullopt;
  int children = static_cast<int>(plateforme::list_descendants(p->pid()).size());
  if (s.job_active.load()) {
    // Like a cancel: the tree ends, partial output and temporary files go, and the job gets its one end.
    cancel_download();
  } else {
    p->terminate();
    if (!p->wait_for(2.0)) kill_tree(p);
  }
  _shutdown_job_slot();
  return children;
}

bool Backend::_job_running() { return job_slot_->job_active.load(); }

void Backend::_shutdown_job_slot() {
  JobSlot& s = *job_slot_;
  s.shutting_down = true;
  s.cancelled_by_user = true;
  if (auto p = s.get_proc()) kill_tree(p);
  std::lock_guard tl(s.thread_mu);
  if (s.worker.joinable()) {
    if (s.worker.get_id() == std::this_thread::get_id()) s.worker.detach();
    else s.worker.join();
  }
}

}  // namespace tarv::jobs
