// JSON text written exactly as Python's json.dumps writes it (stored files and log lines must match).
// Pure functions; any thread.
#pragma once
#include <optional>
#include <string>

#include "foundation/json.h"

namespace tarv::foundation {

struct PyDumpOptions {
  std::optional<int> indent;  // json.dumps(indent=...); none = single line
  bool sort_keys = false;
  bool ensure_ascii = true;
  // Separators: when unset, Python's defaults (", " and ": ", or "," and ": " with an indent).
  std::optional<std::string> item_separator;
  std::optional<std::string> key_separator;
};

// json.dumps(value, ...) byte for byte. Invalid UTF-8 in strings becomes U+FFFD.
std::string py_dumps(const Json& value, const PyDumpOptions& options = {});

// Compact canonical form: sort_keys, separators (",", ":"), ensure_ascii.
std::string py_dumps_canonical(const Json& value);

// Deepest nesting of arrays and objects any JSON text or value may have here: a deeper one would exhaust
// the stack of the recursive writers and readers, so it is refused (or, in a stored file, set aside).
inline constexpr size_t JSON_MAX_DEPTH = 512;

// True when the brackets of `text` (outside strings) never nest deeper than `max_depth`.
bool json_text_within_depth(std::string_view text, size_t max_depth = JSON_MAX_DEPTH);
// True when `value` never nests deeper than `max_depth` (checked without recursion).
bool json_value_within_depth(const Json& value, size_t max_depth = JSON_MAX_DEPTH);

// Parses JSON text; none on any syntax error or nesting deeper than JSON_MAX_DEPTH (never throws).
std::optional<Json> parse_json(std::string_view text);

}  // namespace tarv::foundation
