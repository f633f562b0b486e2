/*
 * Keeps one process-wide AppPaths behind a shared mutex, replaced whole by its setter, and looks
 * for a package manager's marker file in the install folder.
 */
#include "foundation/os_files.h"
#include "foundation/paths.h"

#include <mutex>
#include <shared_mutex>

namespace tarv::foundation {
namespace {
std::shared_mutex g_mutex;
AppPaths g_paths;
}  // namespace

const AppPaths& app_paths() {
  std::shared_lock lock(g_mutex);
  return g_paths;
}

void set_app_paths(const AppPaths& paths) {
  std::unique_lock lock(g_mutex);
  g_paths = paths;
}

bool installed_by_package_manager() {
  const AppPaths& p = app_paths();
  std::error_code ec;
  // With the error_code overload a failed lookup counts as no marker instead of throwing.
  return p.frozen && !p.base_dir.empty() &&
         std::filesystem::is_regular_file(p.base_dir / foundation::path_from_utf8(PACKAGE_MANAGER_MARKER), ec);
}

}  // namespace tarv::foundation
