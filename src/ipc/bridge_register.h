// The bridge's registration in the Windows registry: for each Chromium-family browser Tarv knows, the key
// HKCU\<browser's NativeMessagingHosts key>\com.tarvtools.tarv whose default value is the path of the
// native-messaging manifest the setup program placed. Written for every known browser, installed or not,
// so a browser installed later finds the bridge too. Plain logic over the platform's Registry (the system
// registry on Windows, a memory registry in tests); any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "plateforme/plateforme_bureau.h"

namespace tarv::ipc {

struct BridgeRegistryRow {
  std::string_view browser;  // the name logged and answered
  std::string_view hosts;    // the browser's NativeMessagingHosts key under HKCU
};
// In the order they are written. Opera and Opera GX read Chrome's key.
inline constexpr BridgeRegistryRow BRIDGE_REGISTRY_KEYS[] = {
    {"chrome", "Software\\Google\\Chrome\\NativeMessagingHosts"},
    {"chromium", "Software\\Chromium\\NativeMessagingHosts"},
    {"edge", "Software\\Microsoft\\Edge\\NativeMessagingHosts"},
    {"brave", "Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts"},
    {"vivaldi", "Software\\Vivaldi\\NativeMessagingHosts"},
    {"yandex", "Software\\Yandex\\YandexBrowser\\NativeMessagingHosts"},
    {"thorium", "Software\\Thorium\\NativeMessagingHosts"},
    {"coccoc", "Software\\CocCoc\\Browser\\NativeMessagingHosts"},
};

// The host's own key under a browser's NativeMessagingHosts key.
std::string bridge_host_key(std::string_view hosts);

struct BridgeKeysResult {
  std::vector<std::string> browsers;  // the browsers whose key was written, in table order
  std::string error;                  // non-empty: the registry's error; writing stopped there
};
// Writes every row's key with the manifest's path as its default value (the same keys each time).
BridgeKeysResult register_bridge_keys(plateforme::Registry& reg, const std::string& manifest);
// Removes the host's key of every row where present (never the browsers' own keys); the keys removed,
// as "HKCU\\...".
std::vector<std::string> unregister_bridge_keys(plateforme::Registry& reg);

}  // namespace tarv::ipc
