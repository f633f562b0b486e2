// Small services shared by the tools manager's files: its log lines, short tool runs with captured output,
// work folders, digests and random names. Any thread.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tarv::tools {

// A short run of a tool (version and help probes, notices) through the shared child-process layer: stdout,
// and stderr too when `with_stderr`, decoded line by line and joined with LF; at most 4 MiB is kept. A
// `low_priority` run is scheduled below the application (background probes).
struct ProbeRun {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;  // 0 on success; the child-process layer's convention otherwise
  std::string output;
};
ProbeRun run_probe(const std::vector<std::string>& argv, double timeout_s, bool with_stderr = false,
                   bool low_priority = false);

// A run whose standard output and standard error are both reported, apart (the self-updates "-U" hand both to
// the page), through the platform layer's split capture: argv (no shell), stdin from the null device, the whole
// tree killed on time-out. Output beyond 4 MiB per stream is dropped; text is UTF-8 with invalid bytes replaced.
struct SplitRun {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;  // -1 when killed by a signal or not started
  std::string out;     // stdout, UTF-8 with invalid bytes replaced
  std::string err;     // stderr, the same
  std::string error;   // why it did not start / ended abnormally
};
SplitRun run_split_capture(const std::vector<std::string>& argv, double timeout_s);

// A fresh folder <parent>/<prefix>XXXXXX for the pieces of one installation, removed with its content when
// the object goes.
class WorkFolder {
 public:
  // None with `error` ("Cannot create a work folder in <parent>: <reason>") when it cannot be made.
  static std::optional<WorkFolder> create(const std::filesystem::path& parent, const std::string& prefix,
                                          std::string& error);
  WorkFolder(WorkFolder&& other) noexcept;
  WorkFolder& operator=(WorkFolder&&) = delete;
  WorkFolder(const WorkFolder&) = delete;
  ~WorkFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit WorkFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Existence that never throws (false on any error).
bool path_exists(const std::filesystem::path& p);

// A downloaded program made runnable by everyone (the download was written for its owner only).
void make_runnable(const std::filesystem::path& program);
// `trial` moved to `target`. A move that fails while another process installed `target` meanwhile counts as
// done (its program is as good as ours): the error only when no program is left at `target`.
std::optional<std::error_code> move_program_into_place(const std::filesystem::path& trial,
                                                       const std::filesystem::path& target);
// Removes a file or a folder tree, ignoring every error.
void remove_all_quiet(const std::filesystem::path& p);

// `s` without the leading and trailing characters of `blanks`.
std::string trim(const std::string& s, const char* blanks = " \t\r\n\f\v");

// Random lowercase hexadecimal digits from the system's random source.
std::string random_hex(size_t digits);

// Lower-case hexadecimal of bytes, and the SHA-256 of bytes in that form.
std::string hex_lower(const unsigned char* bytes, size_t count);
std::string sha256_hex(const std::string& data);

}  // namespace tarv::tools
