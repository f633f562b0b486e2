/*
 * Installs, updates and restores the folder build of yt-dlp. An update reads the release document,
 * compares versions, downloads the archive into a work folder, checks its SHA-256, extracts a copy
 * for a trial run and then lets the installer extract it again and swap it in. The swap is made of
 * renames inside one folder: the live build is moved aside first and becomes the previous build
 * once the new one is in place. That previous build is what a restore brings back. The API base
 * address is shared between threads under its own mutex.
 */
#include "tools/ytdlp_folder.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "foundation/json.h"
#include "foundation/os_files.h"
#include "foundation/pyjson.h"
#include "plateforme/child_process.h"
#include "tools/http_fetch.h"
#include "tools/tool_paths.h"
#include "tools/tools_support.h"

namespace tarv::tools {
namespace fs = std::filesystem;

namespace {
constexpr uint64_t MAX_EXTRACTED_BYTES = 2ull << 30;  // a larger archive is no yt-dlp build
constexpr uint64_t MAX_ARCHIVE_BYTES = 512ull << 20;  // when the release announces no size
constexpr uint64_t MAX_SMALL_DOCUMENT = 8ull << 20;   // release document, checksum list

std::mutex g_api_mutex;
std::string g_api_base = "https://api.github.com";

bool rename_sys(const fs::path& from, const fs::path& to, std::string& err) {
  auto ec = foundation::rename_file(from, to);
  if (!ec) return true;
  // The text has the form of Python's OSError messages: "[Errno 13] Permission denied: 'a' ->
  // 'b'".
  err = std::string("[Errno ") + std::to_string(ec.value()) + "] " + std::strerror(ec.value()) + ": '" +
        foundation::path_to_utf8(from) + "' -> '" + foundation::path_to_utf8(to) + "'";
  return false;
}

// An archive entry name that stays inside its folder: relative, no "..", no drive letter.
bool safe_entry_name(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  // Refuses Windows drive forms such as "C:x", which have no leading slash but still leave the
  // folder.
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  // The bound includes the end of the name so that the last part is tested too: "a/.." gives "a",
  // then "..", and is refused. Whole parts are compared, so "a..b" passes.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    std::string comp = name.substr(start, end - start);
    if (comp == "..") return false;
    start = end + 1;
  }
  return name.find('\0') == std::string::npos;
}
}  // namespace

