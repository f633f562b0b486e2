/*
 * Works out from an ffmpeg argument list which files the run would write, without running or
 * opening anything. One pass pairs options with their values; the flag table decides whether an
 * option takes the next word, so a wrong entry there shifts the reading of the words after it.
 * Values of file-writing options and bare output words are classified as local or not, and filter
 * graphs are split further to find filters that write files. The tables are constant and no state
 * is kept between calls.
 */
#include "ffmpeg/written_files.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>

#include "foundation/text.h"

namespace tarv::ffmpeg {

namespace {

// ffmpeg 5.1's own options that take no value (as ffmpeg itself parses them; every other option, codec and
// format options included, takes one).
const std::set<std::string> FLAG_OPTIONS = {
    "accurate_seek", "an", "auto_conversion_filters", "benchmark", "benchmark_all", "bitexact", "copy_unknown",
    "copyinkf", "copyts", "debug_ts", "dn", "dump", "find_stream_info", "fix_sub_duration", "force_fps", "hex",
    "hide_banner", "ignore_unknown", "n", "psnr", "qphist", "re", "recast_media", "shortest", "sn", "start_at_zero",
    "stats", "stdin", "vn", "vstats", "xerror", "y",
    // Options that print and end the run.
    "h", "?", "help", "-help", "L", "version", "buildconf", "formats", "muxers", "demuxers", "devices", "codecs",
    "decoders", "encoders", "bsfs", "protocols", "filters", "pix_fmts", "layouts", "sample_fmts", "dispositions",
    "colors", "hwaccels"};

// Options whose value names a file the run writes.
const std::set<std::string> WRITE_OPTIONS = {"passlogfile",   "vstats_file",     "sdp_file",
                                             "progress",      "dump_attachment", "hls_segment_filename",
                                             "segment_list",  "master_pl_name",  "hls_fmp4_init_filename",
                                             "init_seg_name", "media_seg_name"};

// Compared after the stream specifier is cut off, so "filter" also covers "-filter:v".
const std::set<std::string> FILTER_OPTIONS = {"vf", "af", "filter", "lavfi", "filter_complex"};

// Outputs that are not local files.
const std::set<std::string> NETWORK_SCHEMES = {"http", "https", "rtmp", "rtmps", "rtmpt",   "rtmpe", "rtp", "rtsp",
                                               "srt",  "tcp",   "udp",  "tls",   "icecast", "rist",  "pipe"};

// Filters that write a file: the option naming it and its place among positional options.
struct Writer {
  std::set<std::string> keys;
  // Counted from 0 over the unnamed arguments only: 1 means the second argument written without
  // "key=".
  size_t position;
};
// The pointer leads into a static table and stays valid; null means the filter is not known to
// write a file.
const Writer* writer_filter(const std::string& name) {
  static const std::pair<const char*, Writer> table[] = {
      {"psnr", {{"stats_file", "f"}, 0}}, {"ssim", {{"stats_file", "f"}, 0}}, {"vmafmotion", {{"stats_file"}, 0}},
      {"vidstabdetect", {{"result"}, 0}}, {"signature", {{"filename"}, 2}},   {"libvmaf", {{"log_path"}, 1}},
      {"metadata", {{"file"}, 5}},        {"ametadata", {{"file"}, 5}}};
  for (const auto& [n, w] : table)
    if (name == n) return &w;
  return nullptr;
}

// Splits at `seps` outside single quotes, keeping backslash escapes.
std::vector<std::string> split_graph(std::string_view s, std::string_view seps) {
  // Starts with one empty piece, so the result is never empty, and "a,,b" gives three pieces.
  // Quotes and escapes stay in the pieces because graph_writes() splits them a second time;
  // removing them here would expose separators they protect.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      out.back() += c;
      out.back() += s[++i];
    } else if (c == '\'') {
      quoted = !quoted;
      out.back() += c;
    } else if (!quoted && seps.find(c) != std::string_view::npos) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// A filter option's value with its quotes and escapes taken off.
std::string unquoted(std::string_view v) {
  // Quotes vanish, and outside them a backslash gives way to the character it protects: 'a b'\:c
  // becomes a b:c. White space at both ends is then trimmed.
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\'') quoted = !quoted;
    else if (v[i] == '\\' && i + 1 < v.size() && !quoted) out += v[++i];
    else out += v[i];
  }
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  size_t b = 0;
  while (b < out.size() && std::isspace(static_cast<unsigned char>(out[b]))) ++b;
  return out.substr(b);
}

