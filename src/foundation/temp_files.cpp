/*
 * Ties temporary files and folders to C++ objects: the constructor makes one under the system's
 * temporary folder and the destructor deletes it. The name template is filled in place by the
 * platform helper, so the path is stored only after that call.
 */
#include "foundation/temp_files.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "foundation/os_files.h"

namespace tarv::foundation {

namespace fs = std::filesystem;

TempFolder::TempFolder(const std::string& prefix) {
  fs::path tmpl = fs::temp_directory_path() / path_from_utf8(prefix + "XXXXXX");
  if (!make_temp_folder(tmpl)) throw std::runtime_error("cannot create a temporary folder");
  path = path_to_utf8(tmpl);
}

TempFolder::~TempFolder() {
  // The error code overload reports a failed removal here instead of throwing filesystem_error out
  // of a destructor.
  std::error_code ec;
  fs::remove_all(foundation::path_from_utf8(path), ec);
}

TempFile::TempFile(const std::string& prefix, const std::string& suffix) {
  fs::path tmpl = fs::temp_directory_path() / path_from_utf8(prefix + "XXXXXX" + suffix);
  int fd = make_temp_file(tmpl, suffix.size());
  if (fd < 0) throw std::runtime_error("cannot create a temporary file");
  // Only the name is kept: whoever uses the file opens it again by path.
  close_file(fd);
  path = path_to_utf8(tmpl);
}

TempFile::~TempFile() {
  std::error_code ec;
  fs::remove(foundation::path_from_utf8(path), ec);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path_from_utf8(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tarv::foundation
