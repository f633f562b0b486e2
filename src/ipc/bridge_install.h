// Registers the extension's bridge with the browsers of a Linux desktop, at each start of the packaged
// program: the native-messaging manifest is written into the folder of each Chromium-family browser
// configuration and each Firefox-family profile root present. An AppImage's bridge is copied to a per-user
// folder first (its install folder is a mount that goes away); a package's installed bridge is named where
// it is. A browser that a system-wide manifest of ours already serves (the package's) gets no per-user one,
// and one written before is removed: a per-user manifest would override the system's. The same files come
// out of every run; `uninstall_linux` removes them. Start-up or command-line thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "plateforme/plateforme_bureau.h"

namespace tarv::ipc {

struct BridgeHome {
  std::filesystem::path home;               // the user's home folder
  std::filesystem::path config_home;        // XDG_CONFIG_HOME or home/.config
  std::filesystem::path bridge_dir;         // where the per-user bridge copy lives
  std::filesystem::path system_root = "/";  // where the browsers' system-wide manifest folders are found
  bool copy_bridge = true;                  // false for a package: its installed bridge is named as it is
};
// From HOME, XDG_CONFIG_HOME and the per-user data folder; a package install does not copy the bridge.
BridgeHome bridge_home();

// The per-user copy of the bridge program.
std::filesystem::path bridge_copy_path(const BridgeHome& where);

// The manifests' contents.
Json chromium_host_manifest(const std::filesystem::path& bridge);
Json firefox_host_manifest(const std::filesystem::path& bridge);

// Copies `bridge_program` to the per-user folder (only when it differs; with copy_bridge false, removes a
// copy left from before instead) and writes the manifests; the names of the browser folders written.
// Throws std::runtime_error when the bridge cannot be read or copied.
std::vector<std::string> install_linux(const std::filesystem::path& bridge_program,
                                       const std::filesystem::path& app_exe, const BridgeHome& where);
// Places the Firefox add-on file in the Firefox profile root's sideload folder when it exists; the path
// placed, or "" when nothing was placed.
std::string install_firefox_xpi_linux(const std::filesystem::path& xpi, const BridgeHome& where);
// What the installation wrote: the manifests and the bridge copy (removed; each as its path).
std::vector<std::string> uninstall_linux(const BridgeHome& where);
std::vector<std::string> uninstall_firefox_xpi_linux(const BridgeHome& where);

// The start-up step: installs from `base_dir` (empty: the install folder's "bridge") with `app_exe`
// (empty: the AppImage, else the running program), logs what was done; none when it failed.
std::optional<std::vector<std::string>> install_bridge_at_startup(const std::filesystem::path& base_dir = {},
                                                                  const std::filesystem::path& app_exe = {});

// The Windows start-up repair: when the setup program's manifest (NATIVE_HOST_MANIFEST in `base_dir`,
// empty: the install folder's "bridge") is a regular file, every known browser's registry key is written to
// point at it and the browsers are logged; none when there is no manifest (nothing logged) or the registry
// refused (the failure logged).
std::optional<std::vector<std::string>> repair_bridge_windows(plateforme::Registry& reg,
                                                              const std::filesystem::path& base_dir = {});
// What the setup program's manifest is: NATIVE_HOST_MANIFEST in the bridge folder.
std::filesystem::path windows_manifest_path(const std::filesystem::path& bridge_dir);

}  // namespace tarv::ipc
