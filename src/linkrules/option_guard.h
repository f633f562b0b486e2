// The guard against yt-dlp options injected through a stray quote in a command text: the application
// never writes these options itself, so any occurrence refuses the run. Pure; any thread.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/option_help.h"

namespace tarv::linkrules {

struct PageCommandRules;

extern const std::set<std::string> DANGEROUS_YTDLP_FLAGS_EXACT;       // {"-P", "-a", "--paths"}
extern const std::vector<std::string> DANGEROUS_YTDLP_FLAG_PREFIXES;  // "--exec", "--config-location", ...
// Full long names of options that run a program or write a chosen file (refused as well).
extern const std::set<std::string> DANGEROUS_YTDLP_LONG_OPTIONS;

// The option table of the installed yt-dlp, read from its --help once per binary (the tool facts), with the
// options and aliases it keeps out of its help (known from the version Debian ships) added: every name it
// answers to, which option each name belongs to, and how many values each option takes.
struct YtdlpOptionTable {
  std::set<std::string> long_options;                     // "--format", "--exec", aliases included
  std::map<std::string, std::string> main_name;           // every name ("-o", "--external-downloader") -> main
  std::map<std::string, int> values;                      // main name -> values it takes (0: a flag)
  std::map<std::string, std::vector<std::string>> names;  // main name -> every name of the option
};

// The table of a help text's options, with the hidden ones added.
YtdlpOptionTable ytdlp_option_table(const std::vector<foundation::HelpOption>& help_options);
// The same straight from a yt-dlp --help text.
YtdlpOptionTable parse_ytdlp_help_options(std::string_view help_text);
// The table of the yt-dlp version Debian ships, for when the installed one cannot be asked.
const YtdlpOptionTable& builtin_ytdlp_options();

// One argument (or part of one) as yt-dlp reads it: an option with its values, or a positional argument.
// Read as yt-dlp's option parser reads a command line: "--" ends the options; a long option is its exact
// name or a unique abbreviation, its value after "=" or in the next arguments; a one-dash word is a run of
// flags ending at the first option that takes a value, whose value is the rest of the word or the next
// argument ("-io x" is "-i" and "-o x", "-pX" is "-p X"). A name the table cannot resolve is kept as written
// (`known` false); yt-dlp reads it as a link, and an "=value" after it as the next argument.
struct YtdlpArg {
  std::string written;              // the argument as written ("-io", "--out=x", "https://...")
  std::string name;                 // main name ("--output"); the name as written when unknown; empty: positional
  std::vector<std::string> values;  // the option's values
  bool known = false;
};
std::vector<YtdlpArg> read_ytdlp_args(const std::vector<std::string>& args, const YtdlpOptionTable& table);

// The first dangerous argument (trimmed, case kept), or none. Options are read as above with `known` (the
// built-in table without it); a name that cannot be resolved and could stand for a dangerous option is
// refused.
std::optional<std::string> find_dangerous_ytdlp_arg(const std::vector<std::string>& args,
                                                    const YtdlpOptionTable* known = nullptr);

// The text of a refused argument as it may be logged or shown: the values of secret options inside it
// ("-Up<password>") replaced by "***", then the usual masking.
std::string refused_option_for_log(const std::string& refused, const YtdlpOptionTable* known = nullptr);

// Options that write where the job does not: every -o/--output (typed, a comma list of types, the default
// template), -P/--paths (home, temp and the output types) and --download-archive, read as yt-dlp reads them
// (environment variables and the home folder expanded by `rules`, a relative name against `cwd`), must lie in
// the job's folder: that of the first plain output template, itself a folder where a page's job may write
// (linkrules/page_commands.h output_folder_problem), or `cwd` without one. A template's folder is literal text
// (a field, such as a title, could be ".."), and no part of any of them is "." or ".." or hidden. Gives the
// offending argument (the option itself), or none. Options are read as above; `rules` default to this
// process's (page_command_rules).
std::optional<std::string> find_out_of_job_write(const std::vector<std::string>& args, const std::string& cwd,
                                                 const YtdlpOptionTable* known = nullptr,
                                                 const PageCommandRules* rules = nullptr);

// Whether a yt-dlp run sends its requests where its link says, as the program's own runs do: every option is
// one that leaves the route alone (the format, the output, the program's own additions), nothing that names a
// proxy, another address, weaker certificate checks or plain HTTP. A stored site session goes only with such
// a run. Options are read as above; a text that cannot be read keeps nothing.
bool keeps_request_routes(const std::vector<std::string>& args, const YtdlpOptionTable* known = nullptr);

// A produced file whose name a tool would read as its own configuration: every name yt-dlp and gallery-dl
// try in the folders they search ("yt-dlp.conf", "yt-dlp.conf.txt", "config" or "config.txt" in a yt-dlp
// folder, ".gallery-dl.conf", "gallery-dl.conf", "config.json" in a gallery-dl folder), in any case.
bool is_tool_config_name(const std::string& path);

}  // namespace tarv::linkrules
