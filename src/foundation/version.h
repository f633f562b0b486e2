// Version texts: dotted versions as comparable tuples, and the running application's own version.
// Pure or read-only; any thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::foundation {

using VersionTuple = std::vector<uint64_t>;  // compares element by element; a prefix is smaller

// "v2026.08.19" -> {2026, 8, 19}: blanks trimmed, leading lower-case "v"s dropped, parts read until the
// first part that is not all digits. Never fails; the worst case is the empty tuple.
VersionTuple version_tuple(std::string_view v);

// True for "X.Y.Z" made of three runs of decimal digits and nothing else.
bool is_app_version(std::string_view v);

// The install folder's VERSION file, trimmed, when it is "X.Y.Z"; none otherwise. `base_dir` empty means
// the install folder of the running program.
std::optional<std::string> app_version(const std::filesystem::path& base_dir = {});

}  // namespace tarv::foundation
