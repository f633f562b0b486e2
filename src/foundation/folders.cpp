#include "foundation/folders.h"

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "foundation/os_files.h"
#include "foundation/os_info.h"

namespace tarv::foundation {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr bool IS_WINDOWS_BUILD = true;
#else
constexpr bool IS_WINDOWS_BUILD = false;
#endif

fs::path legacy_data_root(const fs::path& home) {
  return home / "Documents" / foundation::path_from_utf8(LEGACY_PRODUCT_FOLDER);
}

fs::path default_data_root(const fs::path& home) {
#ifdef _WIN32
  return home / "Documents" / "Tarv";
#else
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return foundation::path_from_utf8(xdg) / "Tarv";
  return home / ".local" / "share" / "Tarv";
#endif
}

fs::path home_folder() {
  // As Python's expanduser: $HOME on Linux; on Windows the profile folder ($HOME there belongs to other
  // tools, and under wine it is the Linux home).
  auto h = get_env(IS_WINDOWS_BUILD ? "USERPROFILE" : "HOME");
  if (h && !h->empty()) return path_from_utf8(*h);
  fs::path account = account_home();
  if (!account.empty()) return account;
  return "/";
}

std::optional<std::string> desktop_from_user_dirs(const std::string& text, const std::string& home) {
  std::optional<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t i = line.find_first_not_of(" \t");
    static const std::string key = "XDG_DESKTOP_DIR=\"";
    if (i == std::string::npos || line.compare(i, key.size(), key) != 0) continue;
    // The quoted value up to its closing quote; a backslash keeps the next character as it is.
    std::string value;
    bool closed = false;
    for (size_t k = i + key.size(); k < line.size(); ++k) {
      if (line[k] == '\\' && k + 1 < line.size()) {
        value += line[++k];
      } else if (line[k] == '"') {
        closed = true;
        break;
      } else {
        value += line[k];
      }
    }
    if (!closed) continue;
    if (value == "$HOME" || value.rfind("$HOME/", 0) == 0) {
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.back() == '/') rest.pop_back();
      found = home + rest;
    } else if (!value.empty() && value[0] == '/') {
      found = value;
    } else {
      found.reset();  // relative paths are not allowed there: the later line wins, so it cancels an earlier one
    }
  }
  return found;
}

std::optional<std::string> user_desktop_folder() {
#ifdef _WIN32
  wchar_t buf[1024] = {0};
  if (SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, buf) != S_OK || !buf[0])
    return std::nullopt;
  std::string s = path_to_utf8(fs::path(std::wstring(buf)));
  if (s.empty()) return std::nullopt;
  return s;
#else
  fs::path config;
  if (auto x = get_env("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') config = *x;
  else config = home_folder() / ".config";
  std::error_code ec;
  const fs::path file = config / "user-dirs.dirs";
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > 64 * 1024) return std::nullopt;
  std::string text;
  if (FILE* f = std::fopen(file.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  } else {
    return std::nullopt;
  }
  auto desk = desktop_from_user_dirs(text, foundation::path_to_utf8(home_folder()));
  if (!desk || !fs::is_directory(foundation::path_from_utf8(*desk), ec)) return std::nullopt;
  return desk;
#endif
}

std::string real_process_path(const char* argv0) {
  fs::path own = executable_file();
  if (!own.empty()) return path_to_utf8(own);
  std::error_code ec;
  fs::path p = argv0 ? foundation::path_from_utf8(argv0) : fs::path();
  fs::path abs = fs::absolute(p, ec);
  return path_to_utf8(ec ? p : abs);
}

std::optional<std::chrono::system_clock::time_point> last_change_time(const fs::path& path) {
#ifdef _WIN32
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(path.wstring().c_str(), GetFileExInfoStandard, &d)) return std::nullopt;
  auto as_time = [](const FILETIME& f) {
    const unsigned long long t = (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    // 100 ns ticks since 1601-01-01.
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds((t - 116444736000000000ULL) * 100)));
  };
  return std::max(as_time(d.ftLastWriteTime), as_time(d.ftCreationTime));
#else
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto as_time = [](const timespec& t) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
  };
  return std::max(as_time(st.st_mtim), as_time(st.st_ctim));
#endif
}

namespace {

bool path_separator(char c) { return c == '\\' || c == '/'; }

// Whether a part of `p` from `start` on is a device name (CON, NUL, COM1, LPT1... with any extension).
bool has_device_part(std::string_view p, size_t start) {
  static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  while (start <= p.size()) {
    size_t end = start;
    while (end < p.size() && !path_separator(p[end])) ++end;
    std::string stem(p.substr(start, end - start));
    stem = stem.substr(0, stem.find('.'));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
    for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* d : devices)
      if (stem == d) return true;
    // COM0-9 and LPT0-9, the superscript digits' UTF-8 forms included.
    if (stem.size() >= 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0)) {
      const std::string tail = stem.substr(3);
      if ((tail.size() == 1 && std::isdigit(static_cast<unsigned char>(tail[0]))) || tail == "\xC2\xB9" ||
          tail == "\xC2\xB2" || tail == "\xC2\xB3")
        return true;
    }
    start = end + 1;
  }
  return false;
}

bool drive_prefix(std::string_view p) {
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

}  // namespace

