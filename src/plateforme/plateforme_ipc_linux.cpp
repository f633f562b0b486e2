// Linux branch of the single-instance mutex (flock on a lock file), the runtime folder and local
// pipes (Unix-domain stream sockets).
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "foundation/os_files.h"
#include "foundation/pyjson.h"
#include "plateforme/child_process.h"
#include "plateforme/plateforme_ipc.h"
#include "plateforme/plateforme_ipc_client.h"

namespace tarv::plateforme {

namespace fs = std::filesystem;

namespace {

bool set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

std::string last_part(std::string name) {
  for (char& c : name)
    if (c == '/') c = '\\';
  auto pos = name.rfind('\\');
  return pos == std::string::npos ? name : name.substr(pos + 1);
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

namespace {

// `dir` made (with its parents) or found as a private folder of ours: a directory, not a link, owned by
// us, mode 0700.
std::optional<fs::path> private_folder(const fs::path& dir, std::string* error) {
  struct stat st {};
  bool created = false;
  if (::mkdir(dir.c_str(), 0700) == 0) {
    created = true;
  } else if (errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) == 0) created = true;
  }
  if (::lstat(dir.c_str(), &st) != 0) {
    set_error(error, "cannot create the runtime folder " + foundation::path_to_utf8(dir) + ": " + std::strerror(errno));
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    set_error(error, "the runtime folder " + foundation::path_to_utf8(dir) + " is not a directory");
    return std::nullopt;
  }
  if (st.st_uid != ::getuid()) {
    set_error(error, "the runtime folder " + foundation::path_to_utf8(dir) + " belongs to another user");
    return std::nullopt;
  }
  // A folder we just made gets exactly 0700 whatever the umask; one found in place must already be
  // private: a looser folder may have been open to others, so it is refused rather than trusted.
  if (created) ::chmod(dir.c_str(), 0700), ::lstat(dir.c_str(), &st);
  if ((st.st_mode & 07777) != 0700) {
    set_error(error, "the runtime folder " + foundation::path_to_utf8(dir) + " is not private (mode 0700)");
    return std::nullopt;
  }
  return dir;
}

}  // namespace

std::optional<fs::path> runtime_dir(std::string* error) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (xdg && *xdg && ::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode))
    return private_folder(foundation::path_from_utf8(xdg) / "tarv", error);
  const fs::path shared =
      foundation::path_from_utf8("/tmp") / foundation::path_from_utf8("tarv-" + std::to_string(::getuid()));
  std::string first_error;
  if (auto dir = private_folder(shared, &first_error)) return dir;
  // /tmp is everyone's: another user may have made the folder first. The program (and the bridge, by the
  // same rule) then uses a folder under the home folder, which no one else can make.
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    set_error(error, first_error);
    return std::nullopt;
  }
  std::string second_error;
  if (auto dir = private_folder(foundation::path_from_utf8(home) / ".cache" /
                                    foundation::path_from_utf8("tarv-runtime-" + std::to_string(::getuid())),
                                &second_error))
    return dir;
  set_error(error, first_error + "; " + second_error);
  return std::nullopt;
}

std::optional<fs::path> _mutex_file_posix(const std::string& name, std::string* error) {
  auto dir = runtime_dir(error);
  if (!dir) return std::nullopt;
  return *dir / foundation::path_from_utf8(last_part(name) + ".lock");
}

MutexResult _create_mutex_posix(const std::string& name) {
  MutexResult r;
  auto path = _mutex_file_posix(name, &r.error);
  if (!path) return r;
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    r.error = "cannot open the lock file " + foundation::path_to_utf8(*path) + ": " + std::strerror(errno);
    return r;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    r.already_taken = true;
    return r;
  }
  r.handle = fd;
  return r;
}

MutexResult create_mutex(const std::string& name) { return _create_mutex_posix(name); }

bool write_mutex_owner(std::optional<MutexHandle> handle, const std::string& text) {
  if (!handle) return true;
  int fd = static_cast<int>(*handle);
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return false;
  return ::write(fd, text.data(), text.size()) >= 0;
}

std::string read_mutex_owner(const std::string& name) {
  auto path = _mutex_file_posix(name);
  if (!path) return {};
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  ssize_t n;
  // The record is small; a huge file is not a record.
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1 << 20)) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (!is_valid_utf8(text)) return {};
  return text;
}

std::string owner_record_text(Pid pid, const std::optional<std::string>& version, const std::string& appimage) {
  Json rec = Json::object();
  rec["pid"] = pid;
  rec["version"] = version ? Json(*version) : Json(nullptr);
  rec["appimage"] = appimage;
  return foundation::py_dumps(rec);
}

