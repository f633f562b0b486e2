// The Linux registration of the extension's native-messaging host.
#include "ipc/bridge_install.h"
#include "ipc/bridge_register.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "config/extension_browsers.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "foundation/safe_json.h"

namespace tarv::ipc {
namespace fs = std::filesystem;

namespace {
// Chromium-family configuration folders under the config home: the browser folder, then the manifest
// folder is <folder>/NativeMessagingHosts.
constexpr std::string_view CHROMIUM_CONFIG_DIRS[] = {"google-chrome",
                                                     "google-chrome-beta",
                                                     "google-chrome-unstable",
                                                     "chromium",
                                                     "microsoft-edge",
                                                     "microsoft-edge-beta",
                                                     "BraveSoftware/Brave-Browser",
                                                     "vivaldi",
                                                     "opera",
                                                     "thorium",
                                                     "yandex-browser"};
// The system-wide manifest folders of the browsers whose packages have one, by configuration folder.
constexpr std::pair<std::string_view, std::string_view> SYSTEM_MANIFEST_DIRS[] = {
    {"chromium", "etc/chromium/native-messaging-hosts"},
    {"google-chrome", "etc/opt/chrome/native-messaging-hosts"},
    {"google-chrome-beta", "etc/opt/chrome/native-messaging-hosts"},
    {"google-chrome-unstable", "etc/opt/chrome/native-messaging-hosts"},
    {"microsoft-edge", "etc/opt/edge/native-messaging-hosts"},
    {"microsoft-edge-beta", "etc/opt/edge/native-messaging-hosts"}};
// Firefox-family profile roots under home: the manifest folder is <root>/native-messaging-hosts.
constexpr std::string_view FIREFOX_ROOTS[] = {".mozilla", ".librewolf", ".waterfox", ".floorp", ".zen"};
// Firefox's own application id: sideloaded add-ons go to <root>/extensions/<this>/<add-on id>.xpi.
constexpr std::string_view FIREFOX_APP_ID = "{ec8030f7-c20a-464f-9b0e-13a3a9e97384}";

// The error_code overload keeps a missing or unreadable path from throwing: it counts as no
// folder, so the install loops pass over that browser.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A file that cannot be opened gives the same empty string as an empty file. Callers rely on that:
// copy_program refuses an empty source, and system_manifest_serves finds no JSON object in it.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Copies whole through a temporary sibling, so a browser never starts a half-written bridge.
void copy_program(const fs::path& from, const fs::path& to) {
  const std::string bytes = read_all(from);
  if (bytes.empty()) throw std::runtime_error("cannot read the bridge program " + foundation::path_to_utf8(from));
  std::error_code ec;
  // The result is not looked at here: if the folder could not be made, opening the temporary file
  // in it fails and the stream test below throws.
  fs::create_directories(to.parent_path(), ec);
  // An identical file is left alone, so repeated starts do not rewrite it. `bytes` is not empty at
  // this point, so an unreadable target never passes for equal.
  if (fs::is_regular_file(to, ec) && read_all(to) == bytes) return;
  // The temporary file sits in the target's own folder because a rename replaces a file in one
  // step only within one file system. The process id keeps two running instances off each other's
  // file: process 4242 writes tarv_bridge.tmp-4242.
  const fs::path tmp = to.parent_path() / foundation::path_from_utf8(foundation::path_to_utf8(to.filename()) + ".tmp-" +
                                                                     std::to_string(foundation::process_id()));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes must reach the system before the test, or a full disk would go unnoticed. A
    // failed open is caught by the same test, since the stream stays in its failed state.
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      throw std::runtime_error("cannot write " + foundation::path_to_utf8(tmp));
    }
  }
  // The mode is set before the rename, so the program is already executable when it appears under
  // its final name.
  foundation::set_mode(tmp, 0755);
  // Renaming over the old file also works while a browser is running it: that process keeps the
  // old file, whereas writing into a running program in place is refused by Linux.
  fs::rename(tmp, to, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw std::runtime_error("cannot place the bridge at " + foundation::path_to_utf8(to));
  }
}

