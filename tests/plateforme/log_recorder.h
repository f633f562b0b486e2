// The window layer's log lines ("<level> <text>") recorded for as long as the object lives. Tests only;
// built natively and by mingw-w64 for the wine tests.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "plateforme/plateforme_fenetre.h"

struct LogRecorder {
  std::mutex m;
  std::vector<std::string> lines;
  LogRecorder() {
    tarv::plateforme::fenetre::set_log_sink([this](int level, const std::string& l) {
      std::lock_guard lock(m);
      lines.push_back(std::to_string(level) + " " + l);
    });
  }
  ~LogRecorder() { tarv::plateforme::fenetre::set_log_sink({}); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;
  // The lines so far, read under the lock (the layer may log from another thread).
  std::vector<std::string> snapshot() {
    std::lock_guard lock(m);
    return lines;
  }
};
