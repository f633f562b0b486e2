// Reading and writing the state files (settings, presets, history, account, tool and telemetry records)
// so that a damaged file never stops the program and a write never leaves a torn file.
// Any thread; writes of one path are serialised inside the process, the last complete write wins.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "foundation/json.h"

namespace tarv::foundation {

// Reads the JSON value of `path`, or `default_value` when there is nothing usable:
// - missing or empty (blanks only): default, nothing logged;
// - unreadable: default, an ERROR line, the file stays;
// - not valid JSON (a byte-order mark included): default, the file is set aside as
//   <stem>.corrupted-<nanoseconds><suffix> beside it and both events are logged.
// - larger than STATE_FILE_MAX_BYTES or not valid UTF-8: default, set aside the same way;
// - nested deeper than JSON_MAX_DEPTH: default, set aside the same way.
Json read_json_file_safe(const std::filesystem::path& path, const Json& default_value);

// No state file the program writes comes near this size (history holds at most 100 items).
inline constexpr size_t STATE_FILE_MAX_BYTES = 16u * 1024 * 1024;

// A file holding a JSON list read as read_json_file_safe reads it (the same defaults, the same files set
// aside), but of up to `max_bytes` and keeping of the list only the elements `keep` accepts, asked in the
// list's order as each is parsed: a list far larger than what is kept is never held whole. A value that is
// not a list is answered whole.
Json read_json_list_file_safe(const std::filesystem::path& path, const Json& default_value, size_t max_bytes,
                              const std::function<bool(const Json&)>& keep);

// Sets `path` aside as <stem>.corrupted-<ns><suffix> with the two log lines of a corrupt file (a file
// whose content is of the wrong kind, found before it would be overwritten). False when it could not move.
bool set_aside_corrupt_file(const std::filesystem::path& path, const std::string& reason);

struct WriteResult {
  bool ok = true;
  std::string error;  // empty when ok
};

// Text content is taken as ready-made JSON: validated ("Invalid JSON: <parser message>" when it does not
// parse, nothing written) and written unchanged. A value is written as Python's
// json.dumps(value, indent=2, ensure_ascii=False). The bytes go to a unique temporary sibling (0600), are
// flushed to disk, and replace `path` in one rename; on any failure the previous file stays whole and no
// temporary file is left.
WriteResult write_json_file_safe(const std::filesystem::path& path, const std::string& text);
WriteResult write_json_file_safe(const std::filesystem::path& path, const Json& value);

// Replaces `path` by `bytes` through a unique temporary sibling created with `mode`, flushed to disk and
// renamed over it; on failure the previous file stays whole. Logs "Failed to write <name>: ..." on failure
// unless `quiet`.
WriteResult write_file_atomic(const std::filesystem::path& path, const std::string& bytes, unsigned mode = 0600,
                              bool quiet = false);

// The set-aside name of a corrupt file at the time `nanoseconds` (since the Unix epoch).
std::filesystem::path corrupted_name(const std::filesystem::path& path, long long nanoseconds);

// Creates `dir` and its missing parents; folders created here get mode 0700 (existing ones are left as
// they are). False with the system's error text when a folder cannot be created.
bool create_private_dirs(const std::filesystem::path& dir, std::string* error = nullptr);

}  // namespace tarv::foundation
