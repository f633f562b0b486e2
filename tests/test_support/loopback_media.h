// Test fixtures for download jobs: a recording page sink, media made by ffmpeg on first use, and a loopback
// media host (cpp-httplib on 127.0.0.1) that serves them slowly enough for progress, pause and cancel.
#pragma once
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "foundation/listening.h"
#include "jobs/page_sink.h"
#include "test_support/test_support.h"

namespace tarv::testing {

// Gives tests the two ends of a download: media served over HTTP at a throttled pace, and a record
// of the events delivered to the page. A test can make a clip, give its bytes to the host under a
// path, point a job at the host's URL and block on the sink until the wanted events come.
// Deliveries may come from another thread, so the sink keeps its list under one mutex and wakes
// its waiters after each append. Events are kept in order of arrival and never dropped.
class RecordingSink : public jobs::PageSink {
 public:
  void deliver(std::string_view name, const Json& args, const std::string&) override {
    std::lock_guard l(mu);
    events.emplace_back(std::string(name), args);
    cv.notify_all();
  }
  // Looks at the whole history, so events delivered before the call count too: with two already
  // recorded, a wait for 2 returns at once. False means the time ran out.
  bool wait_for(const std::string& name, size_t count = 1, double seconds = 120) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::duration<double>(seconds), [&] { return count_locked(name) >= count; });
  }
  // Waits until some event satisfies `pred`.
  template <class Pred>
  bool wait_until(Pred pred, double seconds = 120) {
    // `pred` runs with `mu` held, so it must not call the sink's locking methods (count, snapshot,
    // last): the mutex is not recursive.
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::duration<double>(seconds), [&] {
      for (auto& e : events)
        if (pred(e.first, e.second)) return true;
      return false;
    });
  }
  size_t count(const std::string& name) {
    std::lock_guard l(mu);
    return count_locked(name);
  }
  // A copy, so callers can walk it without the lock while deliveries go on.
  std::vector<std::pair<std::string, Json>> snapshot() {
    std::lock_guard l(mu);
    return events;
  }
  std::vector<Json> all(const std::string& name) {
    std::vector<Json> out;
    for (auto& [n, a] : snapshot())
      if (n == name) out.push_back(a);
    return out;
  }
  // The texts of the onLog events, in order.
  std::vector<std::string> logs() {
    std::vector<std::string> out;
    // The first argument must be a JSON string, otherwise get throws.
    for (auto& a : all("onLog")) out.push_back(a[0].get<std::string>());
    return out;
  }
  bool logged(const std::string& part) {
    for (auto& l : logs())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // The arguments of the latest `name` event; null when there is none.
  Json last(const std::string& name) {
    std::lock_guard l(mu);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->first == name) return it->second;
    return nullptr;
  }
  // Hold this when reading `events` directly while deliveries may still come.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> events;

 private:
  // The caller already holds `mu`; taking it here would block wait_for and count on themselves.
  size_t count_locked(const std::string& name) {
    size_t n = 0;
    for (auto& e : events) n += e.first == name;
    return n;
  }
};

// Media made by ffmpeg the first time a test asks for it.
class MadeMedia {
 public:
  std::filesystem::path make(const std::string& name, std::vector<std::string> a) {
    // Held while ffmpeg runs, so a second thread asking for the same name waits for the finished
    // file.
    std::lock_guard l(mu_);
    auto p = dir_ / name;
    // The name alone decides: a second call with the same name and other arguments gets the first
    // file.
    if (!std::filesystem::exists(p)) {
      a.insert(a.begin(), {"ffmpeg", "-v", "error", "-y"});
      a.push_back(p.string());
      EXPECT_EQ(run_command(a, "", true).exit_code, 0) << name;
    }
    return p;
  }
  // A silent H.264 clip of a lavfi graph, encoded as fast as possible.
  std::filesystem::path h264(const std::string& name, const std::string& graph) {
    return make(name, {"-f", "lavfi", "-i", graph, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  }
  std::filesystem::path clip() {
    return make("clip.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x240:d=3", "-f", "lavfi", "-i", "sine=d=3", "-c:v",
                             "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  }
  std::filesystem::path long_clip() {
    return make("long.mp4",
                {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=30", "-f", "lavfi", "-i", "sine=d=30", "-c:v",
                 "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  }
  std::filesystem::path vp9_clip() {
    return make("clip.webm", {"-f", "lavfi", "-i", "testsrc2=s=160x120:d=2", "-f", "lavfi", "-i", "sine=d=2", "-c:v",
                              "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus", "-shortest"});
  }
  // The lavfi source has no end of its own; the limit of one frame is what stops ffmpeg.
  std::filesystem::path pic() { return make("pic.png", {"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1"}); }

 private:
  TempDir dir_;
  std::mutex mu_;
};

// Serves files by path; `chunk_delay_ms` between 8 KiB chunks makes a download last.
class MediaHost {
 public:
  // `files` maps a path with its leading slash ("/clip.mp4") to the body and its content type.
  explicit MediaHost(std::map<std::string, std::pair<std::string, std::string>> files, int chunk_delay_ms = 5)
      : files_(std::move(files)), delay_(chunk_delay_ms) {
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the lookup, so requests answered 404 count as hits too.
      ++hits_;
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      // Points into `files_`, which nothing changes after construction, so it stays valid after
      // the handler returns and the body is still being sent.
      const std::string* body = &it->second.first;
      res.set_content_provider(body->size(), it->second.second,
                               [this, body](size_t off, size_t len, httplib::DataSink& sink) {
                                 if (stopping_) return false;
                                 // `len` can be all that remains; the cap sets the pace. At 5 ms a
                                 // chunk, 1 MiB takes 128 chunks, at least 640 ms.
                                 size_t n = std::min<size_t>(len, 8192);
                                 std::this_thread::sleep_for(std::chrono::milliseconds(delay_));
                                 sink.write(body->data() + off, n);
                                 return true;
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarv::foundation::start_listening("test-server", server_);
  }
  ~MediaHost() {
    // Set before stop() so that a slow body ends at its next chunk; the join would otherwise wait
    // for the whole download.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int hits() const { return hits_; }

 private:
  httplib::Server server_;
  std::map<std::string, std::pair<std::string, std::string>> files_;
  int delay_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> hits_{0};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tarv::testing
