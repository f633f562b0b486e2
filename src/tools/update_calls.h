// The page's tool-update calls (yt-dlp and gallery-dl): read the installed yt-dlp version, update either
// tool, read when both were last checked, and the combined check that the page's "Check for updates" button
// and the automatic loop run. Each call runs on the caller's thread to its end and answers one JSON object;
// nothing is thrown. Any thread; one combined check at a time (others get the busy answer).
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json.h"

namespace tarv::tools {

inline constexpr const char* UPDATE_BUSY_PREFIXES[] = {"yt-dlp", "gallery-dl", "ffmpeg", "ffprobe", "gifsicle"};

// "yt-dlp" -> data folder / ytdlp_update.json, "gallery-dl" -> gallerydl_update.json.
std::filesystem::path update_state_file(const std::string& tool);

Json update_binaries();
Json get_ytdlp_version();
// The installed gallery-dl's version and its last check, as get_ytdlp_version answers for yt-dlp.
Json get_gallery_dl_version();
Json update_gallery_dl();
Json get_update_status();
// `components`: null or a list of tool names; null or empty checks both. A tool outside the per-user tool
// folder (a system package's) is left to its own installer and named in the answer's `system`.
Json check_for_updates(const Json& components = nullptr);

// The same update for an explicit program path (a folder build is recognised by its folder's name "yt-dlp").
Json update_ytdlp_at(const std::filesystem::path& exe);

std::optional<std::string> read_gallery_dl_version(const std::filesystem::path& gdl_path = {});

// The job runner tells whether its job process still runs (set once by the job runner; default: none runs).
void set_job_running_hook(std::function<bool()> hook);
// The busy rule: a job process running, or any descendant of this process named like a tool.
bool update_job_running();
// Names of the descendants of a process (from /proc), each with its name; empty when unreadable.
std::vector<std::pair<int, std::string>> child_processes(int pid);

struct LastCheck {
  std::optional<std::chrono::system_clock::time_point> when;
  std::string text;  // the stored text when `when` is set
};
// "yt-dlp", then "gallery-dl" (each unless left to its own installer): the parsed last successful check, or none.
std::vector<std::pair<std::string, LastCheck>> update_last_checks();

// Local ISO date-time "YYYY-MM-DDTHH:MM:SS[.ffffff]" (no zone) -> time point; none otherwise.
std::optional<std::chrono::system_clock::time_point> parse_local_iso(const std::string& text);

}  // namespace tarv::tools
