// A temporary home for the desktop tests: XDG folders, the data folder and an install folder with the icon,
// set as the process's folders for one test and put back afterwards.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "foundation/paths.h"
#include "test_support/test_support.h"

namespace tarv::desktop::test {

namespace fs = std::filesystem;

class DesktopHome {
 public:
  explicit DesktopHome(bool packaged = true) {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "share/Tarv/bin");
    fs::create_directories(dir / "install/assets");
    fs::copy_file(fs::path(TARV_SOURCE_DIR) / "assets/tarv_icon_64.png", dir / "install/assets/tarv_icon_64.png");
    set("HOME", (dir / "home").string());
    set("XDG_CONFIG_HOME", (dir / "config").string());
    set("XDG_DATA_HOME", (dir / "share").string());
    // The system's entries (an installed package's) stay out of the test.
    set("XDG_DATA_DIRS", (dir / "system").string());
    set("APPIMAGE", std::nullopt);
    saved_paths_ = foundation::app_paths();
    foundation::AppPaths p;
    p.user_data_root = dir / "share/Tarv";
    p.documents_dir = p.user_data_root;
    p.persistent_bin_dir = p.user_data_root / "bin";
    p.base_dir = dir / "install";
    p.executable = dir / "install/tarv";
    p.frozen = packaged;
    foundation::set_app_paths(p);
  }
  ~DesktopHome() {
    foundation::set_app_paths(saved_paths_);
    for (auto& [k, v] : saved_env_) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }
  void set(const std::string& k, const std::optional<std::string>& v) {
    if (!saved_env_.count(k)) {
      const char* old = std::getenv(k.c_str());
      saved_env_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }
  fs::path data() const { return dir / "share/Tarv"; }
  fs::path apps() const { return dir / "share/applications"; }
  fs::path autostart() const { return dir / "config/autostart/tarv.desktop"; }

  tarv::testing::TempDir dir;

 private:
  foundation::AppPaths saved_paths_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace tarv::desktop::test
