// `--uninstall` on Linux: removes what Tarv put outside its own file, then the AppImage.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "desktop/desktop.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "plateforme/plateforme_bureau.h"

namespace tarv::desktop {
namespace fs = std::filesystem;
namespace pf = tarv::plateforme;

BridgeUninstaller bridge_uninstaller();  // desktop_linux.cpp

namespace {

// Looks at the entry itself, so a dangling link counts as existing and still gets removed. An
// entry whose status cannot be read counts as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Removes a tree without following links, leaving what cannot be removed; true when nothing was left.
bool remove_tree_best_effort(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  // A missing path can set `ec` as well, so the type tells it apart: already gone is a success,
  // any other error a failure.
  if (ec) return st.type() == fs::file_type::not_found;
  bool all = true;
  if (st.type() == fs::file_type::directory) {
    std::vector<fs::path> children;
    // The children are gathered before any is deleted, so the iterator never walks a directory
    // that is changing under it.
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    if (ec) all = false;
    // The recursive call stands on the left of `&&` so that it runs even after an earlier child
    // failed; the other way round, the first failure would spare all the remaining siblings.
    for (auto& c : children) all = remove_tree_best_effort(c) && all;
  }
  std::error_code ec2;
  // A link is removed itself, not its target. A directory that still holds something fails here,
  // which makes the result false for each parent as well.
  fs::remove(p, ec2);
  return all && !ec2;
}

// Reads `errno`, so call it straight after the failing operation, before anything else can
// overwrite it.
std::string errno_text(const fs::path& p) {
  return std::string(std::strerror(errno)) + ": " + foundation::path_to_utf8(p);
}

}  // namespace

// Recognises the type 2 mark, the bytes `A`, `I`, 2 at offsets 8 to 10, hence the 11-byte read. A
// shorter file, a link or a file that cannot be opened gives false.
bool is_type2_appimage(const fs::path& path) {
  int fd = foundation::open_file(path, foundation::OPEN_READ | foundation::OPEN_NO_FOLLOW);
  if (fd < 0) return false;
  unsigned char head[11] = {};
  long long n = foundation::read_at(fd, head, sizeof head, 0);
  foundation::close_file(fd);
  return n == static_cast<long long>(sizeof head) && head[8] == 'A' && head[9] == 'I' && head[10] == 0x02;
}

// The steps run from the least to the most final, and `r` gathers what was done. A desktop entry
// or a program folder inside kept data that cannot be removed ends the run early with `r.error`
// set, leaving the AppImage in place for another try. Other failures are printed and the next step
// still runs.
UninstallResult desinstaller_linux(bool garder_donnees, const fs::path& data_dir,
                                   const std::optional<fs::path>& appimage, const fs::path& base_dir,
                                   const std::function<void(const std::string&)>& print) {
  UninstallResult r;
  auto say = [&](const std::string& l) {
    if (print) print(l);
  };
  // An empty `data_dir` selects the user's own data root, which is what `route_desinstallation`
  // passes.
  const fs::path data = data_dir.empty() ? foundation::app_paths().user_data_root : data_dir;

  // 1. The extension bridge and the Firefox add-on file, through the bridge installer.
  {
    BridgeUninstaller b = bridge_uninstaller();
    const fs::path folder = base_dir.empty() ? foundation::app_paths().base_dir / "bridge" : base_dir;
    try {
      // Throwing here sends an absent installer through the same handler as a failing one: a
      // printed warning, with `r.complete` left as it is. `folder` serves only this message.
      if (!b.uninstall_linux || !b.uninstall_firefox_xpi_linux)
        throw std::runtime_error("No bridge installer in " + foundation::path_to_utf8(folder));
      for (auto& item : b.uninstall_linux()) r.removed.push_back("bridge (" + item + ")");
      for (auto& item : b.uninstall_firefox_xpi_linux()) r.removed.push_back(item);
    } catch (const std::exception& e) {
      say(std::string("  [!] bridge: ") + e.what());
    }
  }

  // 2. Desktop entries.
  for (const fs::path& entry : {pf::applications_file(), pf::applications_file(pf::APP_ID),
                                pf::autostart_file(std::string(config::RUN_VALUE_NAME))}) {
    if (!exists_no_follow(entry)) continue;
    if (foundation::remove_file(entry) != 0) {
      r.complete = false;
      r.error = errno_text(entry);
      return r;
    }
    r.removed.push_back(foundation::path_to_utf8(entry));
  }
  pf::forget_in_user_mime_cache(foundation::path_to_utf8(pf::applications_file().filename()));
  // Both release calls are given files inside `data`, so they must come before step 3, which may
  // delete that folder. One type gives `("Open with" for 1 type)`, three give `for 3 types)`.
  if (const auto offered = _release_open_with_associations(data / "open_with_associations.json"); !offered.empty())
    r.removed.push_back(foundation::path_to_utf8(pf::user_mimeapps_file()) + " (\"Open with\" for " +
                        std::to_string(offered.size()) + (offered.size() == 1 ? " type)" : " types)"));
  for (const auto& line : _release_kept_defaults(data / "kept_defaults.json"))
    r.removed.push_back(foundation::path_to_utf8(pf::user_mimeapps_file()) + " (" + line + ")");

  // 3. Data.
  if (garder_donnees) {
    // The kept data would make a later install look like a known user's: the marker says to register again.
    if (exists_no_follow(data)) {
      // Only the file's existence matters, so it is closed without writing. A failure to create it
      // is ignored and the removal goes on.
      const int fd =
          foundation::open_file(data / foundation::path_from_utf8(DESKTOP_REMOVED_MARKER),
                                foundation::OPEN_WRITE | foundation::OPEN_CREATE | foundation::OPEN_NO_FOLLOW, 0600);
      if (fd >= 0) foundation::close_file(fd);
    }
    // Of the kept folder only these three go; settings, history and everything else in it stay.
    for (const fs::path& p : {data / "bin", data / "tarv_icon_64.png", data / "launch"}) {
      if (!exists_no_follow(p)) continue;
      if (!remove_tree_best_effort(p)) {
        r.complete = false;
        r.error = "could not remove all of " + foundation::path_to_utf8(p);
        return r;
      }
      r.removed.push_back(foundation::path_to_utf8(p));
    }
  } else if (exists_no_follow(data)) {
    // The web engine of the sign-in window makes a folder named after its process in the data home.
    const fs::path engine = pf::_xdg("XDG_DATA_HOME", {".local", "share"}) / "tarv-auth";
    // A link with this name is left alone. Leftovers in this folder are only printed and do not
    // make the uninstall incomplete.
    if (exists_no_follow(engine) && fs::symlink_status(engine).type() == fs::file_type::directory) {
      if (remove_tree_best_effort(engine)) r.removed.push_back(foundation::path_to_utf8(engine));
      else say("  [!] data: some files could not be removed from " + foundation::path_to_utf8(engine));
    }
    // Only the data folder itself: a real folder named Tarv, never through a link, never another folder
    // that a setting or a variable pointed elsewhere.
    std::error_code ec;
    auto st = fs::symlink_status(data, ec);
    // `/home/u/.local/share/Tarv` passes when it is a real directory; `/home/u/Documents`, or a
    // link named Tarv, is refused. A refusal marks the result incomplete but still lets step 4
    // run.
    if (st.type() != fs::file_type::directory || data.filename() != "Tarv") {
      say("  [!] data: not removed, " + foundation::path_to_utf8(data) + " is not Tarv's own data folder");
      r.complete = false;
    } else {
      if (!remove_tree_best_effort(data)) {
        say("  [!] data: some files could not be removed from " + foundation::path_to_utf8(data));
        r.complete = false;
      }
      r.removed.push_back(foundation::path_to_utf8(data));
    }
  }

  // 4. The AppImage itself, only when it is one.
  if (appimage && !appimage->empty()) {
    std::error_code ec;
    auto st = fs::symlink_status(*appimage, ec);
    // A link or a missing file is passed over without a message and does not affect `r.complete`.
    if (!ec && st.type() == fs::file_type::regular) {
      // The path comes from an environment variable, so the content is checked before deleting: a
      // regular file of another kind stays.
      if (!is_type2_appimage(*appimage)) {
        say("  [!] AppImage: not removed, " + foundation::path_to_utf8(*appimage) + " is not an AppImage");
        r.complete = false;
      } else if (foundation::remove_file(*appimage) != 0) {
        say("  [!] AppImage: " + errno_text(*appimage));
        r.complete = false;
      } else {
        r.removed.push_back(foundation::path_to_utf8(*appimage));
      }
    }
  }
  return r;
}

// Chooses between keeping and deleting the data, runs the removal and reports it. The return value
// suits a process exit status: 0 when complete, 1 otherwise.
int route_desinstallation(const std::vector<std::string>& argv,
                          const std::function<std::optional<std::string>(const std::string&)>& demander,
                          const std::function<void(const std::string&)>& print) {
  auto say = [&](const std::string& l) {
    if (print) print(l);
  };
#ifdef _WIN32
  say("On Windows, uninstall Tarv from Settings > Apps.");
  return 1;
#else
  const bool keep = std::find(argv.begin(), argv.end(), "--keep-data") != argv.end();
  const bool purge = std::find(argv.begin(), argv.end(), "--purge") != argv.end();
  bool garder = true;
  if (keep) {
    garder = true;  // with both flags, the data stays: the safer reading
  } else if (purge) {
    garder = false;
  } else {
    // Without a `demander` there is no answer either, so the data is kept.
    auto answer = demander ? demander("Keep your settings, history and presets? [Y/n] ") : std::nullopt;
    if (!answer) {
      garder = true;  // no answer (input ended): keep
    } else {
      std::string a;
      // Blanks are dropped wherever they stand and letters lowered, so ` No` becomes `no` and
      // deletes the data. An empty answer, `nope` or anything else keeps it.
      for (char c : *answer)
        if (!std::isspace(static_cast<unsigned char>(c)))
          a += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      garder = !(a == "n" || a == "no");
    }
  }
  // The AppImage runtime sets this variable to the path of the image file. Unset or empty,
  // `appimage` stays empty and step 4 is skipped.
  const char* ai = std::getenv("APPIMAGE");
  std::optional<fs::path> appimage;
  if (ai && *ai) appimage = foundation::path_from_utf8(ai);
  UninstallResult r = desinstaller_linux(garder, {}, appimage, {}, print);
  if (r.removed.empty()) {
    say("Nothing to remove.");
  } else {
    say("Removed:");
    for (auto& item : r.removed) say("  " + item);
  }
  if (!r.error.empty()) say("  [!] " + r.error);
  if (garder) say("Your settings, history and presets were kept.");
  // A package's program stays until the package manager removes it: this says so instead of "removed".
  const bool package = foundation::installed_by_package_manager();
  if (!r.complete) {
    say(package ? "What Tarv wrote in your home folder was only partly removed." : "Tarv was only partly removed.");
    if (package) say("The program itself belongs to the package manager: remove it with  sudo apt remove tarv");
    return 1;
  }
  if (package) {
    say("What Tarv wrote in your home folder has been removed.");
    say("The program itself belongs to the package manager: remove it with  sudo apt remove tarv");
    return 0;
  }
  say("Tarv has been removed.");
  return 0;
#endif
}

}  // namespace tarv::desktop
