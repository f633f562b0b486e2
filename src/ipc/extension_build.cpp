// Build tracking of the browser extension: the shipped files against the last request's build fields.
#include "foundation/os_files.h"
#include "ipc/extension_build.h"

#include <fstream>
#include <iterator>

#include "config/config.h"
#include "config/initial_state.h"
#include "foundation/paths.h"
#include "foundation/regex.h"
#include "foundation/pyjson.h"
#include "foundation/utf8.h"
#include "foundation/version.h"

namespace tarv::ipc {
namespace fs = std::filesystem;

namespace {
// The whole text must match the pattern, not just a part of it. The expression is built once, on
// first use.
bool is_build_id(const Json& v) {
  if (!v.is_string()) return false;
  static const foundation::Regex re(config::EXTENSION_BUILD_ID_RE);
  return re.fullmatch(v.get_ref<const std::string&>()).has_value();
}

bool is_version_text(const Json& v) {
  return v.is_string() && !foundation::version_tuple(v.get<std::string>()).empty();
}

// A JSON number that is not a boolean (the JSON type keeps the two apart).
std::optional<double> number_of(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// A shipped file of the install folder, read whole and parsed; never set aside (the folder is read-only).
Json read_object(const fs::path& file) {
  // Each failure gives a null Json, which key_of then reads as an object without keys, so callers
  // need no error handling of their own.
  try {
    std::error_code ec;
    // Files above 1 MiB (1048576 bytes) are refused before anything is read into memory.
    if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > 1048576 || ec) return Json();
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return Json();
    // A leading byte order mark or invalid UTF-8 rejects the file instead of being repaired.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0 || !foundation::is_valid_utf8(text)) return Json();
    auto j = foundation::parse_json(text);
    return j && j->is_object() ? *j : Json();
  } catch (...) {
    return Json();
  }
}

// Returns a reference into `obj`, or to a shared null when the key is absent, so `obj` must
// outlive the result.
const Json& key_of(const Json& obj, const char* key) {
  static const Json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}
}  // namespace

// The file is read again on each call, so a replaced extension folder is noticed without a
// restart. The parsed object is kept in a local because `id` refers into it.
std::optional<std::string> expected_extension_build_id(const fs::path& dir) {
  const Json j = read_object(dir / "build-id.json");
  const Json& id = key_of(j, "id");
  if (!is_build_id(id)) return std::nullopt;
  return id.get<std::string>();
}

std::optional<double> expected_extension_built_at(const fs::path& dir) {
  // The temporary object lives until the end of this full expression, and number_of copies the
  // number out before then.
  return number_of(key_of(read_object(dir / "build-id.json"), "builtAt"));
}

std::optional<std::string> expected_extension_version(const fs::path& dir) {
  const Json manifest = read_object(dir / "manifest.json");
  const Json& v = key_of(manifest, "version");
  if (!is_version_text(v)) return std::nullopt;
  return v.get<std::string>();
}

// The const methods read `state_` with operator[], which cannot add a missing key, so the initial
// state has to hold the keys they use.
ExtensionBuildTracker::ExtensionBuildTracker(fs::path extension_dir)
    : dir_(std::move(extension_dir)), state_(config::extension_build_initial_state()) {}

// None means that versions do not settle it and the builds must be compared. With 1.5 shipped, a
// reported 1.4 gives true and 1.6 gives false; equal or unusable versions give none. A packaged
// extension is never called outdated. Call with the mutex held.
std::optional<bool> ExtensionBuildTracker::version_verdict_locked() const {
  if (state_["packaged"] == true) return false;
  const auto expected_text = expected_extension_version(dir_);
  const auto expected = foundation::version_tuple(expected_text.value_or(""));
  const auto reported =
      foundation::version_tuple(state_["version"].is_string() ? state_["version"].get<std::string>() : "");
  if (expected.empty() || reported.empty() || expected == reported) return std::nullopt;
  return reported < expected;
}

// Goes from the strongest evidence to the weakest: version, build id, build time. With differing
// ids and a shipped time of 2000, a reported 1500 is outdated and 2500 is not; if either time is
// missing, the differing id alone decides. Call with the mutex held.
bool ExtensionBuildTracker::outdated_locked() const {
  if (state_["seen"] != true) return false;
  if (auto verdict = version_verdict_locked()) return *verdict;
  const auto expected_id = expected_extension_build_id(dir_);
  if (!expected_id) return false;
  if (state_["reported"].is_string() && state_["reported"].get<std::string>() == *expected_id) return false;
  const auto expected_at = expected_extension_built_at(dir_);
  const auto reported_at = number_of(state_["reported_at"]);
  if (expected_at && reported_at && *reported_at >= *expected_at) return false;
  return true;
}

// Records one message and returns true when the user should be told that the extension is
// outdated. Each field is overwritten, so one that is missing or malformed clears the earlier
// value.
bool ExtensionBuildTracker::note(const Json& message) {
  const Json& build_id = key_of(message, "buildId");
  const Json& version = key_of(message, "version");
  const Json& built_at = key_of(message, "builtAt");
  std::lock_guard lock(mutex_);
  state_["seen"] = true;
  state_["reported"] = is_build_id(build_id) ? build_id : Json();
  state_["version"] = is_version_text(version) ? version : Json();
  // Only the JSON boolean true counts; a missing field or the text "true" does not.
  state_["packaged"] = key_of(message, "packaged") == true;
  state_["reported_at"] = number_of(built_at) ? built_at : Json();
  if (!outdated_locked()) {
    // Forgetting the last notice lets the same outdated build be announced again if it returns
    // after a current one.
    state_["notified"] = nullptr;
    return false;
  }
  const auto expected_id = expected_extension_build_id(dir_);
  // The notice is tied to the pair of reported and shipped ids: repeated messages from one build
  // stay silent, while a change of either id announces again.
  const Json key = Json::array({state_["reported"], expected_id ? Json(*expected_id) : Json()});
  if (state_["notified"] == key) return false;
  state_["notified"] = key;
  return true;
}

bool ExtensionBuildTracker::outdated() const {
  std::lock_guard lock(mutex_);
  return outdated_locked();
}

std::string ExtensionBuildTracker::link_state() const {
  std::lock_guard lock(mutex_);
  if (state_["seen"] != true) return "none";
  return outdated_locked() ? "outdated" : "connected";
}

Json ExtensionBuildTracker::record() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so the caller can read it while messages keep arriving.
  return state_;
}

// One tracker serves the whole process. It is built at the first call, which fixes its folder from
// then on, and it takes the first EXTENSION_FILES row by position.
ExtensionBuildTracker& extension_build_tracker() {
  static ExtensionBuildTracker tracker(foundation::app_paths().base_dir /
                                       foundation::path_from_utf8(std::string(config::EXTENSION_FILES[0].folder)));
  return tracker;
}

}  // namespace tarv::ipc
