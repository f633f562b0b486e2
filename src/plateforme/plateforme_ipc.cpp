// System-neutral half of the IPC unit: what is built on the per-system read_some.
#include "plateforme/plateforme_ipc.h"

namespace tarv::plateforme {

std::optional<std::string> read_exact(PipeHandle handle, std::size_t count) {
  std::string out;
  while (out.size() < count) {
    auto piece = read_some(handle, count - out.size());
    if (!piece) return std::nullopt;
    out += *piece;
  }
  return out;
}

}  // namespace tarv::plateforme
