// Single-instance mutex with its owner record, the private runtime folder, pipe access control and
// local pipes (Win32 named pipes / Unix-domain sockets in the runtime folder).
//
// Threads: every function may be called from any thread. Pipe operations block their thread; a
// PipeHandle is used by one thread at a time (the acceptor until wait_for_client returns, then the
// thread that serves the connection, which releases it).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plateforme/plateforme_process.h"

namespace tarv::plateforme {

inline constexpr int _ERROR_ALREADY_EXISTS = 183;

// ---------------------------------------------------------------------------------------------
// Runtime folder and single-instance mutex.

// The private per-user folder of the lock file and the sockets (Linux): $XDG_RUNTIME_DIR/tarv when
// that variable names an existing directory, else /tmp/tarv-<uid>; created 0700 when missing. A folder
// that already exists and is a symbolic link, is not a directory, is owned by another user or is not
// exactly mode 0700 is refused (none, with the reason in `*error`) rather than used.
// On Windows: none (there is no such folder).
std::optional<std::filesystem::path> runtime_dir(std::string* error = nullptr);

using MutexHandle = std::intptr_t;  // Linux: the lock file's descriptor; Windows: the mutex HANDLE

struct MutexResult {
  std::optional<MutexHandle> handle;  // none when another holder has it or creation failed
  bool already_taken = false;
  std::string error;  // non-empty: an unexpected failure; the caller then runs as the first instance
};

// Takes the named mutex ("Local\Tarv.SingleInstance"). Linux: exclusive non-blocking flock on
// <runtime>/<last part of name>.lock, opened close-on-exec, mode 0600.
MutexResult create_mutex(const std::string& name);
MutexResult _create_mutex_posix(const std::string& name);
std::optional<std::filesystem::path> _mutex_file_posix(const std::string& name, std::string* error = nullptr);

// Replaces the owner record behind a held handle (Linux; nothing on Windows or for no handle).
// Returns false on a write error.
bool write_mutex_owner(std::optional<MutexHandle> handle, const std::string& text);

// The owner record text of the mutex `name`, or empty text (no record, any OS error, Windows).
// Content that is not valid UTF-8 also gives empty text.
std::string read_mutex_owner(const std::string& name);

// The owner record as the single-instance code writes it: {"pid": ..., "version": ..., "appimage": ...}
// in that key order, ASCII JSON.
std::string owner_record_text(Pid pid, const std::optional<std::string>& version, const std::string& appimage);

struct OwnerRecord {
  Pid pid = 0;
  std::optional<std::string> version;
  std::string appimage;
};
// Parses a record; none for empty text, non-JSON, a non-object, or a missing or non-positive pid.
std::optional<OwnerRecord> parse_owner_record(std::string_view text);

// The pid of the running instance that holds mutex `name`, checked before anyone acts on it (kills
// it): the record's pid must be the process the kernel shows holding the flock on that very lock file
// (/proc/locks), and its executable must have the same file name as `expected_exe` (our own program,
// /proc/self/exe when empty). None when the record is missing, stale, reused by another process, or
// anything cannot be checked. Windows: none (there is no record).
std::optional<OwnerRecord> verified_mutex_owner(const std::string& name,
                                                const std::filesystem::path& expected_exe = {});

// ---------------------------------------------------------------------------------------------
// Pipe access control (Windows; none on Linux).

// The SID text ("S-1-5-21-...") of the user the process runs as, or none.
std::optional<std::string> current_user_sid();

// A SECURITY_ATTRIBUTES built from SDDL text, owning its descriptor (released with the object).
class SecurityAttributes {
 public:
  virtual ~SecurityAttributes() = default;
  virtual void* pointer() = 0;  // the SECURITY_ATTRIBUTES* to hand to CreateNamedPipeW
};
// None when the SDDL does not convert (and always on Linux).
std::unique_ptr<SecurityAttributes> security_attributes(const std::string& sddl);

// "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;<sid>)": the user, the system and administrators only.
std::optional<std::string> user_only_pipe_sddl();

// ---------------------------------------------------------------------------------------------
// Local pipes.

using PipeHandle = std::uint64_t;  // Windows: the HANDLE value at full width; Linux: a counter from 1

inline constexpr int _PIPE_ACCESS_INBOUND = 1;
inline constexpr int _PIPE_ACCESS_DUPLEX = 3;
inline constexpr int _PIPE_REJECT_REMOTE_CLIENTS = 8;
#pragma push_macro("PIPE_UNLIMITED_INSTANCES")
#undef PIPE_UNLIMITED_INSTANCES  // a macro of windows.h; our constant has the same value
inline constexpr int PIPE_UNLIMITED_INSTANCES = 255;
#pragma pop_macro("PIPE_UNLIMITED_INSTANCES")
inline constexpr int _ERROR_PIPE_CONNECTED = 535;

// The socket file of a pipe name (Linux): the last part of the name, "/" read as "\", in the runtime
// folder. None when the runtime folder is refused.
std::optional<std::filesystem::path> socket_path(const std::string& name);

// One server instance of `name`. Windows: FILE_FLAG_FIRST_PIPE_INSTANCE when this process holds no
// other instance of the name (a squatter makes it fail), remote clients refused; `security_attributes`
// null builds the user-only descriptor, and when no descriptor can be built no pipe is created.
// Linux: the name's shared listening socket (stale socket files replaced, live ones respected), mode
// 0600, backlog 16.
std::optional<PipeHandle> create_pipe_server(const std::string& name, bool duplex, int max_instances, int buffer,
                                             void* security_attributes = nullptr);

// Blocks until a client of the same user is connected to this instance. Clients of another user are
// dropped and waited past (Linux: SO_PEERCRED uid; Windows: the client process's token user SID).
bool wait_for_client(PipeHandle handle);

// One read of at most `count` bytes; none on failure, end of stream or the read time-out (then `timed_out`,
// when given, is set: a late end of stream is not a stall).
std::optional<std::string> read_some(PipeHandle handle, std::size_t count, bool* timed_out = nullptr);
// Bounds each later read of this connection (Linux: SO_RCVTIMEO; Windows: a read waits for data in short
// looks at the pipe until the time-out). False when the system cannot.
bool set_read_timeout(PipeHandle handle, double seconds);
// Exactly `count` bytes, or none when the peer stops first; empty for count 0.
std::optional<std::string> read_exact(PipeHandle handle, std::size_t count);
bool write_all(PipeHandle handle, std::string_view data);
void flush(PipeHandle handle);
void close_handle(PipeHandle handle);
void disconnect_and_close(PipeHandle handle);

// Client write: connects to `name` (retrying every 0.1 s until `wait_ms` has passed, on both systems),
// checks the server runs as the same user, and writes all of `data`. True only when every byte went.
bool send_to_pipe(const std::string& name, std::string_view data, int wait_ms = 2000);

// SIGPIPE ignored process-wide (Linux): a peer that leaves before the reply must not kill the app.
// Called by the pipe functions themselves; harmless to call again.
void ignore_sigpipe();

}  // namespace tarv::plateforme
