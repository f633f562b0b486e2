#include "foundation/log.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/masking.h"
#include "foundation/os_files.h"
#include "foundation/pyfmt.h"

namespace tarv::foundation {
namespace {

namespace fs = std::filesystem;

// The handler: file descriptor opened O_APPEND, rotation under the same lock as the writes. The size is
// taken from the file itself, so other processes appending to the same log (the sign-in popup) count too.
struct Handler {
  std::mutex mutex;
  bool attached = false;
  fs::path path;
  int fd = -1;

  bool open_file(std::string* error) {
    // Never through a link planted in its place; private even when an older file was not.
    fd = foundation::open_file(path, OPEN_APPEND | OPEN_CREATE | OPEN_NO_FOLLOW, 0600);
    if (fd >= 0) set_mode(fd, 0600);
    if (fd < 0) {
      if (error) *error = std::strerror(errno);
      return false;
    }
    return true;
  }

  void close_file() {
    if (fd >= 0) foundation::close_file(fd);
    fd = -1;
  }

  static fs::path backup(const fs::path& p, int n) {
    fs::path b = p;
    b += "." + std::to_string(n);
    return b;
  }

  void rotate() {
    close_file();
    std::error_code ec;
    fs::remove(backup(path, LOG_BACKUP_COUNT), ec);
    for (int i = LOG_BACKUP_COUNT - 1; i >= 1; --i) {
      if (fs::exists(backup(path, i), ec)) fs::rename(backup(path, i), backup(path, i + 1), ec);
    }
    fs::rename(path, backup(path, 1), ec);
    open_file(nullptr);
  }

  void write(const std::string& record) {
    std::lock_guard lock(mutex);
    if (!attached) return;
    if (fd < 0 && !open_file(nullptr)) return;
    if (auto st = file_status(fd)) {
      // The file may have been rotated by another process: follow the name, not the old inode.
      auto by_name = file_status(path);
      if (!by_name || by_name->inode != st->inode || by_name->device != st->device) {
        close_file();
        if (!open_file(nullptr)) return;
        st = file_status(fd);
      }
      // An empty file is never rotated, however large the record.
      uint64_t size = st ? st->size : 0;
      if (size > 0 && size + record.size() >= LOG_MAX_BYTES) {
        rotate();
        if (fd < 0) return;
      }
    }
    if (!write_all(fd, record)) {
      // This record is lost; the next one starts from a freshly opened file.
      close_file();
      return;
    }
  }
};

Handler& handler() {
  static Handler* h = new Handler();  // never destroyed: threads may log during process exit
  return *h;
}

// The test sink, copied out under its lock so a record is delivered without holding it.
struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<const LogSink> sink;
};

SinkSlot& sink_slot() {
  static SinkSlot* s = new SinkSlot();  // never destroyed, as the handler
  return *s;
}

std::shared_ptr<const LogSink> current_sink() {
  SinkSlot& s = sink_slot();
  std::lock_guard lock(s.mutex);
  return s.sink;
}

}  // namespace

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARNING: return "WARNING";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::CRITICAL: return "CRITICAL";
  }
  return "INFO";
}

std::string format_log_record(std::chrono::system_clock::time_point when, LogLevel level, std::string_view message,
                              std::string_view detail) {
  std::string out = strftime_local(when, "%Y-%m-%d %H:%M:%S");
  out += " [";
  out += level_name(level);
  out += "] ";
  out += message;
  if (!detail.empty()) {
    out += '\n';
    out += detail;
    if (out.back() == '\n') out.pop_back();
  }
  out += '\n';
  return out;
}

bool setup_app_logger(const fs::path& log_file, std::string* error) {
  Handler& h = handler();
  std::lock_guard lock(h.mutex);
  if (h.attached) return true;
  h.path = log_file;
  if (!h.open_file(error)) return false;
  h.attached = true;
  return true;
}

std::optional<fs::path> app_log_file() {
  Handler& h = handler();
  std::lock_guard lock(h.mutex);
  if (!h.attached) return std::nullopt;
  return h.path;
}

void reset_app_logger() {
  Handler& h = handler();
  std::lock_guard lock(h.mutex);
  h.close_file();
  h.attached = false;
  h.path.clear();
}

void set_log_sink(LogSink sink) {
  SinkSlot& s = sink_slot();
  std::lock_guard lock(s.mutex);
  s.sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

void log_record(LogLevel level, std::string_view message, std::string_view detail) {
  if (static_cast<int>(level) < static_cast<int>(LogLevel::INFO)) return;
  try {
    // Whoever writes it, a line reaches the file (or the test sink) only through the one masking function.
    const std::string masked = mask_secrets(message);
    const std::string masked_detail = detail.empty() ? std::string() : mask_secrets(detail);
    if (auto sink = current_sink()) {
      (*sink)(level, masked, masked_detail);
      return;
    }
    handler().write(format_log_record(std::chrono::system_clock::now(), level, masked, masked_detail));
  } catch (...) {
    // Logging never stops the caller.
  }
}

void log_job_start(std::string_view command) { log_record(LogLevel::INFO, "job start: " + command_for_log(command)); }

FrontendLogResult log_frontend(std::string_view level, std::string_view message) {
  try {
    // Cut to 4000 characters (not bytes), never inside a UTF-8 sequence.
    size_t i = 0, n = 0;
    while (i < message.size() && n < 4000) {
      auto b = static_cast<unsigned char>(message[i]);
      size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
      i = std::min(message.size(), i + len);
      ++n;
    }
    std::string text = mask_secrets(message.substr(0, i));
    std::string lower(level);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    log_record(lower == "error" ? LogLevel::ERROR : LogLevel::WARNING, "[front] " + text);
    return {};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace tarv::foundation
