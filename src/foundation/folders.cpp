#include "foundation/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace tarv::foundation {

namespace fs = std::filesystem;

fs::path legacy_data_root(const fs::path& home) { return home / "Documents" / LEGACY_PRODUCT_FOLDER; }

fs::path default_data_root(const fs::path& home) {
#ifdef _WIN32
  return home / "Documents" / "Tarv";
#else
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return fs::path(xdg) / "Tarv";
  return home / ".local" / "share" / "Tarv";
#endif
}

fs::path home_folder() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "/";
}

std::string real_process_path(const char* argv0) {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n > 0) return std::string(buf.data(), static_cast<size_t>(n));
  std::error_code ec;
  fs::path p = argv0 ? fs::path(argv0) : fs::path();
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).string();
}

fs::path get_base_dir(const std::string& executable) { return fs::path(executable).parent_path(); }

std::error_code system_rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

// Steps:
// 1. When `old_root` is not a folder, or the marker already lies in `new_root`: keep `new_root`, touch nothing.
// 2. An empty `new_root` is removed; a non-empty one is renamed aside to "<name> (before migration)" or the
//    first free "<name> (before migration N)", N from 2.
// 3. `old_root` is renamed to `new_root` (a rename, never a copy) and the empty marker is created in it.
// Any failure stops the takeover where it is, undoes nothing, and answers `old_root` while it still exists.
fs::path migrate_legacy_data_root(const fs::path& new_root, const fs::path& old_root, const RenameFn& rename) {
  const fs::path marker = new_root / LEGACY_MIGRATION_MARKER;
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
      const std::string base = new_root.filename().string();
      fs::path aside = new_root.parent_path() / (base + " (before migration)");
      for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n) {
        aside = new_root.parent_path() / (base + " (before migration " + std::to_string(n) + ")");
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
      if (!fs::exists(cur, ec) && ::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return fallback();
    }
  }
  if (rename(old_root, new_root)) return fallback();
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fallback();
  ::close(fd);
  return new_root;
}

fs::path free_output_path(const fs::path& path) {
  auto taken = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) || ec.value() == EACCES;
  };
  if (!taken(path)) return path;
  const fs::path folder = path.parent_path();
  const std::string stem = path.stem().string(), ext = path.extension().string();
  fs::path candidate = path;
  // Bounded: a folder holding this many copies is a fault elsewhere; the last candidate is then used.
  for (int n = 1; n <= 100000 && taken(candidate); ++n) candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
  return candidate;
}

bool dir_is_writable(const fs::path& path) {
#ifdef O_TMPFILE
  int fd = ::open(path.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
#endif
  // File systems without anonymous files: a named one, removed at once.
  std::string tmpl = (path / ".tarv-write-test-XXXXXX").string();
  int fd2 = ::mkstemp(tmpl.data());
  if (fd2 < 0) return false;
  ::close(fd2);
  ::unlink(tmpl.c_str());
  return true;
}

std::optional<std::string> ensure_writable_cwd(const fs::path& fallback) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec && !cwd.empty() && dir_is_writable(cwd)) return std::nullopt;
  if (::chdir(fallback.c_str()) != 0) return std::nullopt;
  return fallback.string();
}

}  // namespace tarv::foundation
