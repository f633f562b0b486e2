// The version and the options of the installed yt-dlp, gallery-dl, ffmpeg and ffprobe, read from their own
// version and help output once per binary: cached in the data folder's cache/tool_options.json under the
// binary's identity (real path, size, modification time, inode) and in memory, so a start with an unchanged
// binary runs nothing and a changed one is probed once. Callers leave out an option the installed tool lacks
// (e.g. yt-dlp's --js-runtimes on Debian's 2023.03.04). Any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/option_help.h"

namespace tarv::tools {

enum class Tool { YtDlp, GalleryDl, Ffprobe, Ffmpeg };

struct ToolOptions {
  std::string version;            // the first line of the tool's version output
  std::set<std::string> options;  // every option name the help lists, e.g. "--js-runtimes", "-show_streams"
  // yt-dlp and gallery-dl: each option of the help with all its names and the number of values it takes,
  // so that a command line can be read as the tool reads it.
  std::vector<foundation::HelpOption> forms;
};

// Probe of the program at `path` (the settled tool path when empty). None when it cannot run.
std::optional<ToolOptions> probe_tool(Tool tool, const std::filesystem::path& path = {});

// True when the installed tool knows `option`; also true when the tool cannot be probed (callers then keep
// their usual command). A missing option is logged once per tool version and option.
bool tool_supports(Tool tool, const std::string& option);

// Further facts of a binary, each the output of one more run of the tool, cached in the same entry as its
// version and options under the identity of the binary that gave it:
inline constexpr const char* FACT_PALETTEGEN_HELP = "ffmpeg -h filter=palettegen";  // the GIF palette's ranges
inline constexpr const char* FACT_PALETTEUSE_HELP = "ffmpeg -h filter=paletteuse";  // its dithering methods
// The fact's text for the program at `path` (the settled tool path when empty); none when it cannot run.
std::optional<std::string> tool_fact(const std::string& name, const std::filesystem::path& path = {});

// Reads the facts that jobs use (yt-dlp's and ffprobe's options, then ffmpeg's palette filters) on background
// threads, once per process, so that no job meets a cold probe: the window starts it as it starts. The later
// runs wait while a tool runs for the user. Returns at once; a caller that needs a fact meanwhile waits for
// the running probe of that binary instead of starting its own.
void warm_tool_facts();
// Shutdown: no further probe starts, and the one running ends before this returns (the warm-up's thread
// reads state that the end of the process destroys).
void finish_tool_facts_warmup();

// Option names found in a help text (exposed for tests).
std::set<std::string> parse_help_options(const std::string& help);

// Forget the in-memory results (tests).
void clear_probe_memory();

}  // namespace tarv::tools
