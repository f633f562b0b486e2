// The JSON value type used everywhere: key order is kept because many stored formats depend on it.
#pragma once
#include <nlohmann/json.hpp>

namespace tarv {
using Json = nlohmann::ordered_json;
}  // namespace tarv
