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
  // The machine's display adapters, one per GPU vendor: {ok, adapters} or {ok:false, error}.
  Json list_gpu_adapters();
  // Which of the named video encoders work here: {ok, encoders: {name: {available, reason}}}.
  Json probe_video_encoders(const Json& names);

  // ---- Download dispatch and output rules (subsystem 7) ----
  Json open_file(const Json& path, const Json& alternates);
  Json open_file_location(const Json& path);

  // ---- Media information report (subsystem 13) ----

  // ---- Main window and shell (subsystem 16) ----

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
