#include "foundation/safe_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "foundation/log.h"
#include "foundation/pyjson.h"
#include "foundation/utf8.h"

namespace tarv::foundation {
namespace {

namespace fs = std::filesystem;

// One lock per target path inside this process: two threads saving the same file never race on rename
// order, and a reader never sees a half-built temporary.
std::shared_ptr<std::mutex> path_lock(const fs::path& path) {
  static std::mutex map_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  std::lock_guard lock(map_mutex);
  auto& slot = locks[key.lexically_normal().string()];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  if (locks.size() > 256) {
    for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  }
  return m;
}

std::string errno_text(int err) { return std::strerror(err); }

bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// nlohmann's parser skips a byte-order mark; Python's does not, and such a file is set aside.
std::optional<std::string> parse_error(const std::string& text, Json* out = nullptr) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::string("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  if (!json_text_within_depth(text))
    return "Nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels";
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
  const std::string prefix = path.filename().string() + ".";
  const auto limit = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  std::error_code ec;
  fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.size() != prefix.size() + 10 || n.compare(0, prefix.size(), prefix) != 0 ||
        n.compare(n.size() - 4, 4, ".tmp") != 0)
      continue;
    std::error_code e2;
    if (it->is_regular_file(e2) && it->last_write_time(e2) < limit && !e2) fs::remove(it->path(), e2);
  }
}

WriteResult write_text(const fs::path& path, const std::string& text, unsigned mode, bool quiet = false) {
  const std::string name = path.filename().string();
  auto lock_ptr = path_lock(path);
  std::lock_guard lock(*lock_ptr);
  std::string tmpl = path.string() + ".XXXXXX.tmp";
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) {
    std::string err = errno_text(errno);
    if (!quiet) log_error("Failed to write " + name + ": " + err);
    return {false, err};
  }
  auto fail = [&](int err) -> WriteResult {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    std::string msg = errno_text(err);
    if (!quiet) log_error("Failed to write " + name + ": " + msg);
    return {false, msg};
  };
  ::fchmod(fd, static_cast<mode_t>(mode));
  if (!write_all(fd, text)) return fail(errno ? errno : EIO);
  if (::fsync(fd) != 0) return fail(errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable.
  fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  sweep_abandoned_temporaries(path);
  return {};
}

}  // namespace

fs::path corrupted_name(const fs::path& path, long long nanoseconds) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  std::string stem = name, suffix;
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    suffix = name.substr(dot);
  }
  return path.parent_path() / (stem + ".corrupted-" + std::to_string(nanoseconds) + suffix);
}

bool set_aside_corrupt_file(const fs::path& path, const std::string& reason) {
  const std::string name = path.filename().string();
  log_error("Corrupted JSON file " + name + ", backing it up and using defaults: " + reason);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  fs::path aside = corrupted_name(path, static_cast<long long>(ns));
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    log_warning("Corrupted file preserved at " + aside.filename().string());
    return true;
  }
  log_error("Failed to back up corrupted file " + name + ": " + errno_text(errno));
  return false;
}

Json read_json_file_safe(const fs::path& path, const Json& default_value) {
  const std::string name = path.filename().string();
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return default_value;
  std::string text;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      log_error("Failed to read " + name + ": " + errno_text(errno));
      return default_value;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(STATE_FILE_MAX_BYTES)) {
      // Far larger than any state file the program writes: reading it would stall every caller.
      ::close(fd);
      set_aside_corrupt_file(path, "the file is larger than " + std::to_string(STATE_FILE_MAX_BYTES >> 20) + " MiB");
      return default_value;
    }
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        log_error("Failed to read " + name + ": " + errno_text(err));
        return default_value;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > STATE_FILE_MAX_BYTES) break;
    }
    ::close(fd);
  }
  if (text.size() > STATE_FILE_MAX_BYTES) {
    set_aside_corrupt_file(path, "the file is larger than " + std::to_string(STATE_FILE_MAX_BYTES >> 20) + " MiB");
    return default_value;
  }
  if (!is_valid_utf8(text)) {
    // Set aside before any later save replaces it.
    set_aside_corrupt_file(path, "the file is not valid UTF-8 text");
    return default_value;
  }
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return default_value;
  Json parsed;
  if (auto err = parse_error(text, &parsed); !err) return parsed;
  else set_aside_corrupt_file(path, *err);
  return default_value;
}

WriteResult write_json_file_safe(const fs::path& path, const std::string& text) {
  if (auto err = parse_error(text)) {
    log_error("Refusing to write invalid JSON to " + path.filename().string() + ": " + *err);
    return {false, "Invalid JSON: " + *err};
  }
  return write_text(path, text, 0600);
}

WriteResult write_json_file_safe(const fs::path& path, const Json& value) {
  if (!json_value_within_depth(value)) {
    std::string err = "Nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels";
    log_error("Refusing to write " + path.filename().string() + ": " + err);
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
    if (part == "/" || part.empty()) continue;
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        if (error) *error = "[Errno 17] File exists: '" + cur.string() + "'";
        return false;
      }
      continue;
    }
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      if (error) *error = errno_text(errno) + ": '" + cur.string() + "'";
      return false;
    }
  }
  return true;
}

}  // namespace tarv::foundation
