// The tarv program: runs the start-up sequence (folders, log, install folder, tool paths), then the entry
// dispatch, which ends every road with its exit code.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/config_startup.h"
#include "app/entry.h"
#include "config/config.h"
#include "config/runtime.h"
#include "foundation/paths.h"
#include "ipc/handoff.h"
#include "ipc/single_instance.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using tarv::Json;

std::string now_text(bool micro) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (micro) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us));
    out += frac;
  }
  return out;
}

void append_line(const fs::path& file, const std::string& line) {
  // One write per line, appended, so concurrent writers never split a line.
  static std::mutex m;
  std::lock_guard lock(m);
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line << '\n';
  out.flush();
}

fs::path log_file() { return tarv::foundation::app_paths().documents_dir / "app.log"; }

void log_line(const char* level, const std::string& message) {
  append_line(log_file(), now_text(false) + " [" + level + "] " + message);
}

// Folders until the foundation's start-up sequence takes this over: the data folder (TARV_DATA_DIR or the
// XDG data root), the persistent tool folder, and the install folder from /proc/self/exe.
void settle_folders() {
  tarv::foundation::AppPaths p;
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path root = (xdg && *xdg && fs::path(xdg).is_absolute()) ? fs::path(xdg) / "Tarv"
                                                                : fs::path(home ? home : "/tmp") / ".local/share/Tarv";
  const char* data = std::getenv("TARV_DATA_DIR");
  p.user_data_root = root;
  p.documents_dir = (data && *data) ? fs::absolute(data) : root;
  p.persistent_bin_dir = root / "bin";
  p.auth_profile_dir = root / std::string(tarv::config::AUTH_PROFILE_DIR_NAME);
  std::error_code ec;
  p.executable = fs::read_symlink("/proc/self/exe", ec);
  p.base_dir = p.executable.parent_path();
  fs::create_directories(p.documents_dir, ec);
  fs::create_directories(p.persistent_bin_dir, ec);
  ::chmod(p.documents_dir.c_str(), 0700);
  tarv::foundation::set_app_paths(p);
}

std::optional<std::string> app_version() {
  std::ifstream in(tarv::foundation::app_paths().base_dir / "VERSION");
  std::string v;
  if (!(in >> v)) return std::nullopt;
  int dots = 0;
  for (char c : v) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return std::nullopt;
  }
  return dots == 2 ? std::optional<std::string>(v) : std::nullopt;
}

bool gpu_linux_virtuel() {
  static const char* virtuels[] = {"virtio-pci", "cirrus", "bochs", "virtio_gpu", "simpledrm",
                                   "vboxvideo", "vmwgfx", "bochs-drm", "qxl"};
  std::vector<std::string> drivers;
  std::error_code ec;
  for (fs::directory_iterator it("/sys/class/drm", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("renderD", 0) != 0) continue;
    std::error_code e2;
    fs::path drv = fs::canonical(it->path() / "device" / "driver", e2);
    if (!e2) drivers.push_back(drv.filename().string());
  }
  for (const auto& d : drivers) {
    bool known = false;
    for (auto v : virtuels) known = known || d == v;
    if (!known) return false;
  }
  return true;
}

// Until the window shell exists, the application road ends where the window would open. A development
// switch keeps the instance serving hand-offs headless for a while (TARV_HEADLESS_HANDOFF_S seconds):
// each accepted path is printed as "handoff: PATH" and the first one ends the run.
void windowless_main(bool tray_start) {
  log_line("INFO", std::string("window shell not built; start-up complete") + (tray_start ? " (tray)" : ""));
  const char* hold = std::getenv("TARV_HEADLESS_HANDOFF_S");
  if (!hold || !*hold) return;
  double seconds = std::atof(hold);
  std::mutex m;
  std::condition_variable cv;
  bool got = false;
  auto server = tarv::ipc::HandoffServer::start([&](const std::string& text) {
    auto kind = tarv::ipc::classify_handoff(text);
    if (kind == tarv::ipc::HandoffKind::Show) {
      std::cout << "handoff-show" << std::endl;
      return;
    }
    if (kind == tarv::ipc::HandoffKind::Refused) {
      log_line("WARNING", "hand-off refused: not a media file");
      return;
    }
    std::cout << "handoff: " << text << std::endl;
    std::lock_guard lock(m);
    got = true;
    cv.notify_all();
  });
  if (!server) throw std::runtime_error("the hand-off socket could not be opened");
  std::cout << "ready" << std::endl;
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return got; });
}

