/*
 * Loads and stores JSON state files so that damage costs the caller a default value rather than a
 * failure. A read passes size, UTF-8, blank and parse checks in that order, and content that fails
 * one, blanks excepted, is renamed away before the default is returned. Writes validate first,
 * then share write_text, which fills a temporary sibling and renames it over the target under a
 * lock for that path. Reads take no lock: the rename means they open either the old file or the
 * new one.
 */
#include "foundation/safe_json.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/pyjson.h"
#include "foundation/utf8.h"

namespace tarv::foundation {
namespace {

namespace fs = std::filesystem;

// One lock per target path inside this process: two threads saving the same file never race on rename
// order, and a reader never sees a half-built temporary.
std::shared_ptr<std::mutex> path_lock(const fs::path& path) {
  // The map holds weak pointers, so a mutex lives only as long as some writer holds it; map_mutex
  // guards the map itself and is released before the caller locks the returned mutex.
  static std::mutex map_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  std::lock_guard lock(map_mutex);
  // Normalising makes "d/../a.json" and "a.json" share one lock.
  auto& slot = locks[foundation::path_to_utf8(key.lexically_normal())];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  // Dead entries are purged once the map passes 256. The entry just used survives, because m still
  // owns its mutex.
  if (locks.size() > 256) {
    for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  }
  return m;
}

std::string errno_text(int err) { return std::strerror(err); }

// nlohmann's parser skips a byte-order mark; Python's does not, and such a file is set aside.
// What is refused before parsing: a byte-order mark, nesting too deep.
std::optional<std::string> parse_error_of_form(const std::string& text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::string("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  if (!json_text_within_depth(text)) return "Nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels";
  return std::nullopt;
}

// Returns the error text, or nothing on success; `out` is touched only on success. The second
// catch matters because the parser reports some failures with other types, such as a number too
// large for a double.
std::optional<std::string> parse_error(const std::string& text, Json* out = nullptr) {
  if (auto form = parse_error_of_form(text)) return form;
  try {
    Json value = Json::parse(text);
    if (out) *out = std::move(value);
    return std::nullopt;
  } catch (const Json::parse_error& e) {
    return std::string(e.what());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// Temporaries of writers killed between creating and renaming them (each write has its own name, so none
// is ever reused): removed once they are clearly abandoned.
void sweep_abandoned_temporaries(const fs::path& path) {
  const std::string prefix = foundation::path_to_utf8(path.filename()) + ".";
  const auto limit = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  std::error_code ec;
  fs::path parent = path.parent_path().empty() ? foundation::path_from_utf8(".") : path.parent_path();
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = foundation::path_to_utf8(it->path().filename());
    // The 10 is six random characters plus ".tmp": for "a.json" the prefix "a.json." has 7, so
    // only names of 17 characters qualify, such as "a.json.Ab12Cd.tmp".
    if (n.size() != prefix.size() + 10 || n.compare(0, prefix.size(), prefix) != 0 ||
        n.compare(n.size() - 4, 4, ".tmp") != 0)
      continue;
    std::error_code e2;
    // `!e2` must come after the time comparison: on an error last_write_time returns the minimum
    // time, which would pass as very old.
    if (it->is_regular_file(e2) && it->last_write_time(e2) < limit && !e2) fs::remove(it->path(), e2);
  }
}

WriteResult write_text(const fs::path& path, const std::string& text, unsigned mode, bool quiet = false) {
  const std::string name = foundation::path_to_utf8(path.filename());
  // lock_ptr is declared before the guard so that it is destroyed after it; the mutex must outlive
  // its unlock.
  auto lock_ptr = path_lock(path);
  std::lock_guard lock(*lock_ptr);
  // The temporary sits in the target's own folder, since a rename is atomic only within one file
  // system.
  fs::path tmpl = path;
  tmpl += ".XXXXXX.tmp";
  int fd = make_temp_file(tmpl, 4);
  if (fd < 0) {
    std::string err = errno_text(errno);
    if (!quiet) log_error("Failed to write " + name + ": " + err);
    return {false, err};
  }
  // Shared cleanup for each failure after the temporary exists. It takes the error code by value,
  // so closing and removing cannot overwrite errno before the message is made.
  auto fail = [&](int err) -> WriteResult {
    if (fd >= 0) close_file(fd);
    std::error_code ec;
    fs::remove(tmpl, ec);
    std::string msg = errno_text(err);
    if (!quiet) log_error("Failed to write " + name + ": " + msg);
    return {false, msg};
  };
  set_mode(fd, mode);
  if (!write_all(fd, text)) return fail(errno ? errno : EIO);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at an incomplete file.
  if (!sync_file(fd)) return fail(errno);
  int rc = close_file(fd);
  // Marks the descriptor as gone so that fail, which captures fd by reference, does not close it
  // twice.
  fd = -1;
  if (rc != 0) return fail(errno);
  if (auto ec = rename_file(tmpl, path)) return fail(ec.value());
  // Make the rename itself durable.
  sync_folder(path.parent_path().empty() ? foundation::path_from_utf8(".") : path.parent_path());
  sweep_abandoned_temporaries(path);
  return {};
}

}  // namespace

fs::path corrupted_name(const fs::path& path, long long nanoseconds) {
  std::string name = foundation::path_to_utf8(path.filename());
  auto dot = name.rfind('.');
  std::string stem = name, suffix;
  // A leading dot is not taken as a suffix: at time 5, ".env" becomes ".env.corrupted-5", while
  // "a.json" becomes "a.corrupted-5.json".
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    suffix = name.substr(dot);
  }
  return path.parent_path() / foundation::path_from_utf8(stem + ".corrupted-" + std::to_string(nanoseconds) + suffix);
}

bool set_aside_corrupt_file(const fs::path& path, const std::string& reason) {
  const std::string name = foundation::path_to_utf8(path.filename());
  log_error("Corrupted JSON file " + name + ", backing it up and using defaults: " + reason);
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path aside = corrupted_name(path, static_cast<long long>(ns));
  auto ec = rename_file(path, aside);
  if (!ec) {
    log_warning("Corrupted file preserved at " + foundation::path_to_utf8(aside.filename()));
    return true;
  }
  log_error("Failed to back up corrupted file " + name + ": " + errno_text(ec.value()));
  return false;
}

namespace {

// read_json_file_safe and read_json_list_file_safe: `keep`, when given, filters the top-level list's elements.
Json read_state_file(const fs::path& path, const Json& default_value, size_t max_bytes,
                     const std::function<bool(const Json&)>* keep) {
  const std::string name = foundation::path_to_utf8(path.filename());
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return default_value;
  const std::string too_large = "the file is larger than " + std::to_string(max_bytes >> 20) + " MiB";
  std::string text;
  {
    int fd = open_file(path, OPEN_READ);
    if (fd < 0) {
      log_error("Failed to read " + name + ": " + errno_text(errno));
      return default_value;
    }
    // Status is taken from the open descriptor, not the path, so it describes the very file being
    // read even if a writer renames a new one into place.
    auto st = file_status(fd);
    if (st && st->regular() && st->size > max_bytes) {
      // Far larger than any state file the program writes: reading it would stall every caller.
      close_file(fd);
      set_aside_corrupt_file(path, too_large);
      return default_value;
    }
    if (st && st->regular()) text.reserve(static_cast<size_t>(st->size));
    char buf[65536];
    for (;;) {
      long long n = read_some(fd, buf, sizeof buf);
      if (n < 0) {
        int err = errno;
        close_file(fd);
        log_error("Failed to read " + name + ": " + errno_text(err));
        return default_value;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // Checked again while reading, because the file may have grown or may not be a regular one
      // with a known size. The text overshoots the limit by at most one buffer.
      if (text.size() > max_bytes) break;
    }
    close_file(fd);
  }
  if (text.size() > max_bytes) {
    set_aside_corrupt_file(path, too_large);
    return default_value;
  }
  if (!is_valid_utf8(text)) {
    // Set aside before any later save replaces it.
    set_aside_corrupt_file(path, "the file is not valid UTF-8 text");
    return default_value;
  }
  // Blank content counts as no data, so it is not set aside as corrupt.
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return default_value;
  Json parsed;
  std::optional<std::string> err;
  if (!keep) {
    err = parse_error(text, &parsed);
  } else if (!(err = parse_error_of_form(text))) {
    // Each element of the top-level list is kept or dropped as soon as it is whole.
    bool list = false;
    try {
      parsed = Json::parse(text, [&](int depth, Json::parse_event_t event, Json& value) {
        if (depth == 0 && event == Json::parse_event_t::array_start) list = true;
        const bool element_done = event == Json::parse_event_t::value || event == Json::parse_event_t::object_end ||
                                  event == Json::parse_event_t::array_end;
        // Elements of the top-level list arrive at depth 1. In [1, {"a": 2}] `keep` sees 1 and
        // then the whole object, but not the inner 2 at depth 2. Start events return true so that
        // a nested element is parsed to its end before being judged.
        return !(list && depth == 1 && element_done) || (*keep)(value);
      });
    } catch (const std::exception& e) {
      // A standard exception thrown by `keep` also lands here and is treated like a parse error,
      // so the file is set aside.
      err = std::string(e.what());
    }
  }
  if (!err) return parsed;
  set_aside_corrupt_file(path, *err);
  return default_value;
}

}  // namespace

Json read_json_file_safe(const fs::path& path, const Json& default_value) {
  return read_state_file(path, default_value, STATE_FILE_MAX_BYTES, nullptr);
}

Json read_json_list_file_safe(const fs::path& path, const Json& default_value, size_t max_bytes,
                              const std::function<bool(const Json&)>& keep) {
  return read_state_file(path, default_value, max_bytes, &keep);
}

WriteResult write_json_file_safe(const fs::path& path, const std::string& text) {
  if (auto err = parse_error(text)) {
    log_error("Refusing to write invalid JSON to " + foundation::path_to_utf8(path.filename()) + ": " + *err);
    return {false, "Invalid JSON: " + *err};
  }
  return write_text(path, text, 0600);
}

WriteResult write_json_file_safe(const fs::path& path, const Json& value) {
  // The reader refuses text nested deeper than this limit, so such a value is stopped before it
  // replaces a readable file.
  if (!json_value_within_depth(value)) {
    std::string err = "Nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels";
    log_error("Refusing to write " + foundation::path_to_utf8(path.filename()) + ": " + err);
    return {false, "Invalid JSON: " + err};
  }
  PyDumpOptions o;
  o.indent = 2;
  o.ensure_ascii = false;
  return write_text(path, py_dumps(value, o), 0600);
}

WriteResult write_file_atomic(const fs::path& path, const std::string& bytes, unsigned mode, bool quiet) {
  return write_text(path, bytes, mode, quiet);
}

bool create_private_dirs(const fs::path& dir, std::string* error) {
  if (dir.empty()) {
    if (error) *error = "empty folder name";
    return false;
  }
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // Roots are never created, and a trailing slash yields an empty last part: "/a/b/" walks "/",
    // "a", "b", "" and handles only a and b.
    if (part.empty() || cur == dir.root_path() || cur == dir.root_name()) continue;
    if (auto st = file_status(cur)) {
      if (!st->directory()) {
        if (error) *error = "[Errno 17] File exists: '" + path_to_utf8(cur) + "'";
        return false;
      }
      continue;
    }
    // EEXIST is accepted because another thread or process may create the folder between the check
    // and this call.
    if (make_folder(cur, 0700) != 0 && errno != EEXIST) {
      if (error) *error = errno_text(errno) + ": '" + path_to_utf8(cur) + "'";
      return false;
    }
  }
  return true;
}

}  // namespace tarv::foundation
