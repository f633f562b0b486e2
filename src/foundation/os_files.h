// File access for the whole program in place of POSIX calls: descriptors opened without inheritance by
// child processes, whole writes and positioned reads, temporary files and folders made without a race,
// file status with or without following links, and path <-> UTF-8 text. Linux half over POSIX
// (os_files_linux.cpp), Windows half over Win32 handles wrapped as C runtime descriptors
// (os_files_windows.cpp). Every function may be called from any thread; failures set errno.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarv::foundation {

// ---------------------------------------------------------------------------------------------
// Paths as text. Page calls, settings and logs carry UTF-8; on Windows a path built from a plain
// std::string would read it in the ANSI code page, so every conversion goes through these two.

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

// ---------------------------------------------------------------------------------------------
// Descriptors (a C runtime descriptor on Windows, usable with the functions below and fdopen).

inline constexpr unsigned OPEN_READ = 1u << 0;
inline constexpr unsigned OPEN_WRITE = 1u << 1;
inline constexpr unsigned OPEN_READ_WRITE = OPEN_READ | OPEN_WRITE;
inline constexpr unsigned OPEN_CREATE = 1u << 2;
inline constexpr unsigned OPEN_EXCLUSIVE = 1u << 3;  // with OPEN_CREATE: fails (EEXIST) when the name exists
inline constexpr unsigned OPEN_TRUNCATE = 1u << 4;
inline constexpr unsigned OPEN_APPEND = 1u << 5;        // writes at the end (opens for writing)
inline constexpr unsigned OPEN_NO_FOLLOW = 1u << 6;     // a link as the last component fails (ELOOP)
inline constexpr unsigned OPEN_NON_BLOCKING = 1u << 7;  // a FIFO in a file's place never blocks the open

// Opens `path` in binary mode, never inherited by a child process. `mode` gives the permission bits of a
// file it creates (Linux; Windows files take their folder's access rules). -1 with errno on failure.
int open_file(const std::filesystem::path& path, unsigned flags, unsigned mode = 0600);

// Opens a regular file for reading, never blocking on a FIFO or device swapped in under its name (Linux:
// O_NONBLOCK until fstat has seen a regular file, blocking reads afterwards). With `follow_links` false a
// link as the last component fails (ELOOP). -1 with errno, EINVAL for anything but a regular file.
int open_regular_for_reading(const std::filesystem::path& path, bool follow_links = true);

// Closes a descriptor from open_file or make_temp_file; 0, or -1 with errno.
int close_file(int fd);

// Reads up to `n` bytes (retrying an interrupted call): the count, 0 at the end, -1 with errno.
long long read_some(int fd, void* buf, std::size_t n);
// Reads up to `n` bytes at `offset` without moving the file position: the count, 0 at the end, -1.
long long read_at(int fd, void* buf, std::size_t n, std::uint64_t offset);
// Writes every byte (retrying short and interrupted writes); false with errno on failure.
bool write_all(int fd, std::string_view data);
// Flushes the file's data to the disk.
bool sync_file(int fd);
// Makes a rename or creation inside `folder` durable (Linux; nothing to do on Windows).
void sync_folder(const std::filesystem::path& folder);
// Sets the file's length; moves the file position to `offset`.
bool truncate_file(int fd, std::uint64_t size);
bool seek_file(int fd, std::uint64_t offset);
// A stdio stream over the descriptor (which the stream then owns), as fdopen.
std::FILE* stream_from_descriptor(int fd, const char* mode);

// Standard output and error on the null device (a program without a console writes nowhere rather than
// failing), or standard error sent where standard output goes when both are open (one ordered stream).
void silence_standard_streams();
void merge_standard_error();
// A line meant for the person at the terminal (a file named that is not there): written, with its line end, to
// the standard output (or error) the process started with, which silence_standard_streams kept aside; false,
// with nothing written, when the streams were not silenced (write to them as usual).
bool write_terminal_line(const std::string& line, bool error);
// Standard input and output carry bytes unchanged (Windows starts them in text mode, where 0x1A ends the
// input and every LF written gains a CR); nothing to do on Linux.
void binary_standard_streams();

// Takes an exclusive advisory lock on the whole file, waiting for it; closing the descriptor releases it.
bool lock_file(int fd);

