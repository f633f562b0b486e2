#include "servers/loopback/granted_file.h"

#include <filesystem>

#include "foundation/os_files.h"

namespace tarv::servers {

namespace fs = std::filesystem;

std::optional<GrantedFile> grant_file(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path real = fs::canonical(foundation::path_from_utf8(path), ec);
  if (ec) return std::nullopt;
  // Links resolved above: the file itself, never a link put there since.
  const auto st = foundation::file_status(real, false);
  if (!st || !st->regular()) return std::nullopt;
  return GrantedFile{foundation::path_to_utf8(real), st->device, st->inode};
}

int open_granted_file(const GrantedFile& g) {
  // No link followed, no wait on a FIFO or device put in the file's place, regular files only.
  const int fd = foundation::open_regular_for_reading(foundation::path_from_utf8(g.path), false);
  if (fd < 0) return -1;
  const auto st = foundation::file_status(fd);
  if (!st || st->device != g.device || st->inode != g.inode) {
    foundation::close_file(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> read_granted_file(const GrantedFile& g, std::uint64_t max_bytes) {
  const int fd = open_granted_file(g);
  if (fd < 0) return std::nullopt;
  std::string out;
  char chunk[65536];
  for (;;) {
    const long long r = foundation::read_some(fd, chunk, sizeof chunk);
    if (r < 0) {
      foundation::close_file(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    out.append(chunk, static_cast<size_t>(r));
    if (out.size() > max_bytes) break;
  }
  foundation::close_file(fd);
  if (out.size() > max_bytes) return std::nullopt;
  return out;
}

}  // namespace tarv::servers
