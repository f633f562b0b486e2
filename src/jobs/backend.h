// Backend: the page's API facade. Each public method (no leading "_") is reachable from the page through
// the page-API table in app/; each call runs on its own thread, so every shared field is locked or atomic.
// Method bodies live in the folder of the subsystem that owns them.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "foundation/json.h"
#include "jobs/backend_state.h"
#include "jobs/guarded.h"
#include "jobs/page_sink.h"

namespace tarv::jobs {

class Backend {
 public:
  explicit Backend(std::shared_ptr<PageSink> sink = nullptr);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  void set_sink(std::shared_ptr<PageSink> sink);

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

  // ---- Encoder and ffmpeg argument policy (subsystem 6) ----
  // The machine's display adapters, one per GPU vendor: {ok, adapters} or {ok:false, error}.
  Json list_gpu_adapters();
  // Which of the named video encoders work here: {ok, encoders: {name: {available, reason}}}.
  Json probe_video_encoders(const Json& names);

  // ---- Download dispatch and output rules (subsystem 7) ----
  Json open_file(const Json& path, const Json& alternates);
  Json open_file_location(const Json& path);

  // ---- Media information report (subsystem 13) ----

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
  Json delete_file(const Json& file_path);
  Json create_directory(const Json& dir_path);
  Json count_images_in_folder(const Json& folder_path);
  Json get_desktop_shell();
  Json browse_input();
  Json browse_output(const Json& default_filename, const Json& directory);
  Json browse_media_folder();

  // ---- Callbacks into the page (any thread) ----
  // window.reactCallbacks?.onX(args...); a failure is only logged.
  void _call_react_callback(std::string_view name, const Json& args);
  // window.<name>(args...) for the page functions ("tarvAppendLog", "tarvDownloadPaused", ...).
  void _call_page_function(std::string_view name, const Json& args);

  // ---- Instance state read and written by several subsystems (not part of the page API) ----
  // The job slot's own fields are declared with the job runner (subsystem 5's section).
  // Link information (subsystem 8): yt-dlp processes of info calls (killed on cancel), the cancellation
  // generation, and coalesced tool runs (finished results by key with their monotonic time; keys running).
  struct InfoRuns {
    std::set<long> procs;                                       // _info_procs
    uint64_t cancel_gen = 0;                                    // _info_cancel_gen
    std::map<std::string, std::pair<double, Json>> run_memo;    // _run_memo
    std::set<std::string> run_inflight;                         // _run_inflight
  };
  Guarded<InfoRuns> info_runs_;
  Guarded<std::set<std::string>> session_invalid_services_;    // _session_invalid_services (subsystem 9)
  std::atomic<bool> updates_running_{false};                    // _updates_running (subsystem 4)
  Guarded<std::optional<long>> auth_process_;                   // auth_process: sign-in popup pid (subsystem 9)

  // The class-level state, one copy per process (also reachable as backend_class_state()).
  static BackendClassState& shared() { return backend_class_state(); }

 private:
  std::shared_ptr<PageSink> sink() const;

  mutable std::mutex sink_mutex_;
  std::shared_ptr<PageSink> sink_;
};

}  // namespace tarv::jobs
