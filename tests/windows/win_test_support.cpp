// The shared test fixtures as the Windows test programs have them: temporary folders and whole-file reads
// and writes. The Linux oracles (python3, ffmpeg through the shell) are not here: under wine a Windows
// program cannot start a Linux one, so the tests built for Windows use none of them.
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "foundation/os_files.h"
#include "test_support/test_support.h"

namespace tarv::testing {

TempDir::TempDir() {
  std::filesystem::path tmpl = std::filesystem::temp_directory_path() / "tarv-test-XXXXXX";
  if (!foundation::make_temp_folder(tmpl)) throw std::runtime_error("cannot make a temporary folder");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace tarv::testing
