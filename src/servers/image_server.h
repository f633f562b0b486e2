// The process-wide image preview server: a loopback HTTP server (127.0.0.1, a port of the system's choice,
// started at the first registration) that serves only registered images, each at GET /img/<token> with a
// 128-bit random token. Local files are served from the file or, when the page cannot show them as they are,
// converted in memory (the 8 most recent conversions are held); remote images are fetched once and held
// (at most 256 MiB), parked for 10 minutes when their viewer closes and forgotten after that, on a change of
// input, when the window hides to the tray and at shutdown. Any thread: one mutex guards the maps, lists,
// timer and generation, never held while a file is read, an image converted or fetched, or a socket written.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/json.h"
#include "servers/loopback/granted_file.h"

namespace tarv::servers {

inline constexpr size_t IMAGE_VIEWER_PROBE_MIN_BYTES = 2097152;
inline constexpr size_t IMAGE_VIEWER_CACHE_MAX = 8;
inline constexpr double IMAGE_VIEWER_REMOTE_KEEP_S = 600;
inline constexpr size_t IMAGE_VIEWER_REMOTE_MAX_BYTES = 268435456;
// A local image larger than this is not served from its file.
inline constexpr size_t IMAGE_VIEWER_FILE_MAX_BYTES = 1024u * 1024 * 1024;

struct ImagePreviewEntry {
  std::string path;     // empty for remote images
  GrantedFile granted;  // the local file as granted, opened again only as it was
  std::string mime;
  std::shared_ptr<const std::string> data;  // bytes served from memory; null: the file is read per request
  bool remote = false;
};

// A one-shot timer that can be called off without waiting for its thread.
class OneShotTimer {
 public:
  virtual ~OneShotTimer() = default;
  virtual void cancel() = 0;
};
// Makes and starts a timer that calls `fire` after `seconds` unless cancelled (tests inject their own).
using TimerFactory = std::function<std::shared_ptr<OneShotTimer>(double seconds, std::function<void()> fire)>;
TimerFactory thread_timer_factory();

class ImageViewerServer {
 public:
  explicit ImageViewerServer(TimerFactory timers = thread_timer_factory());
  ~ImageViewerServer();  // stops the listener (the process-wide one is never destroyed)
  ImageViewerServer(const ImageViewerServer&) = delete;
  ImageViewerServer& operator=(const ImageViewerServer&) = delete;

  // Local previews: {ok, url, converted} or {ok:false, error}. Throws only when the server cannot start.
  Json url_for(const std::string& file_path);
  // Forgets every local entry; remote ones stay.
  void release();

  // Remote previews: {ok, url} or {ok:false, error}. Throws only when the server cannot start.
  Json url_for_remote(const std::string& url);
  void park_remote();
  // True when remote images were released (and the line "visionneuse : N image(s) distante(s) liberee(s)
  // (motif)" logged). A generation that is not the current one (a stale timer) changes nothing.
  bool release_remote(const std::string& motif, std::optional<uint64_t> generation = std::nullopt);

  // For tests and the page methods.
  int port() const;  // 0 before the first start
  size_t remote_count() const;
  size_t converted_count() const;
  uint64_t remote_generation() const;
  bool timer_pending() const;

 private:
  void start();  // lazy start, under its own guard
  void forget_locked(const std::string& token);
  void cancel_remote_timer_locked();
  std::string url_of_locked(const std::string& token) const;
  std::optional<ImagePreviewEntry> lookup(const std::string& token) const;

  struct Http;
  TimerFactory timers_;
  mutable std::mutex mutex_;
  std::unique_ptr<Http> http_;  // set once by start
  int port_ = 0;
  std::map<std::string, ImagePreviewEntry> entries_;
  std::map<std::string, std::string> tokens_;  // registration key -> token
  std::deque<std::string> converted_;          // least recently used first
  std::deque<std::string> remote_;             // oldest fetch first
  std::shared_ptr<OneShotTimer> remote_timer_;
  uint64_t remote_generation_ = 0;
  std::mutex start_mutex_;
};

// The process-wide server (`_IMAGE_VIEWER`).
ImageViewerServer& image_viewer();

}  // namespace tarv::servers
