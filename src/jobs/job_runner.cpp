// Starting a run and the worker: its attempts (line rules and retry policy in attempt_rules.h), the
// gallery-dl fallback and the run's end.

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "foundation/log.h"
#include "linkrules/file_names.h"
#include "linkrules/links.h"
#include "linkrules/option_guard.h"
#include "linkrules/output_rules.h"
#include "linkrules/own_options.h"
#include "linkrules/page_paths.h"
#include "foundation/masking.h"
#include "ffmpeg/output_prep.h"
#include "ffmpeg/source_adapt.h"
#include "mediainfo/iso_text_tracks.h"
#include "mediainfo/media_report.h"
#include "mediainfo/stream_facts.h"
#include "ffmpeg/subtitles.h"
#include "foundation/folders.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/regex.h"
#include "jobs/attempt_loop.h"
#include "jobs/backend.h"
#include "jobs/download_names.h"
#include "jobs/gallery_fallback.h"
#include "jobs/job_slot.h"
#include "jobs/progress_rules.h"
#include "jobs/run_files.h"
#include "jobs/seams.h"
#include "tools/first_use.h"
#include "tools/node_runtime.h"
#include "tools/tool_paths.h"
#include "plateforme/plateforme_process.h"
#include "cookies/cookie_source.h"
#include "foundation/threads.h"
#include "foundation/text.h"

namespace tarv::jobs {

namespace fs = std::filesystem;
using foundation::ascii_lower;

namespace {

bool contains(const std::string& s, std::string_view p) { return s.find(p) != std::string::npos; }
using foundation::starts_with;

std::string unquote(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}

// A produced file named like a tool's configuration is renamed with a "_" prefix, so that no later run of
// the tool (ours ignore configuration files; the user's own may not) reads a remote site's file as one.
// Candidates: the files the run reported (whatever their modification time: a tool sets it from the server's
// Last-Modified), and those names in the job's output folder created or changed since `since`; only a file
// the run made is renamed (a user's own configuration stays, whatever a tool's line says), and never onto
// a file that exists.
void rename_tool_config_outputs(Backend& b, const RunFiles& files, const std::vector<std::string>& cmd,
                                std::vector<std::string> produced, std::chrono::system_clock::time_point since,
                                const ProgressSink& sink) {
  try {
    std::vector<std::string> found;
    for (size_t i = 1; i + 1 < cmd.size(); ++i) {
      if (cmd[i] != "-o" && cmd[i] != "--output" && cmd[i] != "-D") continue;
      fs::path folder = cmd[i] == "-D" ? foundation::path_from_utf8(cmd[i + 1])
                                       : foundation::path_from_utf8(cmd[i + 1]).parent_path();
      if (folder.empty()) folder = ".";
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!linkrules::is_tool_config_name(foundation::path_to_utf8(it->path()))) continue;
        auto changed = foundation::last_change_time(it->path());
        if (changed && *changed + std::chrono::seconds(2) >= since)
          found.push_back(foundation::path_to_utf8(it->path()));
      }
      break;
    }
    produced.insert(produced.end(), found.begin(), found.end());
    std::sort(produced.begin(), produced.end());
    produced.erase(std::unique(produced.begin(), produced.end()), produced.end());
    for (const auto& f : produced) {
      if (!linkrules::is_tool_config_name(f) || !files.made_by_run(f)) continue;
      std::error_code ec;
      auto st = fs::symlink_status(foundation::path_from_utf8(f), ec);
      if (ec || !fs::is_regular_file(st)) continue;
      const fs::path p(foundation::path_from_utf8(f));
      fs::path target = p;
      bool renamed = false;
      for (int k = 0; k < 20 && !renamed; ++k) {
        target = p.parent_path() / foundation::path_from_utf8("_" + foundation::path_to_utf8(target.filename()));
        renamed = foundation::rename_no_replace(p, target);
      }
      if (!renamed) continue;
      b._js_append_log("[Info] Renamed " + foundation::path_to_utf8(p.filename()) + " to " +
                       foundation::path_to_utf8(target.filename()) + " (a tool would read it as its configuration)");
      sink.output(foundation::path_to_utf8(target));
    }
  } catch (...) {
    // Renaming is best effort; the files stay where the tool wrote them.
  }
}

