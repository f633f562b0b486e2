// Lenient readers of ffprobe JSON values used by every section of the media report.
#pragma once
#include <optional>
#include <string>

#include "foundation/json.h"

namespace tarv::mediainfo {

// The text form of a value as Python's str() gives it (integers as digits, reals as repr, true/false as
// True/False); none for null or a missing value. Arrays and objects become their JSON text on one line.
std::optional<std::string> json_text(const Json* v);
inline std::optional<std::string> json_text(const Json& v) { return json_text(&v); }
// Member lookup that tolerates a non-object: nullptr when absent.
const Json* member(const Json& obj, const char* key);
// An object member that is an object (else an empty object).
const Json& object_or_empty(const Json& obj, const char* key);
// An array member that is an array (else an empty array).
const Json& array_or_empty(const Json& obj, const char* key);
// Empty in the report's sense: null, false, "" or the number 0.
bool json_empty(const Json* v);

}  // namespace tarv::mediainfo
