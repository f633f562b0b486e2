/*
 * Finds the program of a tool and, where none exists yet, installs it from its latest release. The
 * entry point checks without a lock whether an installation applies, takes the tool's mutex,
 * checks again, and then runs the installer for that tool. The gallery-dl installer settles the
 * expected SHA-256 before it downloads anything, tries the program in a work folder and moves it
 * into place last, so an early return leaves the target untouched. After a success the
 * process-wide tool paths are changed to the new program.
 */
#include "tools/first_use.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "tools/http_fetch.h"
#include "tools/tools_support.h"

namespace tarv::tools {
namespace fs = std::filesystem;

namespace {
constexpr uint64_t MAX_SMALL_DOCUMENT = 8ull << 20;   // release document, checksum list
constexpr uint64_t MAX_PROGRAM_BYTES = 512ull << 20;  // when the release announces no size
const char* const CHECKSUM_ASSETS[] = {"SHA2-256SUMS", "SHA256SUMS"};

std::string rename_error(const std::error_code& ec, const fs::path& from, const fs::path& to) {
  return std::string("[Errno ") + std::to_string(ec.value()) + "] " + std::strerror(ec.value()) + ": '" +
         foundation::path_to_utf8(from) + "' -> '" + foundation::path_to_utf8(to) + "'";
}

// "[Tools] Downloading <file>: 40% (7.2 of 18.0 MB)" at each tenth of the announced size (or each 5 MB
// without one), so the page's log shows the download moving without a line per block.
DownloadProgress progress_lines(const std::string& file, const InstallReporter& report) {
  if (!report) return {};
  // The returned function may be copied, and a shared counter keeps all copies on the same step.
  // It starts at -1 so that the first call reports even at step 0.
  auto last_step = std::make_shared<int>(-1);
  return [file, report, last_step](uint64_t done, uint64_t total) {
    char mb[64];
    int step;
    std::string line;
    if (total > 0) {
      // Integer division rounds down: 7200000 of 18000000 bytes gives 72000000 / 18000000 = 4,
      // shown as 40%. The last step, 10, is reached only when done equals total or passes it.
      step = static_cast<int>(done * 10 / total);
      std::snprintf(mb, sizeof mb, " (%.1f of %.1f MB)", done / 1e6, total / 1e6);
      line = "[Tools] Downloading " + file + ": " + std::to_string(step * 10) + "%" + mb;
    } else {
      // With no announced size, 12 MB gives step 2, and the next line comes at 15 MB.
      step = static_cast<int>(done / 5000000);
      std::snprintf(mb, sizeof mb, "%.1f MB", done / 1e6);
      line = "[Tools] Downloading " + file + ": " + mb;
    }
    // Blocks arrive far more often than steps change, so a repeated step is dropped here.
    if (step == *last_step) return;
    *last_step = step;
    report(line);
  };
}

// Separate mutexes let the two tools install at the same time. Any name other than "yt-dlp" gets
// the gallery-dl one, matching the else branch in ensure_tool.
std::mutex& install_mutex(const std::string& name) {
  static std::mutex ytdlp, gallery_dl;
  return name == "yt-dlp" ? ytdlp : gallery_dl;
}
}  // namespace

std::string gallery_dl_release_api() { return github_api_base() + "/repos/mikf/gallery-dl/releases/latest"; }

YtdlpUpdateResult install_gallery_dl_exe(const fs::path& bin_dir, const VersionReader& version_of_in,
                                         const std::string& exe_name, const DownloadProgress& on_progress) {
  YtdlpUpdateResult r;
  // Callers can supply their own version reader; by default the downloaded program's version is
  // read with read_exe_version.
  VersionReader version_of = version_of_in ? version_of_in : [](const fs::path& p) { return read_exe_version(p); };
  HttpOptions small;
  small.max_bytes = MAX_SMALL_DOCUMENT;
  auto release = fetch_release(gallery_dl_release_api(), "gallery-dl");
  if (!release.ok) {
    r.error = release.error;
    return r;
  }
  const std::string& tag = release.tag;
  auto assets = release_assets(release.document);
  auto exe_it = assets.find(GALLERY_DL_EXE_ASSET);
  if (exe_it == assets.end() || exe_it->second.url.empty()) {
    r.error = "Release " + tag + " has no " + GALLERY_DL_EXE_ASSET;
    return r;
  }
  // The release's checksum list first; the listing's own digest of the asset otherwise.
  std::string expected;
  // The names are tried in order and the first list present decides. A list that is present but
  // cannot be fetched ends the installation; it does not fall back to the listing's digest.
  for (const char* list : CHECKSUM_ASSETS) {
    auto it = assets.find(list);
    if (it == assets.end() || it->second.url.empty()) continue;
    auto sums = http_get(it->second.url, small);
    if (!sums.ok) {
      r.error = sums.error;
      return r;
    }
    expected = published_sha256(sums.body, GALLERY_DL_EXE_ASSET);
    break;
  }
  // Reached with an empty value when no list was published or the list gave no digest for the
  // program.
  if (expected.empty()) expected = exe_it->second.sha256;
  if (expected.empty()) {
    r.error = std::string("SHA-256 of ") + GALLERY_DL_EXE_ASSET + " not published for " + tag;
    return r;
  }

  std::error_code ec;
  // The error code is not tested here: if the folder cannot be made, creating the work folder in
  // it fails next, and that call is given r.error to fill.
  fs::create_directories(bin_dir, ec);
  auto work_folder = WorkFolder::create(bin_dir, "gdl-inst-", r.error);
  if (!work_folder) return r;
  const fs::path work = work_folder->path();
  const fs::path part = work / foundation::path_from_utf8(exe_name + ".part");
  if (auto e =
          download_checked(exe_it->second, part, MAX_PROGRAM_BYTES, expected, GALLERY_DL_EXE_ASSET, tag, on_progress)) {
    r.error = *e;
    return r;
  }
  const fs::path trial = work / foundation::path_from_utf8(exe_name);
  // The file takes its real name only after the checksum has matched, and the trial then runs it
  // under that name.
  if (auto rec = foundation::rename_file(part, trial)) {
    r.error = rename_error(rec, part, trial);
    return r;
  }
  make_runnable(trial);
  // The trial run comes before the move, so a program that cannot report a version never replaces
  // what is at the target.
  auto version = version_of(trial);
  if (!version || version->empty()) {
    r.error = "Downloaded gallery-dl " + tag + " does not run";
    return r;
  }
  const fs::path target = bin_dir / foundation::path_from_utf8(exe_name);
  if (auto rec = move_program_into_place(trial, target)) {
    r.error = rename_error(*rec, trial, target);
    return r;
  }
  r.ok = true;
  r.updated = true;
  r.version = *version;
  r.message = "Installed gallery-dl " + *version;
  return r;
}

bool first_use_install_applies(const std::string& name, const std::string& exe_suffix) {
  // The suffix is a parameter, so the Windows rule depends on the name asked for and not on the
  // system the code was built for.
  if (exe_suffix != ".exe" || !is_self_updating(name) || binary_override(name)) return false;
  return !path_exists(get_binary_path_with_suffix(name, exe_suffix));
}

EnsureResult ensure_tool(const std::string& name, const InstallReporter& report, const std::string& exe_suffix) {
  EnsureResult r;
  // This first test takes no lock, so callers that find the tool present never wait behind an
  // installation.
  if (!first_use_install_applies(name, exe_suffix)) {
    r.ok = true;
    r.path = get_binary_path_with_suffix(name, exe_suffix);
    return r;
  }
  std::lock_guard lock(install_mutex(name));
  // Another caller may have installed it while this one waited.
  if (!first_use_install_applies(name, exe_suffix)) {
    r.ok = true;
    r.path = get_binary_path_with_suffix(name, exe_suffix);
    return r;
  }
  auto say = [&report](const std::string& line) {
    if (report) report(line);
  };
  const fs::path bin = foundation::app_paths().persistent_bin_dir;
  say("[Tools] " + name + " is not installed yet: installing it from its latest release");
  foundation::log_info("tools: first-use installation of " + name + " into " + foundation::path_to_utf8(bin));
  YtdlpUpdateResult inst;
  if (name == "yt-dlp") {
    inst = update_ytdlp_dir(bin, std::nullopt, {}, "yt-dlp" + exe_suffix, progress_lines(YTDLP_BUNDLE_ZIP, report));
  } else {
    inst = install_gallery_dl_exe(bin, {}, "gallery-dl" + exe_suffix, progress_lines(GALLERY_DL_EXE_ASSET, report));
  }
  if (!inst.ok) {
    r.error = name + " is not installed and could not be installed: " + inst.error;
    foundation::log_warning("tools: " + r.error);
    return r;
  }
  // The path is looked up again through the normal search, not assumed from the folder installed
  // into. The test below therefore catches an installation that the search would not find.
  r.path = get_binary_path_with_suffix(name, exe_suffix);
  if (!path_exists(r.path)) {
    r.error = name + " is not installed and could not be installed: its program is missing after the installation";
    return r;
  }
  r.ok = true;
  r.installed = true;
  // Later runs of this process take the new program.
  ToolPaths paths = tool_paths();
  // The current paths are read first and one field is changed, so the other tool keeps its path.
  if (name == "yt-dlp") paths.ytdlp = r.path;
  else paths.gallery_dl = r.path;
  set_tool_paths(paths);
  say("[Tools] " + name + " " + inst.version + " installed (SHA-256 verified)");
  foundation::log_info("tools: " + name + " " + inst.version + " installed at " + foundation::path_to_utf8(r.path));
  return r;
}

}  // namespace tarv::tools
