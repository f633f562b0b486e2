// The Linux tools installation: the signed tools manifest (latest-linux.json), the installation stamp
// (.installed.json) in the tool folder, the choice of what to download, verified downloads committed by
// renames, the background refresh and the start-up predicate. Nothing is thrown: failures come back as a
// cause ("offline", "server", "corrupt", "disk") or, for a faulty manifest entry or folder, a general error.
// Any thread; no lock guards the tool folder (the first run happens in its own process before the window).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace tarv::tools {

inline constexpr const char* LINUX_BIN_STAMP = ".installed.json";

// The user message of a cause; the "server" message for anything else.
std::string linux_bin_message(const std::string& cause);

// TARV_BIN_MANIFEST when set and not empty, else the download origin + "latest-linux.json".
std::string linux_bin_manifest_url();

struct BinError {
  std::string cause;    // "offline", "server", "corrupt", "disk"; empty for a general error
  std::string message;  // the cause word, or the general error's text
  bool is_cause() const { return !cause.empty(); }
};

struct ManifestResult {
  bool ok = false;
  Json entries;  // the payload's "bin" as it stands
  BinError error;
};

// Fetches and verifies the manifest (Ed25519 over the canonical payload, with the update public key).
ManifestResult charger_manifeste_bin(const std::string& url = "", double timeout_s = 20);

// name -> sha256 of the complete installation in `dossier` (the tool folder when empty), or empty.
std::map<std::string, std::string> bins_installes(const std::filesystem::path& dossier = {});

// The entries of `entrees` that must be downloaded, in order (entries are assumed valid here).
Json bins_a_telecharger(const Json& entrees, const std::filesystem::path& dossier = {},
                        const std::set<std::string>& garder = {});

struct InstallResult {
  bool ok = false;
  std::vector<std::string> installed;  // names installed by this call, in manifest order
  BinError error;
};

using Progress = std::function<void(uint64_t fait, uint64_t total)>;

InstallResult installer_bins(const Json& entrees, const std::filesystem::path& dossier = {},
                             const Progress& progression = {}, const std::set<std::string>& garder = {});
// The same for the published manifest, loaded first; its loading error when it cannot be had.
InstallResult installer_bins_du_manifeste(const Progress& progression = {}, const std::set<std::string>& garder = {});

// Starts one background pass after `delai` seconds on a detached thread and returns at once.
void maj_bins_linux_en_arriere_plan(double delai_s = 60);
// The pass itself (what the background thread runs after its delay), for callers that want it synchronously.
void maj_bins_linux_pass();

// Whether ffmpeg, ffprobe, yt-dlp, gallery-dl and gifsicle are all on the search path (or overridden).
bool system_tools_present();
// True only for the packaged Linux build without a complete installation in the tool folder and without
// the system's own tools (an installed package depends on them: it never needs the download).
bool bins_linux_requis();

}  // namespace tarv::tools