// The other files the run made in its folders (a playlist's entries; the download itself was named by
// report_downloaded_file) whose name would run on a double-click get a harmless ".txt" tail, and the log says
// so; one the run reported is reported again under its new name. A file of the user's is never renamed.
void give_runnable_outputs_harmless_names(Backend& b, const RunFiles& files, const std::vector<std::string>& reported,
                                          const ProgressSink& sink) {
  try {
    std::vector<fs::path> candidates;
    for (const auto& r : reported) candidates.push_back(foundation::path_from_utf8(r));
    for (const auto& folder : files.folders()) {
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        candidates.push_back(it->path());
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const auto& c : candidates) {
      const std::string was = foundation::path_to_utf8(c);
      if (!linkrules::runnable_extension(was) || !files.made_by_run(was)) continue;
      const auto now = give_runnable_file_harmless_name(c);
      if (!now) continue;
      const std::string name = foundation::path_to_utf8(c.filename());
      b._js_append_log("[Info] Saved as " + foundation::path_to_utf8(now->filename()) + " (was " + name + ")" +
                       runnable_rename_note(name));
      if (std::find(reported.begin(), reported.end(), was) != reported.end())
        sink.output(foundation::path_to_utf8(*now));
    }
  } catch (...) {
    // Renaming is best effort; the files stay where the tool wrote them.
  }
}

// A run's clean-up path comes from the page: it is removed only under delete_file's rule (a media or
// partial file that a job produced or that lies in the output folder). True when it was removed.
bool remove_cleanup_input(Backend& b, const Backend::RunOptions& opt) {
  if (!opt.cleanup_input_path) return false;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(foundation::path_from_utf8(*opt.cleanup_input_path), ec))) return false;
  if (auto refusal =
          linkrules::removal_refusal(foundation::path_from_utf8(*opt.cleanup_input_path), b._page_path_context())) {
    foundation::log_warning("Clean-up path kept (" + *refusal + "): " + *opt.cleanup_input_path);
    return false;
  }
  return fs::remove(foundation::path_from_utf8(*opt.cleanup_input_path), ec);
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

// A tool that is missing and could not be installed on first use: the job ends with that reason.
struct ToolUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// yt-dlp or gallery-dl missing on Windows: installed now from its release, the job's log showing how it goes.
// The program to run afterwards; ToolUnavailable when it could not be installed.
std::string ready_tool(Backend& b, const std::string& binary_path) {
  const std::string lower = ascii_lower(foundation::path_to_utf8(foundation::path_from_utf8(binary_path).filename()));
  const std::string name = starts_with(lower, "yt-dlp")       ? "yt-dlp"
                           : starts_with(lower, "gallery-dl") ? "gallery-dl"
                                                              : "";
  auto report = [&b](const std::string& line) { b._js_append_log(line); };
  std::string ready = binary_path;
  if (!name.empty() && tools::first_use_install_applies(name)) {
    auto r = tools::ensure_tool(name, report);
    if (!r.ok) throw ToolUnavailable(r.error);
    ready = foundation::path_to_utf8(r.path);
  }
  // yt-dlp's JavaScript runtime, installed on first use too (a failure is said, and the run goes on).
  if (name == "yt-dlp" && tools::node_install_applies()) tools::ensure_node_runtime(report);
  return ready;
}

// A "--js-runtimes node" given while no Node.js was found points at the program installed since.
void point_js_runtimes_at_node(std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--js-runtimes" && args[i + 1] == "node")
      if (auto node = tools::node_runtime_path()) args[i + 1] = "node:" + *node;
}

struct WorkerInputs {
  std::string binary_path;
  std::vector<std::string> args_list;
  Backend::RunOptions opt;
  std::optional<CancelOutput> output;         // an ffmpeg run's output file, and whether it was there before the run
  std::optional<std::string> strip_hdr10_of;  // a tone-mapped MP4's output, whose HDR10 boxes go at the end
  std::optional<std::string> temp_folder;     // files the run reads (covers to attach), removed after it
};

