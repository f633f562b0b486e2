// Windows half of the file helpers: CreateFileW handles (never inheritable, shared for reading, writing and
// deleting as POSIX files are) wrapped as C runtime descriptors; Win32 errors are reported as errno values.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/os_files.h"
#include "foundation/threads.h"

namespace tarv::foundation {

namespace fs = std::filesystem;

namespace {

// Folds Win32 codes into the errno values that callers compare. EEXIST matters most here, since
// make_temp_file tries another name on it. Codes not listed become EIO.
int errno_of(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_DIRECTORY: return EINVAL;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_HANDLE: return EBADF;
    default: return EIO;
  }
}

// Must run directly after the failed call, before another Win32 call can replace the last error.
// It returns -1, so bool functions write "== 0" to set errno and return false in one expression.
int fail_with_last_error() {
  errno = errno_of(GetLastError());
  return -1;
}

// The handle is only borrowed: the descriptor still owns it, so it must not be passed to
// CloseHandle.
HANDLE handle_of(int fd) {
  intptr_t h = _get_osfhandle(fd);
  return h == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(h);
}

// Converts to nanoseconds since 1970 by subtracting the ticks between 1601 and 1970. A value of
// 116444736010000000 leaves 10000000 ticks, which times 100 is 1000000000 ns, one second.
std::int64_t filetime_ns(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  // 100 ns ticks since 1601-01-01.
  return (static_cast<std::int64_t>(u.QuadPart) - 116444736000000000LL) * 100;
}

// The caller keeps the handle. link_as_itself makes sense only for a handle opened with
// FILE_FLAG_OPEN_REPARSE_POINT, since otherwise the handle stands for the link's target. Owner and
// mode are not filled in.
std::optional<FileStatus> status_of_handle(HANDLE h, bool link_as_itself) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    errno = errno_of(GetLastError());
    return std::nullopt;
  }
  FileStatus s;
  // Tested before the directory bit, because a link to a folder carries both attributes.
  if (link_as_itself && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) s.type = FileType::symlink;
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) s.type = FileType::directory;
  else {
    DWORD kind = GetFileType(h);
    s.type = kind == FILE_TYPE_DISK ? FileType::regular : kind == FILE_TYPE_PIPE ? FileType::fifo : FileType::other;
  }
  // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301.
  s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  s.mtime_ns = filetime_ns(info.ftLastWriteTime);
  s.device = info.dwVolumeSerialNumber;
  s.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.links = info.nNumberOfLinks;
  return s;
}

// Replaces the six template characters before the suffix by random letters and digits.
void fill_template(std::wstring& name, std::size_t suffix_len) {
  static const wchar_t alphabet[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::size_t at = name.size() - suffix_len - 6;
  // One generator per thread, so that threads need no lock; it is seeded on the thread's first
  // use.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  for (std::size_t i = 0; i < 6; ++i) {
    // 62 is the count of letters and digits, so the terminating zero of the array is never picked.
    name[at + i] = alphabet[gen() % 62];
  }
}

// The length test comes first so that the position computed after it cannot fall below zero.
bool has_template(const std::wstring& name, std::size_t suffix_len) {
  return name.size() >= 6 + suffix_len && name.compare(name.size() - suffix_len - 6, 6, L"XXXXXX") == 0;
}

}  // namespace

