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
    "--use-postprocessor", "--postprocessor-args", "--ppa",              "--alias",
    "--load-info",        "--avconv-location"};

namespace {

// Real options that are a strict prefix of a dangerous one: exact names win in yt-dlp's resolution, so
// they must stay allowed even when the installed option list is not known.
const std::set<std::string> SAFE_PREFIX_OPTIONS = {"--print", "--netrc"};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_dangerous_name(const std::string& name) {
  for (const auto& p : DANGEROUS_YTDLP_FLAG_PREFIXES)
    if (starts_with(name, p)) return true;
  return DANGEROUS_YTDLP_LONG_OPTIONS.count(name) > 0;
}

bool dangerous_long_name(const std::string& name, const YtdlpOptionTable* known) {
  if (is_dangerous_name(name)) return true;
  if (known) {
    // An exact option name is never read as an abbreviation of a longer one.
    if (known->long_options.count(name)) return false;
    // yt-dlp takes a unique prefix of a long option (or of several names of one option) as that option.
    // Refused when any option it could stand for is dangerous; when it is ambiguous yt-dlp refuses to run
    // anyway, so refusing here loses nothing.
    bool any = false;
    for (const auto& o : known->long_options) {
      if (o.size() > name.size() && starts_with(o, name)) {
        any = true;
        if (is_dangerous_name(o)) return true;
      }
    }
    if (any) return false;
  } else if (SAFE_PREFIX_OPTIONS.count(name)) {
    return false;
  }
  // Without the installed list (or for a name it does not know): a prefix of a dangerous option is refused.
  for (const auto& d : DANGEROUS_YTDLP_LONG_OPTIONS)
    if (d.size() > name.size() && starts_with(d, name)) return true;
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
      // yt-dlp's option names are case-sensitive: the resolution works on the name as written (the
      // lower-case prefix rules above already caught the case-insensitive forms).
      std::string name = arg.substr(0, arg.find('='));
      if (dangerous_long_name(name, known)) return arg;
    }
  }
  return std::nullopt;
}

}  // namespace tarv::download
