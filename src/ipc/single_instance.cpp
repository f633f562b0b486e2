#include "ipc/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "foundation/pyjson.h"

namespace tarv::ipc {
namespace fs = std::filesystem;

namespace {

bool private_dir_ok(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::optional<fs::path> ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!private_dir_ok(dir)) return std::nullopt;
  return dir;
}

const char* LOCK_FILE = "Tarv.SingleInstance.lock";

std::mutex g_mutex;
int g_lock_fd = -1;  // kept open for the life of the process: the lock goes with it

}  // namespace

std::optional<fs::path> runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg && fs::path(xdg).is_absolute() && private_dir_ok(xdg)) {
    if (auto d = ensure_private_dir(fs::path(xdg) / "tarv")) return d;
  }
  return ensure_private_dir(fs::path("/tmp") / ("tarv-" + std::to_string(::getuid())));
}

bool single_instance_is_first(const std::optional<std::string>& version, const std::string& appimage) {
  std::lock_guard lock(g_mutex);
  if (g_lock_fd >= 0) return true;
  auto dir = runtime_dir();
  if (!dir) return true;
  fs::path file = *dir / LOCK_FILE;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    return !busy;
  }
  g_lock_fd = fd;
  Json rec = {{"pid", static_cast<long>(::getpid())},
              {"version", version ? Json(*version) : Json(nullptr)},
              {"appimage", appimage}};
  std::string text = foundation::py_dumps(rec);
  if (::ftruncate(fd, 0) == 0) {
    ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
    (void)n;
  }
  return true;
}

std::optional<Json> running_instance_info() {
  auto dir = runtime_dir();
  if (!dir) return std::nullopt;
  int fd = ::open((*dir / LOCK_FILE).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text(4096, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  auto j = foundation::parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

bool is_other_appimage(const std::optional<Json>& info, const std::string& mine) {
  if (!info || !info->is_object() || mine.empty()) return false;
  auto it = info->find("appimage");
  if (it == info->end() || !it->is_string() || it->get<std::string>().empty()) return false;
  std::error_code e1, e2;
  fs::path a = fs::weakly_canonical(it->get<std::string>(), e1);
  fs::path b = fs::weakly_canonical(mine, e2);
  return a != b;
}

}  // namespace tarv::ipc
