#include "linkrules/option_guard.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <filesystem>

#include "linkrules/output_rules.h"
#include "linkrules/page_commands.h"
#include "linkrules/page_paths.h"
#include "foundation/masking.h"
#include "foundation/os_files.h"
#include "foundation/text.h"

namespace tarv::linkrules {

const std::set<std::string> DANGEROUS_YTDLP_FLAGS_EXACT = {"-P", "-a", "-U", "--paths"};

const std::vector<std::string> DANGEROUS_YTDLP_FLAG_PREFIXES = {"--exec", "--config-location", "--parse-metadata",
                                                                "--batch-file", "--load-info-json"};

// Options that make yt-dlp run a program, load code or a configuration, or write a file of the caller's
// choosing, besides the prefixes above. Their aliases are listed too, since yt-dlp accepts either.
const std::set<std::string> DANGEROUS_YTDLP_LONG_OPTIONS = {
    "--paths", "--exec", "--exec-before-download", "--config-location", "--config-locations", "--parse-metadata",
    "--batch-file", "--load-info-json", "--ffmpeg-location", "--downloader", "--external-downloader",
    "--downloader-args", "--external-downloader-args", "--netrc-cmd", "--print-to-file", "--plugin-dirs",
    "--use-postprocessor", "--postprocessor-args", "--ppa", "--alias", "--load-info", "--avconv-location",
    // Cookies are handed over by the application itself; the cache and the program's own updates belong to
    // the application, never to a command text.
    "--cookies", "--cache-dir", "--rm-cache-dir", "--update", "--update-to"};

namespace {

// Real options that are a strict prefix of a dangerous one: exact names win in yt-dlp's resolution, so
// they must stay allowed even when the installed option list is not known.
const std::set<std::string> SAFE_PREFIX_OPTIONS = {"--print", "--netrc"};

using foundation::starts_with;

bool is_dangerous_name(const std::string& name) {
  for (const auto& p : DANGEROUS_YTDLP_FLAG_PREFIXES)
    if (starts_with(name, p)) return true;
  return DANGEROUS_YTDLP_LONG_OPTIONS.count(name) > 0 || DANGEROUS_YTDLP_FLAGS_EXACT.count(name) > 0;
}

// The options of yt-dlp 2023.03.04 (Debian's), each as "names values;", those its help leaves out included.
constexpr const char* BUILTIN_YTDLP_OPTIONS = R"(
-h --help 0;--version 0;-U --update 0;--no-update 0;--update-to 1;-i --ignore-errors 0;
--no-abort-on-error 0;--abort-on-error --no-ignore-errors 0;--dump-user-agent 0;--list-extractors 0;
--extractor-descriptions 0;--use-extractors --ies 1;--default-search 1;--ignore-config --no-config 0;
--no-config-locations 0;--config-locations 1;--flat-playlist 0;--no-flat-playlist 0;--live-from-start 0;
--no-live-from-start 0;--wait-for-video 1;--no-wait-for-video 0;--mark-watched 0;--no-mark-watched 0;
--no-colors --no-colours 0;--compat-options 1;--alias 2;--proxy 1;--socket-timeout 1;--source-address 1;
-4 --force-ipv4 0;-6 --force-ipv6 0;--enable-file-urls 0;--geo-verification-proxy 1;--geo-bypass 0;
--no-geo-bypass 0;--geo-bypass-country 1;--geo-bypass-ip-block 1;-I --playlist-items 1;--min-filesize 1;
--max-filesize 1;--date 1;--datebefore 1;--dateafter 1;--match-filters 1;--no-match-filter 0;
--break-match-filters 1;--no-break-match-filters 0;--no-playlist 0;--yes-playlist 0;--age-limit 1;
--download-archive 1;--no-download-archive 0;--max-downloads 1;--break-on-existing 0;--break-per-input 0;
--no-break-per-input 0;--skip-playlist-after-errors 1;-N --concurrent-fragments 1;
-r --limit-rate --rate-limit 1;--throttled-rate 1;-R --retries 1;--file-access-retries 1;
--fragment-retries 1;--retry-sleep 1;--skip-unavailable-fragments --no-abort-on-unavailable-fragments 0;
--abort-on-unavailable-fragments --no-skip-unavailable-fragments 0;--keep-fragments 0;--no-keep-fragments 0;
--buffer-size 1;--resize-buffer 0;--no-resize-buffer 0;--http-chunk-size 1;--playlist-random 0;
--lazy-playlist 0;--no-lazy-playlist 0;--xattr-set-filesize 0;--hls-use-mpegts 0;--no-hls-use-mpegts 0;
--download-sections 1;--downloader --external-downloader 1;--downloader-args --external-downloader-args 1;
-a --batch-file 1;--no-batch-file 0;-P --paths 1;-o --output 1;--output-na-placeholder 1;
--restrict-filenames 0;--no-restrict-filenames 0;--windows-filenames 0;--no-windows-filenames 0;
--trim-filenames --trim-file-names 1;-w --no-overwrites 0;--force-overwrites --yes-overwrites 0;
--no-force-overwrites 0;-c --continue 0;--no-continue 0;--part 0;--no-part 0;--mtime 0;--no-mtime 0;
--write-description 0;--no-write-description 0;--write-info-json 0;--no-write-info-json 0;
--write-playlist-metafiles 0;--no-write-playlist-metafiles 0;--clean-info-json --clean-infojson 0;
--no-clean-info-json --no-clean-infojson 0;--write-comments --get-comments 0;
--no-write-comments --no-get-comments 0;--load-info-json --load-info 1;--cookies 1;--no-cookies 0;
--cookies-from-browser 1;--no-cookies-from-browser 0;--cache-dir 1;--no-cache-dir 0;--rm-cache-dir 0;
--write-thumbnail 0;--no-write-thumbnail 0;--write-all-thumbnails 0;--list-thumbnails 0;--write-link 0;
--write-url-link 0;--write-webloc-link 0;--write-desktop-link 0;-q --quiet 0;--no-warnings 0;
-s --simulate 0;--no-simulate 0;--ignore-no-formats-error 0;--no-ignore-no-formats-error 0;
--skip-download --no-download 0;-O --print 1;--print-to-file 2;-j --dump-json 0;-J --dump-single-json 0;
--force-write-archive --force-write-download-archive --force-download-archive 0;--newline 0;--no-progress 0;
--progress 0;--console-title 0;--progress-template 1;-v --verbose 0;
--dump-pages --dump-intermediate-pages 0;--write-pages 0;--print-traffic --dump-headers 0;--encoding 1;
--legacy-server-connect 0;--no-check-certificates 0;--prefer-insecure --prefer-unsecure 0;--add-headers 1;
--bidi-workaround 0;--sleep-requests 1;--sleep-interval --min-sleep-interval 1;--max-sleep-interval 1;
--sleep-subtitles 1;-f --format 1;-S --format-sort 1;--format-sort-force --S-force 0;
--no-format-sort-force 0;--video-multistreams 0;--no-video-multistreams 0;--audio-multistreams 0;
--no-audio-multistreams 0;--prefer-free-formats 0;--no-prefer-free-formats 0;--check-formats 0;
--check-all-formats 0;--no-check-formats 0;-F --list-formats 0;--merge-output-format 1;
--write-subs --write-srt 0;--no-write-subs --no-write-srt 0;--write-auto-subs --write-automatic-subs 0;
--no-write-auto-subs --no-write-automatic-subs 0;--list-subs 0;--sub-format 1;--sub-langs --srt-langs 1;
-u --username 1;-p --password 1;-2 --twofactor 1;-n --netrc 0;--netrc-location 1;--video-password 1;
--ap-mso 1;--ap-username 1;--ap-password 1;--ap-list-mso 0;--client-certificate 1;
--client-certificate-key 1;--client-certificate-password 1;-x --extract-audio 0;--audio-format 1;
--audio-quality 1;--remux-video 1;--recode-video 1;--postprocessor-args --ppa 1;-k --keep-video 0;
--no-keep-video 0;--post-overwrites 0;--no-post-overwrites 0;--embed-subs 0;--no-embed-subs 0;
--embed-thumbnail 0;--no-embed-thumbnail 0;--embed-metadata --add-metadata 0;
--no-embed-metadata --no-add-metadata 0;--embed-chapters --add-chapters 0;
--no-embed-chapters --no-add-chapters 0;--embed-info-json 0;--no-embed-info-json 0;--parse-metadata 1;
--replace-in-metadata 3;--xattrs --xattr 0;--concat-playlist 1;--fixup 1;
--ffmpeg-location --avconv-location 1;--exec 1;--no-exec 0;
--convert-subs --convert-sub --convert-subtitles 1;--convert-thumbnails 1;--split-chapters --split-tracks 0;
--no-split-chapters --no-split-tracks 0;--remove-chapters 1;--no-remove-chapters 0;
--force-keyframes-at-cuts 0;--no-force-keyframes-at-cuts 0;--use-postprocessor 1;--sponsorblock-mark 1;
--sponsorblock-remove 1;--sponsorblock-chapter-title 1;--no-sponsorblock 0;--sponsorblock-api 1;
--extractor-retries 1;--allow-dynamic-mpd --no-ignore-dynamic-mpd 0;
--ignore-dynamic-mpd --no-allow-dynamic-mpd 0;--hls-split-discontinuity 0;--no-hls-split-discontinuity 0;
--extractor-args 1;--force-generic-extractor 0;--cn-verification-proxy 1;--playlist-start 1;
--playlist-end 1;--match-title 1;--reject-title 1;--min-views 1;--max-views 1;--break-on-reject 0;
--include-ads 0;--no-include-ads 0;--test 0;--playlist-reverse 0;--no-playlist-reverse 0;
--hls-prefer-native 0;--hls-prefer-ffmpeg 0;--id 0;--autonumber-size 1;--autonumber-start 1;
--write-annotations 0;--no-write-annotations 0;-g --get-url 0;-e --get-title 0;--get-id 0;--get-thumbnail 0;
--get-description 0;--get-duration 0;--get-filename 0;--get-format 0;--print-json 0;--load-pages 0;
--youtube-print-sig-code 0;-C --call-home 0;--no-call-home 0;--user-agent 1;--referer 1;--all-formats 0;
--list-formats-as-table 0;--list-formats-old --no-list-formats-as-table 0;--allow-unplayable-formats 0;
--no-allow-unplayable-formats 0;--all-subs 0;--metadata-from-title 1;--prefer-avconv --no-prefer-ffmpeg 0;
--prefer-ffmpeg --no-prefer-avconv 0;--exec-before-download 1;--no-exec-before-download 0;--sponskrub 0;
--no-sponskrub 0;--sponskrub-cut 0;--no-sponskrub-cut 0;--sponskrub-force 0;--no-sponskrub-force 0;
--sponskrub-location 1;--sponskrub-args 1;--youtube-include-dash-manifest --no-youtube-skip-dash-manifest 0;
--youtube-skip-dash-manifest --no-youtube-include-dash-manifest 0;
--youtube-include-hls-manifest --no-youtube-skip-hls-manifest 0;
--youtube-skip-hls-manifest --no-youtube-include-hls-manifest 0;)";

void add_option(YtdlpOptionTable& t, const std::vector<std::string>& names, int values) {
  // A name the table already knows keeps its option; the new names join that option as aliases.
  std::string main;
  for (const auto& n : names)
    if (auto it = t.main_name.find(n); it != t.main_name.end()) {
      main = it->second;
      break;
    }
  if (main.empty()) {
    for (const auto& n : names)
      if (starts_with(n, "--")) {
        main = n;
        break;
      }
    if (main.empty() && !names.empty()) main = names.front();
    if (main.empty()) return;
    t.values[main] = values;
  }
  for (const auto& n : names) {
    if (!t.main_name.emplace(n, main).second) continue;
    t.names[main].push_back(n);
    if (starts_with(n, "--")) t.long_options.insert(n);
  }
}

std::vector<foundation::HelpOption> builtin_entries() {
  std::vector<foundation::HelpOption> out;
  std::string_view text = BUILTIN_YTDLP_OPTIONS;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos) break;
    std::string_view item = text.substr(pos, end - pos);
    pos = end + 1;
    std::vector<std::string> words;
    size_t k = 0;
    while (k < item.size()) {
      while (k < item.size() && std::isspace(static_cast<unsigned char>(item[k]))) ++k;
      size_t w = k;
      while (k < item.size() && !std::isspace(static_cast<unsigned char>(item[k]))) ++k;
      if (k > w) words.emplace_back(item.substr(w, k - w));
    }
    if (words.size() < 2) continue;
    foundation::HelpOption o;
    o.values = std::stoi(words.back());
    words.pop_back();
    o.names = std::move(words);
    out.push_back(std::move(o));
  }
  return out;
}