// Turns a version into numbers that vectors compare from left to right: "v2025.11.12" gives {2025,
// 11, 12}. Reading stops at the first part that is not all digits, so "2025.11.12.post1" gives the
// same three numbers and "nightly" gives an empty vector, which sorts below the rest.
std::vector<long long> version_tuple(const std::string& v) {
  std::string t = trim(v);
  size_t i = 0;
  while (i < t.size() && t[i] == 'v') ++i;
  t = t.substr(i);
  std::vector<long long> out;
  size_t start = 0;
  while (true) {
    size_t end = t.find('.', start);
    std::string part = t.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // 17 digits always fit in a long long, so std::stoll cannot overflow and throw.
    if (part.empty() || part.size() > 17) break;
    bool digits = true;
    for (char c : part)
      if (c < '0' || c > '9') digits = false;
    if (!digits) break;
    out.push_back(std::stoll(part));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// An empty list can mean an empty archive or one that cannot be opened; a caller that must tell
// them apart passes `error`.
std::vector<std::string> zip_entry_names(const fs::path& zip_path, std::string* error) {
  std::vector<std::string> names;
  int zerr = 0;
  zip_t* za = zip_open(foundation::path_to_utf8(zip_path).c_str(), ZIP_RDONLY, &zerr);
  if (!za) {
    if (error) {
      zip_error_t e;
      zip_error_init_with_code(&e, zerr);
      *error = std::string("File is not a zip file (") + zip_error_strerror(&e) + ")";
      zip_error_fini(&e);
    }
    return names;
  }
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* nm = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (nm) names.emplace_back(nm);
  }
  // Closes the archive without writing to it, which suits a read-only use.
  zip_discard(za);
  return names;
}

// Works in two passes: the first judges the names, types and declared sizes, the second writes. A
// refused entry therefore leaves nothing on disk. A failure in the second pass leaves the files
// written so far, so the caller must pass a folder that it removes itself.
FolderResult extract_zip_safely(const fs::path& zip_path, const fs::path& dest) {
  FolderResult r;
  int zerr = 0;
  zip_t* za = zip_open(foundation::path_to_utf8(zip_path).c_str(), ZIP_RDONLY, &zerr);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    r.error = std::string("File is not a zip file (") + zip_error_strerror(&e) + ")";
    zip_error_fini(&e);
    return r;
  }
  // Closes the archive on the many early returns below.
  struct Closer {
    zip_t* z;
    ~Closer() { zip_discard(z); }
  } closer{za};
  zip_int64_t n = zip_get_num_entries(za, 0);
  // Check every entry before writing anything.
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    const char* nm = zip_get_name(za, idx, ZIP_FL_ENC_GUESS);
    if (!nm || !safe_entry_name(nm)) {
      r.error = std::string("Unsafe archive entry refused: ") + (nm ? nm : "?");
      return r;
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, idx, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
      // The Unix file type an archive made on Unix stores in the high half (the format's octal values).
      constexpr unsigned TYPE_MASK = 0170000, LINK = 0120000, REGULAR = 0100000, FOLDER = 0040000;
      unsigned m = (attr >> 16) & TYPE_MASK;
      // The upper 16 bits hold the Unix mode: 0100755 masks to a regular file and is accepted,
      // 0120777 masks to a link and is refused. A zero type is accepted, because some archives
      // store permissions without a type.
      if (m == LINK || (m != 0 && m != REGULAR && m != FOLDER)) {
        r.error = std::string("Archive entry is a link or special file, refused: ") + nm;
        return r;
      }
    }
    zip_stat_t st;
    // Declared sizes stop an oversized archive early. An entry without a declared size adds
    // nothing here and is caught by the count of bytes really written.
    if (zip_stat_index(za, idx, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) total += st.size;
    if (total > MAX_EXTRACTED_BYTES) {
      r.error = "Archive too large to extract";
      return r;
    }
  }
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) {
    r.error = ec.message();
    r.system_error = true;
    return r;
  }
  std::string buf(65536, '\0');
  uint64_t written = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    std::string nm = zip_get_name(za, idx, ZIP_FL_ENC_GUESS);
    // The name check treats both slashes as separators, so the path is built the same way. It also
    // lets the test below recognise a folder entry that ends in a backslash.
    for (auto& c : nm)
      if (c == '\\') c = '/';
    fs::path out = dest / foundation::path_from_utf8(nm).relative_path();
    if (!nm.empty() && nm.back() == '/') {
      fs::create_directories(out, ec);
      if (ec) {
        r.error = ec.message();
        r.system_error = true;
        return r;
      }
      continue;
    }
    // The result is not tested here: if the parent folder could not be made, creating the file
    // below fails and reports it.
    fs::create_directories(out.parent_path(), ec);
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // Of the stored permissions, just the execute bits count: one of them set gives 0755,
    // otherwise 0644. Special bits such as set-user-ID are thus not carried over, and an entry not
    // marked as Unix gets 0644.
    unsigned mode = 0644;
    if (zip_file_get_external_attributes(za, idx, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX &&
        ((attr >> 16) & 0111))
      mode = 0755;
    zip_file_t* zf = zip_fopen_index(za, idx, 0);
    if (!zf) {
      r.error = std::string("Cannot read archive entry ") + nm + ": " + zip_strerror(za);
      return r;
    }
    // O_EXCL|O_NOFOLLOW: never write through something that is already there.
    using namespace foundation;
    // Exclusive creation also makes a duplicate entry name fail here instead of overwriting the
    // first file.
    int fd = open_file(out, OPEN_WRITE | OPEN_CREATE | OPEN_EXCLUSIVE | OPEN_NO_FOLLOW, mode);
    if (fd < 0) {
      r.error = "Cannot create " + foundation::path_to_utf8(out) + ": " + std::strerror(errno);
      r.system_error = true;
      zip_fclose(zf);
      return r;
    }
    bool fail = false;
    while (true) {
      zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
      if (got < 0) {
        r.error = std::string("Cannot read archive entry ") + nm + ": " + zip_file_strerror(zf);
        fail = true;
        break;
      }
      if (got == 0) break;
      written += static_cast<uint64_t>(got);
      // Counts the bytes that were really unpacked, over all entries, since a declared size may be
      // missing or wrong.
      if (written > MAX_EXTRACTED_BYTES) {
        r.error = "Archive too large to extract";
        fail = true;
        break;
      }
      if (!write_all(fd, std::string_view(buf.data(), static_cast<size_t>(got)))) {
        r.error = "Cannot write " + foundation::path_to_utf8(out) + ": " + std::strerror(errno);
        r.system_error = true;
        fail = true;
        break;
      }
    }
    zip_fclose(zf);
    // On POSIX systems the umask reduces the mode given at creation, so it is set again on the
    // open file. Without this, a strict umask could take the execute bit away.
    set_mode(fd, mode);
    close_file(fd);
    if (fail) return r;
  }
  r.ok = true;
  return r;
}

