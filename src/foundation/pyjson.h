// JSON text written exactly as Python's json.dumps writes it (stored files and log lines must match).
// Pure functions; any thread.
#pragma once
#include <optional>
#include <string>

#include "foundation/json.h"

namespace tarv::foundation {

struct PyDumpOptions {
  std::optional<int> indent;        // json.dumps(indent=...); none = single line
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

// Parses JSON text; none on any syntax error (never throws).
std::optional<Json> parse_json(std::string_view text);

}  // namespace tarv::foundation
