// A loopback media site that behaves like real ones, for the journey tests: every file answers with a
// Last-Modified years in the past (yt-dlp gives the file that date), a Content-Disposition name, bodies sent
// in slow chunks, some without a Content-Length, and links that reach their file through a chain of redirects.
// A file made a second ago and served plainly hides faults (an mtime filter once broke every audio-only job).
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/listening.h"

namespace tarv::testing {

class RealSite {
 public:
  struct File {
    std::string body;
    std::string type = "video/mp4";
    bool chunked = false;  // no Content-Length: the body ends with the connection's last chunk
    int chunk_delay_ms = 5;
    int status = 200;
    // The Content-Disposition name when it is not the path's last part ("" = the path's).
    std::string name;
  };
  // `files`: path -> file. `links`: path -> the path it redirects to (302, then 301 for each later hop).
  explicit RealSite(std::map<std::string, File> files, std::map<std::string, std::string> links = {})
      : files_(std::move(files)), links_(std::move(links)) {
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarv::foundation::start_listening("real-site", server_);
  }
  ~RealSite() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  RealSite(const RealSite&) = delete;
  RealSite& operator=(const RealSite&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_; }
  // How many times `path` was asked for.
  int requests_for(const std::string& path) {
    std::lock_guard l(mu_);
    auto it = asked_.find(path);
    return it == asked_.end() ? 0 : it->second;
  }
  // Adds or replaces a file (a page that names the site's own address, made once the port is known).
  void set(const std::string& path, File f) {
    std::lock_guard l(mu_);
    files_[path] = std::move(f);
  }

  static constexpr const char* LAST_MODIFIED = "Wed, 21 Oct 2015 07:28:00 GMT";

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    {
      std::lock_guard l(mu_);
      ++asked_[req.path];
    }
    if (auto l = links_.find(req.path); l != links_.end()) {
      res.status = req.path.rfind("/watch", 0) == 0 ? 302 : 301;
      res.set_header("Location", l->second);
      return;
    }
    const File* found = nullptr;
    {
      std::lock_guard l(mu_);
      auto it = files_.find(req.path);
      if (it != files_.end()) found = &it->second;
    }
    if (!found) {
      res.status = 404;
      res.set_content("<html><body>Not here</body></html>", "text/html");
      return;
    }
    const File& f = *found;
    res.status = f.status;
    res.set_header("Last-Modified", LAST_MODIFIED);
    res.set_header("Cache-Control", "public, max-age=86400");
    std::string name =
        f.name.empty() ? httplib::detail::decode_url(req.path.substr(req.path.find_last_of('/') + 1), false) : f.name;
    if (f.type.rfind("text/", 0) != 0) res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    const std::string* body = &f.body;
    const int delay = f.chunk_delay_ms;
    auto piece = [this, body, delay](size_t off, httplib::DataSink& sink) {
      if (stopping_) return false;
      if (off >= body->size()) return false;
      size_t n = std::min<size_t>(body->size() - off, 8192);
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      return sink.write(body->data() + off, n);
    };
    if (f.chunked) {
      // The offset is what was sent so far.
      res.set_chunked_content_provider(f.type, [body, piece](size_t off, httplib::DataSink& sink) {
        if (off >= body->size()) {
          sink.done();
          return true;
        }
        return piece(off, sink);
      });
    } else {
      res.set_content_provider(body->size(), f.type,
                               [piece](size_t off, size_t, httplib::DataSink& sink) { return piece(off, sink); });
    }
  }

  httplib::Server server_;
  std::map<std::string, File> files_;
  std::map<std::string, std::string> links_;
  std::mutex mu_;  // files_ and asked_
  std::map<std::string, int> asked_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tarv::testing
