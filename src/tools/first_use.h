// yt-dlp and gallery-dl installed on first use (Windows). The setup ships neither: when a job or a probe needs
// one of them and neither a bundled archive nor a program exists, it is installed into the per-user tool
// folder from the tool's latest release, the way the updates work: the release listing, the release's
// SHA-256 verified before the file is used, a trial run, then a rename into place (a failure leaves no tool
// behind). yt-dlp becomes the folder build, gallery-dl the single program "gallery-dl.exe".
// Any thread; one installation per tool at a time (a second caller waits for the first and takes its result).
#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "tools/tool_paths.h"
#include "tools/ytdlp_folder.h"

namespace tarv::tools {

inline constexpr const char* GALLERY_DL_EXE_ASSET = "gallery-dl.exe";

// <api base>/repos/mikf/gallery-dl/releases/latest (the base of github_api_base()).
std::string gallery_dl_release_api();

// Installs gallery-dl.exe from its latest release into `bin_dir` (its program becomes bin_dir/exe_name). The
// digest comes from the release's checksum list ("SHA2-256SUMS" or "SHA256SUMS") or, without one, from the
// listing's own digest of the asset; none published is a failure. Errors, in the order they are tested: the
// fetch error's text; "Unexpected gallery-dl release tag: '<tag>'"; "Release <tag> has no gallery-dl.exe";
// "SHA-256 of gallery-dl.exe not published for <tag>"; "SHA-256 mismatch for gallery-dl.exe <tag>";
// "Downloaded gallery-dl <tag> does not run"; a rename refused by the system.
YtdlpUpdateResult install_gallery_dl_exe(const std::filesystem::path& bin_dir, const VersionReader& version_of = {},
                                         const std::string& exe_name = "gallery-dl.exe",
                                         const DownloadProgress& on_progress = {});

// True when `name` (yt-dlp or gallery-dl) is due for a first-use installation: a Windows program name
// (`exe_suffix` ".exe"), no override, and no program where the tool search leads.
bool first_use_install_applies(const std::string& name, const std::string& exe_suffix = EXE_SUFFIX);

struct EnsureResult {
  bool ok = false;
  std::filesystem::path path;  // the program to run (when ok)
  bool installed = false;      // this call installed it
  std::string error;           // for the user: "<tool> is not installed and could not be installed: <reason>"
};
// A line of progress for the page ("[Tools] ..."), in order, from the installing thread.
using InstallReporter = std::function<void(const std::string& line)>;

// The tool's program, installed first when first_use_install_applies. Where the installation does not apply
// (Linux, an override, a program already there) the tool's path as the search gives it, ok. After an
// installation the process's settled tool path is updated to the new program.
EnsureResult ensure_tool(const std::string& name, const InstallReporter& report = {},
                         const std::string& exe_suffix = EXE_SUFFIX);

}  // namespace tarv::tools
