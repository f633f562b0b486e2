/*
 * Formats timestamped lines and appends them to one text file, opening and closing it for each
 * line. The public loggers differ only in the tag they hand to append_line, which builds the line
 * first and then looks up the path. A path that was set wins over the one in the documents folder;
 * while neither is known, lines are dropped.
 */
#include "app/startup_debug.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "foundation/paths.h"

namespace tarv::app {
namespace {
std::mutex g_path_mutex;
std::filesystem::path g_path;

void append_line(std::string_view tag, std::string_view message) {
  try {
    const std::string line = startup_debug_line(tag, message);
    const auto path = startup_debug_path();
    if (path.empty()) return;
    // Never through a link planted in its place; private even when an older file was not.
    using namespace foundation;
    int fd = open_file(path, OPEN_APPEND | OPEN_CREATE | OPEN_NO_FOLLOW, 0600);
    if (fd < 0) return;
    set_mode(fd, 0600);
    write_all(fd, line);
    close_file(fd);
  } catch (...) {
    // A lost start-up line never stops the start.
  }
}
}  // namespace

std::string startup_debug_line(std::string_view tag, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  // Seconds and fraction come from this one count, so they always belong together:
  // 1741356309123456 splits into second 1741356309 and fraction .123456.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(micros / 1000000);
  // When the conversion fails, the zeroed tm prints as 1900-01-00 00:00:00 and the line is still
  // written.
  const std::tm tm = foundation::local_time(secs).value_or(std::tm{});
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros % 1000000));
  std::string line = "[";
  line += stamp;
  line += "] ";
  if (!tag.empty()) {
    line += "[";
    line += tag;
    line += "] ";
  }
  line += message;
  line += "\n";
  return line;
}

// Setting an empty path brings the default back.
void set_startup_debug_path(const std::filesystem::path& path) {
  std::lock_guard lock(g_path_mutex);
  g_path = path;
}

std::filesystem::path startup_debug_path() {
  {
    std::lock_guard lock(g_path_mutex);
    if (!g_path.empty()) return g_path;
  }
  const auto& docs = foundation::app_paths().documents_dir;
  if (docs.empty()) return {};
  return docs / "startup_debug.txt";
}

void log_main(std::string_view message) { append_line("MAIN", message); }
void trace(std::string_view message) { append_line("TRACE", message); }
void startup_debug_plain(std::string_view message) { append_line("", message); }

}  // namespace tarv::app
