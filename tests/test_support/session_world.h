// A private world for the session tests: HOME, XDG folders and the program's folders in one temporary
// folder, the secret key in its key file (a keyring program that always fails stands first on PATH, unless
// the test asks for the real keyring), and the browser detection forgotten before and after.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "foundation/paths.h"
#include "test_support/env_guard.h"
#include "plateforme/plateforme_identite.h"
#include "cookies/cookie_source.h"
#include "test_support/test_support.h"

namespace tarv::testing {

class SessionWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(tmp_ / "home");
    fs::create_directories(tmp_ / "bin");
    write_file(tmp_ / "bin/secret-tool", "#!/bin/sh\nexit 2\n");
    fs::permissions(tmp_ / "bin/secret-tool", fs::perms(0755));
    env_.set("HOME", (tmp_ / "home").string());
    env_.set("XDG_DATA_HOME", (tmp_ / "data").string());
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    env_.set("PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin");
    root_ = tmp_ / "data" / "Tarv";
    foundation::AppPaths p;
    p.user_data_root = root_;
    p.documents_dir = root_;
    p.auth_profile_dir = root_ / "AuthProfile";
    foundation::set_app_paths(p);
    plateforme::_proteger_reset_for_tests();
    plateforme::_proteger_set_keyring_timeout(2);
    cookies::_reset_detected_browser_for_tests();
  }
  void TearDown() override {
    plateforme::_proteger_reset_for_tests();
    plateforme::_proteger_set_keyring_timeout(15);
    cookies::_reset_detected_browser_for_tests();
  }
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  TempDir tmp_;
  plateforme::test_env::EnvGuard env_;
  std::filesystem::path root_;
};

// A jar line: domain, path, name, value (flags and expiry filled in).
inline std::string jar_line(const std::string& domain, const std::string& name, const std::string& value,
                            const std::string& expiry = "2000000000", const std::string& path = "/") {
  return domain + "\tTRUE\t" + path + "\tTRUE\t" + expiry + "\t" + name + "\t" + value + "\n";
}

}  // namespace tarv::testing
