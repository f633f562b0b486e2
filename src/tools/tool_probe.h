// The version and the options of the installed yt-dlp, gallery-dl, ffmpeg and ffprobe, read from their own
// version and help output once per binary: cached in the data folder's cache/tool_options.json under the
// binary's identity (real path, size, modification time, inode) and in memory, so a start with an unchanged
// binary runs nothing and a changed one is probed once. Jobs never wait for a probe: they ask what is known
// without running the tool (memory, the cache of the same binary, the version its files tell) and pass an
// option only when it is known the tool has it (e.g. yt-dlp's --js-runtimes, absent from Debian's
// 2023.03.04, or ffprobe's -show_stream_groups, absent before FFmpeg 7.0); the probes run in the background, below the
// application's priority, once the window's page has loaded. Any thread.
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

// Probe of the program at `path` (the settled tool path when empty): runs the tool when its facts are not
// cached, or waits for the probe of that binary already running. None when it cannot run; a failed or timed-out
// run is not remembered (the next call runs it again). Not for jobs: they use the calls below.
std::optional<ToolOptions> probe_tool(Tool tool, const std::filesystem::path& path = {});

// The facts of the program at `path` (the settled tool path when empty) known without running or waiting for
// it: kept in memory, cached for the same binary, or cached for the version its files tell (yt-dlp, ffmpeg, ffprobe).
// None when nothing is known yet; a background probe of that binary is then asked for (once the warm-up has started).
std::optional<ToolOptions> known_tool_options(Tool tool, const std::filesystem::path& path = {});

enum class Knowledge { Yes, No, Unknown };
// Whether the tool has `option`, from what is known without running it: its facts as above, else the version its
// files tell and the first version known to have the option. Never runs or waits for the tool. An option left
// out (No or Unknown) is logged once per tool version and option.
Knowledge tool_knows(Tool tool, const std::string& option, const std::filesystem::path& path = {});

// True only when it is known that the settled tool has `option` (tool_knows answers Yes): an option whose
// absence is harmless is passed only then, so a tool that could not be probed is never given one it may lack.
bool tool_supports(Tool tool, const std::string& option);

// Further facts of a binary, each the output of one more run of the tool, cached in the same entry as its
// version and options under the identity of the binary that gave it:
inline constexpr const char* FACT_PALETTEGEN_HELP = "ffmpeg -h filter=palettegen";  // the GIF palette's ranges
inline constexpr const char* FACT_PALETTEUSE_HELP = "ffmpeg -h filter=paletteuse";  // its dithering methods
// The fact's text for the program at `path` (the settled tool path when empty); none when it cannot run. Runs the
// tool when the fact is not cached: not for jobs, which use known_tool_fact.
std::optional<std::string> tool_fact(const std::string& name, const std::filesystem::path& path = {});
// The fact's text when known without running the tool (memory, the cache of the same binary); none otherwise,
// and a background probe of it is then asked for (once the warm-up has started).
std::optional<std::string> known_tool_fact(const std::string& name, const std::filesystem::path& path = {});
// The release of the program at `path` (the settled tool path when empty) known without running it: from its
// probed facts or the version its files tell ("2023.03.04" for yt-dlp, "5.1.9-0+deb12u1" for ffmpeg and
// ffprobe). None when neither tells it; never asks for a probe.
std::optional<std::string> known_tool_version(Tool tool, const std::filesystem::path& path = {});

// Reads the facts that jobs use (yt-dlp's and ffprobe's options, then ffmpeg's palette filters) on background
// threads at low priority, once per process: the window calls it once its page has loaded. The later runs wait
// while a tool runs for the user. From then on, binaries that known_tool_options met unknown are probed there
// too. Returns at once; a probe_tool caller meanwhile waits for the running probe of that binary instead of
// starting its own.
void warm_tool_facts();
// Shutdown: no further probe starts, and the one running ends before this returns (the warm-up's thread
// reads state that the end of the process destroys).
void finish_tool_facts_warmup();

// Option names found in a help text (exposed for tests).
std::set<std::string> parse_help_options(const std::string& help);

// Forget the in-memory results (tests).
void clear_probe_memory();

}  // namespace tarv::tools
