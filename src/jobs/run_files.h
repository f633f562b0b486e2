// What a run's output folders held before its first process started, so that a file a tool's line names
// counts as the run's only when the run made it: a site's title can print any text, a whole "[download]
// Destination: <file>" line included, and a file of the user's that was there before is never the run's to
// announce, rename or hand to the page for removal. Used on the worker thread only.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tarv::jobs {

class RunFiles {
 public:
  using Clock = std::chrono::system_clock;

  // Records the entries of `folders` (not their subfolders) and their identities now; `started` is the run's
  // start. A file in a folder not recorded (a subfolder, a folder too large to record) is judged by its
  // last change, which no tool can set back.
  static RunFiles before_run(const std::vector<std::filesystem::path>& folders, Clock::time_point started);

  // Whether `path` may still be the run's: not there (a line names a file before it is written), or new or
  // changed since the record.
  bool may_be_runs(const std::filesystem::path& path) const;
  // Whether `path` is a file the run made: there now, and new or changed since the record.
  bool made_by_run(const std::filesystem::path& path) const;

 private:
  struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0;
    int type = 0;
    bool operator==(const Identity&) const = default;
  };
  // Whether an entry that is there now is the one recorded, unchanged.
  bool unchanged_since_record(const std::filesystem::path& path) const;

  std::map<std::filesystem::path, std::map<std::filesystem::path, Identity>> folders_;
  Clock::time_point started_{};
  bool recorded_ = false;
};

}  // namespace tarv::jobs
