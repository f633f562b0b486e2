// What the page may ask the tools to run. Every job command, yt-dlp and ffmpeg text the page sends (the
// browser extension queues through the page) is read as the runner will read it and checked against what the
// page's own builders make (ui/src/lib: command.ts, presets.ts, gif.ts, image.ts): each option with the shape
// of its value, each file where the job writes it. Anything else is refused, naming the option; a new page
// option is added to the tables of page_commands.cpp on purpose. The values the program adds itself (its
// cookies, print files, cached info, retries) are added after this check and never come from the page.
// Pure apart from reading the status of the folders a command names; any thread.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::linkrules {

// A refused command: the option (or word) as it may be shown and logged (a secret value never is), and why.
struct PageRefusal {
  std::string option;
  std::string reason;
  // One sentence for the page's log and the job's error.
  std::string message() const;
};

// What the rule knows of the running program and of the system whose paths it reads.
struct PageCommandRules {
  std::vector<std::filesystem::path> private_folders;  // the program's data and install folders: never an output
#ifdef _WIN32
  bool windows = true;  // Windows paths and the Windows command-text rule
#else
  bool windows = false;
#endif
  // The environment as yt-dlp reads it when it expands an output template.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Whether the real places of the folders are checked too (links resolved, hidden folders, the program's
  // data); off only for another system's paths in tests.
  bool check_real_places = true;
};

// The rules of this process: its data, install and tools folders, its environment.
PageCommandRules page_command_rules();

// A whole job command of the page's queue (start_download's text), every form.
std::optional<PageRefusal> page_job_refusal(std::string_view command, const PageCommandRules& rules);
// A yt-dlp argument list from the page (run_ytdlp; a plain download's words): -f, -o and one link only.
std::optional<PageRefusal> page_ytdlp_refusal(const std::vector<std::string>& args, const PageCommandRules& rules);
// An ffmpeg argument list from the page (run_ffmpeg; a conversion's words). Its input is a media file by its
// content (ffmpeg::page_media_input_problem), never a text or pattern form ffmpeg would read otherwise.
std::optional<PageRefusal> page_ffmpeg_refusal(const std::vector<std::string>& args, const PageCommandRules& rules);
// The items of a gallery post the page asks for ("3", "1-5,8").
std::optional<PageRefusal> gallery_range_refusal(std::string_view range);
// A gallery-dl argument list (without the program) as the application builds it from page values: its own
// options only, each value of its shape, the link after "--".
std::optional<PageRefusal> gallery_dl_args_refusal(const std::vector<std::string>& args);

// Why a folder is no place for a job's output, or none: an absolute path without "." or ".." parts, no part
// of it hidden, and (its links resolved) neither hidden nor inside the program's own data or install folders.
// Every folder a page's job writes into keeps to it.
std::optional<std::string> output_folder_problem(const std::string& folder, const PageCommandRules& rules);

// A file a page's job writes under the name the page gives (-o's rule for a file named outright): an absolute
// path in a folder output_folder_problem accepts, its name a picture, media or subtitle name that is not
// hidden and, when `ext` is given (with its dot), ends in it, ASCII case aside. `key` names the value refused.
std::optional<PageRefusal> output_file_refusal(const std::string& key, const std::string& path, std::string_view ext,
                                               const PageCommandRules& rules);

// A file stem a page's job names its outputs with: one plain file name, no folder or drive in it, not hidden,
// no control character.
std::optional<PageRefusal> output_stem_refusal(const std::string& key, const std::string& stem,
                                               const PageCommandRules& rules);

// An output template cut as yt-dlp writes it: its folder (the text before the file name, at the platform's
// last separator) with "%%" read as the "%" it writes, and its file name in `name`. None when the folder
// holds a field (any other "%"), which the tool would fill in.
std::optional<std::string> template_literal_folder(std::string_view tmpl, const PageCommandRules& rules,
                                                   std::string* name = nullptr);

// A command text's words under the rules' platform (Windows or POSIX word rule); none when it cannot be read.
std::optional<std::vector<std::string>> page_words(std::string_view text, const PageCommandRules& rules);

// An output template with the environment variables and the home folder expanded as yt-dlp expands them
// before it reads the template's fields ("%%" and "$$" are kept).
std::string ytdlp_expand_template(std::string_view tmpl, const PageCommandRules& rules);

// The filters of an ffmpeg filter graph, read as ffmpeg reads it: each filter's name (without an "@id") and
// its argument text with the graph's quoting and escapes removed. None when the graph cannot be read.
struct GraphFilter {
  std::string name;
  std::string args;
};
std::optional<std::vector<GraphFilter>> ffmpeg_graph_filters(std::string_view graph);

}  // namespace tarv::linkrules
