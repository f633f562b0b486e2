#include "startup_for_harness.h"

#include <cstdlib>
#include <filesystem>

#include "foundation/paths.h"
#include "tools/tool_paths.h"

namespace tarv::harness {

void prepare_headless_startup(const char* argv0) {
  namespace fs = std::filesystem;
  foundation::AppPaths p;
  const char* data = std::getenv("TARV_DATA_DIR");
  const char* home = std::getenv("HOME");
  p.user_data_root = fs::path(home ? home : "/tmp") / ".local/share/Tarv";
  p.documents_dir = (data && *data) ? fs::path(data) : p.user_data_root;
  p.persistent_bin_dir = p.user_data_root / "bin";
  p.auth_profile_dir = p.user_data_root / "AuthProfile";
  p.base_dir = TARV_STAGE_DIR;
  std::error_code ec;
  fs::create_directories(p.documents_dir, ec);
  foundation::set_app_paths(p);
  tools::resolve_tool_paths();
  (void)argv0;
}

void finish_headless(jobs::Backend&) {}

}  // namespace tarv::harness