// The output file a failed ffmpeg run left (empty, or a partial file no player reads whole) goes under the
// one path rule (its folder as the root), and only when the run made it: a file that was already there
// (ffmpeg's -n refused to write over it) is not the run's. Answers what went: "empty", "partial" or none.
std::optional<std::string> remove_output_of_failed_run(const WorkerInputs& in, const std::vector<std::string>& cmd) {
  if (!in.output || in.output->existed_before) return std::nullopt;
  const auto file = ffmpeg::ffmpeg_output_file(cmd);
  if (!file) return std::nullopt;
  const fs::path path = foundation::path_from_utf8(*file);
  if (path != foundation::path_from_utf8(in.output->path)) return std::nullopt;
  const bool empty = seams::empty_ffmpeg_output(cmd).has_value();
  if (linkrules::remove_by_rule(path, linkrules::job_folder_context(path.parent_path()))) return std::nullopt;
  return empty ? "empty" : "partial";
}

RunFacts run_facts(const WorkerInputs& in, const std::vector<std::string>& cmd) {
  const auto& opt = in.opt;
  RunFacts r;
  r.is_ytdlp = contains(ascii_lower(in.binary_path), "yt-dlp");
  r.gallery_only = r.is_ytdlp && opt.confirmed_image_gallery;
  r.max_attempts = r.gallery_only ? 0 : 3;
  const std::string fallback_link = opt.info_json_fallback_url.value_or("");
  const bool has_load_info = std::find(cmd.begin(), cmd.end(), "--load-info-json") != cmd.end();
  if (r.is_ytdlp) {
    for (const auto& a : cmd) r.targets_youtube = r.targets_youtube || linkrules::is_youtube_url(a);
    r.targets_youtube = r.targets_youtube || (has_load_info && linkrules::is_youtube_url(fallback_link));
    for (const auto& a : cmd)
      r.targets_instagram = r.targets_instagram || linkrules::service_from_url(a) == "instagram";
    r.targets_instagram = r.targets_instagram || linkrules::service_from_url(fallback_link) == "instagram";
  }
  r.original_cookie_args = seams::cookie_args_of(cmd);
  return r;
}

// The link the gallery-dl fallback is given: the dispatch's, else the command's last argument.
std::optional<std::string> gallery_link(const WorkerInputs& in) {
  if (in.opt.info_json_fallback_url && !in.opt.info_json_fallback_url->empty()) return in.opt.info_json_fallback_url;
  if (!in.args_list.empty()) return unquote(in.args_list.back());
  return std::nullopt;
}

// A confirmed image gallery: gallery-dl alone.
void finish_gallery_only_run(Backend& b, JobSlot& s, const WorkerInputs& in, const RunFacts& run, const RetryState& st,
                             ProgressRange range, const std::vector<std::string>& reported,
                             std::chrono::system_clock::time_point run_started, const RunFiles& files,
                             const ProgressSink& sink) {
  const auto& opt = in.opt;
  s.proc_started_event.set();
  auto url = gallery_link(in);
  GalleryOptions g;
  g.range_limit = opt.gallery_dl_range;
  g.expected_count = opt.gallery_expected_count;
  g.images_only = opt.gallery_images_only;
  g.convert_to_temp = opt.gallery_convert_to_temp;
  g.progress_scale = [range](double raw) { return range.scale(raw); };
  g.auth_source = opt.auth_source;
  g.title = opt.gallery_title;
  bool ok =
      url && try_gallery_dl_fallback(b, s, *url, seams::with_original_cookies(st.cmd, run.original_cookie_args), g);
  int code;
  if (s.cancelled_by_user.exchange(false)) {
    s.last_run_cancelled = true;
    code = 130;
  } else {
    code = ok ? 0 : -1;
  }
  s.last_run_final_code = code;
  rename_tool_config_outputs(b, files, st.cmd, reported, run_started, sink);
  give_runnable_outputs_harmless_names(b, files, reported, sink);
  if (opt.signal_completion && !s.last_run_cancelled) b._js_download_finished(code);
}