// The main option a long name stands for: its exact name, or the one option that every name it begins
// belongs to (yt-dlp takes an abbreviation of several aliases of one option as that option). None when the
// name is unknown or ambiguous.
std::optional<std::string> resolve_long(const std::string& name, const YtdlpOptionTable& t) {
  if (auto it = t.main_name.find(name); it != t.main_name.end()) return it->second;
  std::optional<std::string> found;
  for (auto it = t.long_options.lower_bound(name); it != t.long_options.end() && starts_with(*it, name); ++it) {
    const std::string& main = t.main_name.at(*it);
    if (found && *found != main) return std::nullopt;
    found = main;
  }
  return found;
}

// A long name the table cannot resolve that could stand for a dangerous option: a prefix of one (an
// ambiguous abbreviation makes yt-dlp refuse to run anyway, so refusing it loses nothing), or a dangerous
// name in another case.
bool unresolved_long_is_dangerous(const std::string& written, const YtdlpOptionTable& t) {
  const std::string name = written.substr(0, written.find('='));
  const std::string lowered = ascii_lower(name);
  for (const auto& p : DANGEROUS_YTDLP_FLAG_PREFIXES)
    if (starts_with(lowered, p)) return true;
  if (starts_with(ascii_lower(written), "--paths=")) return true;
  if (is_dangerous_name(name)) return true;
  bool any = false;
  for (auto it = t.long_options.lower_bound(name); it != t.long_options.end() && starts_with(*it, name); ++it) {
    any = true;
    for (const auto& n : t.names.at(t.main_name.at(*it)))
      if (is_dangerous_name(n)) return true;
  }
  if (any || SAFE_PREFIX_OPTIONS.count(name)) return false;
  for (const auto& d : DANGEROUS_YTDLP_LONG_OPTIONS)
    if (d.size() > name.size() && starts_with(d, name)) return true;
  return false;
}

