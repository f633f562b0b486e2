/*
 * Keeps a list of folders, oldest first and without duplicates, in one process-wide vector; one
 * mutex guards each access, and readers get a copy.
 */
#include "foundation/chosen_folders.h"

#include <algorithm>
#include <mutex>

namespace tarv::foundation {

namespace fs = std::filesystem;

namespace {
constexpr size_t KEPT = 256;
std::mutex mu;
std::vector<fs::path>& folders() {
  static std::vector<fs::path> f;
  return f;
}
}  // namespace

void record_chosen_folder(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::path p = fs::absolute(folder, ec).lexically_normal();
  if (ec) return;
  // "/a/b/" and "/a/b" must compare equal below, so the trailing separator goes; a root such as
  // "/" stays.
  if (p.has_filename() == false && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  std::lock_guard l(mu);
  auto& f = folders();
  // A folder recorded again moves to the newest end, so the trim below reaches it last.
  f.erase(std::remove(f.begin(), f.end(), p), f.end());
  f.push_back(p);
  if (f.size() > KEPT) f.erase(f.begin(), f.begin() + static_cast<long>(f.size() - KEPT));
}

std::vector<fs::path> chosen_folders() {
  std::lock_guard l(mu);
  return folders();
}

void forget_chosen_folders() {
  std::lock_guard l(mu);
  folders().clear();
}

}  // namespace tarv::foundation
