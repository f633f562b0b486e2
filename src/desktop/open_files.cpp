#include "desktop/open_files.h"

#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "foundation/log.h"
#include "foundation/threads.h"

extern char** environ;

namespace tarv::desktop {
namespace fs = std::filesystem;
namespace {

std::mutex g_launcher_mutex;
DesktopLauncher g_launcher;

// wait_s: 0 = do not wait; otherwise the longest wait for the helper's end. With `brief`, a helper still
// running after the wait counts as started (an opener that stays with the application it opened).
std::string spawn_helper(const std::vector<std::string>& argv, double wait_s, bool brief = false) {
  const bool wait = wait_s > 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session, so an opened application outlives neither our signals nor our process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return argv[0] + ": " + std::strerror(rc);
  if (!wait) {
    foundation::start_thread("opener-wait", [pid] { waitpid(pid, nullptr, 0); }).detach();
    return "";
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      if (brief) {
        foundation::start_thread("opener-wait", [pid] { waitpid(pid, nullptr, 0); }).detach();
        return "";
      }
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return argv[0] + " did not answer";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return argv[0] + " failed (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
}

std::string launch(const std::vector<std::string>& argv, bool wait) {
  DesktopLauncher l;
  {
    std::lock_guard lock(g_launcher_mutex);
    l = g_launcher;
  }
  return l ? l(argv, wait) : spawn_helper(argv, wait ? 10.0 : 0.0);
}

// An opener not waited for to the end, but whose failure within its first moment is reported.
std::string launch_briefly(const std::vector<std::string>& argv) {
  DesktopLauncher l;
  {
    std::lock_guard lock(g_launcher_mutex);
    l = g_launcher;
  }
  return l ? l(argv, false) : spawn_helper(argv, 1.0, true);
}

bool is_regular_file(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

std::string file_uri(const fs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : fs::absolute(p).string()) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Shows a file selected in the file manager; falls back to opening its folder.
std::string reveal(const fs::path& file) {
  std::string err = launch({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                            "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                            "['" + file_uri(file) + "']", ""},
                           true);
  if (err.empty()) return "";
  return launch_briefly({"xdg-open", file.parent_path().string()});
}

}  // namespace

void set_desktop_launcher(DesktopLauncher launcher) {
  std::lock_guard lock(g_launcher_mutex);
  g_launcher = std::move(launcher);
}

bool is_executable_like(const std::string& path) {
  static const char* const kinds[] = {".desktop", ".sh",   ".bash", ".zsh",  ".csh", ".py",  ".pl",  ".rb",
                                      ".exe",     ".bat",  ".cmd",  ".com",  ".msi", ".ps1", ".vbs", ".js",
                                      ".jar",     ".appimage", ".run", ".bin", ".deb", ".rpm", ".lnk", ".scr",
                                      ".url",     ".jse",  ".wsf",  ".hta",  ".cpl", ".elf", ".out", ".command"};
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* k : kinds)
    if (ext == k) return true;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH));
}

bool is_openable_media(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  std::string_view kind = config::media_info_kind_of(name);
  if (kind == "video" || kind == "audio" || kind == "image") return true;
  std::string ext = fs::path(name).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto h : config::HEIF_EXTS)
    if (ext == h) return true;
  return false;
}

bool is_deletable_kind(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  if (name.empty() || name[0] == '.') return false;
  if (is_openable_media(path) || config::media_info_kind_of(name) == "subtitle") return true;
  std::string ext = fs::path(name).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".part" || ext == ".ytdl";
}

Json _open_with_default_app(const Json& path_value, const Json& alternates) {
  try {
    std::string path = path_value.is_string() ? path_value.get<std::string>() : "";
    if (!is_regular_file(path) && alternates.is_array()) {
      for (const auto& alt : alternates) {
        if (alt.is_string() && is_regular_file(alt.get<std::string>())) {
          path = alt.get<std::string>();
          break;
        }
      }
    }
    Json result = {{"ok", true}};
    fs::path target = path;
    bool show_only = false;
    if (path.empty() || !is_regular_file(path)) {
      std::error_code ec;
      if (path.empty() || !fs::is_directory(fs::path(path).parent_path(), ec)) {
        return Json{{"ok", false}, {"code", "NOT_FOUND"}, {"message", "File not found. It may have been moved or deleted."}};
      }
      target = fs::path(path).parent_path();
      result["fallback"] = "folder";
      result["missing"] = true;  // the page says why the folder opened instead
    } else if (is_executable_like(path) || !is_openable_media(path)) {
      // Produced names come from remote sites: never run or hand on what was downloaded, show it instead.
      show_only = true;
      result["fallback"] = "folder";
    }
    std::string err = show_only ? reveal(target) : launch({"xdg-open", target.string()}, false);
    if (!err.empty()) {
      foundation::log_warning("open_file: " + err);
      return Json{{"ok", false}, {"code", "OPEN_FAILED"},
                  {"message", show_only || result.contains("fallback") ? "No file manager could show this folder."
                                                                       : "No application could open this file."}};
    }
    return result;
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"code", "OPEN_FAILED"}, {"message", e.what()}};
  }
}

std::string launch_program(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return "no program";
  return launch(argv, false);
}

Json open_file_location(const Json& path_value) {
  std::string path = path_value.is_string() ? path_value.get<std::string>() : "";
  if (path.empty()) return Json{{"ok", false}, {"error", "Empty path"}};
  try {
    std::error_code ec;
    fs::path p = path;
    if (!fs::exists(p, ec)) {
      if (!fs::is_directory(p.parent_path(), ec)) return Json{{"ok", false}, {"error", "Path does not exist"}};
      p = p.parent_path();
    }
    std::string err = fs::is_regular_file(p, ec) ? reveal(p) : launch_briefly({"xdg-open", p.string()});
    if (!err.empty()) {
      // The helper's own words ("xdg-open failed (status 3)") say nothing to a person: the log keeps them.
      foundation::log_warning("open_file_location: " + err);
      return Json{{"ok", false}, {"error", "No file manager could show this folder (" + p.string() + ")."}};
    }
    return Json{{"ok", true}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace tarv::desktop