bool option_is_dangerous(const YtdlpArg& a, const YtdlpOptionTable& t) {
  if (a.name.empty()) return false;
  if (!a.known) return starts_with(a.written, "--") && unresolved_long_is_dangerous(a.written, t);
  for (const auto& n : t.names.at(a.name))
    if (is_dangerous_name(n)) return true;
  return false;
}

bool is_secret_option(const std::string& main, const YtdlpOptionTable& t) {
  const auto& secrets = foundation::secret_flags();
  for (const auto& n : t.names.at(main))
    if (std::find(secrets.begin(), secrets.end(), n) != secrets.end()) return true;
  return false;
}

}  // namespace

YtdlpOptionTable ytdlp_option_table(const std::vector<foundation::HelpOption>& help_options) {
  YtdlpOptionTable t;
  for (const auto& o : help_options) add_option(t, o.names, o.values);
  // What the help leaves out: the hidden options and aliases of the shipped version.
  static const std::vector<foundation::HelpOption> builtin = builtin_entries();
  for (const auto& o : builtin) add_option(t, o.names, o.values);
  return t;
}

YtdlpOptionTable parse_ytdlp_help_options(std::string_view help_text) {
  return ytdlp_option_table(foundation::parse_option_help(help_text));
}

const YtdlpOptionTable& builtin_ytdlp_options() {
  static const YtdlpOptionTable t = ytdlp_option_table({});
  return t;
}