// A yt-dlp link that failed on a site gallery-dl knows: gallery-dl gets its turn. The run's final code.
int gallery_fallback_after_failure(Backend& b, JobSlot& s, const WorkerInputs& in, const RunFacts& run,
                                   const RetryState& st, const AttemptsOutcome& o, int final_code) {
  GalleryOptions g;
  g.range_limit = in.opt.gallery_dl_range;
  g.auth_source = in.opt.auth_source;
  bool ok = try_gallery_dl_fallback(b, s, *gallery_link(in),
                                    seams::with_original_cookies(st.cmd, run.original_cookie_args), g);
  if (s.cancelled_by_user.exchange(false)) {
    s.last_run_cancelled = true;
    return 130;
  }
  if (ok) return 0;
  if (s.last_gallery_fallback_login_required) {
    b._js_append_log(
        "[Image Fallback] gallery-dl was redirected to a login page -- the connected account's "
        "session looks invalid or expired.");
    b._js_append_log("ERROR: Login required -- reconnect this account in Settings > Accounts.");
  } else {
    std::string joined;
    for (const auto& l : o.last_lines) joined += (joined.empty() ? "" : "\n") + l;
    std::string original_error = linkrules::extract_ytdlp_error(joined);
    b._js_append_log("[Image Fallback] gallery-dl did not find anything to download either -- original error: " +
                     original_error);
    b._js_append_log("ERROR: " + original_error);
  }
  return final_code;
}

// The file a yt-dlp run downloaded, named after what it is (its container's extension, and the server's
// name when the link's own said nothing; a page's one embedded video under the page's title, not yt-dlp's
// numbered one; a two-phase job's temporary source keeps its stem), then reported.
// A file found in place is reported as it is. A file the run did not make (a line a title forged may name
// any file of the folder) is neither renamed nor reported.
void report_downloaded_file(Backend& b, JobSlot& s, const WorkerInputs& in, const AttemptsOutcome& o, bool hold_outputs,
                            const RunFiles& files, const ProgressSink& sink) {
  std::string file = *o.out.ytdlp_last_download_dest;
  if (!files.made_by_run(file)) {
    foundation::log_warning("A tool named a file this run did not make; not taken as its download: " + file);
    return;
  }
  const bool kept = std::find(o.out.ytdlp_kept.begin(), o.out.ytdlp_kept.end(), file) != o.out.ytdlp_kept.end();
  {
    std::lock_guard l(s.mu);
    s.last_run_single_embed = o.out.ytdlp_single_page_embed();
  }
  if (!kept) {
    auto named = name_downloaded_file(foundation::path_from_utf8(file), gallery_link(in), hold_outputs,
                                      o.out.ytdlp_single_page_embed());
    if (named.renamed) {
      const std::string now = foundation::path_to_utf8(named.path);
      const std::string was = foundation::path_to_utf8(foundation::path_from_utf8(file).filename());
      b._js_append_log("[Info] Saved as " + foundation::path_to_utf8(named.path.filename()) + " (was " + was + ")" +
                       (named.runnable ? runnable_rename_note(was) : ""));
      file = now;
    }
    if (named.served) {
      std::lock_guard l(s.mu);
      s.last_run_served_title = named.served;
    }
  }
  sink.output(file);
}

