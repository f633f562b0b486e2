/*
 * Decides whether a program may use the channel by bringing its path and the allowed paths to one
 * comparable form and looking for an exact match.
 */
#include "ipc/extension_peer.h"

namespace tarv::ipc {

std::string normalized_image_path(std::string_view path, bool windows) {
  if (!windows) return std::string(path);
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (p.rfind("\\\\?\\unc\\", 0) == 0) {
    p = "\\\\" + p.substr(8);
  } else if (p.rfind("\\\\?\\", 0) == 0 || p.rfind("\\??\\", 0) == 0) {
    p = p.substr(4);
  }
  return p;
}

bool extension_peer_allowed(const std::optional<std::string>& peer_image, const std::vector<std::string>& allowed,
                            bool windows) {
  if (!peer_image || peer_image->empty()) return false;
  const std::string peer = normalized_image_path(*peer_image, windows);
  for (const auto& a : allowed)
    if (!a.empty() && normalized_image_path(a, windows) == peer) return true;
  return false;
}

}  // namespace tarv::ipc