std::vector<YtdlpArg> read_ytdlp_args(const std::vector<std::string>& args, const YtdlpOptionTable& t) {
  std::vector<YtdlpArg> out;
  std::deque<std::string> rest(args.begin(), args.end());
  auto take = [&](YtdlpArg& a, int n) {
    for (int k = 0; k < n && !rest.empty(); ++k) {
      a.values.push_back(rest.front());
      rest.pop_front();
    }
  };
  while (!rest.empty()) {
    std::string arg = rest.front();
    rest.pop_front();
    if (arg == "--") break;
    YtdlpArg a;
    a.written = arg;
    if (starts_with(arg, "--")) {
      const size_t eq = arg.find('=');
      a.name = arg.substr(0, eq);
      // yt-dlp reads the text after "=" as the next argument, whatever the name turns out to be.
      if (eq != std::string::npos) rest.push_front(arg.substr(eq + 1));
      if (auto main = resolve_long(a.name, t)) {
        a.name = *main;
        a.known = true;
        const int n = t.values.at(*main);
        // A flag given "=value" stops yt-dlp with an error: the value is nothing more to read.
        if (n == 0 && eq != std::string::npos) rest.pop_front();
        take(a, n);
      }
      out.push_back(std::move(a));
    } else if (arg.size() > 1 && arg[0] == '-') {
      for (size_t i = 1; i < arg.size(); ++i) {
        YtdlpArg f;
        f.written = arg;
        f.name = std::string("-") + arg[i];
        auto it = t.main_name.find(f.name);
        if (it == t.main_name.end()) {
          // yt-dlp stops reading the word at a letter it does not know; reading on sees every letter that
          // another version could take as an option.
          out.push_back(std::move(f));
          continue;
        }
        f.name = it->second;
        f.known = true;
        const int n = t.values.at(f.name);
        if (n == 0) {
          out.push_back(std::move(f));
          continue;
        }
        // The first option that takes a value ends the word: the rest of it is that value.
        if (i + 1 < arg.size()) {
          f.values.push_back(arg.substr(i + 1));
          take(f, n - 1);
        } else {
          take(f, n);
        }
        out.push_back(std::move(f));
        break;
      }
    } else {
      out.push_back(std::move(a));  // positional: a link
    }
  }
  return out;
}

