/*
 * Points every table row's registry key at one manifest path, and takes the same keys away again.
 * Both directions build the key with bridge_host_key, so removal looks exactly where registration
 * wrote.
 */
#include "ipc/bridge_register.h"

#include "config/extension_browsers.h"

namespace tarv::ipc {
namespace pf = tarv::plateforme;

std::string bridge_host_key(std::string_view hosts) {
  return std::string(hosts) + "\\" + std::string(config::NATIVE_HOST_NAME);
}

BridgeKeysResult register_bridge_keys(pf::Registry& reg, const std::string& manifest) {
  BridgeKeysResult out;
  for (const auto& row : BRIDGE_REGISTRY_KEYS) {
    if (auto e = reg.set_string(pf::RegRoot::CurrentUser, bridge_host_key(row.hosts), "", manifest)) {
      // Nothing is rolled back: keys written before the failure stay, and their browsers remain
      // listed beside the error.
      out.error = e->text();
      return out;
    }
    out.browsers.emplace_back(row.browser);
  }
  return out;
}

std::vector<std::string> unregister_bridge_keys(pf::Registry& reg) {
  std::vector<std::string> removed;
  for (const auto& row : BRIDGE_REGISTRY_KEYS) {
    const std::string key = bridge_host_key(row.hosts);
    if (reg.open_key(pf::RegRoot::CurrentUser, key, false)) continue;  // not there (or not ours to read)
    // A key whose deletion fails is left out of the answer.
    if (!reg.delete_key(pf::RegRoot::CurrentUser, key)) removed.push_back("HKCU\\" + key);
  }
  return removed;
}

}  // namespace tarv::ipc
