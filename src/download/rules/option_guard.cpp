#include "download/rules/option_guard.h"

#include <cctype>

#include "download/rules/output_rules.h"
#include "foundation/regex.h"

namespace tarv::download {

const std::set<std::string> DANGEROUS_YTDLP_FLAGS_EXACT = {"-P", "-a", "--paths"};

const std::vector<std::string> DANGEROUS_YTDLP_FLAG_PREFIXES = {"--exec", "--config-location", "--parse-metadata",
                                                                "--batch-file", "--load-info-json"};

// Options that make yt-dlp run a program, load code or a configuration, or write a file of the caller's
// choosing, besides the prefixes above. Their aliases are listed too, since yt-dlp accepts either.
const std::set<std::string> DANGEROUS_YTDLP_LONG_OPTIONS = {
    "--paths",            "--exec",            "--exec-before-download", "--config-location",
    "--config-locations", "--parse-metadata",  "--batch-file",           "--load-info-json",
    "--ffmpeg-location",  "--downloader",      "--external-downloader",  "--downloader-args",
    "--external-downloader-args", "--netrc-cmd", "--print-to-file",      "--plugin-dirs",
    "--use-postprocessor", "--postprocessor-args", "--ppa",              "--alias"};

namespace {

// Real options that are a strict prefix of a dangerous one: exact names win in yt-dlp's resolution, so
// they must stay allowed even when the installed option list is not known.
const std::set<std::string> SAFE_PREFIX_OPTIONS = {"--print", "--netrc"};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool dangerous_long_name(const std::string& lowered_name, const YtdlpOptionTable* known) {
  for (const auto& p : DANGEROUS_YTDLP_FLAG_PREFIXES)
    if (starts_with(lowered_name, p)) return true;
  if (DANGEROUS_YTDLP_LONG_OPTIONS.count(lowered_name)) return true;
  // An exact option name is never read as an abbreviation of a longer one.
  if (known ? known->long_options.count(lowered_name) > 0 : SAFE_PREFIX_OPTIONS.count(lowered_name) > 0)
    return false;
  // yt-dlp takes any unique prefix of a long option as that option. A prefix of a dangerous option is
  // refused; when it is ambiguous yt-dlp itself refuses to run, so refusing here loses nothing.
  for (const auto& d : DANGEROUS_YTDLP_LONG_OPTIONS)
    if (d.size() > lowered_name.size() && starts_with(d, lowered_name)) return true;
  return false;
}

}  // namespace

YtdlpOptionTable parse_ytdlp_help_options(std::string_view help_text) {
  static const foundation::Regex re(R"((?<![\w-])--[A-Za-z0-9][A-Za-z0-9-]*)");
  YtdlpOptionTable t;
  for (const auto& m : re.find_all(help_text)) t.long_options.insert(ascii_lower(m.group(0)));
  return t;
}

std::optional<std::string> find_dangerous_ytdlp_arg(const std::vector<std::string>& args,
                                                    const YtdlpOptionTable* known) {
  for (const auto& raw : args) {
    std::string arg = strip(raw);
    std::string lowered = ascii_lower(arg);
    if (DANGEROUS_YTDLP_FLAGS_EXACT.count(arg)) return arg;
    if (starts_with(lowered, "--paths=")) return arg;
    if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
      for (size_t i = 1; i < arg.size() && std::isalpha(static_cast<unsigned char>(arg[i])); ++i)
        if (arg[i] == 'a' || arg[i] == 'P') return arg;
    }
    for (const auto& p : DANGEROUS_YTDLP_FLAG_PREFIXES)
      if (starts_with(lowered, p)) return arg;
    if (arg.size() > 2 && starts_with(arg, "--")) {
      std::string name = lowered.substr(0, lowered.find('='));
      if (dangerous_long_name(name, known)) return arg;
    }
  }
  return std::nullopt;
}

}  // namespace tarv::download
