// Backend: the page's API facade. Each public method (no leading "_") is reachable from the page through
// the page-API table in app/; each call runs on its own thread, so every shared field is locked or atomic.
// Method bodies live in the folder of the subsystem that owns them.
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

#include "foundation/json.h"
#include "jobs/backend_state.h"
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

  // ---- Application foundation (subsystem 1) ----
  // Settings, presets, page log relay and history; bodies in backend_foundation.cpp call foundation/.
  Json save_app_settings(const Json& settings_json);
  Json load_app_settings();
  Json save_settings(const Json& settings);
  Json get_settings();
  Json save_custom_presets(const Json& presets_json);
  Json load_custom_presets();
  Json save_custom_gif_presets(const Json& presets_json);
  Json load_custom_gif_presets();
  Json save_custom_image_presets(const Json& presets_json);
  Json load_custom_image_presets();
  // Uses the save dialog the window shell registered (foundation::set_save_dialog); fails while none is.
  Json export_presets_dialog(const Json& is_gif_mode, const Json& is_image_mode = false);
  Json log_frontend(const Json& level, const Json& message);
  Json get_history();
  Json add_to_history(const Json& item);
  Json remove_history_item(const Json& item_id);
  Json clear_history();
  std::string _get_history_file_path();

  // ---- External tools manager (subsystem 4) ----
  // Tool updates; each runs to its end on the calling thread and answers {ok, ...} (never throws).
  Json update_binaries();
  Json get_ytdlp_version();
  Json update_gallery_dl();
  Json get_update_status();
  Json check_for_updates(const Json& components = nullptr);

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
  // The job slot, shared with the subsystems that run job steps themselves (pipelines, conversions).
  struct JobSlot& _job_slot() { return *job_slot_; }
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

  // ---- Encoder and ffmpeg argument policy (subsystem 6) ----
  // The machine's display adapters, one per GPU vendor: {ok, adapters} or {ok:false, error}.
  Json list_gpu_adapters();
  // Which of the named video encoders work here: {ok, encoders: {name: {available, reason}}}.
  Json probe_video_encoders(const Json& names);

  // ---- Download dispatch and output rules (subsystem 7) ----
  // Runs one JobCommand: plain runs answer at once, local conversions and pipelines as their phases say.
  Json start_download(const Json& command, const Json& cookies_txt = nullptr, const Json& gallery_dl_range = nullptr,
                      const Json& confirmed_image_gallery = false, const Json& gallery_expected_count = nullptr,
                      const Json& gallery_images_only = false);
  Json open_file(const Json& path, const Json& alternates);
  Json open_file_location(const Json& path);

  // ---- GIF conversion (subsystem 10) ----
  // One video file to an animated GIF, on the calling thread, within the running job (a job is started
  // when none is). {ok:true} | {ok:false, error[, cancelled]}; never throws.
  Json run_gif_conversion(const Json& gif_params, const Json& progress_range = Json::array({0, 100}));
  // Image conversion and frames (subsystem 11). Bodies in convert/backend_convert.cpp.
  Json run_image_conversion(const Json& image_params, const Json& progress_range = Json::array({0, 100}));
  Json release_frame_video(const Json& cle);
  Json frame_thumbnail(const Json& params);
  Json player_capture_frame();
  Json player_pick_color(const Json& fx, const Json& fy);

  // ---- Media information report (subsystem 13) ----
  // The labelled report of one local file (general, video, audio, subtitles, image, chapters), or
  // {ok: false, error}. Blocks the calling thread for the ffprobe run (at most 10 s, plus 10 s for HDR).
  Json get_media_details(const std::string& file_path);

  // ---- Local input probing (subsystem 14) ----
  // Each runs its own short ffprobe/ffmpeg children on the calling thread and answers {ok, ...}; never throws.
  Json list_media_files(const Json& folder_path);
  Json list_selection_subtitle_languages(const Json& input_path);
  Json list_subtitle_tracks(const Json& file_path);
  Json probe_input_kinds(const Json& paths);
  Json get_local_file_info(const Json& file_path);
  Json generate_thumbnail(const Json& file_path);
  Json get_output_specs(const Json& file_path, const Json& input_name = nullptr);

  // ---- Contact sheets (subsystem 15) ----
  // The preview data for the page, its cancel, the save of the page's rendered sheet, and the sheet composed
  // with ffmpeg. Each runs on the calling thread (thumbnails in a pool of its own).
  Json generate_contact_sheet(const Json& params);
  Json save_contact_sheet_image(const Json& params);
  Json cancel_contact_sheet_frames();
  Json contact_sheet_frames(const Json& params);

  // ---- Self-update (subsystem 25) ----
  // Bodies in update/app/backend_update.cpp. check_app_update answers at once and runs the pass on a thread of
  // its own; every change of the update state reaches the page as onAppUpdate(snapshot).
  Json get_app_version();
  Json get_app_update_state();
  Json take_updated_notice();
  Json check_app_update();
  Json install_app_update();
  // One pass on the calling thread with the page callback; its result text.
  std::string _run_app_update_check(bool download = true);
  // The automatic check: "disabled", "recent" or the pass's result.
  std::string _auto_check_app_update(std::optional<double> now = std::nullopt);

  // ---- Main window and shell (subsystem 16) ----
  // Bodies in app/backend_shell.cpp; the window itself is reached through app::window_host().
  Json get_startup_file();
  Json window_minimize();
  Json window_toggle_maximize();
  Json window_close();
  Json window_state();
  Json window_reveal();
  Json window_start_move();
  Json window_start_resize(const Json& edge);
  Json resize_window(const Json& mode);
  Json apply_resize_instant(const Json& mode);
  Json flash_taskbar_icon();
  Json set_taskbar_progress(const Json& progress, const Json& state);
  Json set_frame_scheme(const Json& scheme);
  Json set_dark_frame(const Json& on);
  Json delete_file(const Json& file_path);
  Json create_directory(const Json& dir_path);
  Json count_images_in_folder(const Json& folder_path);
  Json get_desktop_shell();
  Json browse_input();
  Json browse_output(const Json& default_filename, const Json& directory);
  Json browse_media_folder();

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
  // revocation when the request sent it). Defined with the job runner, its first caller.
  void _mark_session_invalid(const std::string& service_name, const std::string& auth_source = "none",
                             const std::optional<std::string>& cookies_txt = std::nullopt);
  bool _auth_popup_running();
  // Ends every tracked popup (terminate, 2 s, kill); true when one was running.
  bool _stop_auth_popups();

  // ---- Desktop integration (subsystem 22) ----
  // Bodies in desktop/backend_desktop.cpp. On Linux the context-menu trio fronts the open-with entry.
  Json register_context_menu();
  Json unregister_context_menu();
  Json is_context_menu_registered();
  Json notify_windows(const Json& title, const Json& message, const Json& target_path);
  Json get_launch_at_startup();
  Json set_launch_at_startup(const Json& enabled);

  // ---- Account sign-in (subsystem 23) ----
  Json account_get();
  Json account_sign_in(const Json& email, const Json& password);
  Json account_create(const Json& name, const Json& email, const Json& password);
  Json account_accept_terms();
  Json account_reset_password(const Json& email);
  Json account_sign_in_google();
  Json account_cancel_google();
  Json account_sign_out();

  // ---- Diagnostics, crash reports and telemetry (subsystem 24) ----
  // Bodies in support/backend_support.cpp. export_diagnostic_report runs the tools' version queries (up to
  // 15 s each); the others answer at once or after one bounded post.
  Json telemetry_count(const Json& key);
  Json report_preview();
  Json send_report(const Json& kind, const Json& message, const Json& attach_log = true,
                   const Json& error_code = nullptr, const Json& context = nullptr);
  Json open_support_link();
  Json export_diagnostic_report();

  // ---- Native player engine (subsystem 17) ----
  // Bodies in player/backend_player.cpp. player_open blocks its bridge thread for the whole open (up to the
  // link or file deadline); the others answer at once. None takes the UI thread.
  Json player_available();
  Json player_open(const Json& params);
  Json player_state();
  Json player_tracks();
  Json player_command(const Json& params);
  Json player_close();
  Json player_cancel_open();
  // Releases the held engines (pending and reserve) when the page's input changes: {ok, released}.
  Json player_release();
  // The page's movement samples and fullscreen events into the log ("diag" lines): always {ok: true}.
  Json player_diag(const Json& params);
  // The audio editor's analyses (player/audio_analyse.cpp): one ffmpeg run each, up to 300 s (spectrum) or
  // 60 s plus the probes (waveform), on the calling bridge thread.
  Json audio_spectrum(const Json& path);
  Json audio_waveform(const Json& params);

  // ---- Native player composition (subsystem 18) ----
  // Bodies in player/composition.cpp. Without a window they answer "No window". player_show blocks its bridge
  // thread until the first picture is presented (at most 15 s); the others wait for the UI thread only.
  Json player_show(const Json& params);
  // Another video of the post (or selection) on screen without detaching the picture: the left video waits in
  // the post's reserve. {ok: false, fallback: true} when no player shows this very source (the page then
  // shows it). Blocks like player_show.
  Json player_switch(const Json& params);
  Json player_move(const Json& params);
  Json player_hide(const Json& params = nullptr);
  Json player_fullscreen(const Json& params);
  Json player_fullscreen_figer(const Json& params = nullptr);
  Json player_fullscreen_degeler(const Json& params = nullptr);
  // The fullscreen switch without an instance (the layer's detach leaves fullscreen with it).
  static Json player_fullscreen_statique(const Json& params);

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
    std::vector<std::shared_ptr<plateforme::ChildProcess>> procs;           // _info_procs
    std::map<std::string, std::pair<double, RunResult>> run_memo;          // _run_memo
    std::map<std::string, std::shared_ptr<InflightSlot>> run_inflight;     // _run_inflight
    int active_batches = 0;                                                  // batch workers still running
  };
  Guarded<InfoRuns> info_runs_;
  std::atomic<uint64_t> info_cancel_gen_{0};                                // _info_cancel_gen
  // Cancels every link probe and waits (a bounded while) for the batch workers to end; called when the
  // Backend goes, so no worker outlives what it uses.
  void _stop_info_probes();
  Guarded<std::set<std::string>> session_invalid_services_;    // _session_invalid_services (subsystem 9)
  std::atomic<bool> updates_running_{false};                    // _updates_running (subsystem 4)
  // auth_process: every sign-in popup started and still tracked (subsystem 9); all of them are tested for
  // "running" and all of them are ended at shutdown.
  Guarded<std::vector<std::shared_ptr<plateforme::ChildProcess>>> auth_processes_;

  // The class-level state, one copy per process (also reachable as backend_class_state()).
  static BackendClassState& shared() { return backend_class_state(); }

 private:
  std::shared_ptr<PageSink> sink() const;

  mutable std::mutex sink_mutex_;
  std::shared_ptr<PageSink> sink_;
};

}  // namespace tarv::jobs
