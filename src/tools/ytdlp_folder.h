// The yt-dlp folder build: first installation from a release archive, update from the latest upstream release
// (checksum, trial run, no downgrade), swap through ".new-"/".old-" siblings and rollback to "yt-dlp.prev".
// The live folder only ever changes by renames. No lock: unique work names keep concurrent runs apart.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace tarv::tools {

// Version text -> integers ("v2026.08.19" -> 2026,8,19; "nightly" -> empty). Compared as vectors.
std::vector<long long> version_tuple(const std::string& v);

struct FolderResult {
  bool ok = false;
  std::string error;
  bool system_error = false;  // a rename or file operation was refused by the system
  std::filesystem::path exe;
};

// Extracts every entry of a ZIP archive into `dest` (created). Entries with "..", absolute names, drive letters
// or links are refused and nothing is extracted. Executable bits recorded in the archive are kept.
FolderResult extract_zip_safely(const std::filesystem::path& zip_path, const std::filesystem::path& dest);
// Entry names of an archive (empty + error when unreadable).
std::vector<std::string> zip_entry_names(const std::filesystem::path& zip_path, std::string* error = nullptr);

// Installs the archive as bin_dir/yt-dlp; the previous build goes to bin_dir/yt-dlp.prev.
FolderResult install_ytdlp_dir_from_zip(const std::filesystem::path& zip_path, const std::filesystem::path& bin_dir,
                                        const std::string& exe_name = "yt-dlp.exe");

// Runs `exe --version` (30 s); the trimmed standard output on exit 0 with some text, else none. No network.
std::optional<std::string> read_exe_version(const std::filesystem::path& exe, double timeout_s = 30);

struct YtdlpUpdateResult {
  bool ok = false;
  std::string error;
  bool updated = false;
  std::string version;
  std::string message;
};

using VersionReader = std::function<std::optional<std::string>(const std::filesystem::path&)>;
// Bytes received so far and the size the release announces (0 when it announces none).
using DownloadProgress = std::function<void(uint64_t done, uint64_t total)>;

// One asset of a release document: its download address, announced size, and the SHA-256 the listing
// publishes for it ("digest": "sha256:<hex>"; empty when it publishes none).
struct ReleaseAsset {
  std::string url;
  uint64_t size = 0;
  std::string sha256;
};
// The release document's assets by name (a later asset of the same name replaces an earlier one).
std::map<std::string, ReleaseAsset> release_assets(const Json& release);
// The latest release of a tool from its listing: the document and its tag (trimmed). Errors: the fetch
// error's text, "Release document is not a JSON object", "Unexpected <tool> release tag: '<tag>'" (a tag
// without a leading number).
struct Release {
  bool ok = false;
  std::string error;
  Json document;
  std::string tag;
};
Release fetch_release(const std::string& api_url, const std::string& tool);
// Downloads a release asset into `part`, bounded by the size the release announces (else `max_bytes`), the
// bytes counted for `on_progress`, and checks its SHA-256 against `expected`. The error, when any:
// the transfer's, or "SHA-256 mismatch for <asset_name> <tag>".
std::optional<std::string> download_checked(const ReleaseAsset& asset, const std::filesystem::path& part,
                                            uint64_t max_bytes, const std::string& expected,
                                            const std::string& asset_name, const std::string& tag,
                                            const DownloadProgress& on_progress);
// The lowercase digest a checksum list ("<hex>  [*]<name>" lines) gives for `file_name`; empty when none.
std::string published_sha256(const std::string& checksum_list, const std::string& file_name);

// Release API address: <api base>/repos/yt-dlp/yt-dlp/releases/latest. The base is a setting
// (default "https://api.github.com"); tests point it at a loopback server.
void set_github_api_base(const std::string& base);
std::string github_api_base();
std::string ytdlp_release_api();

YtdlpUpdateResult update_ytdlp_dir(const std::filesystem::path& bin_dir,
                                   const std::optional<std::string>& current_version,
                                   const VersionReader& version_of = {}, const std::string& exe_name = "yt-dlp.exe",
                                   const DownloadProgress& on_progress = {});

// Swaps the live build and yt-dlp.prev; the version printed by the restored program (none when unreadable).
struct RestoreResult {
  bool ok = false;
  std::string error;
  std::optional<std::string> version;
};
RestoreResult restore_previous_ytdlp_dir(const std::filesystem::path& bin_dir,
                                         const std::string& exe_name = "yt-dlp.exe");

}  // namespace tarv::tools
