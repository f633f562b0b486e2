// Which program may talk on the extension's channel: the decision over the peer's program path and the
// allowed bridge files, kept apart from the system calls that find them so both systems' rules can be
// checked anywhere. Pure functions; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::ipc {

// A program path in the form paths are compared in. Windows: the "\\?\" (and "\??\") prefix dropped
// ("\\?\UNC\server" becomes "\\server"), "/" read as "\", ASCII letters lower-cased (file names compare
// without case there). Elsewhere: unchanged.
std::string normalized_image_path(std::string_view path, bool windows);

// True only when the peer's program is known and is one of the allowed files (compared as above); an
// empty path never matches.
bool extension_peer_allowed(const std::optional<std::string>& peer_image, const std::vector<std::string>& allowed,
                            bool windows);

}  // namespace tarv::ipc
