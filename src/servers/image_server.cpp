#include "servers/image_server.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "servers/loopback/bounded_server.h"
#include "servers/loopback/granted_file.h"
#include "mediainfo/heif_file.h"
#include "mediainfo/image_readers.h"
#include "servers/image_convert.h"
#include "servers/image_sniff.h"
#include "tools/tools_support.h"
#include "foundation/threads.h"
#include "foundation/text.h"

namespace tarv::servers {
namespace fs = std::filesystem;

namespace {

using foundation::ascii_lower;

// Expects a lower-case extension with its dot. None means the image has to be converted before the
// page gets it.
std::optional<std::string> native_mime(const std::string& ext) {
  static const std::map<std::string, std::string> table = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".bmp", "image/bmp"},  {".avif", "image/avif"}};
  auto it = table.find(ext);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool is_image_ext(const std::string& ext) {
  return std::find(config::MEDIA_INFO_IMAGE_EXTS.begin(), config::MEDIA_INFO_IMAGE_EXTS.end(), ext) !=
         config::MEDIA_INFO_IMAGE_EXTS.end();
}

bool is_raw_tiff_ext(const std::string& ext) {
  for (const auto& [e, name] : config::MEDIA_INFO_RAW_TIFF_FORMATS)
    if (e == ext) return true;
  return false;
}

Json failure(const std::string& e) { return Json{{"ok", false}, {"error", e}}; }

// A timer on a detached thread: cancel() only raises a flag and wakes it, never waits for it.
class ThreadTimer : public OneShotTimer {
 public:
  void cancel() override {
    std::lock_guard lock(state_->m);
    state_->cancelled = true;
    state_->cv.notify_all();
  }
  // Shared by the handle and the detached thread, so either may go first. Dropping the handle
  // alone does not cancel the timer.
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool cancelled = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

TimerFactory thread_timer_factory() {
  return [](double seconds, std::function<void()> fire) -> std::shared_ptr<OneShotTimer> {
    auto t = std::make_shared<ThreadTimer>();
    foundation::start_thread("image-timer", [state = t->state_, seconds, fire = std::move(fire)] {
      {
        std::unique_lock lock(state->m);
        // The predicate catches a cancel made before the wait began and ignores spurious wake-ups;
        // true means cancelled, false means the delay ran out.
        if (state->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return state->cancelled; })) return;
      }
      try {
        // Runs without the timer's lock, so the action may cancel or drop this very timer. A
        // cancel arriving from now on comes too late to prevent the call.
        fire();
      } catch (...) {
        // A timer action's failure must not end the timer thread.
      }
    }).detach();
    return t;
  };
}

// GET only, no body: a request with one is answered 413 before any of it is read.
static ServerBounds image_server_bounds() {
  ServerBounds b;
  b.name = "image-server";
  b.workers = 8;
  b.max_connections = 64;
  b.payload_max_bytes = 0;
  return b;
}

struct ImageViewerServer::Http {
  BoundedHttpServer server{image_server_bounds()};
};

ImageViewerServer::ImageViewerServer(TimerFactory timers) : timers_(std::move(timers)) {}

ImageViewerServer::~ImageViewerServer() {
  std::unique_ptr<Http> http;
  std::shared_ptr<OneShotTimer> timer;
  {
    std::lock_guard lock(mutex_);
    http = std::move(http_);
    timer = std::move(remote_timer_);
  }
  if (timer) timer->cancel();
  if (http) http->server.stop();
}

