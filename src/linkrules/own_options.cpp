/*
 * Keeps a process-wide set of file paths behind one mutex and cuts the argument triples that name
 * them out of a list. Paths are compared as exact text, so registering, testing and forgetting
 * need the same spelling.
 */
#include "linkrules/own_options.h"

#include <mutex>
#include <set>

namespace tarv::linkrules {
namespace {
std::mutex mu;
std::set<std::string>& files() {
  static std::set<std::string> s;
  return s;
}
}  // namespace

void allow_own_title_file(const std::string& path) {
  std::lock_guard l(mu);
  files().insert(path);
}

void forget_own_title_file(const std::string& path) {
  std::lock_guard l(mu);
  files().erase(path);
}

bool is_own_title_file(const std::string& path) {
  std::lock_guard l(mu);
  return files().count(path) > 0;
}

std::vector<std::string> without_own_print_to_file(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool own_template =
        i + 1 < args.size() && (args[i + 1] == "%(title)j" || args[i + 1] == "after_move:filepath");
    if (args[i] == "--print-to-file" && i + 2 < args.size() && own_template && is_own_title_file(args[i + 2])) {
      // With the loop's own increment this passes all three arguments; a triple with an
      // unregistered path is copied unchanged.
      i += 2;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

}  // namespace tarv::linkrules
