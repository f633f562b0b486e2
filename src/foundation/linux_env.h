// The Linux environment set before the toolkit loads: software Qt Quick on a Wayland desktop whose only
// graphics adapters are emulated, and a certificate bundle for OpenSSL when its built-in one is missing.
// Start-up only, main thread, before any other thread exists.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarv::foundation {

const std::vector<std::string>& drm_virtual_drivers();       // _DRM_VIRTUELS
const std::vector<std::string>& system_certificate_files();  // _CERTIFICATS_SYSTEME, in the order tried

// True when every render node under `drm` is driven by an emulated driver, or when there is none.
bool gpu_linux_virtuel(const std::filesystem::path& drm = "/sys/class/drm");

using EnvMap = std::map<std::string, std::string>;
// Adjusts `env` in place; never replaces a value already present.
void env_linux_avant_qt(EnvMap& env, const std::function<bool(const std::string&)>& existe = {},
                        const std::function<bool()>& gpu_virtuel = {});

// The same on the process environment.
void apply_linux_env_before_qt();

// OpenSSL's built-in default certificate file.
std::string openssl_default_cert_file();

}  // namespace tarv::foundation