std::optional<OwnerRecord> parse_owner_record(std::string_view text) {
  auto j = foundation::parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("pid");
  if (it == j->end()) return std::nullopt;
  OwnerRecord rec;
  if (it->is_number_integer()) {
    rec.pid = it->get<Pid>();
  } else if (it->is_number_float()) {
    double d = it->get<double>();
    if (!(d >= 1 && d < 4194305.0)) return std::nullopt;
    rec.pid = static_cast<Pid>(d);
  } else if (it->is_string()) {
    // Python's int() of a decimal text.
    const std::string s = it->get<std::string>();
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0') return std::nullopt;
    rec.pid = v;
  } else {
    return std::nullopt;
  }
  if (rec.pid <= 0) return std::nullopt;
  if (auto v = j->find("version"); v != j->end() && v->is_string()) rec.version = v->get<std::string>();
  if (auto a = j->find("appimage"); a != j->end() && a->is_string()) rec.appimage = a->get<std::string>();
  return rec;
}

namespace {
// The program a /proc/PID/exe link names. A program file replaced while it ran (a package upgrade unpacks the
// new file and renames it over the old one) reads "PATH (deleted)": it is still the program that started.
fs::path program_behind_link(const fs::path& link, std::error_code& ec) {
  std::string text = foundation::path_to_utf8(fs::read_symlink(link, ec));
  constexpr std::string_view DELETED = " (deleted)";
  if (!ec && text.size() > DELETED.size() && text.compare(text.size() - DELETED.size(), DELETED.size(), DELETED) == 0)
    text.resize(text.size() - DELETED.size());
  return foundation::path_from_utf8(text);
}
}  // namespace

std::optional<OwnerRecord> verified_mutex_owner(const std::string& name, const fs::path& expected_exe) {
  auto path = _mutex_file_posix(name);
  if (!path) return std::nullopt;
  auto rec = parse_owner_record(read_mutex_owner(name));
  if (!rec) return std::nullopt;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return std::nullopt;
  // /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF" — the holder's pid and the
  // locked file as major:minor:inode.
  std::ifstream locks("/proc/locks");
  std::string line;
  bool holds = false;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string idx, kind, mode, access, pid, file;
    if (!(in >> idx >> kind)) continue;
    if (kind == "->") continue;  // a waiter, not a holder
    if (!(in >> mode >> access >> pid >> file)) continue;
    if (kind != "FLOCK" || pid != std::to_string(rec->pid)) continue;
    // Device numbers are printed in hex without a fixed width by some kernels; compare the inode
    // and the numeric device.
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &maj, &min, &ino) == 3 && maj == major(st.st_dev) &&
        min == minor(st.st_dev) && ino == st.st_ino)
      holds = true;
  }
  if (!holds) return std::nullopt;
  std::error_code ec;
  fs::path exe = program_behind_link("/proc/" + std::to_string(rec->pid) + "/exe", ec);
  if (ec) return std::nullopt;
  fs::path mine = expected_exe.empty() ? program_behind_link("/proc/self/exe", ec) : expected_exe;
  if (ec || exe.filename() != mine.filename()) return std::nullopt;
  return rec;
}

std::optional<std::string> current_user_sid() { return std::nullopt; }
std::unique_ptr<SecurityAttributes> security_attributes(const std::string&) { return nullptr; }
std::optional<std::string> user_only_pipe_sddl() { return std::nullopt; }

// ---------------------------------------------------------------------------------------------
// Local pipes over Unix-domain sockets.

