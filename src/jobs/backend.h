// Backend: the page's API facade. Each public method (no leading "_") is reachable from the page through
// the page-API table in app/; each call runs on its own thread, so every shared field is locked or atomic.
// Method bodies live in the folder of the subsystem that owns them.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/json.h"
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

  // ---- Back-end core and job runner (subsystem 5) ----

  // ---- Encoder and ffmpeg argument policy (subsystem 6) ----

  // ---- Download dispatch and output rules (subsystem 7) ----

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

 private:
  std::shared_ptr<PageSink> sink() const;

  mutable std::mutex sink_mutex_;
  std::shared_ptr<PageSink> sink_;
};

}  // namespace tarv::jobs