std::optional<std::string> find_dangerous_ytdlp_arg(const std::vector<std::string>& args,
                                                    const YtdlpOptionTable* known) {
  const YtdlpOptionTable& t = known ? *known : builtin_ytdlp_options();
  for (const auto& a : read_ytdlp_args(args, t)) {
    if (option_is_dangerous(a, t)) return strip(a.written);
    // A word that yt-dlp takes as a link only because of the blanks around it ("  --paths ") is refused as
    // the option it shows: the text it came from is not what the page meant.
    if (a.name.empty()) {
      const std::string trimmed = strip(a.written);
      if (trimmed != a.written && starts_with(trimmed, "-"))
        if (auto inner = find_dangerous_ytdlp_arg({trimmed}, &t)) return inner;
    }
  }
  return std::nullopt;
}

std::string refused_option_for_log(const std::string& refused, const YtdlpOptionTable* known) {
  const YtdlpOptionTable& t = known ? *known : builtin_ytdlp_options();
  std::string text = strip(refused);
  // A long option is logged by its name, without its value.
  if (starts_with(text, "--")) return foundation::mask_secrets(text.substr(0, text.find('=')));
  if (text.size() > 1 && text[0] == '-') {
    // A run of flags: the value attached to a secret option in it is masked.
    for (size_t i = 1; i < text.size(); ++i) {
      auto it = t.main_name.find(std::string("-") + text[i]);
      if (it == t.main_name.end() || t.values.at(it->second) == 0) continue;
      if (i + 1 < text.size() && is_secret_option(it->second, t)) text = text.substr(0, i + 1) + "***";
      break;
    }
  }
  return foundation::mask_secrets(text);
}

