// libFuzzer target for the browser extension's channel: a native-messaging frame (4-byte native-order
// length, then JSON) read, decoded and validated must give a record or a refusal, never an exception, and a
// record never holds a key that its type does not list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "foundation/pyjson.h"
#include "ipc/extension_validation.h"

namespace {
const std::map<std::string, std::set<std::string>>& allowed() {
  static const std::map<std::string, std::set<std::string>> keys = [] {
    std::map<std::string, std::set<std::string>> k;
    for (const char* bare : {"ping", "presets", "mediaOptions", "history", "progress", "exportDiagnostic", "authStatus",
                             "getSettings", "account", "accountSignOut"})
      k[bare] = {};
    k["openHistoryFile"] = {"id", "mode"};
    k["codecOptions"] = {"vCodec", "aCodec", "container"};
    k["imageOptions"] = {"container"};
    k["getModeSnapshot"] = {"mode"};
    k["saveModeSnapshot"] = {"mode", "settings"};
    for (const char* a : {"authConnect", "authDisconnect", "authVerify"}) k[a] = {"service"};
    k["setAutoDetectMediaType"] = {"value"};
    k["showApp"] = {"tab"};
    k["queueControl"] = {"action"};
    k["sessionSync"] = {"service", "cookies", "browser"};
    k["customPresets"] = {"kind"};
    k["saveCustomPresets"] = {"kind", "presets"};
    k["saveCustomPreset"] = {"kind", "name", "settings", "keepExisting"};
    k["setSettings"] = {"patch"};
    k["probeGallery"] = {"url", "cookies"};
    k["probePlaylist"] = {"url", "cookies"};
    k["enqueue"] = {"url",           "presetId",       "settings",      "settingsByMode", "cookies",
                    "title",         "expandPlaylist", "expandGallery", "batchIndex",     "batchTotal",
                    "mediaFallback", "mediaKind",      "selection",     "noStart"};
    return k;
  }();
  return keys;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t length = 0;
  std::memcpy(&length, data, 4);
  if (length != size - 4) return 0;  // the reader refuses a frame whose body does not match its prefix
  auto request = tarv::foundation::parse_json(std::string_view(reinterpret_cast<const char*>(data) + 4, length));
  if (!request) return 0;
  const auto checked = tarv::ipc::validate_extension_job(*request);  // must not throw
  if (checked.value.has_value() == checked.error.has_value()) std::abort();
  if (checked.error) {
    if ((*checked.error)["ok"] != false || !(*checked.error)["code"].is_string()) std::abort();
    return 0;
  }
  const tarv::Json& rec = *checked.value;
  const std::string type = rec.at("type").get<std::string>();
  const auto& keys = allowed().at(type);
  for (auto it = rec.begin(); it != rec.end(); ++it)
    if (it.key() != "type" && !keys.count(it.key())) std::abort();
  return 0;
}
