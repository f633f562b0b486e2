// The folders settled once at start-up (data folder, install folder, tool folder) and read everywhere after.
// Set on the main thread before any page call is served; read from any thread afterwards.
#pragma once
#include <filesystem>

namespace tarv::foundation {

struct AppPaths {
  std::filesystem::path documents_dir;       // DOCUMENTS_DIR: the data folder (TARV_DATA_DIR or the default)
  std::filesystem::path user_data_root;      // USER_DATA_ROOT: parent of bin, sessions and AuthProfile
  std::filesystem::path persistent_bin_dir;  // PERSISTENT_BIN_DIR
  std::filesystem::path auth_profile_dir;    // AUTH_PROFILE_DIR
  std::filesystem::path base_dir;            // BASE_DIR: the read-only install folder
  std::filesystem::path executable;          // the program's own path
  bool frozen = false;                       // packaged program (not a development run)
};

const AppPaths& app_paths();
void set_app_paths(const AppPaths& paths);

// The marker a system package puts in the install folder ("dpkg" for the Debian package): the program's
// updates and its removal belong to that package manager.
inline constexpr const char* PACKAGE_MANAGER_MARKER = "package-manager";
// Whether this packaged program was installed by the system's package manager (the marker is there).
bool installed_by_package_manager();

}  // namespace tarv::foundation