// Returns a copy: its shared pointer keeps the bytes alive for a response even if the entry is
// forgotten meanwhile.
std::optional<ImagePreviewEntry> ImageViewerServer::lookup(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Does nothing once the server runs. `start_mutex_` is held throughout, so two first callers
// cannot bind two ports, while `mutex_` is taken only to read and to publish. On a throw nothing
// has been published, and a later call tries again.
void ImageViewerServer::start() {
  std::lock_guard start_lock(start_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (http_) return;
  }
  auto http = std::make_unique<Http>();
  auto& svr = http->server;
  const int port = svr.bind();
  if (port <= 0) throw std::runtime_error("the image preview server cannot bind a port");
  const std::string host = "127.0.0.1:" + std::to_string(port);
  svr.set_pre_routing_handler([host](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET") {  // HEAD included
      res.status = 501;
      res.set_header("Content-Length", "0");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Another name for this address (DNS rebinding) gets nothing.
    if (req.get_header_value("Host") != host) {
      res.status = 404;
      res.set_header("Content-Length", "0");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string& target = req.path;  // the query is not part of it
    std::optional<ImagePreviewEntry> entry;
    // The token is what follows the last slash: "/img/ab12" looks up "ab12".
    if (target.rfind("/img/", 0) == 0) entry = lookup(target.substr(target.rfind('/') + 1));
    // Entries without bytes in memory are files the page can show directly; they are read from
    // disk at each request.
    std::shared_ptr<const std::string> body = entry ? entry->data : nullptr;
    if (entry && !body) {
      // Opened again only as granted: a link, a FIFO or another file put in its place is not served.
      if (auto bytes = read_granted_file(entry->granted, IMAGE_VIEWER_FILE_MAX_BYTES))
        body = std::make_shared<const std::string>(std::move(*bytes));
    }
    // An unknown token and a file that can no longer be read get the same answer.
    if (!entry || !body) {
      res.status = 404;
      res.set_header("Content-Length", "0");
      return;
    }
    res.status = 200;
    res.set_header("Cache-Control", "private, max-age=3600");
    // The provider may run after this handler has returned, so it captures the shared pointer and
    // thereby owns the bytes it sends.
    res.set_content_provider(body->size(), entry->mime, [body](size_t offset, size_t length, httplib::DataSink& sink) {
      return sink.write(body->data() + offset, std::min(length, body->size() - offset));
    });
  });
  if (!svr.start()) throw std::runtime_error("the image preview server cannot start");
  // Published only once the server has started, so `http_` being set also means that `port_` is
  // valid.
  std::lock_guard lock(mutex_);
  port_ = port;
  http_ = std::move(http);
}

// The caller holds `mutex_`. Removes the entry and the keys that lead to it, but leaves
// `converted_` and `remote_` alone: callers trim those themselves.
void ImageViewerServer::forget_locked(const std::string& token) {
  if (entries_.erase(token) == 0) return;
  for (auto it = tokens_.begin(); it != tokens_.end();) it = it->second == token ? tokens_.erase(it) : std::next(it);
}

// The caller holds `mutex_` and has called `start`, since the port is unknown before.
std::string ImageViewerServer::url_of_locked(const std::string& token) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/img/" + token;
}

// Answers a URL for a local file, reusing the token of an unchanged one. A new file takes one of
// five routes: the extracted preview of a raw format, libheif, ffmpeg for other types the page
// can't show, ffmpeg to reduce an oversized picture, or the file as it is.
Json ImageViewerServer::url_for(const std::string& file_path) {
  auto st = file_path.empty() ? std::nullopt : foundation::file_status(foundation::path_from_utf8(file_path));
  if (!st || !st->regular()) return failure("File not found");
  const std::string ext = ascii_lower(foundation::path_to_utf8(foundation::path_from_utf8(file_path).extension()));
  if (!is_image_ext(ext)) return failure("Unsupported image format");
  const std::string path_text = foundation::path_to_utf8(foundation::path_from_utf8(file_path).lexically_normal());
  auto granted = grant_file(file_path);
  if (!granted) return failure("File not found");
  // The modification time is part of the key, so an edited file gets a new token and a fresh
  // conversion. The nanoseconds are not padded (3000000005 ns gives "3.5"): the text only has to
  // differ, not to read as a decimal.
  const std::string key = "file|" + path_text + "|" + std::to_string(st->mtime_ns / 1000000000) + "." +
                          std::to_string(st->mtime_ns % 1000000000);
  std::string token;
  bool holds_bytes = false;
  {
    std::lock_guard lock(mutex_);
    if (auto t = tokens_.find(key); t != tokens_.end()) {
      // A key whose entry is gone counts as a miss, and the image is built again.
      if (auto e = entries_.find(t->second); e != entries_.end()) {
        token = t->second;
        holds_bytes = e->second.data != nullptr;
      }
    }
  }
  // Runs without the lock, as a conversion can take many seconds. Two callers may thus build the
  // same file at once; the later one takes over the key, and the other's token still resolves to
  // its own entry.
  if (token.empty()) {
    ImagePreviewEntry entry;
    entry.path = path_text;
    entry.granted = *granted;
    entry.mime = native_mime(ext).value_or("");
    if (is_raw_tiff_ext(ext)) {
      auto preview = mediainfo::_raw_tiff_preview_jpeg(file_path);
      if (!preview) return failure("This image couldn't be decoded.");
      entry.data = std::make_shared<const std::string>(std::move(*preview));
      entry.mime = "image/jpeg";
    } else if (entry.mime.empty() && mediainfo::is_heif_still(file_path)) {
      // HEIF pictures are decoded by libheif (whole grid, turned); only a picture larger than the viewer's
      // box goes through ffmpeg again, from memory, to be reduced.
      std::string error;
      auto png = mediainfo::heif_png(file_path, false, &error);
      if (!png) return failure(mediainfo::heif_supported() ? "This image couldn't be decoded." : error);
      // When the header gives no size, the PNG is served as decoded.
      if (auto size = image_header_size_of_bytes(*png);
          size && std::max(size->width, size->height) > static_cast<uint32_t>(IMAGE_VIEWER_MAX_EDGE))
        png = image_viewer_convert(ImageSource::bytes(std::move(*png)));
      if (!png) return failure("This image couldn't be decoded.");
      entry.data = std::make_shared<const std::string>(std::move(*png));
      entry.mime = "image/png";
    } else if (entry.mime.empty()) {
      auto png = image_viewer_convert(ImageSource::file(file_path));
      if (!png) return failure("This image couldn't be decoded.");
      entry.data = std::make_shared<const std::string>(std::move(*png));
      entry.mime = "image/png";
    } else if (ext != ".gif" && static_cast<size_t>(st->size) >= IMAGE_VIEWER_PROBE_MIN_BYTES &&
               image_viewer_max_edge(file_path) > IMAGE_VIEWER_MAX_EDGE) {
      const std::string fmt = entry.mime == "image/jpeg" ? "jpeg" : "png";
      // A failed reduction is not an error here: the entry keeps its original type and the file
      // itself is served.
      if (auto reduced = image_viewer_convert(ImageSource::file(file_path), fmt)) {
        entry.data = std::make_shared<const std::string>(std::move(*reduced));
        entry.mime = "image/" + fmt;
      }
    }
    token = tools::random_hex(32);
    // Must be read before the entry is moved into the table.
    holds_bytes = entry.data != nullptr;
    std::lock_guard lock(mutex_);
    entries_[token] = std::move(entry);
    tokens_[key] = token;
  }
  // Keeps the converted images in order of last use: a token asked for again moves to the back,
  // and the front, unused for longest, is dropped first. Files served from disk hold no bytes and
  // are not counted.
  if (holds_bytes) {
    std::lock_guard lock(mutex_);
    converted_.erase(std::remove(converted_.begin(), converted_.end(), token), converted_.end());
    converted_.push_back(token);
    while (converted_.size() > IMAGE_VIEWER_CACHE_MAX) {
      forget_locked(converted_.front());
      converted_.pop_front();
    }
  }
  // Called without `mutex_`, which `start` takes itself, and only after success, so a failed image
  // does not launch the server.
  start();
  std::lock_guard lock(mutex_);
  return Json{{"ok", true}, {"url", url_of_locked(token)}, {"converted", holds_bytes}};
}

void ImageViewerServer::release() {
  std::lock_guard lock(mutex_);
  // The tokens are collected first because `forget_locked` erases from the map being walked.
  std::vector<std::string> local;
  for (const auto& [token, e] : entries_)
    if (!e.remote) local.push_back(token);
  for (const auto& t : local) forget_locked(t);
  // Only `url_for` fills this queue, so it holds no remote token and can be emptied whole.
  converted_.clear();
}

void ImageViewerServer::cancel_remote_timer_locked() {
  // `cancel` cannot stop a timer that has already begun to fire; the new generation makes its late
  // call to `release_remote` do nothing.
  ++remote_generation_;
  if (remote_timer_) {
    remote_timer_->cancel();
    remote_timer_.reset();
  }
}

Json ImageViewerServer::url_for_remote(const std::string& url) {
  const std::string scheme = ascii_lower(url.substr(0, std::min<size_t>(url.size(), 8)));
  if (scheme.rfind("http://", 0) != 0 && scheme.rfind("https://", 0) != 0) return failure("Invalid image URL");
  const std::string key = "remote|" + url;
  std::string token;
  {
    std::lock_guard lock(mutex_);
    // A new request shows that remote images are in use again, so a pending release is called off,
    // even if this fetch then fails.
    cancel_remote_timer_locked();
    if (auto t = tokens_.find(key); t != tokens_.end() && entries_.count(t->second)) token = t->second;
  }
  if (token.empty()) {
    FetchResult fetched = image_viewer_fetch(url);
    if (!fetched.data) return failure(fetched.error);
    std::string bytes = std::move(*fetched.data);
    // The type comes from the bytes themselves, not from the URL or the server's headers; an
    // unrecognised one goes through ffmpeg.
    std::optional<std::string> mime = image_sniff_mime(bytes);
    if (!mime) {
      auto png = image_viewer_convert(ImageSource::bytes(bytes));
      if (!png) return failure("This image couldn't be decoded.");
      bytes = std::move(*png);
      mime = "image/png";
    } else if (*mime != "image/gif") {
      auto size = image_header_size_of_bytes(bytes);
      if (size && std::max(size->width, size->height) > static_cast<uint32_t>(IMAGE_VIEWER_MAX_EDGE)) {
        const std::string fmt = *mime == "image/jpeg" ? "jpeg" : "png";
        // As with local files, a failed reduction leaves the original bytes in use.
        if (auto reduced = image_viewer_convert(ImageSource::bytes(bytes), fmt)) {
          bytes = std::move(*reduced);
          mime = "image/" + fmt;
        }
      }
    }
    token = tools::random_hex(32);
    std::lock_guard lock(mutex_);
    // The path and the grant stay empty: a remote entry carries its bytes, so the handler has no
    // file to open for it.
    entries_[token] = ImagePreviewEntry{"", {}, *mime, std::make_shared<const std::string>(std::move(bytes)), true};
    tokens_[key] = token;
    remote_.push_back(token);
    auto total = [&] {
      size_t n = 0;
      for (const auto& t : remote_)
        if (auto e = entries_.find(t); e != entries_.end() && e->second.data) n += e->second.data->size();
      return n;
    };
    // Drops the oldest downloads until the total fits, but never the one just added, even if it
    // exceeds the limit alone. With a limit of 100, sizes 60, 30 and 40 make 130; dropping the 60
    // leaves 70. Reusing an image does not change its place.
    while (remote_.size() > 1 && total() > IMAGE_VIEWER_REMOTE_MAX_BYTES) {
      forget_locked(remote_.front());
      remote_.pop_front();
    }
  }
  start();
  std::lock_guard lock(mutex_);
  return Json{{"ok", true}, {"url", url_of_locked(token)}};
}

// Gives the remote images a limited time to be asked for again before they are released. Parking
// again restarts the delay.
void ImageViewerServer::park_remote() {
  std::lock_guard lock(mutex_);
  cancel_remote_timer_locked();
  if (remote_.empty()) return;
  const uint64_t g = remote_generation_;
  // The factory is called with `mutex_` held, so it must not run the action inline:
  // `release_remote` takes the same lock.
  remote_timer_ = timers_(IMAGE_VIEWER_REMOTE_KEEP_S, [this, g] { release_remote("delai depasse", g); });
}

// Without a generation, releases at once and cancels any timer. With one, as from the timer, acts
// only if nothing has cancelled or re-armed the delay since. True only when images were released.
bool ImageViewerServer::release_remote(const std::string& motif, std::optional<uint64_t> generation) {
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    if (generation && *generation != remote_generation_) return false;
    // The timer is the caller here, so its handle is just dropped; there is nothing left to
    // cancel.
    if (generation) remote_timer_.reset();
    else cancel_remote_timer_locked();
    if (remote_.empty()) return false;
    count = remote_.size();
    for (const auto& t : remote_) forget_locked(t);
    remote_.clear();
  }
  foundation::log_info("visionneuse : {} image(s) distante(s) liberee(s) ({})", count, motif);
  return true;
}

int ImageViewerServer::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}
size_t ImageViewerServer::remote_count() const {
  std::lock_guard lock(mutex_);
  return remote_.size();
}
size_t ImageViewerServer::converted_count() const {
  std::lock_guard lock(mutex_);
  return converted_.size();
}
uint64_t ImageViewerServer::remote_generation() const {
  std::lock_guard lock(mutex_);
  return remote_generation_;
}
bool ImageViewerServer::timer_pending() const {
  std::lock_guard lock(mutex_);
  return remote_timer_ != nullptr;
}

ImageViewerServer& image_viewer() {
  static auto* server = new ImageViewerServer();  // never destroyed: its threads may outlive main's objects
  return *server;
}

}  // namespace tarv::servers
