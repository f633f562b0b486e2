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
  // The labelled report of one local file (general, video, audio, subtitles, image, chapters), or
  // {ok: false, error}. Blocks the calling thread for the ffprobe run (at most 10 s, plus 10 s for HDR).
  Json get_media_details(const std::string& file_path);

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
