/*
 * Creates uniquely named folders and files under the system temporary directory and ties each
 * one's removal to the lifetime of the object that made it.
 */
#include "mediainfo/temp_files.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tarv::mediainfo {

namespace fs = std::filesystem;

namespace {
std::vector<char> pattern(const std::string& name) {
  std::string tmpl = (fs::temp_directory_path() / name).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return buf;
}
}  // namespace

TempFolder::TempFolder(const std::string& prefix) {
  auto buf = pattern(prefix + "XXXXXX");
  // mkdtemp overwrites the X's in this buffer, so the final name exists only after the call.
  if (!::mkdtemp(buf.data())) throw std::runtime_error("cannot create a temporary folder");
  path = buf.data();
}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

TempFile::TempFile(const std::string& prefix, const std::string& suffix) {
  auto buf = pattern(prefix + "XXXXXX" + suffix);
  // The suffix length tells mkstemps how many characters follow the X's.
  int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("cannot create a temporary file");
  ::close(fd);
  path = buf.data();
}

TempFile::~TempFile() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove(path, ec);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tarv::mediainfo
