// System-neutral half of user folders and system identity: registry reads over the interface.
#include "plateforme/plateforme_identite.h"

namespace tarv::plateforme {

// Reads registry values as optional text through a Registry the caller passes or the system's own;
// strings come back as stored, with no expansion of ExpandString, and a Dword of 10 becomes "10".
std::optional<std::string> reg_value_reg(Registry& reg, RegRoot root, const std::string& key, const std::string& name) {
  auto v = reg.query_value(root, key, name);
  // The query yields a variant; whatever it holds other than a RegValue ends as none, so callers
  // cannot tell the causes apart.
  auto* val = std::get_if<RegValue>(&v);
  if (!val) return std::nullopt;
  switch (val->type) {
    case RegValue::Type::String:
    case RegValue::Type::ExpandString: return val->text;
    case RegValue::Type::Dword:
    case RegValue::Type::Qword: return std::to_string(val->number);
    case RegValue::Type::Other: return std::nullopt;  // no caller reads other types
  }
  return std::nullopt;
}

std::optional<std::string> reg_value(RegRoot root, const std::string& key, const std::string& name) {
  return reg_value_reg(system_registry(), root, key, name);
}

OsVersion os_version_reg(Registry& reg) {
  return {{"release", reg_value_reg(reg, RegRoot::LocalMachine, _CURRENT_VERSION_KEY_PATH, "DisplayVersion")},
          {"build", reg_value_reg(reg, RegRoot::LocalMachine, _CURRENT_VERSION_KEY_PATH, "CurrentBuild")}};
}

}  // namespace tarv::plateforme