// Permission bits (Linux chmod/fchmod; Windows has no such bits and answers true).
bool set_mode(const std::filesystem::path& path, unsigned mode);
bool set_mode(int fd, unsigned mode);

// Gives a file the mode a new file gets from the user's umask (Linux: 0666 less the umask, read from
// /proc/self/status and never set, since setting it would race other threads; Windows: nothing to do).
void apply_default_mode(const std::filesystem::path& path);

// Renames over an existing target in one step; the error of the system call otherwise.
std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames without ever replacing a file already there: false with errno EEXIST when `to` exists (Linux: a
// hard link then the old name removed, so a file system without links fails with another errno).
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes one file (never a folder); 0, or -1 with errno.
int remove_file(const std::filesystem::path& path);

// Creates a folder with `mode` (Linux); 0, or -1 with errno (EEXIST when it exists).
int make_folder(const std::filesystem::path& path, unsigned mode = 0700);

// ---------------------------------------------------------------------------------------------
// Temporary files and folders. The template's last "XXXXXX" before a suffix of `suffix_len` bytes is
// replaced by random letters and digits until a new name is made; the template then holds that name.

// A new file (exclusive, 0600, not inherited): its descriptor, or -1 with errno.
int make_temp_file(std::filesystem::path& path_template, std::size_t suffix_len = 0);
// A new folder (0700): true, or false with errno.
bool make_temp_folder(std::filesystem::path& path_template);
// A file with no name in `folder` (O_TMPFILE), gone when closed: its descriptor, or -1 with errno
// (EOPNOTSUPP where the file system or the system has none, always on Windows).
int open_anonymous_file(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------------------------
// File status.

enum class FileType { regular, directory, symlink, fifo, other };

struct FileStatus {
  FileType type = FileType::other;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // last modification, nanoseconds since the epoch
  unsigned mode = 0;          // permission bits (Linux; 0 on Windows)
  std::uint64_t owner = 0;    // user ID (Linux; 0 on Windows)
  std::uint64_t device = 0;   // with `inode`, the file's identity (Windows: volume serial, file index)
  std::uint64_t inode = 0;
  std::uint64_t links = 1;  // hard links
  bool regular() const { return type == FileType::regular; }
  bool directory() const { return type == FileType::directory; }
  // Seconds as POSIX gives them (whole seconds plus nanoseconds / 1e9), the value Python's st_mtime holds.
  double mtime_s() const {
    return static_cast<double>(mtime_ns / 1000000000) + static_cast<double>(mtime_ns % 1000000000) / 1e9;
  }
};

// The status of `path`; with `follow_links` false a link is reported as itself. None with errno.
std::optional<FileStatus> file_status(const std::filesystem::path& path, bool follow_links = true);
// The status of an open descriptor.
std::optional<FileStatus> file_status(int fd);

// One entry of a folder: its name (UTF-8) and, where asked for, its status with links followed (none when
// it cannot be read, as for a dangling link).
struct FolderEntry {
  std::string name;
  std::optional<FileStatus> status;
};
// The entries of `folder` but "." and ".." in the system's order, the status read for the names `wanted`
// accepts only: Linux, one fstatat per such entry relative to the open folder (no walk of the whole path);
// Windows, the find data's own attributes, size and time (no call per entry), a reparse point read through
// file_status. None with errno when the folder cannot be read.
std::optional<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder,
                                                    const std::function<bool(std::string_view name)>& wanted);

// Whether this user may run `path` (Linux: access(X_OK), so a searchable folder counts too; Windows: any
// regular file).
bool is_executable_file(const std::filesystem::path& path);

// Whether this user may write to `path` (Linux: access(W_OK); Windows: a file opens for writing, a folder
// takes a new file).
bool is_writable(const std::filesystem::path& path);

// Whether the system hides `path` from its user (Linux: a name beginning with "."; Windows: that, or the
// hidden or system attribute, as AppData has). A path that cannot be read counts as not hidden.
bool is_hidden_entry(const std::filesystem::path& path);

// The user ID that owns this process's files (Linux geteuid; 0 on Windows).
std::uint64_t current_user_id();

}  // namespace tarv::foundation