// Opens with CreateFileW, then wraps the handle in a descriptor that owns it, so close_file
// releases both. The mode is ignored, and so is OPEN_NON_BLOCKING. Each failure gives -1 with
// errno set.
int open_file(const fs::path& path, unsigned flags, unsigned /*mode*/) {
  DWORD access = 0;
  if (flags & OPEN_READ) access |= GENERIC_READ;
  if (flags & (OPEN_WRITE | OPEN_APPEND)) access |= GENERIC_WRITE;
  if (!access) access = GENERIC_READ;
  // Without OPEN_CREATE the file must already exist. With it, exclusive wins over truncate, and
  // plain create opens an existing file unchanged.
  DWORD disposition = OPEN_EXISTING;
  if (flags & OPEN_CREATE) {
    if (flags & OPEN_EXCLUSIVE) disposition = CREATE_NEW;
    else if (flags & OPEN_TRUNCATE) disposition = CREATE_ALWAYS;
    else disposition = OPEN_ALWAYS;
  } else if (flags & OPEN_TRUNCATE) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  // Opens a link itself instead of its target, so that the check below can recognise it.
  if (flags & OPEN_NO_FOLLOW) attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
  // No security attributes: the handle is never inherited by a child process.
  HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
  if (flags & OPEN_NO_FOLLOW) {
    BY_HANDLE_FILE_INFORMATION info{};
    // Reports a link as ELOOP, as O_NOFOLLOW does on Linux. The handle is closed first so that
    // errno is set last.
    if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      CloseHandle(h);
      errno = ELOOP;
      return -1;
    }
  }
  // Binary mode keeps the runtime from translating line ends, so byte counts and offsets match the
  // file.
  int crt = _O_BINARY | _O_NOINHERIT;
  if ((flags & OPEN_READ) && (flags & (OPEN_WRITE | OPEN_APPEND))) crt |= _O_RDWR;
  else if (flags & (OPEN_WRITE | OPEN_APPEND)) crt |= _O_WRONLY;
  else crt |= _O_RDONLY;
  if (flags & OPEN_APPEND) crt |= _O_APPEND;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  if (fd < 0) {
    // The descriptor never took ownership, so the handle has to be closed here.
    CloseHandle(h);
    errno = EMFILE;
    return -1;
  }
  return fd;
}

// The type is checked on the open descriptor, not the path, so a replacement in between cannot
// change the answer. An object that opens but is not a regular file gives EINVAL.
int open_regular_for_reading(const fs::path& path, bool follow_links) {
  int fd = open_file(path, OPEN_READ | (follow_links ? 0u : OPEN_NO_FOLLOW));
  if (fd < 0) return -1;
  auto st = file_status(fd);
  if (!st || !st->regular()) {
    _close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

int close_file(int fd) { return _close(fd); }

long long read_some(int fd, void* buf, std::size_t n) {
  // _read takes an unsigned count but returns an int, so a request is capped at INT_MAX. A larger
  // n simply gives a short read, which callers must expect anyway.
  return _read(fd, buf, static_cast<unsigned>(std::min<std::size_t>(n, INT_MAX)));
}

// Reads at the offset passed in OVERLAPPED; the handle is synchronous, so the call still waits for
// the data. One call delivers at most 1 GiB.
long long read_at(int fd, void* buf, std::size_t n, std::uint64_t offset) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED ov{};
  // The offset is split into 32-bit halves: 0x140000000 (5 GiB) becomes low 0x40000000 and high 1.
  ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(h, buf, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got, &ov)) {
    DWORD err = GetLastError();
    // A read that starts at or past the end fails with this code; it becomes 0, the usual sign for
    // the end of the file.
    if (err == ERROR_HANDLE_EOF) return 0;
    errno = errno_of(err);
    return -1;
  }
  return got;
}

// Writes in pieces of at most 1 GiB, because _write returns an int: 2.5 GiB takes at least three
// calls. After a failure part of the data may already be in the file.
bool write_all(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    int n = _write(fd, data.data() + off, static_cast<unsigned>(std::min<std::size_t>(data.size() - off, 1u << 30)));
    if (n < 0) return false;
    // A write without progress is reported as EIO; otherwise the loop would not end.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool sync_file(int fd) { return _commit(fd) == 0; }

void sync_folder(const fs::path&) {}

// _chsize_s returns an error number, 0 for success. Growing a file fills the new part with zeros.
bool truncate_file(int fd, std::uint64_t size) { return _chsize_s(fd, static_cast<long long>(size)) == 0; }

bool seek_file(int fd, std::uint64_t offset) {
  return _lseeki64(fd, static_cast<long long>(offset), SEEK_SET) == static_cast<long long>(offset);
}

// On success fclose on the stream also closes the descriptor; on null the caller still owns it.
std::FILE* stream_from_descriptor(int fd, const char* mode) { return _fdopen(fd, mode); }

// Flushes first, so that buffered text goes to the old target, then points descriptors 1 and 2 at
// the null device.
void silence_standard_streams() {
  int fd = _wopen(L"NUL", _O_WRONLY | _O_NOINHERIT);
  if (fd < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  if (_dup2(fd, 1) < 0) return;  // a failure of the first skips the second
  _dup2(fd, 2);
}

// A Windows program without a console has no terminal to keep aside.
bool write_terminal_line(const std::string&, bool) { return false; }

void merge_standard_error() {
  // Both streams must have a handle; a program started without a console may have none.
  if (_get_osfhandle(1) != -1 && _get_osfhandle(2) != -1) {
    std::fflush(stderr);
    _dup2(1, 2);
  }
}

// Stops the runtime from turning "\n" into "\r\n" on output and from treating Ctrl-Z as the end of
// input. Text already passed through a stream is not affected, so call it before the first input
// or output.
void binary_standard_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

// Locks the largest possible range from offset 0, so it covers the file however far it grows.
// Without LOCKFILE_FAIL_IMMEDIATELY the call waits for the current holder.
bool lock_file(int fd) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) return fail_with_last_error() == 0;
  return true;
}

