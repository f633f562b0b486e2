// The one child-process layer every tool run goes through: argv only (never a shell), stdin from the
// null device, stdout and stderr merged into one pipe read line by line (CR, LF or CR LF) and decoded
// (or, for probes that must read them apart, two pipes captured as raw bytes), a process group per run,
// pause/resume/kill of the whole process tree, time-outs, and children that die with the application.
//
// Threads: `ChildProcess::start` may be called from any thread. The line callback runs on the run's
// own reader thread. `pause`, `resume`, `kill`, `wait`, `pid`, `running` and `paused` may be called
// from any thread at any time, concurrently with the reader thread and with each other.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/utf8.h"
#include "plateforme/plateforme_process.h"

namespace tarv::plateforme {

// ---------------------------------------------------------------------------------------------
// Output decoding and line splitting (pure, usable on any byte source).

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
using foundation::is_valid_utf8;

// UTF-8 with each invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_with_replacement(std::string_view bytes);

// The name of the system's preferred text encoding: the ANSI code page on Windows ("cp1252"...),
// the locale's character set on Linux (usually "UTF-8"); "cp1252" when the system gives none.
std::string _ansi_codepage();

// One line of tool output as text, never failing: strict UTF-8, else strictly in `fallback` (or the
// system encoding when empty), else UTF-8 with replacement characters.
std::string decode_subprocess_line(std::string_view raw, const std::string& fallback = "");

// Splits a byte stream into lines at CR, LF or CR LF. A CR that ends the data fed so far is held
// back until the next feed (it may be the first half of a CR LF pair) or until `finish`.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string&& raw_line)>;
  // Feeds one read's bytes; calls `sink` with every completed line (raw bytes, no terminator).
  void feed(std::string_view chunk, const Sink& sink);
  // End of stream: a non-empty remainder, with its trailing CRs removed, is the last line.
  void finish(const Sink& sink);

 private:
  std::string buffer_;
};

// ---------------------------------------------------------------------------------------------
// Child processes.

inline constexpr size_t STDIN_STREAM_MAX_BYTES = 60u << 20;

struct ChildSpec {
  std::vector<std::string> argv;  // program first; a bare name is searched on PATH (the child's PATH)
  // Environment changes on top of the current process environment: a value sets, none removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::filesystem::path working_dir;  // empty: the current working folder
  // Whole-run limit in seconds; <= 0 means none. On expiry the whole tree is killed and the exit
  // reports `timed_out`.
  double timeout_s = 0;
  // Called on the reader thread with each decoded line as soon as its terminator arrives.
  std::function<void(const std::string& line)> on_line;
  // Standard error goes to the null device instead of the output pipe (probes that read stdout only).
  bool discard_stderr = false;
  // Bytes for the child's standard input (at most 64 KiB, e.g. a secret that must never appear on a
  // command line); none: the null device.
  std::optional<std::string> stdin_data;
  // Large bytes for standard input (at most STDIN_STREAM_MAX_BYTES, e.g. an image fed to ffmpeg), written
  // from a thread of their own while the outputs are read, then closed; shared so the caller may keep them.
  // Takes the place of `stdin_data`. Linux only for now (refused on Windows).
  std::shared_ptr<const std::string> stdin_stream;
  // Start the run already suspended (the job runner starts an attempt paused while its job is paused).
  bool start_paused = false;
  // Run below the normal priority (background probes of the tools' facts): what the user started goes first.
  bool low_priority = false;
  // Called once on the reader thread when the merged output has ended (the pipe closed, every line
  // delivered), which may be before the process exits: a tool that closes its output and keeps running.
  std::function<void()> on_output_end;
  // Raw capture, for probes whose output is a document rather than lines. When set, standard output's
  // bytes go here exactly as read (no splitting, no decoding) instead of to `on_line`.
  std::function<void(std::string_view bytes)> on_out_bytes;
  // When set, standard error gets a pipe of its own and its raw bytes go here (`discard_stderr` is
  // then ignored). Called on a reader thread, possibly concurrently with `on_out_bytes` on Windows.
  std::function<void(std::string_view bytes)> on_err_bytes;
};

