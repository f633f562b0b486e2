// Windows branch: the named kernel mutex, pipe security descriptors and named pipes.
#ifdef _WIN32
#include "plateforme/plateforme_windows_util.h"
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <map>
#include <mutex>
#include <thread>

#include "plateforme/plateforme_ipc.h"
#include "plateforme/plateforme_ipc_client.h"

namespace tarv::plateforme {

namespace fs = std::filesystem;

namespace {

using detail::widen;

// On Windows a PipeHandle is the kernel handle's own value, turned back here by the reverse of the
// cast in create_pipe_server. The maps below therefore hold only bookkeeping and are not needed to
// reach the pipe.
HANDLE as_handle(PipeHandle h) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(h)); }
bool invalid(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }

// The SID of a process's token user, as text; none when it cannot be read.
std::optional<std::string> process_user_sid(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  std::optional<std::string> out;
  DWORD needed = 0;
  // This first call has no buffer and only fills in the size. The SID that the second call yields
  // lies inside `buf`, so it is turned into text while `buf` still exists.
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  if (needed) {
    std::vector<BYTE> buf(needed);
    if (GetTokenInformation(token, TokenUser, buf.data(), needed, &needed)) {
      auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
      LPWSTR text = nullptr;
      if (ConvertSidToStringSidW(user->User.Sid, &text)) {
        out = foundation::wide_to_utf8(text);
        LocalFree(text);
      }
    }
  }
  CloseHandle(token);
  return out;
}

// Fails closed: if the process cannot be opened, or either SID cannot be read, the peer counts as
// another user.
bool pid_is_same_user(ULONG pid) {
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return false;
  auto sid = process_user_sid(p);
  CloseHandle(p);
  auto mine = current_user_sid();
  return sid && mine && *sid == *mine;
}

// Owns the descriptor and frees it with LocalFree, so pointer() is valid only as long as this
// object lives.
class Win32SecurityAttributes : public SecurityAttributes {
 public:
  explicit Win32SecurityAttributes(PSECURITY_DESCRIPTOR sd) {
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd;
    sa_.bInheritHandle = FALSE;
  }
  ~Win32SecurityAttributes() override { LocalFree(sa_.lpSecurityDescriptor); }
  void* pointer() override { return &sa_; }

 private:
  SECURITY_ATTRIBUTES sa_{};
};

// Instances of each name this process currently holds: the first one is created with
// FILE_FLAG_FIRST_PIPE_INSTANCE so that a name already squatted by another process fails.
std::mutex& pipes_mu() {
  // Allocated and not freed, like the maps below, so that threads still running at process exit do
  // not meet a destroyed object.
  static auto* m = new std::mutex();
  return *m;
}
// Guarded by pipes_mu(), as are handle_names() and read_timeouts().
std::map<std::wstring, int>& live_instances() {
  static auto* m = new std::map<std::wstring, int>();
  return *m;
}
std::map<PipeHandle, std::wstring>& handle_names() {
  static auto* m = new std::map<PipeHandle, std::wstring>();
  return *m;
}

// Read time-outs of the connections that have one (seconds).
std::map<PipeHandle, double>& read_timeouts() {
  static auto* m = new std::map<PipeHandle, double>();
  return *m;
}

// Runs before the handle is closed: Windows may give the same value to a new handle, which would
// then inherit a stale name or time-out. A second call for the same handle finds no name and
// leaves the count alone.
void forget_instance(PipeHandle h) {
  std::lock_guard lock(pipes_mu());
  read_timeouts().erase(h);
  auto it = handle_names().find(h);
  if (it == handle_names().end()) return;
  // With two instances the count goes from 2 to 1 and the name stays; from 1 to 0 it is erased,
  // and the next create_pipe_server asks for the first instance again.
  if (--live_instances()[it->second] <= 0) live_instances().erase(it->second);
  handle_names().erase(it);
}

}  // namespace

void ignore_sigpipe() {}

std::optional<fs::path> runtime_dir(std::string* error) {
  if (error) *error = "no runtime folder on this system";
  return std::nullopt;
}

std::optional<fs::path> _mutex_file_posix(const std::string&, std::string* error) { return runtime_dir(error); }
MutexResult _create_mutex_posix(const std::string&) { return {std::nullopt, false, "not available on this system"}; }

MutexResult create_mutex(const std::string& name) {
  MutexResult r;
  HANDLE h = CreateMutexW(nullptr, TRUE, widen(name).c_str());
  // CreateMutexW also succeeds when the name exists, so only the last error tells a new mutex from
  // one already there.
  DWORD err = GetLastError();
  r.already_taken = err == static_cast<DWORD>(_ERROR_ALREADY_EXISTS);
  // An existing mutex still gives a handle: it is not ours to hold, as on Linux.
  if (h && r.already_taken) {
    CloseHandle(h);
    h = nullptr;
  }
  if (h) r.handle = reinterpret_cast<MutexHandle>(h);
  return r;
}

