// Backend: the job slot and its runner, the page's sink, and the state the job runner shares with link probes
// and site sessions. The page reaches it only through the page-API table (app/pageapi/), whose rows call the
// subsystems' own functions and hand a Backend to those that run jobs or call the page back. Each page call
// runs on its own thread, so every shared field is locked or atomic.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "linkrules/page_paths.h"
#include "foundation/json.h"
#include "jobs/guarded.h"
#include "jobs/page_sink.h"

namespace tarv::plateforme {
class ChildProcess;
}

namespace tarv::jobs {

class Event;

class Backend {
 public:
  explicit Backend(std::shared_ptr<PageSink> sink = nullptr);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  void set_sink(std::shared_ptr<PageSink> sink);

  // The finished-process record of one link-probe tool run, shared read-only by every caller of that run.
  struct FinishedRun {
    std::vector<std::string> args;  // the argument list run (before the UTF-8 output options)
    int returncode = -1;            // -1 after a time-out
    std::string stdout_text;
    std::string stderr_text;
  };
  using RunResult = std::shared_ptr<const FinishedRun>;

  // ---- Back-end core and job runner (subsystem 5) ----
  // One tool run at a time on a worker thread; every job ends with exactly one onComplete.
  // Options of one run, fixed when its worker starts.
  struct RunOptions {
    bool signal_completion = true;
    double range_start = 0;
    double range_end = 100;
    std::optional<std::string> cleanup_input_path;
    std::optional<std::string> cleanup_cookies_path;
    std::optional<std::string> gallery_dl_range;
    bool confirmed_image_gallery = false;
    std::optional<long long> gallery_expected_count;
    bool gallery_images_only = false;
    bool gallery_convert_to_temp = false;
    std::string auth_source = "none";
    std::optional<std::string> info_json_fallback_url;
    std::optional<std::string> info_json_fallback_key;
    std::optional<std::string> gallery_title;
    std::optional<std::string> youtube_session_path;
    size_t own_leading_args = 0;  // options the application put in front (its own cookies): not inspected
  };
  // `args`: ffmpeg's command text without the program. `progress_range`: [start, end].
  Json run_ffmpeg(const std::string& args, bool signal_completion = true,
                  const Json& progress_range = Json::array({0, 100}),
                  const std::optional<std::string>& cleanup_input_path = std::nullopt);
  // `args`: yt-dlp's command text without the program, or its argument list (taken as is, not re-split).
  Json run_ytdlp(const Json& args, bool signal_completion = true, const Json& progress_range = Json::array({0, 100}),
                 const std::optional<std::string>& cookies_txt = std::nullopt,
                 const std::optional<std::string>& gallery_dl_range = std::nullopt,
                 bool confirmed_image_gallery = false, std::optional<long long> gallery_expected_count = std::nullopt,
                 bool gallery_images_only = false, bool gallery_convert_to_temp = false,
                 const std::optional<std::string>& gallery_title = std::nullopt);
  Json cancel_download();
  Json pause_download();
  Json resume_download();
  Json get_last_run_commands();
  Json report_frontend_ready();

  // The one door of a yt-dlp or ffmpeg run into the job slot (command text, tokenised here).
  Json _run_command(const std::string& binary_path, const std::string& arg_string, const RunOptions& options);
  // The same with an argument list that is not tokenised again.
  Json _run_command_argv(const std::string& binary_path, std::vector<std::string> args, const RunOptions& options);
  void _js_append_log(std::string_view line);
  void _log_job_start(std::string_view command);
  void _js_download_finished(int code);
  void _js_download_finished_unless_cancelled(int code);
  // Frees the job slot of a job refused before it ran (its options did not convert): no job end is sent,
  // but the slot no longer counts as busy.
  void _release_job_slot();
  void _record_run_command(const std::vector<std::string>& argv);
  // Files the jobs of this process reported as their output (any thread).
  void _record_job_output(const std::string& path);
  bool _is_recorded_job_output(const std::string& path);
  // What the one path rule of page calls (delete_file, a run's clean-up path, ffmpeg's outputs) knows of
  // this program: its data and install folders, the folders picked in its dialogs and the files jobs produced.
  download::PathRuleContext _page_path_context();
  // The job slot, shared with the subsystems that run job steps themselves (pipelines, conversions).
  struct JobSlot& _job_slot() {
    return *job_slot_;
  }
  // Ends a running job tree and waits for the worker; called when the Backend goes.
  void _shutdown_job_slot();
  // The application's end: stops a running job's tree (terminate, 2 s, then kill) and answers how many
  // child processes it had; none when no job was running.
  std::optional<int> _stop_running_job();
  // A job holds the slot (between its start and its one job end).
  bool _job_running();

 private:
  std::shared_ptr<struct JobSlot> job_slot_;
  void finish_job(int code);

