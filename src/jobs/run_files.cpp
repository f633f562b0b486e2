#include "jobs/run_files.h"

#include <optional>

#include "foundation/folders.h"
#include "foundation/os_files.h"

namespace tarv::jobs {

namespace fs = std::filesystem;

namespace {

// A folder past this many entries is not recorded: its files are judged by their last change alone.
constexpr std::size_t MAX_RECORDED_ENTRIES = 200000;
// File systems that keep change times in whole seconds (or two, FAT) still date a file the run wrote
// after its start.
constexpr auto CHANGE_TIME_SLACK = std::chrono::seconds(2);

fs::path folder_key(const fs::path& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  if (ec) abs = folder;
  fs::path canon = fs::weakly_canonical(abs.lexically_normal(), ec);
  return ec ? abs.lexically_normal() : canon;
}

}  // namespace

RunFiles RunFiles::before_run(const std::vector<fs::path>& folders, Clock::time_point started) {
  RunFiles r;
  r.started_ = started;
  r.recorded_ = true;
  for (const auto& f : folders) {
    const fs::path key = folder_key(f);
    if (r.folders_.count(key)) continue;
    std::map<fs::path, Identity> entries;
    std::error_code ec;
    bool complete = true;
    for (fs::directory_iterator it(key, ec), end; !ec && it != end; it.increment(ec)) {
      if (entries.size() >= MAX_RECORDED_ENTRIES) {
        complete = false;
        break;
      }
      Identity id;
      if (auto st = foundation::file_status(it->path(), false)) {
        id = {st->device, st->inode, st->size, st->mtime_ns, static_cast<int>(st->type)};
      }
      entries.emplace(it->path().filename(), id);
    }
    // A folder that is not there yet has no entries of the user's; one that could not be read is not recorded.
    if (ec && ec != std::errc::no_such_file_or_directory) complete = false;
    if (complete) r.folders_.emplace(key, std::move(entries));
  }
  return r;
}

bool RunFiles::unchanged_since_record(const fs::path& path) const {
  const fs::path folder = folder_key(path.parent_path());
  const auto f = folders_.find(folder);
  if (f == folders_.end()) {
    // Not recorded: a file whose last change (its status change included) is older than the run.
    auto changed = foundation::last_change_time(path);
    return changed && *changed + CHANGE_TIME_SLACK < started_;
  }
  const auto e = f->second.find(path.filename());
  if (e == f->second.end()) return false;
  auto st = foundation::file_status(path, false);
  if (!st) return false;
  return Identity{st->device, st->inode, st->size, st->mtime_ns, static_cast<int>(st->type)} == e->second;
}

bool RunFiles::may_be_runs(const fs::path& path) const {
  if (!recorded_) return true;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return true;
  return !unchanged_since_record(path);
}

bool RunFiles::made_by_run(const fs::path& path) const {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return false;
  return !recorded_ || !unchanged_since_record(path);
}

}  // namespace tarv::jobs
