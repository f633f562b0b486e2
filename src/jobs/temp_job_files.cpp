/*
 * Finds and deletes what a stopped run leaves on disk, and keeps cookie text in private files.
 * Cleaning up after a cancel takes two steps: temp_job_stems turns the run's arguments into
 * folder-and-stem pairs, and remove_temp_job_files matches folder entries against them. Job files
 * are deleted through linkrules::remove_by_rule with the job's folder as context, while cookie
 * files, kept in the folder private_temp_dir prepares, are removed directly. A folder scan ends
 * quietly at the first listing error, so a returned count may cover only part of a folder.
 */
#include "jobs/temp_job_files.h"

#include <random>

#include "ffmpeg/source_adapt.h"
#include "linkrules/output_rules.h"
#include "linkrules/page_paths.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"

namespace tarv::jobs {

namespace fs = std::filesystem;

namespace {
// Arguments and names are UTF-8 text; on Windows a backslash separates folders too.
std::pair<std::string, std::string> split_dir_name(const std::string& arg) {
#ifdef _WIN32
  auto slash = arg.find_last_of("/\\");
#else
  auto slash = arg.rfind('/');
#endif
  if (slash == std::string::npos) return {"", arg};
  return {arg.substr(0, slash), arg.substr(slash + 1)};
}
}  // namespace

std::vector<TempStem> temp_job_stems(const std::vector<std::string>& args) {
  std::vector<TempStem> out;
  for (const auto& a : args) {
    auto [dir, name] = split_dir_name(a);
    if (name.rfind("__temp_", 0) != 0) continue;
    // Cutting at the first "." or "%" drops extensions and output template fields:
    // "__temp_12_.%(ext)s" becomes "__temp_12_", then "__temp_12" once the trailing underscore
    // goes.
    std::string stem = name.substr(0, name.find_first_of(".%"));
    while (!stem.empty() && stem.back() == '_') stem.pop_back();
    // The prefix alone is 7 characters. "__temp_%(id)s" shrinks to "__temp", which would match the
    // temporary files of other jobs in the same folder, so it is dropped.
    if (stem.size() <= 7) continue;
    TempStem s{dir, stem};
    bool seen = false;
    for (const auto& o : out) seen = seen || o == s;
    if (!seen) out.push_back(s);
  }
  return out;
}

std::optional<CancelOutput> cancel_output_target(const std::string& binary_path, const std::vector<std::string>& args) {
  std::string file =
      foundation::ascii_lower(foundation::path_to_utf8(foundation::path_from_utf8(binary_path).filename()));
  if (file.rfind("ffmpeg", 0) != 0 || args.empty()) return std::nullopt;
  // The video's output, not a subtitle file written beside it ("-map 0:s:N -c:s srt NAME.srt" after it).
  const std::string& out = args[ffmpeg::main_output_index(args).value_or(args.size() - 1)];
  std::string upper = out;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A leading "-" means an option or standard output, the null devices keep nothing, and "://"
  // marks a network target, so there is no file to clean up.
  if (out.rfind("-", 0) == 0 || upper == "NUL" || upper == "/DEV/NULL" || out.find("://") != std::string::npos)
    return std::nullopt;
  std::error_code ec;
  // The answer holds for this moment, so ask before ffmpeg creates the file. A failed check reads
  // as not existing.
  return CancelOutput{out, fs::exists(foundation::path_from_utf8(out), ec)};
}

int remove_temp_job_files(const std::vector<TempStem>& stems) {
  int removed = 0;
  for (const auto& s : stems) {
    fs::path dir = s.folder.empty() ? foundation::path_from_utf8(".") : foundation::path_from_utf8(s.folder);
    const fs::path exact = dir / foundation::path_from_utf8(s.stem);
    std::error_code ec;
    // Matches are gathered first and removed after the scan, so the folder does not change under
    // the iterator.
    std::vector<fs::path> matches;
    // Names are compared literally: wildcard characters in a stem match only themselves.
    if (fs::is_regular_file(exact, ec)) matches.push_back(exact);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = foundation::path_to_utf8(it->path().filename());
      // The character after the stem must be "." or "_": "__temp_12" takes "__temp_12.mp4" and
      // "__temp_12_a.gif" but not "__temp_123.mp4". Requiring a longer name keeps the exact match
      // from being listed twice.
      if (name.size() > s.stem.size() && name.compare(0, s.stem.size(), s.stem) == 0 &&
          (name[s.stem.size()] == '.' || name[s.stem.size()] == '_'))
        matches.push_back(it->path());
    }
    // Each goes under the one path rule, the job's folder as its root.
    const auto context = linkrules::job_folder_context(dir);
    for (const auto& m : matches)
      if (!linkrules::remove_by_rule(m, context)) ++removed;
  }
  return removed;
}