// No owner record is kept on Windows: writing reports success so that callers carry on, while
// reading and parsing give nothing.
bool write_mutex_owner(std::optional<MutexHandle>, const std::string&) { return true; }
std::string read_mutex_owner(const std::string&) { return {}; }
std::string owner_record_text(Pid pid, const std::optional<std::string>& version, const std::string& appimage) {
  return {};
}
std::optional<OwnerRecord> parse_owner_record(std::string_view) { return std::nullopt; }
std::optional<OwnerRecord> verified_mutex_owner(const std::string&, const fs::path&) { return std::nullopt; }

std::optional<std::string> current_user_sid() { return process_user_sid(GetCurrentProcess()); }

std::unique_ptr<SecurityAttributes> security_attributes(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
    return nullptr;
  return std::make_unique<Win32SecurityAttributes>(sd);
}

std::optional<std::string> user_only_pipe_sddl() {
  auto sid = current_user_sid();
  if (!sid || sid->empty()) return std::nullopt;
  // A protected access list: full access for the system account, the administrators group and this
  // user's SID, and no entry for anyone else.
  return "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + *sid + ")";
}

std::optional<fs::path> socket_path(const std::string&) { return std::nullopt; }

std::optional<PipeHandle> create_pipe_server(const std::string& name, bool duplex, int max_instances, int buffer,
                                             void* sa) {
  // Never default security: without a descriptor of our own there is no pipe.
  static std::mutex sa_mu;
  // Built on first need and then kept, so the pointer taken from it stays valid after `sa_mu` is
  // released. A failed build leaves it null, and the next call tries again.
  static std::unique_ptr<SecurityAttributes> own;
  if (!sa) {
    std::lock_guard lock(sa_mu);
    if (!own) {
      if (auto sddl = user_only_pipe_sddl()) own = security_attributes(*sddl);
    }
    if (!own) return std::nullopt;
    sa = own->pointer();
  }
  std::wstring wname = widen(name);
  // Held from the count check to the increment; otherwise two threads could both see zero, both
  // ask for the first instance, and one would fail.
  std::lock_guard lock(pipes_mu());
  DWORD open_mode = duplex ? _PIPE_ACCESS_DUPLEX : _PIPE_ACCESS_INBOUND;
  // The lookup itself adds a zero entry for a new name, which the failure branch below removes
  // again.
  if (live_instances()[wname] == 0) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE h = CreateNamedPipeW(wname.c_str(), open_mode, _PIPE_REJECT_REMOTE_CLIENTS, static_cast<DWORD>(max_instances),
                              static_cast<DWORD>(buffer), static_cast<DWORD>(buffer), 0,
                              static_cast<LPSECURITY_ATTRIBUTES>(sa));
  if (invalid(h)) {
    if (live_instances()[wname] == 0) live_instances().erase(wname);
    return std::nullopt;
  }
  auto handle = static_cast<PipeHandle>(reinterpret_cast<std::uintptr_t>(h));
  ++live_instances()[wname];
  handle_names()[handle] = wname;
  return handle;
}

// Blocks until a client of the same user is connected. A foreign client is disconnected and the
// same instance waits again, so the caller's handle stays the same.
bool wait_for_client(PipeHandle handle) {
  HANDLE h = as_handle(handle);
  for (;;) {
    BOOL ok = ConnectNamedPipe(h, nullptr);
    const DWORD err = ok ? 0 : GetLastError();
    // A client that connected before this wait, wrote and closed already: what it wrote is still to be read.
    if (!ok && err != static_cast<DWORD>(_ERROR_PIPE_CONNECTED) && err != ERROR_NO_DATA) return false;
    ULONG client = 0;
    if (GetNamedPipeClientProcessId(h, &client) && pid_is_same_user(client)) return true;
    // A client of another user: drop it and wait for the next one on this instance.
    DisconnectNamedPipe(h);
  }
}

// Only records the limit; read_some applies it by polling. Zero or less removes it, and reads then
// block without bound.
bool set_read_timeout(PipeHandle handle, double seconds) {
  std::lock_guard lock(pipes_mu());
  if (seconds > 0) read_timeouts()[handle] = seconds;
  else read_timeouts().erase(handle);
  return true;
}