 public:
  // ---- Download dispatch and output rules (subsystem 7) ----
  // Runs one JobCommand: plain runs answer at once, local conversions and pipelines as their phases say.
  Json start_download(const Json& command, const Json& cookies_txt = nullptr, const Json& gallery_dl_range = nullptr,
                      const Json& confirmed_image_gallery = false, const Json& gallery_expected_count = nullptr,
                      const Json& gallery_images_only = false);

  // ---- Remote media information (subsystem 8; bodies in download/) ----
  // Link cards, playlists, gallery posts and their cancel. Each blocks its bridge thread for its tool runs,
  // except start_video_info_batch, which answers at once and ends with onVideoInfoBatchDone. Never throw.
  Json probe_gallery_post(const Json& url, const Json& cookies_txt = nullptr);
  Json get_gallery_post_preview(const Json& url, const Json& cookies_txt = nullptr, const Json& quoted = false);
  Json cancel_video_info();
  Json start_video_info_batch(const Json& batch_id, const Json& targets, const Json& skip_cookies = false);
  Json get_playlist_urls(const Json& playlist_url);
  Json get_video_info(const Json& url, const Json& skip_cookies = false, const Json& playlist_item_index = nullptr,
                      const Json& cookies_txt = nullptr);
  // One probe run per key among concurrent callers; a result `keep` accepts is handed out again for 600 s.
  RunResult _coalesced_run(const std::vector<std::string>& key, const std::function<RunResult()>& runner,
                           const std::function<bool(const FinishedRun&)>& keep);
  Json _summarize_video_info_output(const std::string& url, const std::string& output,
                                    std::optional<long long> playlist_item_index = std::nullopt,
                                    bool is_playlist_url = false, bool cookies_failed = false,
                                    const std::optional<std::string>& cookies_txt = std::nullopt);
  std::pair<bool, Json> _amplify_video_is_own_media(const std::string& url,
                                                    const std::optional<std::string>& cookies_txt = std::nullopt);

  // ---- Site sessions and sign-in (subsystem 9; bodies in sessions/) ----
  Json fetch_remote_thumbnail(const Json& image_url, const Json& page_url);
  Json open_auth_window(const Json& service, const Json& url);
  Json check_auth_status();
  Json verify_service_session(const Json& service_name);
  Json delete_service_cookies(const Json& service_name);
  Json clean_auth_profile();
  // A site refused the credentials of a real operation (refusal memory, player release, and the snapshot's
  // revocation when the request sent it). Defined in jobs/seams.cpp beside the runner, its first caller.
  void _mark_session_invalid(const std::string& service_name, const std::string& auth_source = "none",
                             const std::optional<std::string>& cookies_txt = std::nullopt);
  bool _auth_popup_running();
  // Ends every tracked popup (terminate, 2 s, kill); true when one was running.
  bool _stop_auth_popups();

  // ---- Callbacks into the page (any thread) ----
  // window.reactCallbacks?.onX(args...); a failure is only logged.
  void _call_react_callback(std::string_view name, const Json& args);
  // window.<name>(args...) for the page functions ("tarvAppendLog", "tarvDownloadPaused", ...).
  void _call_page_function(std::string_view name, const Json& args);

  // ---- Instance state read and written by several subsystems (not part of the page API) ----
  // The job slot's own fields are declared with the job runner (subsystem 5's section).
  // Link information (subsystem 8): the live tool processes of link probes (killed together on cancel), the
  // cancellation generation, and coalesced probe runs: kept results by run key with their wall-clock time,
  // and one slot per run in flight (a one-shot event and the shared, immutable finished-run record).
  struct InflightSlot {
    std::shared_ptr<Event> event;
    Guarded<RunResult> result;
  };
  struct InfoRuns {
    std::vector<std::shared_ptr<plateforme::ChildProcess>> procs;       // _info_procs
    std::map<std::string, std::pair<double, RunResult>> run_memo;       // _run_memo
    std::map<std::string, std::shared_ptr<InflightSlot>> run_inflight;  // _run_inflight
    int active_batches = 0;                                             // batch workers still running
  };
  Guarded<InfoRuns> info_runs_;
  std::atomic<uint64_t> info_cancel_gen_{0};  // _info_cancel_gen
  // Cancels every link probe and waits (a bounded while) for the batch workers to end; called when the
  // Backend goes, so no worker outlives what it uses.
  void _stop_info_probes();
  Guarded<std::set<std::string>> session_invalid_services_;  // _session_invalid_services (subsystem 9)
  // auth_process: every sign-in popup started and still tracked (subsystem 9); all of them are tested for
  // "running" and all of them are ended at shutdown.
  Guarded<std::vector<std::shared_ptr<plateforme::ChildProcess>>> auth_processes_;

  // The page this Backend calls back (none in a headless run).
  std::shared_ptr<PageSink> sink() const;

 private:
  mutable std::mutex sink_mutex_;
  std::shared_ptr<PageSink> sink_;
};

}  // namespace tarv::jobs