int remove_partial_download(const std::string& destination,
                            const std::function<bool(const std::string& piece)>& made_by_run) {
  const fs::path dest = foundation::path_from_utf8(destination);
  const std::string name = foundation::path_to_utf8(dest.filename());
  if (name.empty()) return 0;
  int removed = 0;
  std::error_code ec;
  fs::path dir = dest.has_parent_path() ? dest.parent_path() : foundation::path_from_utf8(".");
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = foundation::path_to_utf8(it->path().filename());
    // A name no longer than the destination's is skipped, which keeps the finished file itself out
    // of reach.
    if (n.size() <= name.size() || n.compare(0, name.size(), name) != 0) continue;
    std::string tail = n.substr(name.size());
    bool piece = tail == ".part" || tail == ".ytdl" || tail.rfind(".part-Frag", 0) == 0;
    // Without a made_by_run callback nothing is removed, since no piece can be shown to belong to
    // the run.
    if (!piece || !made_by_run || !made_by_run(foundation::path_to_utf8(it->path()))) continue;
    if (!linkrules::remove_by_rule(it->path(), linkrules::job_folder_context(dir))) ++removed;
  }
  return removed;
}

std::string uuid4_hex() {
  // One generator per thread, so concurrent callers need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    uint64_t v = rng();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  // These masks set the version and variant bits: the 13th hex digit becomes "4" and the 17th one
  // of 8, 9, a or b. For example 0xF3 in byte 8 becomes 0x33, then 0xB3.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

fs::path private_temp_dir() {
  const fs::path& data = foundation::app_paths().documents_dir;
  if (data.empty()) return {};  // no data folder settled yet: nowhere private to write
  fs::path dir = data / "private" / "tmp";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The mode is set again on both folders at each call, so folders that already existed are
  // narrowed too.
  foundation::set_mode(dir.parent_path(), 0700);
  foundation::set_mode(dir, 0700);
  return dir;
}

std::optional<fs::path> write_temp_cookie_file(const std::string& purpose, const std::string& text) {
  fs::path dir = private_temp_dir();
  if (dir.empty()) return std::nullopt;
  fs::path path = dir / foundation::path_from_utf8("temp_cookies_" + purpose + "_" + uuid4_hex() + ".txt");
  using namespace foundation;
  // Exclusive creation fails if the name is already taken, so an existing file is never
  // overwritten with cookies.
  int fd = open_file(path, OPEN_WRITE | OPEN_CREATE | OPEN_EXCLUSIVE | OPEN_NO_FOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  // A failed write removes the file, so no partial cookie text stays behind.
  if (!write_all(fd, text)) {
    close_file(fd);
    std::error_code ec;
    fs::remove(path, ec);
    return std::nullopt;
  }
  close_file(fd);
  return path;
}

// Matches by prefix alone and cannot tell a live file from a leftover, so it must finish before a
// run writes its cookies.
int sweep_temp_cookie_files() {
  int n = 0;
  std::error_code ec;
  fs::path dir = private_temp_dir();
  if (dir.empty()) return 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (foundation::path_to_utf8(it->path().filename()).rfind("temp_cookies_", 0) == 0) {
      // A separate error code keeps one failed removal from ending the loop, which stops on ec.
      std::error_code rec;
      if (fs::remove(it->path(), rec)) ++n;
    }
  }
  return n;
}

}  // namespace tarv::jobs