// The end of a run whose last attempt exited: its code, the file it wrote, the gallery-dl fallback.
void finish_tool_run(Backend& b, JobSlot& s, const WorkerInputs& in, const RunFacts& run, const RetryState& st,
                     const AttemptsOutcome& o, const std::vector<std::string>& reported, bool hold_outputs,
                     std::chrono::system_clock::time_point run_started, const RunFiles& files,
                     const ProgressSink& sink) {
  const auto& opt = in.opt;
  const auto& cmd = st.cmd;
  int final_code = s.get_proc()->wait();
  if (o.output_already_exists && final_code == 0) {
    final_code = -1;
    b._js_append_log("[Error] Output file already exists and Overwrite is off -- nothing was written.");
  } else if (st.taken_by_other && final_code == 0) {
    final_code = -1;
    b._js_append_log("[Error] " + *st.taken_by_other +
                     " is already there and was not made by this download -- nothing was downloaded.");
  } else if (!run.is_ytdlp && final_code != 0) {
    if (auto gone = remove_output_of_failed_run(in, cmd))
      b._js_append_log(*gone == "empty" ? "[Cleanup] Removed the empty output file left by the failed conversion."
                                        : "[Cleanup] Removed the partial output file left by the failed conversion.");
  }
  // The page's job card says why a conversion failed: ffmpeg's own last error line.
  if (in.output && final_code != 0 && !s.last_run_cancelled && !s.cancelled_by_user.load())
    if (auto why = ffmpeg::ffmpeg_error_line(o.last_lines)) {
      std::lock_guard l(s.mu);
      s.last_run_error = *why;
    }
  if (run.is_ytdlp && final_code == 0) {
    // Files of a list found in place (its entries kept from before) are the list's.
    for (const auto& kept : o.out.ytdlp_kept)
      if (kept != o.out.ytdlp_last_download_dest) sink.output(kept);
  }
  if (run.is_ytdlp && final_code == 0 && !o.out.ytdlp_output_detected && o.out.ytdlp_last_download_dest)
    report_downloaded_file(b, s, in, o, hold_outputs, files, sink);
  // A download that failed leaves none of its partial file (a full disk, a lost connection).
  if (run.is_ytdlp && final_code != 0 && !s.last_run_cancelled && o.out.ytdlp_last_download_dest &&
      !st.made_by_job.empty() &&
      remove_partial_download(*o.out.ytdlp_last_download_dest,
                              [&files](const std::string& piece) { return files.made_by_run(piece); }) > 0)
    b._js_append_log("[Cleanup] Removed the partial download of " +
                     foundation::path_to_utf8(foundation::path_from_utf8(*o.out.ytdlp_last_download_dest).filename()));
  if (!run.is_ytdlp && final_code == 0 && in.strip_hdr10_of && !ffmpeg::strip_hdr10_boxes(*in.strip_hdr10_of))
    b._js_append_log("[HDR] The source's HDR10 metadata could not be taken out of the SDR file.");
  // A finished ffmpeg run names the file it wrote, so that the page can open it and show it in its folder.
  if (!run.is_ytdlp && final_code == 0) {
    auto target = cancel_output_target(in.binary_path, std::vector<std::string>(cmd.begin() + 1, cmd.end()));
    std::error_code fec;
    const fs::path written = target ? foundation::path_from_utf8(target->path) : fs::path();
    if (target && fs::is_regular_file(written, fec))
      sink.output(foundation::path_to_utf8(fs::absolute(written, fec).lexically_normal()));
  }
  auto url = gallery_link(in);
  if (run.is_ytdlp && final_code != 0 && url && linkrules::is_gallery_dl_capable_domain(*url) &&
      !o.instagram_rate_limited)
    final_code = gallery_fallback_after_failure(b, s, in, run, st, o, final_code);
  s.last_run_final_code = final_code;
  rename_tool_config_outputs(b, files, cmd, reported, run_started, sink);
  give_runnable_outputs_harmless_names(b, files, reported, sink);
  if (remove_cleanup_input(b, opt)) b._js_append_log("[Media Pipeline] Temporary source file cleaned up.");
  if (opt.signal_completion && !s.last_run_cancelled) b._js_download_finished(final_code);
}