// POSIX permission bits are not applied here. Reporting success lets shared code call this without
// a special case.
bool set_mode(const fs::path&, unsigned) { return true; }
bool set_mode(int, unsigned) { return true; }

// Replaces `to` as POSIX does, also while a reader holds it open (a rename with POSIX semantics, Windows 10
// 1709 and later); false where the system has no such rename.
bool rename_posix(const fs::path& from, const fs::path& to) {
  // DELETE is the access right a rename needs. The two flags make the handle stand for a link
  // itself and allow folders to be opened.
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The documented layout of FILE_RENAME_INFO with its flags, and the information class number of the
  // extended rename, declared here (mingw-w64 shows them only to newer target versions).
  struct RenameInfoEx {
    DWORD flags;
    HANDLE root;
    DWORD name_bytes;
    WCHAR name[1];
  };
  constexpr DWORD REPLACE_IF_EXISTS = 0x1, POSIX_SEMANTICS = 0x2;
  constexpr auto RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  // With a null root the target must be a full path, so a relative one is resolved against the
  // current folder first.
  const std::wstring target = fs::absolute(to).native();
  // The struct already holds one character, so the zero-filled buffer leaves room for a terminator
  // that name_bytes does not count. For "C:\a.txt", 8 characters, name_bytes is 16, and on 64-bit
  // Windows the buffer has 24 + 16 = 40 bytes.
  std::vector<unsigned char> buf(sizeof(RenameInfoEx) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
  info->flags = REPLACE_IF_EXISTS | POSIX_SEMANTICS;
  info->root = nullptr;
  info->name_bytes = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->name, target.data(), info->name_bytes);
  BOOL ok = SetFileInformationByHandle(h, RENAME_INFO_EX, info, static_cast<DWORD>(buf.size()));
  CloseHandle(h);
  return ok != FALSE;
}

void apply_default_mode(const fs::path&) {}

// Tries rename_posix first and falls back on MoveFileExW whatever the reason it failed, so the
// error returned is that of the fallback.
std::error_code rename_file(const fs::path& from, const fs::path& to) {
  if (rename_posix(from, to)) return {};
  // Older systems: the classic replace, which a reader of the target holds up for the moment it reads.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    DWORD err = GetLastError();
    // Only the two codes that a briefly opened target causes are retried. With 20 ms between
    // attempts, a lasting one is returned after 50 waits, about a second.
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 50)
      return {errno_of(err), std::generic_category()};
    Sleep(20);
  }
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists, and errno becomes
// EEXIST.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  return fail_with_last_error() == 0;
}

int remove_file(const fs::path& path) {
  if (DeleteFileW(path.c_str())) return 0;
  return fail_with_last_error();
}

int make_folder(const fs::path& path, unsigned) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return 0;
  return fail_with_last_error();
}