bool is_local_drive_path(std::string_view p) {
  if (p.size() < 3 || !drive_prefix(p) || !path_separator(p[2])) return false;
  if (p.find(':', 2) != std::string_view::npos) return false;
  if (p.find_first_of("?*") != std::string_view::npos) return false;
  return !has_device_part(p, 3);
}

std::optional<std::string> page_path_problem(std::string_view p, bool windows_rules) {
  if (!windows_rules || p.empty()) return std::nullopt;
  static const std::string refusal = "not a path on this machine's drives";
  if (drive_prefix(p)) return is_local_drive_path(p) ? std::nullopt : std::optional<std::string>(refusal);
  // A share, a device namespace or an NT name: two separators, or "\??\", at the start.
  if (p.size() >= 2 && path_separator(p[0]) && path_separator(p[1])) return refusal;
  if (p.find_first_of(":?*") != std::string_view::npos) return refusal;
  if (has_device_part(p, 0)) return refusal;
  return std::nullopt;
}

fs::path get_base_dir(const std::string& executable) { return path_from_utf8(executable).parent_path(); }

std::error_code system_rename(const fs::path& from, const fs::path& to) { return rename_file(from, to); }

// Steps:
// 1. When `old_root` is not a folder, or the marker already lies in `new_root`: keep `new_root`, touch nothing.
// 2. An empty `new_root` is removed; a non-empty one is renamed aside to "<name> (before migration)" or the
//    first free "<name> (before migration N)", N from 2.
// 3. `old_root` is renamed to `new_root` (a rename, never a copy) and the empty marker is created in it.
// Any failure stops the takeover where it is, undoes nothing, and answers `old_root` while it still exists.
fs::path migrate_legacy_data_root(const fs::path& new_root, const fs::path& old_root, const RenameFn& rename) {
  const fs::path marker = new_root / foundation::path_from_utf8(LEGACY_MIGRATION_MARKER);
  std::error_code ec;
  auto fallback = [&]() {
    std::error_code e2;
    return fs::is_directory(old_root, e2) ? old_root : new_root;
  };
  if (!fs::is_directory(old_root, ec)) return new_root;
  if (fs::exists(marker, ec)) return new_root;
  if (ec) return fallback();

  auto status = fs::symlink_status(new_root, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fallback();
  ec.clear();
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) return fallback();  // a file in the way
    bool empty = fs::is_empty(new_root, ec);
    if (ec) return fallback();
    if (empty) {
      if (!fs::remove(new_root, ec) || ec) return fallback();
    } else {
      const std::string base = foundation::path_to_utf8(new_root.filename());
      fs::path aside = new_root.parent_path() / foundation::path_from_utf8(base + " (before migration)");
      for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n) {
        aside =
            new_root.parent_path() / foundation::path_from_utf8(base + " (before migration " + std::to_string(n) + ")");
      }
      if (rename(new_root, aside)) return fallback();
    }
  }
  // A fresh Linux account may have no ~/.local/share yet: without its parent the rename could never succeed
  // and every start would fall back to the former folder.
  if (!new_root.parent_path().empty() && !fs::is_directory(new_root.parent_path(), ec)) {
    fs::path cur;
    for (const auto& part : new_root.parent_path()) {
      cur /= part;
      if (!fs::exists(cur, ec) && make_folder(cur, 0700) != 0 && errno != EEXIST) return fallback();
    }
  }
  if (rename(old_root, new_root)) return fallback();
  int fd = open_file(marker, OPEN_WRITE | OPEN_CREATE, 0600);
  if (fd < 0) return fallback();
  close_file(fd);
  return new_root;
}

std::string fit_file_name(const std::string& stem, const std::string& tail, size_t max_bytes) {
  if (stem.size() + tail.size() <= max_bytes || tail.size() >= max_bytes) return stem + tail;
  size_t keep = max_bytes - tail.size();
  // Back to the start of a character (never inside a UTF-8 sequence).
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  std::string cut = stem.substr(0, keep);
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == '.')) cut.pop_back();
  return cut + tail;
}

fs::path free_output_path(const fs::path& path) {
  auto taken = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) || ec.value() == EACCES;
  };
  const fs::path folder = path.parent_path();
  const std::string stem = path_to_utf8(path.stem()), ext = path_to_utf8(path.extension());
  fs::path candidate = folder / path_from_utf8(fit_file_name(stem, ext));
  if (!taken(candidate)) return candidate;
  // Bounded: a folder holding this many copies is a fault elsewhere; the last candidate is then used.
  for (int n = 1; n <= 100000 && taken(candidate); ++n)
    candidate = folder / path_from_utf8(fit_file_name(stem, " (" + std::to_string(n) + ")" + ext));
  return candidate;
}

bool dir_is_writable(const fs::path& path) {
  int fd = open_anonymous_file(path);
  if (fd >= 0) {
    close_file(fd);
    return true;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  // File systems without anonymous files: a named one, removed at once.
  fs::path tmpl = path / ".tarv-write-test-XXXXXX";
  int named = make_temp_file(tmpl);
  if (named < 0) return false;
  close_file(named);
  std::error_code ec;
  fs::remove(tmpl, ec);
  return true;
}

std::optional<std::string> ensure_writable_cwd(const fs::path& fallback) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec && !cwd.empty() && dir_is_writable(cwd)) return std::nullopt;
  fs::current_path(fallback, ec);
  if (ec) return std::nullopt;
  return path_to_utf8(fallback);
}

}  // namespace tarv::foundation
