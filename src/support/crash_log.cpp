#include "support/crash_log.h"

#include <cmath>
#include <ctime>
#include <exception>
#include <mutex>

#include "config/config.h"
#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "foundation/threads.h"
#include "foundation/version.h"

namespace tarv::support {
namespace fs = std::filesystem;
namespace {

std::mutex& append_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// The data folder and the previous handlers, kept for the handlers (never destroyed: they run at exit).
struct Hooks {
  fs::path dir;
  std::terminate_handler previous_terminate = nullptr;
  foundation::ThreadFailureHandler previous_thread;
};
Hooks& hooks() {
  static Hooks* h = new Hooks;
  return *h;
}

void main_hook() {
  auto& h = hooks();
  try {
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (...) {
        std::string type = foundation::current_exception_type();
        std::string message = foundation::current_exception_message();
        // The stack here is still the thrower's: an uncaught exception ends before any unwinding.
        write_crash_log(h.dir, type, message, foundation::stack_lines(2), "main");
      }
    }
  } catch (...) {
    // A crash hook must not throw; the default handler still runs.
  }
  if (h.previous_terminate) h.previous_terminate();
  std::abort();
}

}  // namespace

std::string failure_text(const std::string& type, const std::string& message, const std::vector<std::string>& stack) {
  std::string out;
  if (!stack.empty()) {
    out += "Stack (most recent call last):\n";
    for (const auto& l : stack) out += l + "\n";
  }
  out += type + ": " + message + "\n";
  return out;
}

std::string crash_block_header(const std::string& where) {
  std::time_t t = std::time(nullptr);
  std::tm tm = foundation::local_time(t).value_or(std::tm{});
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  auto v = foundation::app_version();
  return "=== " + std::string(buf) + " [" + where + "] Tarv " + (v ? *v : std::string("?")) + "\n";
}

void write_crash_log(const fs::path& data_dir, const std::string& type, const std::string& message,
                     const std::vector<std::string>& stack, const std::string& where) {
  try {
    std::string block = crash_block_header(where) + failure_text(type, message, stack);
    std::lock_guard l(append_mutex());
    // The folder is never created here; a missing data folder loses the block.
    using namespace foundation;
    int fd = open_file(data_dir / foundation::path_from_utf8(std::string(config::CRASH_LOG_FILE)),
                       OPEN_APPEND | OPEN_CREATE | OPEN_NO_FOLLOW, 0600);
    if (fd < 0) return;
    write_all(fd, block);
    close_file(fd);
  } catch (...) {
    // A crash block that cannot be written is lost; the crash goes on to the system.
  }
}

void install_crash_hooks(const fs::path& data_dir) {
  auto& h = hooks();
  h.dir = data_dir;
  // Both previous handlers are read before either slot changes.
  std::terminate_handler prev_main = std::get_terminate();
  auto prev_thread = foundation::thread_failure_handler();
  h.previous_terminate = prev_main == main_hook ? nullptr : prev_main;
  h.previous_thread = prev_thread;
  std::set_terminate(main_hook);
  foundation::set_thread_failure_handler([prev_thread, data_dir](const foundation::ThreadFailure& f) {
    write_crash_log(data_dir, f.type, f.message, f.stack,
                    "thread " + (f.thread_name.empty() ? std::string("?") : f.thread_name));
    if (prev_thread) prev_thread(f);
  });
}

std::string telemetry_iso(double ts) {
  std::time_t t = static_cast<std::time_t>(std::floor(ts));
  std::tm tm = foundation::utc_time(t).value_or(std::tm{});
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace tarv::support
