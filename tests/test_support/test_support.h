// Small fixtures shared by the tests: private temp folders, running a command, python3 as an oracle.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarv::testing {

// A fresh folder removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int exit_code = -1;
  std::string output;  // stdout (stderr passes through unless merged)
};

// Runs argv without a shell; `input` goes to stdin. merge_stderr folds stderr into output.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = "",
                          bool merge_stderr = false);

// python3 -c SCRIPT with `input` on stdin; returns its stdout (trailing newline kept).
std::string python(const std::string& script, const std::string& input = "");

// ffmpeg -v error -y ARGS; a failure fails the running test with ffmpeg's output.
void ffmpeg(const std::vector<std::string>& args);

// Median wall time of `runs` calls of `fn`, in milliseconds (benches).
double median_ms(int runs, const std::function<void()>& fn);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& data);

}  // namespace tarv::testing
