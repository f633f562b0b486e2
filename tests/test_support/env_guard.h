// Environment variables set for one test and put back afterwards (tests of this folder).
#pragma once
#include <stdlib.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tarv::plateforme::test_env {

class EnvGuard {
 public:
  void set(const std::string& k, const std::optional<std::string>& v) {
    if (!saved_.count(k)) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tarv::plateforme::test_env