// Draws a new name from the untouched template on each attempt. Exclusive creation makes the test
// for a free name and the creation one step, so two processes cannot get the same file. The
// caller's path changes only on success.
int make_temp_file(fs::path& path_template, std::size_t suffix_len) {
  const std::wstring base = path_template.native();
  if (!has_template(base, suffix_len)) {
    errno = EINVAL;
    return -1;
  }
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::wstring name = base;
    fill_template(name, suffix_len);
    int fd = open_file(fs::path(std::wstring_view(name)), OPEN_READ_WRITE | OPEN_CREATE | OPEN_EXCLUSIVE, 0600);
    if (fd >= 0) {
      path_template = fs::path(std::wstring_view(name));
      return fd;
    }
    // Only a name already taken is worth another draw; for example, a missing folder would fail
    // each time.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Works like make_temp_file, with CreateDirectoryW as the atomic step: it fails when the name
// exists. The six X must end the path.
bool make_temp_folder(fs::path& path_template) {
  const std::wstring base = path_template.native();
  if (!has_template(base, 0)) {
    errno = EINVAL;
    return false;
  }
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::wstring name = base;
    fill_template(name, 0);
    if (CreateDirectoryW(name.c_str(), nullptr)) {
      path_template = fs::path(std::wstring_view(name));
      return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return fail_with_last_error() == 0;
  }
  errno = EEXIST;
  return false;
}

// Reports EOPNOTSUPP, as the Linux half does without O_TMPFILE, so callers need one fallback for
// both.
int open_anonymous_file(const fs::path&) {
  errno = EOPNOTSUPP;
  return -1;
}

std::optional<FileStatus> file_status(const fs::path& path, bool follow_links) {
  // Backup semantics is what lets CreateFileW open a folder. The second flag stops at a link
  // instead of following it.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  // Asking for attributes only lets this succeed on files whose contents the user may not read or
  // that another program has opened without sharing.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errno_of(GetLastError());
    return std::nullopt;
  }
  auto s = status_of_handle(h, !follow_links);
  CloseHandle(h);
  return s;
}

std::optional<FileStatus> file_status(int fd) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return std::nullopt;
  }
  return status_of_handle(h, false);
}

// Lists each entry but "." and ".."; the wanted callback decides only whether a status is filled
// in. Most statuses come from the search data itself, which saves opening each file. An error
// midway discards the partial list.
std::optional<std::vector<FolderEntry>> list_folder(const fs::path& folder,
                                                    const std::function<bool(std::string_view name)>& wanted) {
  WIN32_FIND_DATAW data{};
  const fs::path pattern = folder / L"*";
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return std::vector<FolderEntry>{};  // an empty root of a drive
    errno = errno_of(err);
    return std::nullopt;
  }
  std::vector<FolderEntry> out;
  do {
    const std::wstring_view wide(data.cFileName);
    // continue in a do-while jumps to the condition, so the search still moves on to the next
    // entry.
    if (wide == L"." || wide == L"..") continue;
    FolderEntry e{path_to_utf8(fs::path(std::wstring(wide))), std::nullopt};
    if (wanted(e.name)) {
      // For a link the search data describes the link rather than what it leads to, so the status
      // is asked for by path. If that fails, the entry stays without one.
      if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        e.status = file_status(folder / fs::path(std::wstring(wide)));
      } else {
        FileStatus st;
        st.type = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? FileType::directory : FileType::regular;
        st.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        st.mtime_ns = filetime_ns(data.ftLastWriteTime);
        e.status = st;
      }
    }
    out.push_back(std::move(e));
  } while (FindNextFileW(h, &data));
  // Read before FindClose, which could replace it. FindNextFileW returns false both at the end and
  // on error, and only this code tells which.
  const DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) {
    errno = errno_of(err);
    return std::nullopt;
  }
  return out;
}

// There is no execute bit to test, so an existing regular file is enough.
bool is_executable_file(const fs::path& path) {
  auto s = file_status(path, true);
  return s && s->regular();
}

// Hidden is either a name with a leading dot, as on Linux, or the hidden or system attribute. A
// path whose attributes cannot be read counts as visible.
bool is_hidden_entry(const fs::path& path) {
  const std::wstring name = path.filename().wstring();
  if (name.size() > 1 && name[0] == L'.' && name != L"..") return true;
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
}

bool is_writable(const fs::path& path) {
  auto st = file_status(path, true);
  if (!st) return false;
  if (st->directory()) {
    // A folder is tested by really creating a file in it and deleting it again, since its
    // attributes do not tell whether the user may do so.
    fs::path probe = path / ".tarv-write-test-XXXXXX";
    int fd = make_temp_file(probe);
    if (fd < 0) return false;
    close_file(fd);
    DeleteFileW(probe.c_str());
    return true;
  }
  // Opens an existing file without truncating it, so the test leaves the contents unchanged.
  int fd = open_file(path, OPEN_WRITE);
  if (fd < 0) return false;
  close_file(fd);
  return true;
}

// Windows identifies users by SIDs, not by a number, so this is a constant and cannot tell two
// users apart.
std::uint64_t current_user_id() { return 0; }

}  // namespace tarv::foundation
#endif
