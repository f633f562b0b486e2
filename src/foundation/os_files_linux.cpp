// Linux half of the file helpers: POSIX calls, every descriptor O_CLOEXEC.
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "foundation/os_files.h"
#include "foundation/threads.h"

namespace tarv::foundation {

namespace fs = std::filesystem;

// Translates the OPEN_ flags one by one into open(2) bits. Append counts as writing, and a call
// with neither read nor write opens for reading. The mode matters only when the call creates a
// file, and the process umask still trims it. Returns the descriptor, which the caller must close,
// or -1 with errno from open.
int open_file(const fs::path& path, unsigned flags, unsigned mode) {
  int f = O_CLOEXEC;
  const bool writes = flags & (OPEN_WRITE | OPEN_APPEND);
  if ((flags & OPEN_READ) && writes) f |= O_RDWR;
  else if (writes) f |= O_WRONLY;
  else f |= O_RDONLY;
  if (flags & OPEN_CREATE) f |= O_CREAT;
  if (flags & OPEN_EXCLUSIVE) f |= O_EXCL;
  if (flags & OPEN_TRUNCATE) f |= O_TRUNC;
  if (flags & OPEN_APPEND) f |= O_APPEND;
  if (flags & OPEN_NO_FOLLOW) f |= O_NOFOLLOW;
  if (flags & OPEN_NON_BLOCKING) f |= O_NONBLOCK;
  int fd;
  // A signal can interrupt an open that waits, for instance on a FIFO; that is no failure, so the
  // call is repeated.
  do {
    fd = ::open(path.c_str(), f, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens first and checks the type on the descriptor, so the file checked is the file read even if
// the path is replaced in between. Non-blocking mode keeps the open from hanging on a FIFO that
// has no writer. A file that is not regular gives -1 with EINVAL.
int open_regular_for_reading(const fs::path& path, bool follow_links) {
  int fd = open_file(path, OPEN_READ | OPEN_NON_BLOCKING | (follow_links ? 0u : OPEN_NO_FOLLOW));
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after the close, which could otherwise overwrite errno.
    errno = EINVAL;
    return -1;
  }
  // Non-blocking mode was wanted for the open alone, so the caller gets a descriptor with the
  // ordinary flags.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
// one that another thread has just been given.
int close_file(int fd) { return ::close(fd); }

// One read, repeated only when a signal interrupts it. The result may be shorter than n; 0 is the
// end of the file and -1 an error with errno set.
long long read_some(int fd, void* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Like read_some but at a given offset; pread leaves the descriptor's own position alone, so it
// does not disturb read_some on the same descriptor.
long long read_at(int fd, void* buf, std::size_t n, std::uint64_t offset) {
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Loops because write may accept only part of the data. With 10 bytes and a first write of 4, off
// becomes 4 and the next call offers the remaining 6. After a failure part of the data may already
// be written. Empty data succeeds without a call.
bool write_all(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // No progress and no error would loop forever, so it is turned into EIO.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool sync_file(int fd) { return ::fsync(fd) == 0; }

// Flushes the folder's entries, so that a file just created or renamed there survives a crash. An
// empty path, as the parent of a bare file name is, means the current folder. Best effort:
// failures are not reported.
void sync_folder(const fs::path& folder) {
  int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

bool truncate_file(int fd, std::uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

// True only when the position reported back is the one asked for.
bool seek_file(int fd, std::uint64_t offset) {
  return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

// On success the stream owns the descriptor and fclose closes it; on null the caller still has to
// close it.
std::FILE* stream_from_descriptor(int fd, const char* mode) { return ::fdopen(fd, mode); }

namespace {
// The standard output and error the process started with, once silenced; -1 otherwise.
std::atomic<int> g_terminal_out{-1}, g_terminal_err{-1};
}  // namespace

// Points descriptors 1 and 2 at /dev/null after flushing, so text already buffered still reaches
// its old target. The originals are copied aside for write_terminal_line.
void silence_standard_streams() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  // Kept aside (not inherited by children) for the few lines meant for the terminal.
  if (g_terminal_out < 0 && ::fcntl(1, F_GETFD) != -1) g_terminal_out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  // Saved only once, so a second call does not replace the real stream with /dev/null. The copy is
  // numbered 3 or higher, which keeps it out of the standard slots even when one of them is
  // closed.
  if (g_terminal_err < 0 && ::fcntl(2, F_GETFD) != -1) g_terminal_err = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (::dup2(fd, 1) < 0) return;  // a failure of the first skips the second
  ::dup2(fd, 2);
  // The descriptor stays open for the life of the process.
}

// Writes to the copy kept by silence_standard_streams. False means there is none, so the caller
// can use the normal streams; true does not tell whether the whole line was written.
bool write_terminal_line(const std::string& line, bool error) {
  const int fd = error ? g_terminal_err.load() : g_terminal_out.load();
  if (fd < 0) return false;
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Sends standard error to wherever standard output goes, but only if both are open; text buffered
// for the old target is flushed first.
void merge_standard_error() {
  if (::fcntl(1, F_GETFD) != -1 && ::fcntl(2, F_GETFD) != -1) {
    std::fflush(stderr);
    ::dup2(1, 2);
  }
}

void binary_standard_streams() {}

// Waits until the exclusive lock is granted. A flock lock belongs to the open file description, so
// closing its last descriptor releases it.
bool lock_file(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool set_mode(const fs::path& path, unsigned mode) { return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0; }
bool set_mode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)) == 0; }

// Gives the file the permissions an ordinary new file would get. The mask is read from /proc
// because umask(2) can report it only by changing it, for all threads at once. 022 stands in when
// the line is not found.
void apply_default_mode(const fs::path& path) {
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) {
      // The value is octal after a tab, which strtoul skips: "Umask:\t0022" gives 022, and 0666 &
      // ~022 is 0644.
      mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
      break;
    }
  ::chmod(path.c_str(), 0666 & ~mask);
}

std::error_code rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

// link fails with EEXIST when the target exists, so the check and the creation are one atomic
// step. For a moment both names refer to the file. Both paths must be on one file system.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

int remove_file(const fs::path& path) { return ::unlink(path.c_str()); }

int make_folder(const fs::path& path, unsigned mode) { return ::mkdir(path.c_str(), static_cast<mode_t>(mode)); }

// mkostemps replaces the six X before the suffix in place, hence the private copy; the caller's
// path changes only on success. For "aXXXXXX.tmp" suffix_len is 4.
int make_temp_file(fs::path& path_template, std::size_t suffix_len) {
  std::string buf = path_template.native();
  int fd = ::mkostemps(buf.data(), static_cast<int>(suffix_len), O_CLOEXEC);
  if (fd >= 0) path_template = buf;
  return fd;
}

bool make_temp_folder(fs::path& path_template) {
  std::string buf = path_template.native();
  if (!::mkdtemp(buf.data())) return false;
  path_template = buf;
  return true;
}

// Creates a file without a name in the folder; it vanishes on close unless it is linked in first.
// EOPNOTSUPP tells the caller to take another way where the flag is not defined.
int open_anonymous_file(const fs::path& folder) {
#ifdef O_TMPFILE
  return ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
#else
  errno = EOPNOTSUPP;
  return -1;
#endif
}

namespace {
// A type outside these four, such as a socket or device, leaves s.type at its initial value.
FileStatus from_stat(const struct stat& st) {
  FileStatus s;
  if (S_ISREG(st.st_mode)) s.type = FileType::regular;
  else if (S_ISDIR(st.st_mode)) s.type = FileType::directory;
  else if (S_ISLNK(st.st_mode)) s.type = FileType::symlink;
  else if (S_ISFIFO(st.st_mode)) s.type = FileType::fifo;
  s.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds in one number: 5 s and 7 ns give 5000000007.
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  // Keeps the permission, set-ID and sticky bits and drops the type bits: 0100644 becomes 0644.
  s.mode = st.st_mode & 07777;
  s.owner = st.st_uid;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.links = st.st_nlink;
  return s;
}
}  // namespace

std::optional<FileStatus> file_status(const fs::path& path, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return from_stat(st);
}

std::optional<FileStatus> file_status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return from_stat(st);
}

// Returns each entry except "." and "..", in the order the system gives them. The wanted callback
// decides only whether an entry's status is looked up, not whether it is listed. An error midway
// discards the partial list.
std::optional<std::vector<FolderEntry>> list_folder(const fs::path& folder,
                                                    const std::function<bool(std::string_view name)>& wanted) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // On success the stream owns fd and closedir closes it, so only the failure branch closes it by
  // hand.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return std::nullopt;
  }
  std::vector<FolderEntry> out;
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    FolderEntry e{std::string(name), std::nullopt};
    if (wanted(name)) {
      struct stat st {};
      // Looked up relative to the open folder, with links followed. A dangling link or a file
      // deleted meanwhile stays in the list without a status.
      if (::fstatat(fd, d->d_name, &st, 0) == 0) e.status = from_stat(st);
    }
    out.push_back(std::move(e));
    // readdir returns null both at the end and on error, and only errno tells them apart. Without
    // this reset a failed fstatat or callback would look like a failed listing.
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) {
    errno = err;
    return std::nullopt;
  }
  return out;
}

bool is_executable_file(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

bool is_writable(const fs::path& path) { return ::access(path.c_str(), W_OK) == 0; }

// ".git" is hidden; "." and ".." are not.
bool is_hidden_entry(const fs::path& path) {
  const std::string name = foundation::path_to_utf8(path.filename());
  return name.size() > 1 && name[0] == '.' && name != "..";
}

std::uint64_t current_user_id() { return ::geteuid(); }

}  // namespace tarv::foundation
#endif