namespace {

namespace fs = std::filesystem;

// The output types yt-dlp accepts in front of a template ("infojson:%(title)s.json").
const std::set<std::string> OUTPUT_TYPES = {"subtitle",    "thumbnail", "description",  "annotation",
                                            "infojson",    "link",      "pl_thumbnail", "pl_description",
                                            "pl_infojson", "chapter",   "pl_video"};

// A name the option table could not resolve that may abbreviate `full` (an ambiguous abbreviation makes
// yt-dlp stop anyway, so reading it as `full` is the safe reading).
bool could_abbreviate(const std::string& name, const std::string& full) {
  return name.size() >= 3 && name.size() < full.size() && starts_with(full, name);
}

// A value of -o or -P as yt-dlp's option parser reads it: a type or a comma list of types (any case) before the
// first colon, or none (the default template; the home path).
std::string without_types(const std::string& value, bool paths) {
  const size_t colon = value.find(':');
  if (colon == std::string::npos || colon == 0) return value;
  const std::string head = ascii_lower(value.substr(0, colon));
  size_t start = 0;
  for (;;) {
    const size_t comma = head.find(',', start);
    const std::string type = head.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!OUTPUT_TYPES.count(type) && !(paths && (type == "home" || type == "temp"))) return value;
    if (comma == std::string::npos) return value.substr(colon + 1);
    start = comma + 1;
  }
}

// The place a folder names on disk: its links resolved, for comparing folders.
fs::path real_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(folder, ec);
  return (ec ? folder : c).lexically_normal();
}

}  // namespace

std::optional<std::string> find_out_of_job_write(const std::vector<std::string>& args, const std::string& cwd,
                                                 const YtdlpOptionTable* known, const PageCommandRules* given) {
  enum class Kind { archive, output, paths };
  struct Write {
    std::string option;
    std::string value;
    Kind kind;
  };
  std::vector<Write> writes;
  const YtdlpOptionTable& t = known ? *known : builtin_ytdlp_options();
  const auto parsed = read_ytdlp_args(args, t);
  for (size_t k = 0; k < parsed.size(); ++k) {
    const YtdlpArg& a = parsed[k];
    if (a.name.empty()) continue;
    std::optional<Kind> kind;
    std::string value;
    auto named = [&](const std::string& full) { return a.known ? a.name == full : could_abbreviate(a.name, full); };
    if (a.known || starts_with(a.written, "--")) {
      if (named("--download-archive")) kind = Kind::archive;
      else if (named("--output")) kind = Kind::output;
      else if (named("--paths")) kind = Kind::paths;
    }
    if (!kind) continue;
    if (a.known) {
      if (a.values.empty()) continue;  // yt-dlp refuses a missing value itself
      value = a.values.front();
    } else {
      if (k + 1 >= parsed.size()) continue;
      value = parsed[k + 1].written;
    }
    writes.push_back(
        {starts_with(a.written, "--") ? a.written.substr(0, a.written.find('=')) : a.written, value, *kind});
  }
  if (writes.empty()) return std::nullopt;
  const PageCommandRules rules = given ? *given : page_command_rules();
  const fs::path base = cwd.empty() ? fs::current_path() : foundation::path_from_utf8(cwd);
  // Each write as yt-dlp resolves it: the folder it lands in (absolute, as written), once its text is expanded.
  // None when that folder cannot be known, or the name it writes there is hidden.
  auto place = [&](const Write& w, bool* plain) -> std::optional<fs::path> {
    std::string text = w.kind == Kind::archive ? w.value : without_types(w.value, w.kind == Kind::paths);
    if (plain) *plain = w.kind == Kind::output && text == w.value;
    if (w.kind == Kind::paths) text = foundation::trim(text);  // yt-dlp strips a path
    text = ytdlp_expand_template(text, rules);
    std::string folder = text, name = "(a folder)";
    if (w.kind == Kind::output) {
      // A template's folder is literal text: a field (a site's title) could be "..".
      auto literal = template_literal_folder(text, rules, &name);
      if (!literal) return std::nullopt;
      folder = *literal;
    } else if (w.kind == Kind::archive) {
      // An archive names its file outright ("%" is no field there).
      const fs::path p = foundation::path_from_utf8(text);
      folder = foundation::path_to_utf8(p.parent_path());
      name = foundation::path_to_utf8(p.filename());
    }
    if (name.empty() || name[0] == '.') return std::nullopt;
    const fs::path f = foundation::path_from_utf8(folder);
    return f.empty() ? base : f.is_relative() ? base / f : f;
  };
  // The job's folder: that of the first plain output template (yt-dlp's own default is the working folder),
  // where a page's job could write.
  fs::path job = base;
  for (const auto& w : writes) {
    bool plain = false;
    auto p = place(w, &plain);
    if (!plain) continue;
    if (!p || output_folder_problem(foundation::path_to_utf8(*p), rules)) return w.option;
    job = *p;
    break;
  }
  const fs::path real_job = real_folder(job);
  for (const auto& w : writes) {
    auto p = place(w, nullptr);
    if (!p || output_folder_problem(foundation::path_to_utf8(*p), rules)) return w.option;
    const fs::path real = real_folder(*p);
    if (real != real_job && !lies_inside_folder(real, real_job)) return w.option;
  }
  return std::nullopt;
}