namespace {

struct PipeEntry {
  std::string name;
  int conn = -1;
};

struct PipeTables {
  std::mutex mu;
  std::map<std::string, int> listeners;
  std::map<std::string, ino_t> inodes;  // of each listener's socket file, to notice its removal
  std::vector<int> retired;             // shut-down listeners, kept open: acceptors may still use them
  std::map<PipeHandle, PipeEntry> handles;
  PipeHandle next_handle = 1;
};

PipeTables& tables() {
  static auto* t = new PipeTables();  // lives until the process ends; server threads may outlive main
  return *t;
}

bool fill_addr(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = foundation::path_to_utf8(path);
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

void set_timeouts(int fd, double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Caller holds the tables' lock (the probe included, so servers of one name starting together share
// one listening socket).
int listener_locked(PipeTables& t, const std::string& name) {
  auto path = socket_path(name);
  if (auto it = t.listeners.find(name); it != t.listeners.end()) {
    // Still ours at its path? Temp-file cleaners and a logout may remove the socket file (or the
    // whole runtime folder) under a running server, leaving a listener nobody can reach.
    struct stat st {};
    if (path && ::lstat(path->c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == t.inodes[name])
      return it->second;
    // Wake the acceptors still blocked on it: their wait fails and they make a new instance.
    ::shutdown(it->second, SHUT_RDWR);
    t.retired.push_back(it->second);
    t.listeners.erase(it);
  }
  if (!path) return -1;
  sockaddr_un addr{};
  if (!fill_addr(*path, addr)) return -1;
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) {
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return -1;
    set_timeouts(probe, 0.5);
    bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (live) return -1;  // another live server owns the name
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Bind under a umask that leaves no window in which the socket file is open to others.
  mode_t old = ::umask(0177);
  int b = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (b != 0 || ::chmod(path->c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  ::lstat(path->c_str(), &st);
  t.listeners[name] = fd;
  t.inodes[name] = st.st_ino;
  return fd;
}

}  // namespace

std::optional<fs::path> socket_path(const std::string& name) {
  auto dir = runtime_dir();
  if (!dir) return std::nullopt;
  return *dir / foundation::path_from_utf8(last_part(name));
}

std::optional<PipeHandle> create_pipe_server(const std::string& name, bool, int, int, void*) {
  ignore_sigpipe();
  auto& t = tables();
  std::lock_guard lock(t.mu);
  if (listener_locked(t, name) < 0) return std::nullopt;
  PipeHandle h = t.next_handle++;
  t.handles[h] = PipeEntry{name, -1};
  return h;
}

bool wait_for_client(PipeHandle handle) {
  int listen_fd;
  {
    auto& t = tables();
    std::lock_guard lock(t.mu);
    auto it = t.handles.find(handle);
    if (it == t.handles.end()) return false;
    auto l = t.listeners.find(it->second.name);
    if (l == t.listeners.end()) return false;
    listen_fd = l->second;
  }
  for (;;) {
    int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return false;
    }
    // The folder is private already; the uid check also holds when someone loosened it.
    if (!peer_is_same_user(conn)) {
      ::close(conn);
      continue;
    }
    auto& t = tables();
    std::lock_guard lock(t.mu);
    auto it = t.handles.find(handle);
    if (it == t.handles.end()) {
      ::close(conn);
      return false;
    }
    if (it->second.conn >= 0) ::close(it->second.conn);
    it->second.conn = conn;
    return true;
  }
}

static int conn_of(PipeHandle handle) {
  auto& t = tables();
  std::lock_guard lock(t.mu);
  auto it = t.handles.find(handle);
  return it == t.handles.end() ? -1 : it->second.conn;
}

bool set_read_timeout(PipeHandle handle, double seconds) {
  int fd = conn_of(handle);
  if (fd < 0) return false;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

std::optional<std::string> read_some(PipeHandle handle, std::size_t count, bool* timed_out) {
  if (timed_out) *timed_out = false;
  int fd = conn_of(handle);
  if (fd < 0 || count == 0) return std::nullopt;
  std::string buf(count, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && timed_out) *timed_out = true;
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

static bool send_all_fd(int fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool write_all(PipeHandle handle, std::string_view data) {
  int fd = conn_of(handle);
  return fd >= 0 && send_all_fd(fd, data);
}

void flush(PipeHandle) {}

void disconnect_and_close(PipeHandle handle) {
  int fd = -1;
  {
    auto& t = tables();
    std::lock_guard lock(t.mu);
    auto it = t.handles.find(handle);
    if (it == t.handles.end()) return;
    fd = it->second.conn;
    t.handles.erase(it);
  }
  if (fd >= 0) ::close(fd);
}

void close_handle(PipeHandle handle) { disconnect_and_close(handle); }

bool send_to_pipe(const std::string& name, std::string_view data, int wait_ms) {
  ignore_sigpipe();
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    set_timeouts(fd, std::max(0.5, wait_ms / 1000.0));
    auto path = socket_path(name);
    sockaddr_un addr{};
    bool ok = path && fill_addr(*path, addr) && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              peer_is_same_user(fd) && send_all_fd(fd, data);
    ::close(fd);
    if (ok) return true;
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::optional<Pid> peer_pid(PipeHandle handle) {
  const int fd = conn_of(handle);
  if (fd < 0) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
  return static_cast<Pid>(cred.pid);
}

std::optional<std::string> request_reply(const std::string& name, std::string_view request, int wait_ms, int timeout_ms,
                                         std::size_t max_reply, bool* too_long) {
  ignore_sigpipe();
  if (too_long) *too_long = false;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(wait_ms);
  auto path = socket_path(name);
  if (!path) return std::nullopt;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    set_timeouts(fd, std::max(0.001, timeout_ms / 1000.0));
    sockaddr_un addr{};
    if (fill_addr(*path, addr) && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::optional<std::string> answer;
      if (peer_is_same_user(fd) && send_all_fd(fd, request)) {
        std::string reply;
        char buf[65536];
        for (;;) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) break;  // time-out or error: no answer
          if (n == 0) {
            answer = std::move(reply);
            break;
          }
          if (reply.size() + static_cast<size_t>(n) > max_reply) {
            if (too_long) *too_long = true;
            break;
          }
          reply.append(buf, static_cast<size_t>(n));
        }
      }
      ::close(fd);
      return answer;
    }
    ::close(fd);
    if (clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tarv::plateforme
#endif