// How a run ended.
//
// Exit-code convention (the same as Python's subprocess): `exit_code` >= 0 is the status the program
// passed to exit(); a run ended by a signal has `exit_code` = -signal (-9 for SIGKILL) and `signal`
// set. On Windows the exit code is the process's 32-bit exit code read as unsigned-to-signed.
struct ChildExit {
  int exit_code = -1;
  int signal = 0;          // terminating signal on Linux, 0 otherwise
  bool timed_out = false;  // the run's own time-out fired and the tree was killed
  bool killed = false;     // kill() was called (by a caller or by the time-out)
};

class ChildProcess {
 public:
  // Starts the run. Returns null with `*error` set when the program cannot be found or started
  // (nothing is left running then); `*error_code` receives the system's error number for that failure
  // (errno on Linux, ENOENT for a program not found on PATH; GetLastError on Windows), 0 when none.
  static std::unique_ptr<ChildProcess> start(ChildSpec spec, std::string* error = nullptr, int* error_code = nullptr);

  // Kills the tree if it is still running and waits for the reader thread.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  Pid pid() const;
  // True until the process has exited and its output has been read to the end.
  bool running() const;
  bool paused() const;

  // Suspend / resume the whole tree (the process group and every descendant found by parent link).
  // False when the run is over or the root could not be signalled.
  bool pause();
  bool resume();

  // Kills the whole tree: the process group, descendants that left it, and the root. Idempotent.
  void kill();

  // Waits for the end of the run (exit + output read to the end). None when `timeout_s` passed
  // first; no argument waits without limit.
  std::optional<ChildExit> wait(std::optional<double> timeout_s = std::nullopt);

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A short probe: runs `argv` to the end (or the time-out) and returns its merged output decoded as
// one text, each line (split on CR, LF or CR LF and decoded) followed by LF.
struct CaptureResult {
  bool started = false;
  std::string error;   // why it did not start
  std::string output;  // merged stdout + stderr
  int exit_code = -1;  // same convention as ChildExit
  bool timed_out = false;
};
CaptureResult run_capture(const std::vector<std::string>& argv, double timeout_s,
                          const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {},
                          const std::filesystem::path& working_dir = {});
// The same with every option of a run (its on_line is replaced).
CaptureResult run_capture(ChildSpec spec);

// A short probe that keeps standard output and standard error apart, as raw bytes: runs `argv` to the
// end or to the time-out (then the whole tree is killed). Each stream keeps at most `max_bytes`; what
// comes beyond is read and dropped (the child never blocks on a full pipe) and the stream is marked
// truncated.
struct SplitCaptureOptions {
  std::vector<std::pair<std::string, std::optional<std::string>>> env;  // as ChildSpec::env
  std::filesystem::path working_dir;                                    // empty: the current one
  size_t max_bytes = 64 * 1024 * 1024;                                  // per stream (a caller may raise it)
  std::shared_ptr<const std::string> stdin_stream;                      // as ChildSpec::stdin_stream
};
struct SplitCaptureResult {
  bool started = false;
  std::string error;   // why it did not start
  int error_code = 0;  // the system's error number for a failed start (see ChildProcess::start)
  int exit_code = -1;  // same convention as ChildExit
  int signal = 0;      // terminating signal on Linux, 0 otherwise
  bool timed_out = false;
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
  bool out_truncated = false;
  bool err_truncated = false;
};
SplitCaptureResult run_capture_split(const std::vector<std::string>& argv, double timeout_s,
                                     const SplitCaptureOptions& options = {});

// The full path of a program found on PATH (Windows: also with ".exe"), or none.
std::optional<std::filesystem::path> find_executable(const std::string& name);

// Kills the process trees of every run still going (called on orderly shut-down; also registered
// with atexit the first time a run starts). Direct children also die on their own if the
// application is killed (PR_SET_PDEATHSIG on Linux, a kill-on-close Job Object on Windows).
void kill_all_children();

// How many runs are going now (started and not yet ended), whoever started them.
size_t running_children();

}  // namespace tarv::plateforme