// Extracts beside the live build under a random name and exchanges the two by renaming, so a
// half-extracted folder never stands under the live name. A failure before the exchange leaves the
// live build untouched.
FolderResult install_ytdlp_dir_from_zip(const fs::path& zip_path, const fs::path& bin_dir,
                                        const std::string& exe_name) {
  FolderResult r;
  const fs::path target = bin_dir / foundation::path_from_utf8(std::string(YTDLP_DIR_NAME));
  const fs::path staged = bin_dir / foundation::path_from_utf8(std::string(YTDLP_DIR_NAME) + ".new-" + random_hex(8));
  // Removes the staged folder on a failed exit. After a successful rename that name no longer
  // exists, and the guard finds nothing to do.
  struct StagedGuard {
    fs::path p;
    ~StagedGuard() {
      if (path_exists(p)) remove_all_quiet(p);
    }
  } guard{staged};

  std::string err;
  auto names = zip_entry_names(zip_path, &err);
  if (!err.empty()) {
    r.error = err;
    return r;
  }
  bool has_exe = false;
  for (const auto& n : names)
    if (n == exe_name) has_exe = true;
  if (!has_exe) {
    r.error = foundation::path_to_utf8(zip_path.filename()) + " does not contain " + exe_name;
    return r;
  }
  std::error_code ec;
  fs::create_directories(bin_dir, ec);
  auto x = extract_zip_safely(zip_path, staged);
  if (!x.ok) return x;

  if (!path_exists(target)) {
    if (!rename_sys(staged, target, err)) {
      // The rename can fail because another process installed the build after the test above. If
      // the program is there now, that installation is accepted as the result.
      if (path_exists(target / foundation::path_from_utf8(exe_name))) {
        r.ok = true;
        r.exe = target / foundation::path_from_utf8(exe_name);
        return r;
      }
      r.error = err;
      r.system_error = true;
      return r;
    }
    r.ok = true;
    r.exe = target / foundation::path_from_utf8(exe_name);
    return r;
  }
  const fs::path old = bin_dir / foundation::path_from_utf8(std::string(YTDLP_DIR_NAME) + ".old-" + random_hex(8));
  // The live folder has to go first, because a rename does not replace a folder that has content.
  // Nothing is lost if this step fails: the live build is still in place.
  if (!rename_sys(target, old, err)) {
    r.error = err;
    r.system_error = true;
    return r;
  }
  if (!rename_sys(staged, target, err)) {
    std::string err2;
    // Puts the old build back. The first error is reported, unless the way back fails as well;
    // then that error matters more, as no build is left under the live name.
    if (!rename_sys(old, target, err2)) err = err2;
    r.error = err;
    r.system_error = true;
    return r;
  }
  const fs::path prev = bin_dir / foundation::path_from_utf8(std::string(YTDLP_PREV_DIR_NAME));
  // The older backup is removed before the rename, which would fail on a folder with content. It
  // is kept until here, so a failed exchange does not cost the previous version.
  remove_all_quiet(prev);
  std::string err3;
  // If the replaced build cannot be kept as the backup, it is deleted so that no randomly named
  // folder stays behind. The installation still counts as done.
  if (!rename_sys(old, prev, err3)) remove_all_quiet(old);
  r.ok = true;
  r.exe = target / foundation::path_from_utf8(exe_name);
  return r;
}

