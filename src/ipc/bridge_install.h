// Registers the extension's bridge with the browsers of a Linux desktop, at each start of the packaged
// program: the bridge program is copied to a per-user folder (an AppImage's install folder is a mount that
// goes away), and the native-messaging manifest pointing at that copy is written into the folder of each
// Chromium-family browser configuration and each Firefox-family profile root present. The same files come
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
  std::filesystem::path home;         // the user's home folder
  std::filesystem::path config_home;  // XDG_CONFIG_HOME or home/.config
  std::filesystem::path bridge_dir;   // where the per-user bridge copy lives
};
// From HOME, XDG_CONFIG_HOME and the per-user data folder.
BridgeHome bridge_home();

// The per-user copy of the bridge program.
std::filesystem::path bridge_copy_path(const BridgeHome& where);

// The manifests' contents.
Json chromium_host_manifest(const std::filesystem::path& bridge);
Json firefox_host_manifest(const std::filesystem::path& bridge);

// Copies `bridge_program` to the per-user folder (only when it differs) and writes the manifests; the
// names of the browser folders written. Throws std::runtime_error when the bridge cannot be copied.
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
