// The application's self-update: the offer made from a verified release manifest, the download bounded by its
// announced size and SHA-256, the restore of a kept download (vouched for by the kept signed manifest), the
// update pass with its process-wide state record, the install commands and the one-time "updated" notice.
// Every function may be called from any thread; the state record is behind one mutex and one pass runs at a time.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace tarv::update {

struct UpdateOffer {
  std::string version, url, sha256;
  int64_t size = 0;
  std::vector<std::string> notes;
  bool operator==(const UpdateOffer&) const = default;
};
Json offer_json(const UpdateOffer& o);  // {version, url, sha256, size, notes}
// The kept form: one line, ", " / ": " separators, non-ASCII escaped, no trailing newline.
std::string offer_file_text(const Json& offer);

// "appimage" on Linux, "setup" on Windows.
std::string app_update_entry_key();
// Linux: "Tarv-Setup-Linux-<version>.AppImage"; Windows: "Tarv-Setup-Win-<version>.exe". Both begin with
// "Tarv-Setup-", the pattern a new download clears.
std::string app_update_file_name(const std::string& version);

// An offer of a newer version from a verified payload, or none for any defect. Pure.
std::optional<UpdateOffer> app_update_offer(const Json& payload, const std::optional<std::string>& current,
                                            const std::string& key = "");

// Lower-case hexadecimal SHA-256 of a file, none when it cannot be read.
std::optional<std::string> _file_sha256(const std::filesystem::path& path);

struct DownloadOutcome {
  bool ok = false;
  std::filesystem::path path;
  bool mismatch = false;  // size or digest: "bigger than announced" / "doesn't match its signature"
  std::string error;
};
using Progress = std::function<void(int64_t done, int64_t total)>;
// Downloads into dest_dir (a complete earlier copy is reused without any request).
DownloadOutcome download_app_update(const UpdateOffer& offer, const std::filesystem::path& dest_dir,
                                    const Progress& progress = {});

// The kept download, when the kept signed manifest still verifies, gives the same offer and the file matches.
// Never touches the network; never fails.
std::optional<std::pair<UpdateOffer, std::filesystem::path>> restore_app_update(const std::filesystem::path& dest_dir);
inline constexpr const char* APP_UPDATE_MANIFEST_COPY = "latest.json";

// ---- The pass and its state ----
struct AppUpdateSnapshot {
  Json json;  // {status, current, version, notes, done, total, error}
};
Json app_update_snapshot();
// Fields the tray and the page methods read.
struct AppUpdateView {
  std::string status;
  std::optional<std::string> version;
  std::optional<std::string> path;
  std::optional<double> checked_at;
};
AppUpdateView app_update_view();
// "failed" -> "idle" (the page's retry); no push.
void app_update_reset_failed();
// Tests only: back to the initial record.
void app_update_reset_for_tests();

struct PassOptions {
  // The manifest's bytes, or none with the failure's message (default: HTTPS GET, 20 s, 1 MiB).
  std::function<std::optional<std::string>(const std::string& url, std::string* error)> fetch;
  std::filesystem::path dest_dir;  // default: USER_DATA_ROOT / "update"
  std::filesystem::path ext_dir;   // default: BASE_DIR / "extension"
  std::function<void(const Json& snapshot)> on_change;
  std::optional<double> now;
  bool download = true;
  std::optional<bool> extension_updates;  // default: _extension_updates_enabled()
};
// One pass: "checking"/"downloading" (another pass runs), "ready", "offline", "unsigned", "uptodate",
// "available", "failed".
std::string run_app_update_check(const PassOptions& options = {});
inline constexpr double APP_UPDATE_PROGRESS_INTERVAL_S = 0.5;
inline constexpr size_t APP_UPDATE_MANIFEST_MAX_BYTES = 1 << 20;

// ---- Installing ----
std::vector<std::string> app_update_install_command(const std::string& setup_path);
// Replaces `target` with a copy of `new_path` through "<target>.new" (exclusive, no links followed, fsynced,
// 0755, renamed, folder fsynced) and answers the relaunch command; none with the cause on failure.
std::optional<std::vector<std::string>> install_appimage_update(const std::filesystem::path& new_path,
                                                                const std::filesystem::path& target,
                                                                std::string* error = nullptr);
std::filesystem::path _updated_notice_path();
std::optional<std::string> take_updated_notice(const std::optional<std::string>& current = std::nullopt);
bool write_updated_notice(const std::string& version);

}  // namespace tarv::update
