#include "linkrules/option_guard.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "linkrules/output_rules.h"
#include "foundation/regex.h"
#include "foundation/text.h"

namespace tarv::download {

const std::set<std::string> DANGEROUS_YTDLP_FLAGS_EXACT = {"-P", "-a", "-U", "--paths"};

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
    "--load-info",        "--avconv-location",
    // Cookies are handed over by the application itself; the cache and the program's own updates belong to
    // the application, never to a command text.
    "--cookies",          "--cache-dir",       "--rm-cache-dir",         "--update",
    "--update-to"};

namespace {

// Real options that are a strict prefix of a dangerous one: exact names win in yt-dlp's resolution, so
// they must stay allowed even when the installed option list is not known.
const std::set<std::string> SAFE_PREFIX_OPTIONS = {"--print", "--netrc"};

using foundation::starts_with;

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
        if (arg[i] == 'a' || arg[i] == 'P' || arg[i] == 'U') return arg;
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

namespace {

namespace fs = std::filesystem;

// The output types yt-dlp accepts in front of a template ("infojson:%(title)s.json").
const std::set<std::string> OUTPUT_TYPES = {"subtitle",    "thumbnail",      "description", "annotation",
                                            "infojson",    "link",           "pl_thumbnail", "pl_description",
                                            "pl_infojson", "chapter",        "pl_video"};

// The full name a long option stands for, when it is (or abbreviates only) `full`. Without the installed
// list any prefix of `full` counts as it (the safe reading).
bool names_option(const std::string& name, const std::string& full, const YtdlpOptionTable* known) {
  if (name == full) return true;
  if (name.size() < 3 || name.size() >= full.size() || !starts_with(full, name)) return false;
  if (!known) return true;
  if (known->long_options.count(name)) return false;
  for (const auto& o : known->long_options)
    if (o != full && o.size() > name.size() && starts_with(o, name)) return true;  // ambiguous: refused anyway
  return true;
}

fs::path resolved(const std::string& path, const fs::path& base) {
  fs::path p(path);
  if (!path.empty() && path[0] == '~') {
    const char* home = std::getenv("HOME");
    p = fs::path(home ? home : "") / path.substr(path.size() > 1 && path[1] == '/' ? 2 : 1);
  }
  if (p.is_relative()) p = base / p;
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p.lexically_normal(), ec);
  return ec ? p.lexically_normal() : c.lexically_normal();
}

bool inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (const auto& d : folder) {
    if (d.empty() || d == ".") continue;  // a trailing separator
    if (f == file.end() || *f != d) return false;
    ++f;
  }
  return f != file.end();
}

}  // namespace

std::optional<std::string> find_out_of_job_write(const std::vector<std::string>& args, const std::string& cwd,
                                                 const YtdlpOptionTable* known) {
  struct Write {
    std::string option;
    std::string value;
    bool archive;
  };
  std::vector<Write> writes;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    std::string name, value;
    bool has_value = false;
    if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
      auto eq = a.find('=');
      name = a.substr(0, eq);
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
        has_value = true;
      }
    } else if (a.size() >= 2 && a[0] == '-' && a[1] == 'o') {
      name = "--output";
      if (a.size() > 2) {
        value = a.substr(2);
        has_value = true;
      }
    } else {
      continue;
    }
    bool archive = names_option(name, "--download-archive", known);
    bool output = name == "--output" || (!archive && names_option(name, "--output", known) &&
                                         !(known && known->long_options.count(name)));
    if (!archive && !output) continue;
    if (!has_value) {
      if (i + 1 >= args.size()) continue;  // yt-dlp refuses a missing value itself
      value = args[++i];
    }
    writes.push_back({a.substr(0, a.find('=')), value, archive});
  }
  const fs::path base = cwd.empty() ? fs::current_path() : fs::path(cwd);
  auto typed_path = [](const std::string& v, bool* typed) {
    auto colon = v.find(':');
    *typed = colon != std::string::npos && OUTPUT_TYPES.count(ascii_lower(v.substr(0, colon))) > 0;
    return *typed ? v.substr(colon + 1) : v;
  };
  // The job's folder: that of the first plain output template (yt-dlp's own default is the working folder).
  std::optional<size_t> first;
  fs::path folder = resolved(".", base);
  for (size_t k = 0; k < writes.size() && !first; ++k) {
    bool typed = false;
    std::string path = typed_path(writes[k].value, &typed);
    if (!writes[k].archive && !typed) {
      first = k;
      folder = resolved(path, base).parent_path();
    }
  }
  for (size_t k = 0; k < writes.size(); ++k) {
    if (first && k == *first) continue;
    bool typed = false;
    std::string path = writes[k].archive ? writes[k].value : typed_path(writes[k].value, &typed);
    if (path.empty() || !inside(resolved(path, base), folder)) return writes[k].option;
  }
  return std::nullopt;
}

bool is_tool_config_name(const std::string& path) {
  fs::path p(path);
  std::string name = p.filename().string();
  if (name == "yt-dlp.conf" || name == ".gallery-dl.conf" || name == "gallery-dl.conf") return true;
  std::string parent = p.parent_path().filename().string();
  return name == "config.txt" && (parent == "yt-dlp" || parent == ".yt-dlp");
}

}  // namespace tarv::download
