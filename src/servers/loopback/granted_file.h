// A local file the page was granted to see through a local server (an image preview, the video server's
// file), opened again on each request only as it was granted: never through a link put in its place, never a
// FIFO or device (the open does not wait), and only the very file of the grant (same device and inode).
// Pure file access; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tarv::servers {

struct GrantedFile {
  std::string path;  // the real path (links resolved at the grant)
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The grant of a regular file (links in `path` resolved now, as the page named it); none otherwise.
std::optional<GrantedFile> grant_file(const std::string& path);

// A descriptor open for reading on the granted file, or -1 when the path no longer leads to it (a link, a
// FIFO, another file put in its place). The caller closes it.
int open_granted_file(const GrantedFile& g);

// The whole content of the granted file (at most `max_bytes`), or none as above.
std::optional<std::string> read_granted_file(const GrantedFile& g, std::uint64_t max_bytes);

}  // namespace tarv::servers