// "file:x" is x; a network address or a pipe is not a local file.
FfmpegWrite output_of(const std::string& option, const std::string& word, bool output) {
  FfmpegWrite w{option, word, output, false, false};
  // The run's own output streams and the null device are no file of anyone's.
  if (word == "-" || word == "/dev/stdout" || word == "/dev/stderr" || word == "/dev/null" || word == "NUL" ||
      word == "nul") {
    // The network flag also marks standard streams and the null device: what matters is that no
    // local file is written.
    w.network = true;
    return w;
  }
  const size_t colon = word.find(':');
  // A scheme needs at least two characters, so the drive letter in "C:\out.mp4" (colon at 1) is
  // not taken for one.
  if (colon != std::string::npos && colon >= 2) {
    const std::string scheme = foundation::ascii_lower(word.substr(0, colon));
    const bool plain = std::all_of(scheme.begin(), scheme.end(),
                                   [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
    // "file:out.mp4" leaves "out.mp4". A prefix that is neither "file" nor a listed scheme keeps
    // the whole word as a local path.
    if (plain && scheme == "file") w.path = word.substr(colon + 1);
    else if (plain && NETWORK_SCHEMES.count(scheme)) w.network = true;
  }
  return w;
}

// Splits the graph into filters at "," and ";", then the arguments of a known writing filter at
// ":". One filter can add several entries.
void graph_writes(const std::string& option, const std::string& graph, std::vector<FfmpegWrite>& out) {
  for (const auto& spec_raw : split_graph(graph, ",;")) {
    std::string spec = spec_raw;
    // Link labels ("[in]", "[0:v]") before the filter's name.
    for (;;) {
      // Repeats until no label is left, so "[0:v][1:v]psnr=f=log.txt" is reduced to
      // "psnr=f=log.txt".
      size_t b = spec.find_first_not_of(" \t\r\n");
      if (b == std::string::npos || spec[b] != '[') break;
      size_t e = spec.find(']', b);
      if (e == std::string::npos) break;
      spec = spec.substr(e + 1);
    }
    size_t b = spec.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) continue;
    spec = spec.substr(b);
    const size_t eq = spec.find('=');
    std::string name = spec.substr(0, eq);
    if (size_t at = name.find('@'); at != std::string::npos) name = name.substr(0, at);  // "psnr@x"
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    const Writer* w = writer_filter(name);
    if (!w || eq == std::string::npos) continue;
    // Named arguments do not advance the position. In "libvmaf=a:n_threads=4:b", "a" is at 0 and
    // "b" at 1, so "b" is the file.
    size_t position = 0;
    for (const auto& arg : split_graph(std::string_view(spec).substr(eq + 1), ":")) {
      const size_t k = arg.find('=');
      bool named = k != std::string::npos;
      if (named) {
        const std::string key = unquoted(arg.substr(0, k));
        if (w->keys.count(key)) out.push_back(output_of(option, unquoted(arg.substr(k + 1)), false));
      } else if (position++ == w->position) {
        out.push_back(output_of(option, unquoted(arg), false));
      }
    }
  }
}

}  // namespace

// The stream specifier is dropped first. A "no" prefix is accepted only before a known flag:
// "nostdin" counts because "stdin" does, and the length test keeps a bare "no" from being looked
// up as an empty name.
bool ffmpeg_flag_option(const std::string& name_in) {
  const std::string name = name_in.substr(0, name_in.find(':'));
  if (FLAG_OPTIONS.count(name)) return true;
  return name.size() > 2 && name.compare(0, 2, "no") == 0 && FLAG_OPTIONS.count(name.substr(2));
}

std::vector<FfmpegWrite> ffmpeg_written_files(const std::vector<std::string>& args) {
  std::vector<FfmpegWrite> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is not an option; it falls through to the outputs, where output_of() takes it as
    // a standard stream.
    if (a.size() > 1 && a[0] == '-') {
      // Only one dash is removed, so "--help" is looked up as "-help", which the flag table holds.
      const std::string name = a.substr(1);
      const std::string base = name.substr(0, name.find(':'));
      // These options write files whose names are not in the arguments, so the path is left empty.
      // The test must come before the flag check: "vstats" is in that table too and would be
      // passed over.
      if (base == "report" || base == "vstats") {
        out.push_back({a, "", false, false, true});
        continue;
      }
      if (ffmpeg_flag_option(name)) continue;
      if (i + 1 >= args.size()) break;  // ffmpeg refuses an option without its value
      // The value is consumed whatever it looks like, so the "-0:s" in "-map -0:s" is not read as
      // an option.
      const std::string& value = args[++i];
      if (base == "i") continue;  // an input
      if (WRITE_OPTIONS.count(base)) out.push_back(output_of(a, value, false));
      if (FILTER_OPTIONS.count(base)) graph_writes(a, value, out);
      continue;
    }
    // A word that is neither an option nor the value of one is an output file, recorded with an
    // empty option name.
    out.push_back(output_of("", a, true));
  }
  return out;
}

}  // namespace tarv::ffmpeg
