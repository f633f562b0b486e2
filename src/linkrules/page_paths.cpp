#include "linkrules/page_paths.h"

#include <algorithm>
#include <cctype>

#include "config/config.h"
#include "desktop/open_files.h"
#include "ffmpeg/written_files.h"
#include "foundation/folders.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"

namespace tarv::linkrules {

namespace fs = std::filesystem;

using desktop::is_deletable_kind;
using desktop::is_openable_media;

bool is_writable_output_kind(const std::string& path) {
  const std::string name = foundation::path_to_utf8(foundation::path_from_utf8(path).filename());
  if (name.empty() || name[0] == '.') return false;
  return is_openable_media(path) || config::media_info_kind_of(name) == "subtitle";
}

namespace {

// A path as a case-blind system compares it: ASCII letters folded, both slashes alike. Works on the native
// string so that no name is converted (a wide string on Windows).
fs::path folded_name(const fs::path& p) {
  fs::path::string_type s = p.native();
  for (auto& ch : s) {
    if (ch == '\\') ch = '/';
    else if (ch >= 'A' && ch <= 'Z') ch = static_cast<fs::path::value_type>(ch - 'A' + 'a');
  }
  return fs::path(std::move(s));
}

}  // namespace

bool lies_inside_folder(const fs::path& file, const fs::path& folder, bool case_blind_names) {
  if (folder.empty()) return false;
  const fs::path rel =
      case_blind_names ? folded_name(file).lexically_relative(folded_name(folder)) : file.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

namespace {

fs::path canonical_or_normal(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? fs::absolute(p, ec).lexically_normal() : c;
}

// The file's real place: its folder with links resolved, its own name kept (a link is itself).
fs::path real_place(const fs::path& p, const fs::path& base) {
  fs::path abs = p.is_relative() ? base / p : p;
  const fs::path parent =
      canonical_or_normal(abs.parent_path().empty() ? foundation::path_from_utf8(".") : abs.parent_path());
  return parent / abs.filename();
}

bool in_private_folder(const fs::path& where, const PathRuleContext& c) {
  for (const auto& d : c.private_folders)
    if (!d.empty() && lies_inside_folder(where, canonical_or_normal(d))) return true;
  return false;
}

}  // namespace

std::optional<std::string> removal_refusal(const fs::path& p, const PathRuleContext& c) {
  // Only the machine's own drives: a share's status alone would open a connection to the host it names.
  if (foundation::page_path_problem(foundation::path_to_utf8(p))) return "File not found";
  // The status follows a link: a link to a regular file is removed itself, never its target.
  const auto st = p.empty() ? std::nullopt : foundation::file_status(p);
  if (!st || !st->regular()) return "File not found";
  // Only media and outputs are the page's to delete: programs, scripts, documents, keys and hidden files
  // are refused, and nothing of the program's own data.
  if (st->mode & 0111) return "Not a media or output file";
  // A job's own temporary files ("__temp_<job>...") count as its outputs, whatever their extension.
  const std::string name = foundation::path_to_utf8(p.filename());
  if (!is_deletable_kind(foundation::path_to_utf8(p)) && name.rfind("__temp_", 0) != 0)
    return "Not a media or output file";
  const fs::path where = real_place(p, fs::current_path());
  if (in_private_folder(where, c)) return "Not a media or output file";
  bool allowed = c.recorded_output &&
                 (c.recorded_output(foundation::path_to_utf8(where)) || c.recorded_output(foundation::path_to_utf8(p)));
  for (const auto& d : c.chosen_folders)
    allowed = allowed || (!d.empty() && lies_inside_folder(where, canonical_or_normal(d)));
  if (!allowed) return "Not in the output folder";
  return std::nullopt;
}

PathRuleContext job_folder_context(const fs::path& job_folder) {
  PathRuleContext c;
  const auto& paths = foundation::app_paths();
  c.private_folders = {paths.documents_dir, paths.user_data_root, paths.base_dir};
  std::error_code ec;
  const fs::path folder = fs::absolute(job_folder.empty() ? foundation::path_from_utf8(".") : job_folder, ec);
  if (!ec) c.chosen_folders = {folder};
  return c;
}

std::optional<std::string> remove_by_rule(const fs::path& path, const PathRuleContext& context) {
  if (auto refusal = removal_refusal(path, context)) return refusal;
  std::error_code ec;
  if (!fs::remove(path, ec)) return ec ? ec.message() : std::string("File not found");
  return std::nullopt;
}

std::optional<std::string> ffmpeg_write_refusal(const std::vector<std::string>& args, const PathRuleContext& c,
                                                const fs::path& working_folder) {
  const auto writes = ffmpeg::ffmpeg_written_files(args);
  // The job's folder: that of its last local output (the page writes its output last), else the working
  // folder (as yt-dlp's without a template).
  std::optional<fs::path> folder;
  for (auto it = writes.rbegin(); it != writes.rend() && !folder; ++it)
    if (it->output && !it->network)
      folder = real_place(foundation::path_from_utf8(it->path), working_folder).parent_path();
  if (!folder) folder = real_place(working_folder / "x", working_folder).parent_path();
  for (const auto& w : writes) {
    const std::string shown = w.option.empty() ? w.path : w.option + " " + w.path;
    if (w.report) return w.option + ": a log file outside the job";
    if (w.network) continue;
    if (w.output) {
      // A piped or tee'd output names several files: each is checked.
      size_t start = 0;
      for (;;) {
        size_t bar = w.path.find('|', start);
        std::string piece = w.path.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (!piece.empty() && piece[0] == '[')
          piece = piece.substr(piece.find(']') == std::string::npos ? piece.size() : piece.find(']') + 1);
        const size_t colon = piece.find(':');
        // A protocol other than a file or the network ("md5:", "crypto:", "cache:") is not an output of ours.
        if (colon != std::string::npos && colon >= 2 && piece.find_first_of("/\\") > colon)
          return shown + ": not a file output";
        if (!is_writable_output_kind(piece)) return shown + ": not a media file";
        if (in_private_folder(real_place(foundation::path_from_utf8(piece), working_folder), c))
          return shown + ": inside the program's data";
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
      continue;
    }
    // A side file (statistics, pass log, playlist): in the job's folder only.
    if (w.path.empty() || !folder ||
        !lies_inside_folder(real_place(foundation::path_from_utf8(w.path), working_folder), *folder))
      return shown + ": outside the job's folder";
  }
  return std::nullopt;
}

}  // namespace tarv::linkrules