std::optional<std::string> read_exe_version(const fs::path& exe, double timeout_s) {
  try {
    auto run = run_probe({foundation::path_to_utf8(exe), "--version"}, timeout_s);
    if (!run.started || run.timed_out || run.exit_code != 0) return std::nullopt;
    std::string v = trim(run.output);
    if (v.empty()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

void set_github_api_base(const std::string& base) {
  std::lock_guard lock(g_api_mutex);
  // Trailing slashes are dropped because the paths joined to the base start with one.
  g_api_base = base;
  while (!g_api_base.empty() && g_api_base.back() == '/') g_api_base.pop_back();
}

std::string github_api_base() {
  std::lock_guard lock(g_api_mutex);
  return g_api_base;
}

std::string ytdlp_release_api() { return github_api_base() + "/repos/yt-dlp/yt-dlp/releases/latest"; }

// Entries without a string name are skipped. A missing or wrongly typed field keeps its default,
// so callers must test the address before they use it. Of two assets with the same name, the later
// one stays.
std::map<std::string, ReleaseAsset> release_assets(const Json& release) {
  std::map<std::string, ReleaseAsset> assets;
  if (!release.is_object() || !release.contains("assets") || !release["assets"].is_array()) return assets;
  for (const auto& a : release["assets"]) {
    if (!a.is_object() || !a.contains("name") || !a["name"].is_string()) continue;
    ReleaseAsset r;
    if (a.contains("browser_download_url") && a["browser_download_url"].is_string())
      r.url = a["browser_download_url"].get<std::string>();
    if (a.contains("size") && a["size"].is_number_unsigned()) r.size = a["size"].get<uint64_t>();
    if (a.contains("digest") && a["digest"].is_string()) {
      std::string d = a["digest"].get<std::string>();
      if (d.rfind("sha256:", 0) == 0) {
        d = d.substr(7);
        // A digest is taken over when exactly 64 hexadecimal digits follow the prefix. It is
        // lowered on the way, so that it can be compared as plain text.
        bool hex = d.size() == 64;
        for (auto& c : d) {
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          hex = hex && std::isxdigit(static_cast<unsigned char>(c));
        }
        if (hex) r.sha256 = d;
      }
    }
    assets[a["name"].get<std::string>()] = r;
  }
  return assets;
}

// Finds the digest for a file in lines of the form "<digest>  <name>". If several lines match, the
// last one wins; the result is empty when none does. The digest is lowered but its form is not
// checked: a malformed one simply fails the later comparison.
std::string published_sha256(const std::string& checksum_list, const std::string& file_name) {
  std::string expected;
  std::string text = plateforme::utf8_with_replacement(checksum_list);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    // A line must have exactly two fields, so blank lines are passed over, and so is a file name
    // that contains spaces.
    if (fields.size() != 2) continue;
    std::string fname = fields[1];
    size_t k = 0;
    while (k < fname.size() && fname[k] == '*') ++k;
    if (fname.substr(k) != file_name) continue;
    expected = fields[0];
    for (auto& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return expected;
}

Release fetch_release(const std::string& api_url, const std::string& tool) {
  Release r;
  HttpOptions small;
  small.max_bytes = MAX_SMALL_DOCUMENT;
  auto rel = http_get(api_url, small);
  if (!rel.ok) {
    r.error = rel.error;
    return r;
  }
  auto doc = foundation::parse_json(rel.body);
  if (!doc || !doc->is_object()) {
    r.error = "Release document is not a JSON object";
    return r;
  }
  if (doc->contains("tag_name") && (*doc)["tag_name"].is_string()) r.tag = trim((*doc)["tag_name"].get<std::string>());
  // A tag without a leading number could not be compared with the installed version, so the
  // release is refused here, before a download starts.
  if (version_tuple(r.tag).empty()) {
    r.error = "Unexpected " + tool + " release tag: '" + r.tag + "'";
    return r;
  }
  r.ok = true;
  r.document = std::move(*doc);
  return r;
}

// Gives none on success and the error text otherwise. The comparison of digests is exact, so
// `expected` must be in the same lower-case form as the download's digest. The file at `part` is
// not removed here on a mismatch; the caller's folder has to take it away.
std::optional<std::string> download_checked(const ReleaseAsset& asset, const fs::path& part, uint64_t max_bytes,
                                            const std::string& expected, const std::string& asset_name,
                                            const std::string& tag, const DownloadProgress& on_progress) {
  HttpOptions big;
  // An announced size becomes the limit itself, so a longer body is not accepted. 0 stands for an
  // unknown size, and max_bytes applies instead.
  big.max_bytes = asset.size > 0 ? asset.size : max_bytes;
  const uint64_t total = asset.size;
  uint64_t done = 0;
  auto dl = http_download(asset.url, part, big, [&on_progress, &done, total](uint64_t block) {
    // The download reports the size of single blocks; the progress callback gets the running sum,
    // so blocks of 100 and 50 bytes are reported as 100, then 150.
    done += block;
    if (on_progress) on_progress(done, total);
  });
  if (!dl.ok) return dl.error;
  if (dl.sha256 != expected) return "SHA-256 mismatch for " + asset_name + " " + tag;
  return std::nullopt;
}

// Brings the build under `bin_dir` to the latest release. The live folder is not touched before
// the archive has passed its digest check and the new program has told its version, so a failure
// up to then leaves the installed build working as before.
YtdlpUpdateResult update_ytdlp_dir(const fs::path& bin_dir, const std::optional<std::string>& current_version,
                                   const VersionReader& version_of_in, const std::string& exe_name,
                                   const DownloadProgress& on_progress) {
  YtdlpUpdateResult r;
  VersionReader version_of = version_of_in ? version_of_in : [](const fs::path& p) { return read_exe_version(p); };
  HttpOptions small;
  small.max_bytes = MAX_SMALL_DOCUMENT;
  auto release = fetch_release(ytdlp_release_api(), "yt-dlp");
  if (!release.ok) {
    r.error = release.error;
    return r;
  }
  const Json& doc = release.document;
  const std::string& tag = release.tag;
  auto tag_tuple = version_tuple(tag);
  // An installed {2025, 11, 12} against a tag of {2025, 10, 14} counts as up to date, so a newer
  // build is not replaced by an older release. A version without numbers gives an empty vector,
  // compares lower and leads to an update.
  if (current_version && !current_version->empty() && version_tuple(*current_version) >= tag_tuple) {
    r.ok = true;
    r.updated = false;
    r.version = *current_version;
    r.message = "yt-dlp is up to date (" + *current_version + ")";
    return r;
  }
  auto assets = release_assets(doc);
  auto zip_it = assets.find(std::string(YTDLP_BUNDLE_ZIP));
  auto sums_it = assets.find("SHA2-256SUMS");
  if (zip_it == assets.end() || zip_it->second.url.empty() || sums_it == assets.end() || sums_it->second.url.empty()) {
    r.error = "Release " + tag + " has no " + std::string(YTDLP_BUNDLE_ZIP) + " or SHA2-256SUMS";
    return r;
  }
  auto sums = http_get(sums_it->second.url, small);
  if (!sums.ok) {
    r.error = sums.error;
    return r;
  }
  std::string expected = published_sha256(sums.body, YTDLP_BUNDLE_ZIP);
  // Without a published digest the archive could not be checked, so the update ends before the
  // download.
  if (expected.empty()) {
    r.error = std::string("SHA-256 of ") + std::string(YTDLP_BUNDLE_ZIP) + " not published for " + tag;
    return r;
  }

  // Work folder beside the live build: same file system, so the final swap is a rename.
  std::error_code ec;
  fs::create_directories(bin_dir, ec);
  // The folder object lives until this function returns, and its destructor then removes the
  // archive and the trial copy, on success as on failure.
  auto work_folder = WorkFolder::create(bin_dir, "ytdlp-upd-", r.error);
  if (!work_folder) return r;
  const fs::path work = work_folder->path();

  // The archive goes to a ".part" file and is checked before use.
  const fs::path part = work / foundation::path_from_utf8(std::string(YTDLP_BUNDLE_ZIP) + ".part");
  if (auto e =
          download_checked(zip_it->second, part, MAX_ARCHIVE_BYTES, expected, YTDLP_BUNDLE_ZIP, tag, on_progress)) {
    r.error = *e;
    return r;
  }
  const fs::path zip = work / foundation::path_from_utf8(std::string(YTDLP_BUNDLE_ZIP));
  std::string err;
  if (!rename_sys(part, zip, err)) {
    r.error = err;
    return r;
  }
  // Trial run of the new program before anything is swapped.
  auto x = extract_zip_safely(zip, work / "probe");
  std::optional<std::string> new_version;
  // The version comes from running the extracted program, not from the tag, so a build that cannot
  // start on this system is turned down here. A failed extraction ends in the same answer.
  if (x.ok) new_version = version_of(work / "probe" / foundation::path_from_utf8(exe_name));
  if (!new_version || new_version->empty()) {
    r.error = "Downloaded yt-dlp " + tag + " does not run";
    return r;
  }
  // The installer extracts the archive a second time, so the tree that goes live is not the one
  // the trial run has used.
  auto inst = install_ytdlp_dir_from_zip(zip, bin_dir, exe_name);
  if (!inst.ok) {
    r.error =
        inst.system_error ? "yt-dlp is in use, retry once downloads are finished (" + inst.error + ")" : inst.error;
    return r;
  }
  r.ok = true;
  r.updated = true;
  r.version = *new_version;
  r.message = "Updated yt-dlp to " + *new_version;
  return r;
}

// Exchanges the live build and the previous one through a third name. The replaced build becomes
// the new previous one, so a second restore undoes the first.
RestoreResult restore_previous_ytdlp_dir(const fs::path& bin_dir, const std::string& exe_name) {
  RestoreResult r;
  const fs::path target = bin_dir / foundation::path_from_utf8(std::string(YTDLP_DIR_NAME));
  const fs::path prev = bin_dir / foundation::path_from_utf8(std::string(YTDLP_PREV_DIR_NAME));
  if (!path_exists(prev / foundation::path_from_utf8(exe_name))) {
    r.error = "No previous yt-dlp version to restore";
    return r;
  }
  const fs::path swap = bin_dir / foundation::path_from_utf8(std::string(YTDLP_DIR_NAME) + ".old-" + random_hex(8));
  std::string err;
  // The live folder may be missing, for example after a failed exchange; the previous build is
  // then simply moved in.
  if (path_exists(target) && !rename_sys(target, swap, err)) {
    r.error = err;
    return r;
  }
  if (!rename_sys(prev, target, err)) {
    std::string ignore;
    // Moves the live build back when the previous one could not take its place. The error reported
    // is the one that stopped the restore.
    if (path_exists(swap)) rename_sys(swap, target, ignore);
    r.error = err;
    return r;
  }
  if (path_exists(swap)) {
    std::string ignore;
    // A failure here does not undo the restore: the replaced build then stays under its random
    // name.
    rename_sys(swap, prev, ignore);
  }
  r.ok = true;
  // The restore counts as done even when the program does not answer; the version is then none.
  r.version = read_exe_version(target / foundation::path_from_utf8(exe_name));
  return r;
}

}  // namespace tarv::tools
