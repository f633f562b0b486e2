// The application log's records captured through the logger's test sink for as long as the object lives (one
// capture at a time: it takes the sink and hands the records back to the file when it goes). Header-only, so
// the wine tests build it with mingw-w64 too. Any thread may log while it captures.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log.h"

class LogCapture {
 public:
  struct Record {
    tarv::foundation::LogLevel level;
    std::string message;
    std::string detail;
  };

  LogCapture() {
    tarv::foundation::set_log_sink(
        [this](tarv::foundation::LogLevel level, std::string_view message, std::string_view detail) {
          std::lock_guard lock(mutex_);
          records_.push_back({level, std::string(message), std::string(detail)});
        });
  }
  ~LogCapture() { tarv::foundation::set_log_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The messages alone, in order.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
  }
  // "<level number> <message>" (20 INFO, 30 WARNING, 40 ERROR), in order.
  std::vector<std::string> numbered() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(std::to_string(static_cast<int>(r.level)) + " " + r.message);
    return out;
  }
  // Whether a message starts with `prefix`.
  bool has(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_)
      if (r.message.rfind(prefix, 0) == 0) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Record> records_;
};