// A folder that cannot be made shows up as a failed write. The result is false rather than an
// exception, so one browser's failure does not stop the others.
bool write_manifest(const fs::path& dir, const Json& manifest) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return foundation::write_json_file_safe(dir / foundation::path_from_utf8(std::string(config::NATIVE_HOST_MANIFEST)),
                                          manifest)
      .ok;
}

// True when the browser of configuration folder `dir` has a system-wide manifest of ours that names a bridge
// program present on the machine and lets our extension in: the browser is served without a per-user one.
bool system_manifest_serves(const BridgeHome& where, std::string_view dir) {
  for (const auto& [config_dir, system_dir] : SYSTEM_MANIFEST_DIRS) {
    if (config_dir != dir) continue;
    const fs::path file = where.system_root / foundation::path_from_utf8(std::string(system_dir)) /
                          foundation::path_from_utf8(std::string(config::NATIVE_HOST_MANIFEST));
    // The first row for `dir` decides. A missing or malformed manifest ends in false, which makes
    // install_linux write a per-user one.
    auto j = foundation::parse_json(read_all(file));
    if (!j || !j->is_object()) return false;
    // Built with an empty path because only the name and the origins are compared; the path found
    // in the file is checked on its own below.
    const Json mine = chromium_host_manifest(fs::path());
    // The null default makes an absent key fail the checks below instead of throwing.
    const Json name = j->value("name", Json()), path = j->value("path", Json());
    const Json origins = j->value("allowed_origins", Json());
    if (name != mine["name"] || !path.is_string() || !origins.is_array() ||
        std::find(origins.begin(), origins.end(), mine["allowed_origins"][0]) == origins.end())
      return false;
    // The path is tested exactly as the manifest gives it, without system_root in front, since
    // that is the path the browser would start.
    const fs::path bridge = foundation::path_from_utf8(path.get<std::string>());
    std::error_code ec;
    return bridge.is_absolute() && fs::is_regular_file(bridge, ec);
  }
  return false;
}

// Two names give ['chromium', 'opera'] and an empty list gives []; used for the log lines.
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}
}  // namespace

BridgeHome bridge_home() {
  BridgeHome w;
  const char* home = std::getenv("HOME");
  // An unset and an empty HOME are treated alike.
  w.home = home && *home ? foundation::path_from_utf8(home) : foundation::path_from_utf8("/");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and ~/.config is
  // used.
  w.config_home = xdg && *xdg && foundation::path_from_utf8(xdg).is_absolute() ? foundation::path_from_utf8(xdg)
                                                                               : w.home / ".config";
  const auto& root = foundation::app_paths().user_data_root;
  w.bridge_dir = (root.empty() ? w.home / ".local/share/tarv" : root) / "bridge";
  // Under a package manager the manifests name the packaged program itself, so no per-user copy
  // has to follow its upgrades.
  w.copy_bridge = !foundation::installed_by_package_manager();
  return w;
}

fs::path bridge_copy_path(const BridgeHome& where) { return where.bridge_dir / "tarv_bridge"; }

Json chromium_host_manifest(const fs::path& bridge) {
  // The key id's origin must stay first: system_manifest_serves looks for element 0 in the
  // system-wide manifest.
  Json origins = Json::array({"chrome-extension://" + std::string(config::EXTENSION_KEY_ID) + "/"});
  // When both ids are equal the list keeps a single origin instead of a duplicate.
  if (config::EXTENSION_STORE_ID != config::EXTENSION_KEY_ID)
    origins.push_back("chrome-extension://" + std::string(config::EXTENSION_STORE_ID) + "/");
  return Json{{"name", std::string(config::NATIVE_HOST_NAME)},
              {"description", "Tarv bridge for the browser extension"},
              {"path", foundation::path_to_utf8(bridge)},
              {"type", "stdio"},
              {"allowed_origins", origins}};
}

// Firefox names the permitted caller by add-on id under allowed_extensions, where Chromium
// browsers expect origins under allowed_origins.
Json firefox_host_manifest(const fs::path& bridge) {
  return Json{{"name", std::string(config::NATIVE_HOST_NAME)},
              {"description", "Tarv bridge for the browser extension"},
              {"path", foundation::path_to_utf8(bridge)},
              {"type", "stdio"},
              {"allowed_extensions", Json::array({std::string(config::FIREFOX_ADDON_ID)})}};
}

