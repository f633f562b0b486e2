// Temporary files that go with their owner, and whole-file reads of what a tool wrote.
#pragma once
#include <string>

namespace tarv::foundation {

// A private folder "<tmp>/<prefix>XXXXXX" (0700), removed with everything in it when the owner goes.
// Throws std::runtime_error when it cannot be made.
struct TempFolder {
  std::string path;
  explicit TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

// A new empty "<tmp>/<prefix>XXXXXX<suffix>" made with O_EXCL, removed when the owner goes. Throws
// std::runtime_error when it cannot be made.
struct TempFile {
  std::string path;
  TempFile(const std::string& prefix, const std::string& suffix);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
};

// The bytes of a file; throws std::runtime_error when it cannot be read.
std::string read_all(const std::string& path);

}  // namespace tarv::foundation
