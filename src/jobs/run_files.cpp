#include "jobs/run_files.h"

#include <algorithm>
#include <optional>

#include "foundation/folders.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "linkrules/page_paths.h"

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

std::optional<fs::path> read_tool_path(const std::string& text) {
  if (text.empty()) return std::nullopt;
  fs::path p = foundation::path_from_utf8(text);
  for (const auto& part : p)
    if (part == "..") return std::nullopt;
  if (p.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    p = cwd / p;
  }
  return p.lexically_normal();
}

RunFiles RunFiles::before_run(const std::vector<fs::path>& folders, Clock::time_point started) {
  RunFiles r;
  r.started_ = started;
  r.recorded_ = true;
  for (const auto& f : folders) {
    const fs::path key = folder_key(f);
    if (std::find(r.job_folders_.begin(), r.job_folders_.end(), key) == r.job_folders_.end())
      r.job_folders_.push_back(key);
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

std::optional<fs::path> RunFiles::in_job(const std::string& text) const {
  const auto read = read_tool_path(text);
  if (!read || !read->has_filename()) return std::nullopt;
  if (!recorded_) return read;
  // The folders resolved as the job's own were: a link inside the job's folder leads out of it.
  std::error_code ec;
  const fs::path where = fs::weakly_canonical(read->parent_path(), ec) / read->filename();
  if (ec) return std::nullopt;
  for (const auto& f : job_folders_)
    if (linkrules::lies_inside_folder(where, f)) return where;
  return std::nullopt;
}

bool RunFiles::may_be_runs(const std::string& text) const {
  const auto path = in_job(text);
  if (!path) return false;
  if (!recorded_) return true;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*path, ec))) return true;
  return !unchanged_since_record(*path);
}

bool RunFiles::made_by_run(const std::string& text) const {
  const auto path = in_job(text);
  if (!path) return false;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*path, ec))) return false;
  return !recorded_ || !unchanged_since_record(*path);
}

}  // namespace tarv::jobs