// Settles which bridge path the manifests will name, then writes one manifest per browser folder
// found. It throws when the bridge is missing or cannot be copied; a manifest that fails to write
// only leaves its browser out of the returned list.
std::vector<std::string> install_linux(const fs::path& bridge_program, const fs::path& app_exe,
                                       const BridgeHome& where) {
  (void)app_exe;  // the bridge finds the running program by its socket, not by its path
  fs::path copy = bridge_copy_path(where);
  std::error_code ec;
  if (where.copy_bridge) {
    copy_program(bridge_program, copy);
  } else {
    // Tested before the old copy is deleted, so a missing packaged program leaves the existing
    // copy in place.
    if (!fs::is_regular_file(bridge_program, ec))
      throw std::runtime_error("cannot read the bridge program " + foundation::path_to_utf8(bridge_program));
    // A copy an earlier version made is stale from the next upgrade on.
    fs::remove(copy, ec);
    fs::remove(where.bridge_dir, ec);  // only when empty
    copy = bridge_program;
  }
  std::vector<std::string> done;
  for (auto dir : CHROMIUM_CONFIG_DIRS) {
    const fs::path browser = where.config_home / foundation::path_from_utf8(std::string(dir));
    // Without this test write_manifest would create a configuration folder for a browser the user
    // does not have.
    if (!is_dir(browser)) continue;
    if (system_manifest_serves(where, dir)) {
      // The per-user manifest may still name the copy deleted above, so it goes once the
      // system-wide one serves. Such a browser is not in the returned list.
      fs::remove(
          browser / "NativeMessagingHosts" / foundation::path_from_utf8(std::string(config::NATIVE_HOST_MANIFEST)), ec);
      continue;
    }
    if (write_manifest(browser / "NativeMessagingHosts", chromium_host_manifest(copy))) done.emplace_back(dir);
  }
  for (auto root : FIREFOX_ROOTS) {
    const fs::path profile_root = where.home / foundation::path_from_utf8(std::string(root));
    // The folder name is reported without its dot: ".mozilla" becomes "mozilla".
    if (is_dir(profile_root) && write_manifest(profile_root / "native-messaging-hosts", firefox_host_manifest(copy)))
      done.emplace_back(root.substr(1));
  }
  return done;
}

// Returns the path of the add-on, also when an identical one was already there, or "" when there
// is no package or no .mozilla folder. A failed copy throws.
std::string install_firefox_xpi_linux(const fs::path& xpi, const BridgeHome& where) {
  std::error_code ec;
  if (!fs::is_regular_file(xpi, ec) || !is_dir(where.home / ".mozilla")) return "";
  const fs::path to = where.home / ".mozilla" / "extensions" / foundation::path_from_utf8(std::string(FIREFOX_APP_ID)) /
                      foundation::path_from_utf8(std::string(config::FIREFOX_ADDON_ID) + ".xpi");
  copy_program(xpi, to);
  // copy_program leaves a new file with mode 0755, meant for programs; the add-on is data, so the
  // execute bits are taken off again.
  foundation::set_mode(to, 0644);
  return foundation::path_to_utf8(to);
}

// Undoes the per-user part only: system-wide manifests and a packaged bridge are not touched.
// Works without checking which browsers exist and returns just the files it really deleted.
std::vector<std::string> uninstall_linux(const BridgeHome& where) {
  std::vector<std::string> removed;
  std::error_code ec;
  auto remove = [&](const fs::path& p) {
    // The file test matters because fs::remove would also delete an empty folder of that name.
    if (fs::is_regular_file(p, ec) && fs::remove(p, ec)) removed.push_back(foundation::path_to_utf8(p));
  };
  for (auto dir : CHROMIUM_CONFIG_DIRS)
    remove(where.config_home / foundation::path_from_utf8(std::string(dir)) / "NativeMessagingHosts" /
           foundation::path_from_utf8(std::string(config::NATIVE_HOST_MANIFEST)));
  for (auto root : FIREFOX_ROOTS)
    remove(where.home / foundation::path_from_utf8(std::string(root)) / "native-messaging-hosts" /
           foundation::path_from_utf8(std::string(config::NATIVE_HOST_MANIFEST)));
  remove(bridge_copy_path(where));
  fs::remove(where.bridge_dir, ec);  // only when empty
  return removed;
}

