// What a run's output folders held before its first process started, so that a file a tool's line names
// counts as the run's only when the run made it: a site's title can print any text, a whole "[download]
// Destination: <file>" line included, and a file of the user's that was there before is never the run's to
// announce, rename, remove or hand to the page for removal. A record is not changed once made: the worker
// and a cancel may read it at once.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarv::jobs {

// The one reading of a path a tool's line (or a job's report of its output) names, for every check of it:
// absolute (a relative one against the working folder) and lexically normal. None for an empty text or one
// with a ".." component: "<folder>/missing/../file" is a file of <folder> to the text and no file at all to
// the file system (a folder that is not there cannot be left), so the two readings would judge different
// files. No tool of ours prints such a path.
std::optional<std::filesystem::path> read_tool_path(const std::string& text);

class RunFiles {
 public:
  using Clock = std::chrono::system_clock;

  // Records the job's `folders` and their entries (not their subfolders) with their identities now;
  // `started` is the run's start. A file in a folder not recorded (a subfolder, a folder too large to
  // record) is judged by its last change, which no tool can set back.
  static RunFiles before_run(const std::vector<std::filesystem::path>& folders, Clock::time_point started);

  // The file a tool's line names (`text`, read by read_tool_path) with its folders resolved, when it lies in
  // one of the job's folders; none otherwise. Nothing recorded: any readable path.
  std::optional<std::filesystem::path> in_job(const std::string& text) const;
  // Whether the file a line names may still be the run's: in the job's folders, and not there (a line names
  // a file before it is written) or new or changed since the record.
  bool may_be_runs(const std::string& text) const;
  // Whether the file a line names is one the run made: in the job's folders, there now, and new or changed
  // since the record.
  bool made_by_run(const std::string& text) const;
  // The job's folders, resolved.
  const std::vector<std::filesystem::path>& folders() const { return job_folders_; }

 private:
  struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0;
    int type = 0;
    bool operator==(const Identity&) const = default;
  };
  // Whether an entry that is there now is the one recorded, unchanged.
  bool unchanged_since_record(const std::filesystem::path& path) const;

  std::vector<std::filesystem::path> job_folders_;
  std::map<std::filesystem::path, std::map<std::filesystem::path, Identity>> folders_;
  Clock::time_point started_{};
  bool recorded_ = false;
};

}  // namespace tarv::jobs