// Returns from 1 to `count` bytes. None means a zero count, a closed or failed pipe, or a
// time-out, and only the last sets `*timed_out`.
std::optional<std::string> read_some(PipeHandle handle, std::size_t count, bool* timed_out) {
  if (timed_out) *timed_out = false;
  if (count == 0) return std::nullopt;
  std::optional<double> timeout;
  {
    // Released before the polling below, so a waiting reader does not hold up work on other pipes.
    std::lock_guard lock(pipes_mu());
    if (auto it = read_timeouts().find(handle); it != read_timeouts().end()) timeout = it->second;
  }
  if (timeout) {
    // A blocking pipe read cannot be bounded: wait until bytes are there, the writer is gone or time is up.
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(*timeout);
    for (;;) {
      DWORD available = 0;
      if (!PeekNamedPipe(as_handle(handle), nullptr, 0, nullptr, &available, nullptr)) break;  // closed: read says so
      if (available > 0) break;
      if (clock::now() >= deadline) {
        if (timed_out) *timed_out = true;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string buf(count, '\0');
  DWORD got = 0;
  if (!ReadFile(as_handle(handle), buf.data(), static_cast<DWORD>(count), &got, nullptr) || got == 0)
    return std::nullopt;
  // With `count` 4096 and 5 bytes waiting, ReadFile gives 5 and the buffer shrinks to 5.
  buf.resize(got);
  return buf;
}

bool write_all(PipeHandle handle, std::string_view data) {
  DWORD written = 0;
  return WriteFile(as_handle(handle), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
         written == data.size();
}

// Blocks until the client has read everything. It belongs before disconnect_and_close, because
// disconnecting discards unread bytes.
void flush(PipeHandle handle) { FlushFileBuffers(as_handle(handle)); }

void close_handle(PipeHandle handle) {
  forget_instance(handle);
  CloseHandle(as_handle(handle));
}

void disconnect_and_close(PipeHandle handle) {
  forget_instance(handle);
  DisconnectNamedPipe(as_handle(handle));
  CloseHandle(as_handle(handle));
}

bool send_to_pipe(const std::string& name, std::string_view data, int wait_ms) {
  // Retried until the deadline: a one-instance pipe has a gap between two instances, and a single
  // attempt in that gap would silently lose the hand-off.
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(wait_ms);
  std::wstring wname = widen(name);
  for (;;) {
    // The result is ignored, since the open below decides. This returns at once when no such pipe
    // exists, hence the sleep at the loop's end.
    WaitNamedPipeW(wname.c_str(), 100);
    HANDLE h = CreateFileW(wname.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!invalid(h)) {
      ULONG server = 0;
      // Checked before writing, so the data does not go to a pipe that another user created under
      // this name.
      bool ok = GetNamedPipeServerProcessId(h, &server) && pid_is_same_user(server);
      DWORD written = 0;
      ok =
          ok && WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
      CloseHandle(h);
      if (ok) return true;
    }
    // Tested after an attempt, so `wait_ms` 0 still gives one try. With 250 and no pipe, tries
    // fall at about 0, 100, 200 and 300 ms.
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::optional<Pid> peer_pid(PipeHandle handle) {
  ULONG client = 0;
  if (!GetNamedPipeClientProcessId(as_handle(handle), &client) || client == 0) return std::nullopt;
  return static_cast<Pid>(client);
}

// Only the connection is retried. Once the pipe opens, the outcome is returned whatever it is, so
// a request is not sent twice.
std::optional<std::string> request_reply(const std::string& name, std::string_view request, int wait_ms, int timeout_ms,
                                         std::size_t max_reply, bool* too_long) {
  if (too_long) *too_long = false;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(wait_ms);
  std::wstring wname = widen(name);
  for (;;) {
    WaitNamedPipeW(wname.c_str(), 100);
    HANDLE h = CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!invalid(h)) {
      std::optional<std::string> answer;
      ULONG server = 0;
      DWORD written = 0;
      if (GetNamedPipeServerProcessId(h, &server) && pid_is_same_user(server) &&
          WriteFile(h, request.data(), static_cast<DWORD>(request.size()), &written, nullptr) &&
          written == request.size()) {
        // The reply is polled so that a silent server is given up after the time-out.
        std::string reply;
        // Limits silence, not the whole reply: with `timeout_ms` 1000, chunks at 800 and 1600 ms
        // both arrive in time, because each read renews it.
        auto quiet_until = clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
          DWORD avail = 0;
          if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
            const DWORD err = GetLastError();
            // The server closing its end marks the reply as complete, even an empty one. Other
            // errors leave `answer` unset.
            if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) answer = std::move(reply);
            break;
          }
          if (avail == 0) {
            if (clock::now() >= quiet_until) break;
            Sleep(10);
            continue;
          }
          char buf[65536];
          DWORD got = 0;
          // Asks for no more than is waiting, so the read does not block. With 100000 bytes
          // waiting it takes 65536, and the rest in the next round.
          if (!ReadFile(h, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr)) break;
          // A reply of exactly `max_reply` passes: with a limit of 10 and 8 held, 2 more fit,
          // while 3 more drop the whole reply.
          if (reply.size() + got > max_reply) {
            if (too_long) *too_long = true;
            break;
          }
          reply.append(buf, got);
          quiet_until = clock::now() + std::chrono::milliseconds(timeout_ms);
        }
      }
      CloseHandle(h);
      return answer;
    }
    if (clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tarv::plateforme
#endif