bool keeps_request_routes(const std::vector<std::string>& args, const YtdlpOptionTable* known) {
  // The page's options and the program's own; each leaves where and how the requests go as they are.
  static const std::set<std::string> ROUTE_KEEPING = {"--format",
                                                      "--output",
                                                      "--print-to-file",
                                                      "--load-info-json",
                                                      "--playlist-items",
                                                      "--no-playlist",
                                                      "--yes-playlist",
                                                      "--extract-audio",
                                                      "--audio-format",
                                                      "--audio-quality",
                                                      "--extractor-args",
                                                      "--js-runtimes",
                                                      "--encoding",
                                                      "--cookies",
                                                      "--cookies-from-browser",
                                                      "--ignore-config",
                                                      "--no-config-locations",
                                                      "--newline",
                                                      "--no-part",
                                                      "--no-mtime"};
  const YtdlpOptionTable& t = known ? *known : builtin_ytdlp_options();
  for (const auto& a : read_ytdlp_args(args, t)) {
    if (a.name.empty()) continue;
    if (!a.known || !ROUTE_KEEPING.count(a.name)) return false;
  }
  return true;
}

bool is_tool_config_name(const std::string& path) {
  // Compared as Windows compares names: without case, trailing dots and spaces dropped.
  auto folded = [](std::string n) {
    while (!n.empty() && (n.back() == '.' || n.back() == ' ')) n.pop_back();
    return ascii_lower(n);
  };
  std::string text = path;
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path p(foundation::path_from_utf8(text));
  const std::string name = folded(foundation::path_to_utf8(p.filename()));
  const std::string parent = folded(foundation::path_to_utf8(p.parent_path().filename()));
  // yt-dlp: "<dir>/yt-dlp.conf" in the portable, home and configuration folders, "~/yt-dlp.conf.txt", and
  // "config" or "config.txt" inside a "yt-dlp" or ".yt-dlp" folder; gallery-dl: "gallery-dl.conf",
  // "~/.gallery-dl.conf" and "gallery-dl/config.json".
  if (name == "yt-dlp.conf" || name == "yt-dlp.conf.txt" || name == "gallery-dl.conf" || name == ".gallery-dl.conf")
    return true;
  if ((parent == "yt-dlp" || parent == ".yt-dlp") && (name == "config" || name == "config.txt")) return true;
  return parent == "gallery-dl" && name == "config.json";
}

}  // namespace tarv::linkrules
