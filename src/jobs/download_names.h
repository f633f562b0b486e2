// The name a finished download ends under: the extension of the container the file really is (ffprobe reads
// it; a link names its file "clip.unknown_video" when it has no extension), and, when the link's own name
// said nothing of its file, the name the server gave in its Content-Disposition header. The worker thread
// of a run calls it once the tool has reported its file; nothing is thrown.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace tarv::jobs {

struct DownloadName {
  std::filesystem::path path;  // where the file is now (renamed, or where it was)
  bool renamed = false;
  std::optional<std::string> served;  // the server's name for the file, cleaned into a file title (no extension)
  bool runnable = false;              // its extension would run when opened: it got a ".txt" tail
};

// `file` as the tool left it; `link` the link it came from (asked for its Content-Disposition name only when
// the file's name ends in no known media extension); `keep_stem`: a job's temporary source keeps its own stem
// and gets only its extension; `single_embed`: the file is a page's one embedded video, which yt-dlp titled
// "<page title> (1)" with nothing to tell apart: the number goes. A new name takes the first free "name (n)"
// beside the file; nothing is replaced. A name whose extension would run on a double-click
// (`linkrules::runnable_extension`) gets a ".txt" tail.
DownloadName name_downloaded_file(const std::filesystem::path& file, const std::optional<std::string>& link,
                                  bool keep_stem, bool single_embed = false);

// A file a run made whose name would run on a double-click, renamed to the first free name with a ".txt"
// tail; where it is now, none when its name is harmless or the rename failed (it is then left as it is).
std::optional<std::filesystem::path> give_runnable_file_harmless_name(const std::filesystem::path& file);
// What a log line adds to such a rename of `old_name`: ": a .desktop file would run when opened, so it keeps a
// .txt tail".
std::string runnable_rename_note(const std::string& old_name);

// The page's title in a stem yt-dlp numbered for a page's one embedded video ("Evening Walk (1)" -> "Evening
// Walk"); none when the stem carries no " (1)" or nothing before it.
std::optional<std::string> unnumbered_stem(const std::string& stem);

// The server's file name of a link (a HEAD request, redirects followed), none when it gives none.
std::optional<std::string> served_file_name(const std::string& link);

}  // namespace tarv::jobs
