// The application log: one process-wide logger "tarv" writing to the rotating app.log of the data folder.
// Any thread may log; each record (with its detail lines) is written whole, never interleaved.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

// <windows.h> defines ERROR as a macro; the level keeps its name beside it in this header.
#pragma push_macro("ERROR")
#undef ERROR

namespace tarv::foundation {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

inline constexpr uint64_t LOG_MAX_BYTES = 5242880;  // 5 MiB, then app.log -> app.log.1 -> app.log.2
inline constexpr int LOG_BACKUP_COUNT = 2;

const char* level_name(LogLevel level);

// One record as it goes into the file: "YYYY-MM-DD HH:MM:SS [LEVEL] message" in local time, then the detail
// lines (a stack trace or similar) when there are any, and "\n".
std::string format_log_record(std::chrono::system_clock::time_point when, LogLevel level, std::string_view message,
                              std::string_view detail = {});

// Attaches the rotating file handler on `log_file` once per process (a second call keeps the first handler and
// returns true). Opens the file for appending at once (0600 on Linux); false with `error` when it cannot.
bool setup_app_logger(const std::filesystem::path& log_file, std::string* error = nullptr);

// The file the handler writes, if one is attached.
std::optional<std::filesystem::path> app_log_file();

// Detaches the handler (tests and a process that changes its data folder). Records before the next set-up
// are dropped.
void reset_app_logger();

// Tests: while a sink is installed, each record at INFO and above goes to it instead of the file, masked as the
// file would get it (`detail` empty when the record has none). An empty function gives the records back to the
// file. The sink is called on the logging thread, outside the logger's lock.
using LogSink = std::function<void(LogLevel level, std::string_view message, std::string_view detail)>;
void set_log_sink(LogSink sink);

// Writes one record at `level` (INFO and above; DEBUG is below the threshold and dropped). A failure to write
// loses that record only; the next one reopens the file.
void log_record(LogLevel level, std::string_view message, std::string_view detail = {});

inline void log_info(std::string_view m) { log_record(LogLevel::INFO, m); }
inline void log_warning(std::string_view m) { log_record(LogLevel::WARNING, m); }
// Detail lines go through log_record (or log_critical): a second argument here would be taken as a format
// argument by the form below, and dropped.
inline void log_error(std::string_view m) { log_record(LogLevel::ERROR, m); }
inline void log_critical(std::string_view m, std::string_view detail = {}) {
  log_record(LogLevel::CRITICAL, m, detail);
}

template <typename... A>
void log_info(fmt::format_string<A...> f, A&&... a) {
  log_record(LogLevel::INFO, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void log_warning(fmt::format_string<A...> f, A&&... a) {
  log_record(LogLevel::WARNING, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void log_error(fmt::format_string<A...> f, A&&... a) {
  log_record(LogLevel::ERROR, fmt::format(f, std::forward<A>(a)...));
}

// The "job start: <command>" line of each job, at INFO, the command masked and cut to 2000 characters.
void log_job_start(std::string_view command);

// The page's relay of its own messages: "[front] <message>" at ERROR when `level` is "error" (any case),
// else at WARNING; the message (the text form of any JSON value, null as "") is cut to 4000 characters and
// masked. Returns {"ok": true} or {"ok": false, "error": ...}.
struct FrontendLogResult {
  bool ok = true;
  std::string error;
};
FrontendLogResult log_frontend(std::string_view level, std::string_view message);

}  // namespace tarv::foundation

#pragma pop_macro("ERROR")
