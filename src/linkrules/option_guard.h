// The guard against yt-dlp options injected through a stray quote in a command text: the application
// never writes these options itself, so any occurrence refuses the run. Pure; any thread.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::download {

extern const std::set<std::string> DANGEROUS_YTDLP_FLAGS_EXACT;          // {"-P", "-a", "--paths"}
extern const std::vector<std::string> DANGEROUS_YTDLP_FLAG_PREFIXES;     // "--exec", "--config-location", ...
// Full long names of options that run a program or write a chosen file (refused as well).
extern const std::set<std::string> DANGEROUS_YTDLP_LONG_OPTIONS;

// The long option names the installed yt-dlp knows (from its --help), used to resolve the unique
// abbreviations that yt-dlp accepts ("--config-loc" is "--config-locations").
struct YtdlpOptionTable {
  std::set<std::string> long_options;  // "--format", "--exec", ... lower-case
};

// Every "--name" token of a yt-dlp --help text.
YtdlpOptionTable parse_ytdlp_help_options(std::string_view help_text);

// The first dangerous argument (trimmed, case kept), or none. With `known` the long options are also
// resolved as yt-dlp resolves abbreviations; without it an abbreviation that could stand for a dangerous
// option is refused.
std::optional<std::string> find_dangerous_ytdlp_arg(const std::vector<std::string>& args,
                                                    const YtdlpOptionTable* known = nullptr);

// Options that write a file of their own outside the job: a --download-archive, a second -o/--output or
// one with a type prefix ("infojson:", "thumbnail:" ...) that does not resolve inside the folder of the
// first output template (relative names against `cwd`; without any template the folder is `cwd`).
// Gives the offending argument (the option itself), or none. Abbreviations are resolved as above.
std::optional<std::string> find_out_of_job_write(const std::vector<std::string>& args, const std::string& cwd,
                                                 const YtdlpOptionTable* known = nullptr);

// A produced file whose name a tool would read as its own configuration ("yt-dlp.conf", "config.txt" in a
// yt-dlp folder, ".gallery-dl.conf", "gallery-dl.conf").
bool is_tool_config_name(const std::string& path);

}  // namespace tarv::download
