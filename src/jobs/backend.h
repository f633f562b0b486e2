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
