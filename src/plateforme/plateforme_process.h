// Process control: console-less launch flag, executable suffix, suspend/resume of one process and
// kill of a whole process tree. Stateless; every function may be called from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarv::plateforme {

// windows.h defines CREATE_NO_WINDOW as a macro; keep our constant usable beside it.
#pragma push_macro("CREATE_NO_WINDOW")
#undef CREATE_NO_WINDOW
#ifdef _WIN32
inline constexpr bool IS_WINDOWS = true;
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;
inline constexpr const char* EXE_SUFFIX = ".exe";
#else
inline constexpr bool IS_WINDOWS = false;
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0;
inline constexpr const char* EXE_SUFFIX = "";
#endif
#pragma pop_macro("CREATE_NO_WINDOW")
inline constexpr std::uint32_t _PROCESS_SUSPEND_RESUME = 0x0800;

using Pid = long long;

// (ok, error) of suspend_process/resume_process: error is "open" when the process could not be
// opened (Windows), the NTSTATUS as a signed number when the call failed, or an OS error text for a
// failure the Parts let pass up (the caller decides what to do with it).
struct SuspendResult {
  bool ok = false;
  std::variant<std::monostate, std::string, std::int32_t> error;
  bool is_open_error() const {
    auto* s = std::get_if<std::string>(&error);
    return s && *s == "open";
  }
};

// A failure that the original design lets propagate; empty `error` means success.
struct OsResult {
  bool ok = true;
  std::string error;
};

// Windows: the NTSTATUS of NtSuspendProcess/NtResumeProcess, none when OpenProcess failed.
// Linux: always none (there is no such call).
std::optional<std::int32_t> _nt_call_pid(Pid pid, const std::string& fn_name);

// Never fail loudly: false for a vanished process, refused access, failed call.
bool suspend_pid(Pid pid);
bool resume_pid(Pid pid);

// Asks one process to end (SIGTERM; Windows has no such request for a child without a window, so there it
// ends at once) / ends it at once (SIGKILL; TerminateProcess). False when it is gone or refused.
bool terminate_pid(Pid pid);
bool kill_pid(Pid pid);
// Asks a process with a window to close in order: SIGTERM on Linux; on Windows WM_CLOSE to each of its
// top-level windows. False when there was nothing to ask (no such process, or no window on Windows).
bool request_close(Pid pid);

// On Linux these signal the process (SIGSTOP/SIGCONT); on Windows NtSuspendProcess/NtResumeProcess.
SuspendResult suspend_process(Pid pid);
SuspendResult resume_process(Pid pid);

// Kills `pid` and every descendant (by parent link), descendants first, root last. A root that does
// not exist returns ok; a listed process that vanished is skipped; any other failure stops the walk.
OsResult kill_tree(Pid pid);
OsResult _kill_tree_posix(Pid pid);

// The one form of every yt-dlp and gallery-dl command line, whoever starts it: the options that keep the
// tool from reading any configuration file of the user come first ("--ignore-config", "--config-ignore"),
// since a downloaded file can land where the tool looks for one, and an option placed later could be read as
// another option's value. Other programs pass unchanged. `ChildProcess::start` and `spawn_detached` apply it
// to every run, so no caller can forget it.
enum class ConfiguredTool { None, YtDlp, GalleryDl };
// The tool a command runs, by its program's file name ("yt-dlp", "yt-dlp.exe", "gallery-dl", "yt-dlp_linux")
// or its Python module ("python3 -m yt_dlp").
ConfiguredTool configured_tool_of(const std::vector<std::string>& argv);
std::vector<std::string> without_tool_configuration(std::vector<std::string> argv);
// yt-dlp's JavaScript runtime, given in the same step: a yt-dlp command (its configuration option already in
// front) goes through the hook the program installs at start, told where the tool's own arguments begin, and
// the hook answers the command to run, its runtime option in place. The runtime lives in the tools layer (it is
// found there, and installed on first use where it is missing); with no hook the command goes as it is.
using ToolRuntimeHook = std::function<std::vector<std::string>(std::vector<std::string> argv, size_t own_from)>;
void set_ytdlp_runtime_hook(ToolRuntimeHook hook);
// The command line every start runs: without_tool_configuration, then yt-dlp's runtime through the hook.
std::vector<std::string> tool_command(std::vector<std::string> argv);

// Starts `argv` (no shell) so that it outlives this process and is not bound to it: on Linux a double fork
// with setsid, standard streams on the null device and no inherited descriptors; on Windows CreateProcessW
// with DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP (0x208) and no inherited handles. Does not wait.
OsResult spawn_detached(const std::vector<std::string>& argv);

// Runs a desktop helper (an opener, a file manager call) from an argument list, its standard streams on the
// null device, in a session of its own (Linux) so the application it opens outlives neither our signals nor
// our process group. `wait_s`: 0 = do not wait; otherwise the longest wait for its end, after which it is
// killed, or, with `brief`, counted as started (an opener that stays with what it opened). Empty text when
// it started (and, waited for, ended with status 0), else why not. `on_late_end`: told the helper's exit
// status when it ends after the caller stopped waiting (an opener that fails late, xdg-open's status 3).
using HelperEnd = std::function<void(int status)>;
std::string run_helper(const std::vector<std::string>& argv, double wait_s, bool brief = false,
                       HelperEnd on_late_end = {});

// The descendants of `pid` by parent link (children before grandchildren), read from the process
// table. Empty when `pid` has none or does not exist. Linux only (empty on Windows).
std::vector<Pid> list_descendants(Pid pid);

// The descendants of `pid` with their program names (Linux: /proc/PID/comm, "yt-dlp"; Windows: the image
// file's name, "yt-dlp.exe"), children before grandchildren; empty when it has none.
std::vector<std::pair<Pid, std::string>> list_descendants_named(Pid pid);

// Processes whose process group is `pgid` (Linux; empty on Windows).
std::vector<Pid> list_group_members(Pid pgid);

// The one-letter scheduler state of a process ("R", "S", "T", "Z", ...), none if it is gone.
// Linux only (none on Windows).
std::optional<char> process_state(Pid pid);

// Whether a process with this ID exists (a zombie counts as existing).
bool process_exists(Pid pid);

}  // namespace tarv::plateforme
