// The one rule for a path a page call may remove or write outside a job's own output: what kind of file it
// is, and where it lies. delete_file, a run's clean-up path and ffmpeg's outputs all go through it.
// Pure apart from reading the file's status; any thread.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarv::linkrules {

// Names a job may write for the page: media, pictures and subtitles, never a hidden file (the kinds the
// page may open or delete are desktop::is_openable_media and desktop::is_deletable_kind).
bool is_writable_output_kind(const std::string& path);

// Whether `file` lies inside `folder` (both absolute and normalised), element by element. Windows file names
// are case-blind and take either slash, so there the comparison folds ASCII case and "\\" to "/"; elsewhere
// it is exact. The default is the system's own rule.
#ifdef _WIN32
inline constexpr bool kCaseBlindNames = true;
#else
inline constexpr bool kCaseBlindNames = false;
#endif
bool lies_inside_folder(const std::filesystem::path& file, const std::filesystem::path& folder,
                        bool case_blind_names = kCaseBlindNames);

// What the rule knows of the running program: only data the program holds itself, never a setting or any
// other text the page can write.
struct PathRuleContext {
  std::vector<std::filesystem::path> private_folders;            // the program's own data: never the page's
  std::vector<std::filesystem::path> chosen_folders;             // picked in a dialog, or the job's own folder
  std::function<bool(const std::string& path)> recorded_output;  // a file a job reported producing
};

// The rule's knowledge for a job cleaning up after itself: the program's data, and the job's own folder as
// the one root (a file there of the kinds below may go; nothing elsewhere).
PathRuleContext job_folder_context(const std::filesystem::path& job_folder);

// The rule for every path the program removes for the page or a page's job: a regular, non-executable media
// or partial file, or a job's temporary "__temp_" file (a link counts as itself, never as its target),
// outside the program's data, that a job produced or that lies in a chosen folder. None when allowed, else the refusal
// ("File not found", "Not a media or output file", "Not in the output folder").
std::optional<std::string> removal_refusal(const std::filesystem::path& path, const PathRuleContext& context);

// Removes `path` when the rule allows it: none when it went, else why it stayed.
std::optional<std::string> remove_by_rule(const std::filesystem::path& path, const PathRuleContext& context);

// The rule for a file a page's ffmpeg command writes, checked like yt-dlp's -o: its output is a media,
// picture or subtitle name outside the program's data (a network address or a pipe passes), and every other
// file it writes lies in that output's folder. None when allowed, else the refused word and why.
std::optional<std::string> ffmpeg_write_refusal(const std::vector<std::string>& args, const PathRuleContext& context,
                                                const std::filesystem::path& working_folder);

}  // namespace tarv::linkrules
