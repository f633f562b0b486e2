// A fresh HOME with its own data folder, where tarv-call runs page methods as the page calls them: the
// hostile-site and hostile-page tests check the very files an attack aimed at.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support/child.h"
#include "foundation/json.h"
#include "foundation/pyjson.h"
#include "test_support/test_support.h"

namespace tarv::testing {

struct CallerHome {
  TempDir home;
  std::filesystem::path data() const { return home / "data"; }
  CallerHome() {
    std::filesystem::create_directories(home / "data");
    std::filesystem::create_directories(home / ".config");
    write_file(home / ".bashrc", "# shell start-up\n");
    write_file(home / ".profile", "# profile\n");
  }
  // tarv-call METHOD ARGS with HOME, the data folder and the XDG folders here; its output. `extra`: more of
  // tarv-call's switches (a "--then METHOD ARGS" call in the same process).
  std::string call(const std::string& method, const Json& args, double timeout_s = 120,
                   const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& extra = {}) {
    std::map<std::string, std::string> all = {{"HOME", home.path().string()},
                                              {"TARV_DATA_DIR", data().string()},
                                              {"XDG_CONFIG_HOME", (home / ".config").string()},
                                              {"XDG_CACHE_HOME", (home / ".cache").string()},
                                              {"XDG_DATA_HOME", (home / ".local" / "share").string()}};
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> argv = {TARV_CALL_PATH, method, foundation::py_dumps(args), "--timeout",
                                     std::to_string(static_cast<int>(timeout_s))};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child c(argv, all, "", home.path().string());
    c.wait_exit();
    return c.output();
  }
  // Every file under HOME (the data folder included) holding `needle`.
  std::vector<std::string> files_holding(const std::string& needle) const {
    std::vector<std::string> hits;
    for (auto it = std::filesystem::recursive_directory_iterator(home.path());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      std::error_code ec;
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      if (read_file(it->path()).find(needle) != std::string::npos) hits.push_back(it->path().string());
    }
    return hits;
  }
};

}  // namespace tarv::testing
