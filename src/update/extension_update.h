// The unpacked browser extension in the install folder kept current from the signed release manifest: the
// offer, the verified download, the swap through "<folder>.new" / "<folder>.old" with a rollback, and the
// restore of the kept archive without network. Runs inside the update pass only (one at a time); never throws.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/json.h"

namespace tarv::update {

// The packaged build (on Linux: running as the AppImage named by APPIMAGE).
bool _extension_updates_enabled();

std::optional<std::string> extension_dir_version(const std::filesystem::path& ext_dir);

struct ExtensionOffer {
  std::string version, url, sha256;
  int64_t size = 0;
};
std::optional<ExtensionOffer> extension_update_offer(const Json& payload, const std::optional<std::string>& current);

// Replaces the folder by the archive's content; the error text on failure (the folder then stays as it was).
std::optional<std::string> install_extension_zip(const std::filesystem::path& zip_path,
                                                 const std::filesystem::path& ext_dir, const std::string& version);
inline constexpr size_t EXTENSION_MAX_ENTRIES = 20000;

bool restore_extension_update(const std::filesystem::path& dest_dir, const std::filesystem::path& ext_dir);
// "updated", "uptodate" or "failed".
// `raw_manifest` (the signed bytes the payload came from) is kept beside the archive for the restore.
std::string run_extension_update(const Json& payload, const std::string& raw_manifest,
                                 const std::filesystem::path& dest_dir, const std::filesystem::path& ext_dir);

}  // namespace tarv::update