// Separate from uninstall_linux, which leaves the add-on in place. The extensions folders stay, as
// other add-ons may live there.
std::vector<std::string> uninstall_firefox_xpi_linux(const BridgeHome& where) {
  std::vector<std::string> removed;
  std::error_code ec;
  const fs::path p = where.home / ".mozilla" / "extensions" / foundation::path_from_utf8(std::string(FIREFOX_APP_ID)) /
                     foundation::path_from_utf8(std::string(config::FIREFOX_ADDON_ID) + ".xpi");
  if (fs::is_regular_file(p, ec) && fs::remove(p, ec)) removed.push_back(foundation::path_to_utf8(p));
  return removed;
}

// An empty list means that no browser got a manifest; none means that something threw, which is
// logged and goes no further, so startup continues.
std::optional<std::vector<std::string>> install_bridge_at_startup(const fs::path& base_dir, const fs::path& app_exe) {
  try {
    const auto& paths = foundation::app_paths();
    const fs::path dir = base_dir.empty() ? paths.base_dir / "bridge" : base_dir;
    fs::path exe = app_exe;
    if (exe.empty()) {
      // Inside an AppImage the executable runs from a temporary mount, while APPIMAGE holds the
      // path of the image file itself.
      const char* appimage = std::getenv("APPIMAGE");
      exe = appimage && *appimage ? foundation::path_from_utf8(appimage) : paths.executable;
    }
    const BridgeHome where = bridge_home();
    auto done = install_linux(dir / "tarv_bridge", exe, where);
    foundation::log_info("[bridge] installe pour : " + list_text(done));
    // The add-on is looked for beside the bridge folder: <base>/bridge leads to
    // <base>/extension-firefox/tarv.xpi. This comes after the manifests, so if the copy throws,
    // the result is none although they are already written.
    const std::string xpi = install_firefox_xpi_linux(dir.parent_path() / "extension-firefox" / "tarv.xpi", where);
    if (!xpi.empty()) foundation::log_info("[bridge] extension Firefox deposee : " + xpi);
    return done;
  } catch (const std::exception& e) {
    foundation::log_error(std::string("[bridge] installation Linux echouee : ") + e.what());
    return std::nullopt;
  }
}

// On Windows the manifest lies next to the bridge, and the registry keys point at it.
fs::path windows_manifest_path(const fs::path& bridge_dir) {
  return bridge_dir / foundation::path_from_utf8(std::string(config::NATIVE_HOST_MANIFEST));
}

// Only the registry keys are rewritten, never the manifest. None stands both for a missing
// manifest, which is not logged, and for a failure, which is.
std::optional<std::vector<std::string>> repair_bridge_windows(plateforme::Registry& reg, const fs::path& base_dir) {
  try {
    const fs::path dir = base_dir.empty() ? foundation::app_paths().base_dir / "bridge" : base_dir;
    const fs::path manifest = windows_manifest_path(dir);
    std::error_code ec;
    // No key may point at a bridge the setup program did not place.
    if (!fs::is_regular_file(manifest, ec)) return std::nullopt;
    auto done = register_bridge_keys(reg, foundation::path_to_utf8(manifest));
    // Turns the reported error into an exception, so it is logged and answered by the same handler
    // as the others.
    if (!done.error.empty()) throw std::runtime_error(done.error);
    foundation::log_info("[bridge] cles reparees pour : " + list_text(done.browsers));
    return done.browsers;
  } catch (const std::exception& e) {
    foundation::log_error(std::string("[bridge] reparation des cles echouee : ") + e.what());
    return std::nullopt;
  }
}

}  // namespace tarv::ipc
