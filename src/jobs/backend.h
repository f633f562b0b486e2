// Backend: the job slot and its runner, and the page's sink. The page reaches it only through the page-API
// table (app/pageapi/), whose rows call the subsystems' own functions and hand a Backend to those that run
// jobs or call the page back. Each page call runs on its own thread, so every shared field is locked or
// atomic.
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
#include "foundation/guarded.h"
#include "jobs/page_sink.h"
#include "jobs/progress_rules.h"
#include "plateforme/fwd.h"

namespace tarv::jobs {

class Event;

class Backend {
 public:
  explicit Backend(std::shared_ptr<PageSink> sink = nullptr);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  void set_sink(std::shared_ptr<PageSink> sink);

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
  // `args`: ffmpeg's command text without the program.
  Json run_ffmpeg(const std::string& args, bool signal_completion = true, const ProgressRange& progress_range = {},
                  const std::optional<std::string>& cleanup_input_path = std::nullopt);
  // `args`: yt-dlp's command text without the program, or its argument list (taken as is, not re-split).
  Json run_ytdlp(const Json& args, bool signal_completion = true, const ProgressRange& progress_range = {},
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
  linkrules::PathRuleContext _page_path_context();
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
  // ---- Callbacks into the page (any thread) ----
  // window.reactCallbacks?.onX(args...); a failure is only logged.
  void _call_react_callback(std::string_view name, const Json& args);
  // window.<name>(args...) for the page functions ("tarvAppendLog", "tarvDownloadPaused", ...).
  void _call_page_function(std::string_view name, const Json& args);

  // The page this Backend calls back (none in a headless run).
  std::shared_ptr<PageSink> sink() const;

 private:
  mutable std::mutex sink_mutex_;
  std::shared_ptr<PageSink> sink_;
};

}  // namespace tarv::jobs
