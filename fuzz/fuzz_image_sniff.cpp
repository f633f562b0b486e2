// libFuzzer target for the preview server's header reader and type sniffer: any bytes, never a read out of
// bounds; the bytes and the same bytes as a file give the same size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <string_view>

#include "servers/image_sniff.h"

using namespace tarv::servers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto in_memory = image_header_size_of_bytes(bytes);
  (void)image_sniff_mime(bytes);
  (void)max_edge_from_probe_output(bytes);
  static const std::string path = [] {
    char name[] = "/tmp/fuzz_image_sniff_XXXXXX";
    int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    return std::string(name);
  }();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (image_header_size(ImageSource::file(path)) != in_memory) std::abort();
  }
  return 0;
}