// Without a window system to search, the running instance counts as having a usable window when its
// hand-off socket answers; the show marker asks it to come to the front.
bool wait_for_running_instance() {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::duration<double>(tarv::config::WAIT_MAIN_WINDOW_TIMEOUT_S);
  for (;;) {
    if (tarv::ipc::send_to_handoff(std::string(tarv::config::HANDOFF_SHOW_MARKER), 0)) return true;
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(tarv::config::WAIT_MAIN_WINDOW_INTERVAL_S));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes a socket early must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  try {
    settle_folders();
    tarv::app::settle_install_and_tools(args, nullptr, nullptr);
  } catch (const std::exception& e) {
    std::cerr << "Tarv could not start: " << e.what() << "\n";
    return 1;
  }

  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }

  const auto version = app_version();
  tarv::app::EntryServices s;
  s.gpu_linux_virtuel = gpu_linux_virtuel;
  s.set_env = [](const std::string& k, const std::string& v) { ::setenv(k.c_str(), v.c_str(), 1); };
  s.single_instance_is_first = [&] {
    const char* ai = std::getenv("APPIMAGE");
    return tarv::ipc::single_instance_is_first(version, ai ? ai : "");
  };
  s.running_instance_info = tarv::ipc::running_instance_info;
  s.is_other_appimage = tarv::ipc::is_other_appimage;
  s.ask_close_tarv_gui = [](const std::optional<std::string>&) { return false; };  // no Qt question yet
  s.wait_and_focus_existing_main_window = wait_for_running_instance;
  s.send_file_to_running_instance = [](const std::string& path) {
    bool ok = tarv::ipc::send_to_handoff(path, tarv::config::HANDOFF_SEND_WAIT_MS);
    if (!ok) log_line("WARNING", "file hand-off to the running instance failed");
    return ok;
  };
  s.bins_linux_requis = [] { return false; };  // tools installer not built: never required here
  s.snapshot_webview_pids = [] { return std::vector<long>{}; };  // none on Linux
  s.main = windowless_main;
  s.log_main = [](const std::string& msg) {
    append_line(tarv::foundation::app_paths().documents_dir / std::string(tarv::config::STARTUP_DEBUG_FILE),
                "[" + now_text(true) + "] [MAIN] " + msg);
  };
  s.log_critical = [](const std::string& msg) { log_line("CRITICAL", msg); };
  s.write_crash_log = [version](const std::string& type, const std::string& what) {
    append_line(tarv::foundation::app_paths().documents_dir / std::string(tarv::config::CRASH_LOG_FILE),
                "=== " + now_text(false).replace(10, 1, "T") + " [main] Tarv " + version.value_or("?") + "\n" +
                    type + ": " + what);
  };
  s.log_file_path = [] { return log_file().string(); };
  s.ask_line = [](const std::string& prompt) -> std::optional<std::string> {
    std::cout << prompt << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
  };
  s.print_line = [](const std::string& line) { std::cout << line << std::endl; };
  s.print_error = [](const std::string& line) {
    std::cerr << line << std::endl;
    log_line("ERROR", line);
  };

  tarv::app::EntryInput in;
  in.argv = args;
  in.startup_file = tarv::config::peek_startup_file();
  in.env = &env;
  const char* ai = std::getenv("APPIMAGE");
  in.appimage = ai ? ai : "";
  try {
    int code = tarv::app::program_entry(in, s);
    std::cout.flush();
    return code;
  } catch (const std::exception& e) {
    // The process-wide crash hook's part: one block in the crash log, then exit 1.
    s.write_crash_log("error", e.what());
    return 1;
  }
}