// A run that could not go on (a tool that did not start, a failure inside): said in the job's log and
// ended as failed, or as cancelled when a cancel came meanwhile.
void run_failed(Backend& b, JobSlot& s, const WorkerInputs& in, const std::string& what) {
  foundation::log_error("Process execution failed (binary=" +
                        foundation::path_to_utf8(foundation::path_from_utf8(in.binary_path).filename()) + "): " + what);
  b._js_append_log("ERROR running process: " + what);
  s.last_run_final_code = -1;
  if (s.cancelled_by_user.exchange(false)) {
    s.last_run_cancelled = true;
    s.last_run_final_code = 130;
  } else if (in.opt.signal_completion) {
    b._js_download_finished(-1);
  }
}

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
                    nullptr, nullptr};
  // What the job's folders hold before the run: a file that was there, unchanged, is never the run's. A
  // cancel reads the same record.
  std::shared_ptr<const RunFiles> recorded;
  {
    std::vector<std::string> whole{in.binary_path};
    whole.insert(whole.end(), in.args_list.begin(), in.args_list.end());
    const bool ytdlp = contains(ascii_lower(in.binary_path), "yt-dlp");
    recorded = std::make_shared<const RunFiles>(RunFiles::before_run(job_output_folders(ytdlp, whole), run_started));
    {
      std::lock_guard l(s.mu);
      s.run_files = recorded;
    }
    sink.in_job = [recorded](const std::string& path) { return recorded->in_job(path).has_value(); };
    sink.runs_own = [recorded](const std::string& path) { return recorded->may_be_runs(path); };
    // Every file the run reports passes the same tests, whichever rule found it.
    sink.output = [out = sink.output, recorded](const std::string& path) {
      if (!recorded->in_job(path))
        foundation::log_warning("A tool named a file outside its job; not taken as an output: " + path);
      else if (!recorded->may_be_runs(path))
        foundation::log_warning("A tool named a file that was there before the run; not taken as an output: " + path);
      else out(path);
    };
  }
  const RunFiles& files = *recorded;
  try {
    std::string ready = ready_tool(b, in.binary_path);
    if (ready != in.binary_path && s.cancelled_by_user.load())
      throw ToolUnavailable("cancelled while the tool was installed");
    in.binary_path = ready;
    if (contains(ascii_lower(in.binary_path), "yt-dlp")) point_js_runtimes_at_node(in.args_list);
    RetryState st;
    st.cmd = {in.binary_path};
    st.cmd.insert(st.cmd.end(), in.args_list.begin(), in.args_list.end());
    const RunFacts run = run_facts(in, st.cmd);
    st.is_ytdlp = run.is_ytdlp;
    st.targets_youtube = run.targets_youtube;
    st.info_json_retry_url = opt.info_json_fallback_url;
    st.info_json_key = opt.info_json_fallback_key;
    st.youtube_session_path = opt.youtube_session_path;
    st.auth_profile_dir = foundation::app_paths().auth_profile_dir;
    st.used_auth_profile = any_arg_contains(st.cmd, "authprofile", true);
    s.set_blocked(std::nullopt);
    {
      std::lock_guard l(s.mu);
      s.last_run_served_title.reset();
      s.last_run_single_embed = false;
    }
    AttemptsOutcome o;
    if (auto failed = run_attempts(b, s, run, st, o, range, sink, reported)) {
      run_failed(b, s, in, *failed);
    } else if (run.gallery_only) {
      finish_gallery_only_run(b, s, in, run, st, range, reported, run_started, files, sink);
    } else if (s.cancelled_by_user.exchange(false)) {
      s.last_run_cancelled = true;
      s.last_run_final_code = 130;
      remove_cleanup_input(b, opt);
    } else if (!s.get_proc()) {
      s.last_run_final_code = -1;
      if (opt.signal_completion) b._js_download_finished(-1);
    } else {
      finish_tool_run(b, s, in, run, st, o, reported, hold_outputs, run_started, files, sink);
    }
  } catch (const ToolUnavailable& e) {
    // A cancel during the installation ends the job as a cancel (its end was sent by cancel_download).
    if (s.cancelled_by_user.exchange(false)) {
      s.last_run_cancelled = true;
      s.last_run_final_code = 130;
    } else {
      foundation::log_error(e.what());
      b._js_append_log(std::string("[Error] ") + e.what());
      s.last_run_final_code = -1;
      if (opt.signal_completion) b._js_download_finished(-1);
    }
  } catch (const std::exception& e) {
    run_failed(b, s, in, e.what());
  } catch (...) {
    b._js_append_log("ERROR running process: unknown failure");
    s.last_run_final_code = -1;
    if (opt.signal_completion) b._js_download_finished(-1);
  }
  std::error_code ec;
  if (opt.cleanup_cookies_path && fs::exists(foundation::path_from_utf8(*opt.cleanup_cookies_path), ec))
    fs::remove(foundation::path_from_utf8(*opt.cleanup_cookies_path), ec);
  if (in.temp_folder) fs::remove_all(foundation::path_from_utf8(*in.temp_folder), ec);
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
    foundation::log_error("Command argument parsing failed: " + error);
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
  std::optional<std::string> strip_hdr10_of;
  std::optional<std::string> temp_folder;
  {
    // An MP4 or MOV says what matters in its own boxes, a Matroska or WebM file in its Tracks element: no
    // ffprobe start (a sixth of a short job) for them.
    std::vector<std::string> unread_tracks;
    auto adapted = ffmpeg::apply_source_adaptations(binary_path, args, [&](const std::string& input) {
      const size_t colon = input.find(':');  // a protocol ("pipe:", "http:"), not a drive letter
      const bool local = input != "-" && (colon == std::string::npos || colon == 1);
      // MP4's WebVTT: a data stream to this ffmpeg, which no output of it can hold.
      for (const auto& t : local ? mediainfo::wvtt_tracks(input) : std::vector<mediainfo::WvttTrack>{})
        unread_tracks.push_back("[Subtitles] The source's WebVTT subtitle track (MP4 wvtt" +
                                (t.language.empty() ? std::string() : ", " + t.language) +
                                ") cannot be read by this ffmpeg: it is left out.");
      if (auto known = local ? mediainfo::iso_source_video(input) : std::nullopt) return known;
      if (auto known = local ? mediainfo::matroska_source_video(input) : std::nullopt) return known;
      auto probed = ffmpeg::probe_source_video(input);
      if (probed && local) mediainfo::fill_colour_from_matroska_head(input, *probed);
      return probed;
    });
    args = std::move(adapted.args);
    for (const auto& line : unread_tracks) _js_append_log(line);
    for (const auto& line : adapted.log_lines) _js_append_log(line);
    strip_hdr10_of = std::move(adapted.strip_hdr10_of);
    temp_folder = std::move(adapted.temp_folder);
  }
  const std::optional<CancelOutput> output = cancel_output_target(binary_path, args);
  {
    auto stems = temp_job_stems(args);
    std::lock_guard l(s.mu);
    s.cancel_temp_stems = std::move(stems);
    s.cancel_output = output;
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
        fs::path file = fs::weakly_canonical(fs::absolute(foundation::path_from_utf8(*(it + 1)), ec), ec);
        fs::path cache = fs::weakly_canonical(foundation::app_paths().documents_dir / "cache" / "info_json", ec);
        std::string name = foundation::path_to_utf8(file.filename());
        if (!ec && file.parent_path() == cache && name.size() > 10 &&
            name.compare(name.size() - 10, 10, ".info.json") == 0)
          inspect.erase(it, it + 2);
      }
    }
    // The media pipeline's own title capture into its private folder (never text from the page).
    inspect = linkrules::without_own_print_to_file(inspect);
    auto table = ytdlp_options(binary_path);
    auto bad = linkrules::find_dangerous_ytdlp_arg(inspect, table ? &*table : nullptr);
    if (!bad) bad = linkrules::find_out_of_job_write(inspect, "", table ? &*table : nullptr);
    if (bad) {
      // Logged and shown masked: a refused word may carry a secret option's value ("-Up<password>").
      std::string flag = linkrules::refused_option_for_log(*bad, table ? &*table : nullptr);
      foundation::log_error("Blocked injected yt-dlp option: " + flag);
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
  if (!is_ytdlp &&
      contains(ascii_lower(foundation::path_to_utf8(foundation::path_from_utf8(binary_path).filename())), "ffmpeg")) {
    // Whatever the page's command text holds, ffmpeg writes only a media output outside the program's data,
    // and its side files beside that output.
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (auto bad = linkrules::ffmpeg_write_refusal(args, _page_path_context(), cwd)) {
      const std::string shown = foundation::mask_secrets(*bad);
      foundation::log_error("Blocked ffmpeg output: " + shown);
      _js_append_log("ERROR: blocked unsafe output '" + shown + "'.");
      if (temp_folder) fs::remove_all(foundation::path_from_utf8(*temp_folder), ec);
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
  WorkerInputs in{binary_path, std::move(args), options, output, std::move(strip_hdr10_of), std::move(temp_folder)};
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
