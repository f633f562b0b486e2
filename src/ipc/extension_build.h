// Which build of the browser extension this installation ships (the `extension` folder's build-id.json
// and manifest), what the connected extension last reported with its requests, and the link state the
// page shows ("none", "outdated", "connected"). The files are read again at every call, so a replaced
// extension folder counts at once. One record per tracker under one mutex; any thread.
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/json.h"

namespace tarv::ipc {

// The shipped build, from `extension_dir` (the install folder's `extension`): none when unreadable.
std::optional<std::string> expected_extension_build_id(const std::filesystem::path& extension_dir);
std::optional<double> expected_extension_built_at(const std::filesystem::path& extension_dir);
std::optional<std::string> expected_extension_version(const std::filesystem::path& extension_dir);

class ExtensionBuildTracker {
 public:
  explicit ExtensionBuildTracker(std::filesystem::path extension_dir);
  // Records the build fields of a request that passed validation; true exactly when the page is to be
  // told now that the extension is outdated (once per pair of reported and shipped build ids).
  bool note(const Json& message);
  bool outdated() const;
  std::string link_state() const;  // "none", "outdated" or "connected"
  Json record() const;             // a copy of the record, for tests and diagnostics

 private:
  bool outdated_locked() const;
  std::optional<bool> version_verdict_locked() const;
  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  Json state_;
};

// The process's tracker over the install folder's `extension`, made at first use.
ExtensionBuildTracker& extension_build_tracker();

}  // namespace tarv::ipc
