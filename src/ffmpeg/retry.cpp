// Retry builders for failed ffmpeg runs.
#include "ffmpeg/retry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "ffmpeg/tool_env.h"
#include "foundation/os_files.h"
#include "foundation/pyjson.h"
#include "foundation/regex.h"
#include "plateforme/child_process.h"
#include "foundation/text.h"

namespace tarv::ffmpeg {

using foundation::Regex;

namespace {

// Joins with a newline between lines and none at the end, so the regex searches further down can
// scan the log as one text. An empty list gives an empty string.
std::string join_lines(const Lines& lines) {
  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k) out.push_back('\n');
    out += lines[k];
  }
  return out;
}

using foundation::ascii_lower;

using foundation::starts_with;

// First position p < size-1 with cmd[p] == option (the option has a value after it).
std::optional<size_t> find_option(const ArgList& cmd, std::string_view option) {
  // Writing the bound as p + 1 < size keeps an empty command from wrapping below zero. It also
  // keeps the last argument, the output file, from being taken for an option.
  for (size_t p = 0; p + 1 < cmd.size(); ++p) {
    if (cmd[p] == option) return p;
  }
  return std::nullopt;
}

// Unlike find_option, this also matches the last argument and words that stand as values, so a hit
// does not promise that a value follows.
bool contains_arg(const ArgList& cmd, std::string_view arg) {
  return std::find(cmd.begin(), cmd.end(), arg) != cmd.end();
}

}  // namespace

// Splits on "\r", "\n" or "\r\n", because ffmpeg redraws its progress line with a bare "\r".
// "A\r\nB" gives {"a", "b"}: the "\n" of a pair is skipped so that it adds no empty line. Blank
// lines inside the text are kept, while an unterminated last line is added when it holds
// something. The lower casing matters, since the patterns in the functions below are written in
// lower case.
Lines lines_lower_of(const std::string& output) {
  Lines lines;
  std::string cur;
  for (size_t i = 0; i < output.size(); ++i) {
    char c = output[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(ascii_lower(cur));
      cur.clear();
      if (c == '\r' && i + 1 < output.size() && output[i + 1] == '\n') ++i;
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(ascii_lower(cur));
  return lines;
}

// ---------------------------------------------------------------- stream copy

std::optional<ArgList> stream_copy_reencode_args(const ArgList& cmd, const Lines& lines_lower) {
  static const Regex kTagRe("could not find tag for codec ([a-z0-9_]+)");
  static const Regex kMp4OnlyRe("\\] ([a-z0-9_]+) only supported in mp4");
  static const Regex kStreamLineRe("stream #\\d+:\\d+.*?: (video|audio): ([a-z0-9_]+)");
  static const std::set<std::string> kWebmCopyOk = {"av1", "opus", "vp8", "vorbis", "vp9"};
  enum Kind { VIDEO = 0, AUDIO = 1 };

  // Specific copies: (position of "copy", kind), in the table's option order.
  const std::pair<const char*, Kind> specific_opts[] = {
      {"-c:v", VIDEO}, {"-vcodec", VIDEO}, {"-c:a", AUDIO}, {"-acodec", AUDIO}};
  // Positions point at the word "copy", not at its option, so a later rewrite replaces that one
  // element and leaves "-c:v" or "-acodec" as written.
  std::vector<std::pair<size_t, Kind>> specific;
  for (const auto& [opt, kind] : specific_opts) {
    for (size_t i = 0; i + 1 < cmd.size(); ++i) {
      if (cmd[i] == opt && cmd[i + 1] == "copy") specific.emplace_back(i + 1, kind);
    }
  }
  std::vector<size_t> generic;
  for (size_t i = 0; i + 1 < cmd.size(); ++i) {
    if ((cmd[i] == "-c" || cmd[i] == "-codec") && cmd[i + 1] == "copy") generic.push_back(i + 1);
  }
  // With no stream copy in the command there is nothing to re-encode, whatever the log says.
  if (specific.empty() && generic.empty()) return std::nullopt;

  // Three kinds of refusal are recognised: WebM's list of allowed video codecs, raw video refused
  // with a hint at allow_raw_vfw, and codecs named as having no tag or as fit for MP4 alone. Any
  // other failure returns none, so an unrelated error does not cost a re-encode.
  const std::string text = join_lines(lines_lower);
  const bool webm = text.find("only vp8 or vp9 or av1 video") != std::string::npos;
  const bool raw_video = text.find("allow_raw_vfw") != std::string::npos;
  std::set<std::string> named;
  for (const auto& m : kTagRe.find_all(text)) named.insert(m.group(1));
  for (const auto& m : kMp4OnlyRe.find_all(text)) named.insert(m.group(1));
  if (!webm && !raw_video && named.empty()) return std::nullopt;

  // Built from ffmpeg's stream listing: "stream #0:1: audio: flac" records flac as audio. It tells
  // below which kind of stream a refused codec belongs to.
  std::map<std::string, Kind> codec_kind;  // ordered for a deterministic WebM walk
  for (const auto& m : kStreamLineRe.find_all(text)) codec_kind[m.group(2)] = m.group(1) == "video" ? VIDEO : AUDIO;

  // Decides per kind whether copying must stop. The raw video message settles it for video at
  // once; the WebM message condemns the kind of each listed codec outside kWebmCopyOk; otherwise
  // the codecs named in the errors are looked up in the listing.
  std::array<bool, 2> refused = {false, false};
  if (raw_video) {
    refused[VIDEO] = true;
  } else if (webm) {
    for (const auto& [codec, kind] : codec_kind) {
      if (!kWebmCopyOk.count(codec)) refused[kind] = true;
    }
  } else {
    for (const auto& codec : named) {
      auto it = codec_kind.find(codec);
      if (it != codec_kind.end()) refused[it->second] = true;
    }
  }
  // The refusal is certain but could not be tied to a stream, for example when the named codec is
  // absent from the listing. Both kinds are then re-encoded rather than failing the same way
  // again.
  if (!refused[VIDEO] && !refused[AUDIO]) refused = {true, true};

  // The replacement encoders must suit the target container. A "-f" value decides when present,
  // else the output's extension without its dot. "webm" gets VP9 and Opus, and everything else
  // gets H.264 and AAC.
  std::string container;
  if (auto f = find_option(cmd, "-f")) {
    container = ascii_lower(cmd[*f + 1]);
  } else {
    std::string ext = foundation::path_to_utf8(foundation::path_from_utf8(cmd.back()).extension());
    container = ascii_lower(ext.empty() ? ext : ext.substr(1));
  }
  const bool to_webm = container == "webm";
  const ArgList video_repl =
      to_webm ? ArgList{"libvpx-vp9", "-pix_fmt", "yuv420p"} : ArgList{"libx264", "-pix_fmt", "yuv420p"};
  const ArgList audio_repl = to_webm ? ArgList{"libopus"} : ArgList{"aac"};

  ArgList out = cmd;
  // Working from the highest position down keeps the remaining positions valid while one "copy"
  // grows into several arguments.
  std::sort(specific.begin(), specific.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::array<bool, 2> has_specific = {false, false};
  size_t generic_shift = 0;  // how far earlier rewrites moved the last generic "copy"
  const std::optional<size_t> last_generic = generic.empty() ? std::nullopt : std::optional(generic.back());
  for (const auto& [pos, kind] : specific) {
    has_specific[kind] = true;
    if (!refused[kind]) continue;
    const ArgList& repl = kind == VIDEO ? video_repl : audio_repl;
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(pos));
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(pos), repl.begin(), repl.end());
    // Just the growth in front of the last generic "copy" moves it. In "-c:v copy -c copy out.mkv"
    // the video copy at index 1 becomes three arguments, so the shift is 2 and the generic "copy"
    // goes from index 3 to 5.
    if (last_generic && pos < *last_generic) generic_shift += repl.size() - 1;
  }
  // The generic "-c copy" stays, so subtitles and the kind that was not refused are still copied.
  // The new "-c:v" or "-c:a" must follow it, because ffmpeg lets the last matching option win. A
  // kind that has a specific copy was handled in the loop above and is left out here.
  if (last_generic) {
    ArgList extra;
    if (refused[VIDEO] && !has_specific[VIDEO]) {
      extra.push_back("-c:v");
      extra.insert(extra.end(), video_repl.begin(), video_repl.end());
    }
    if (refused[AUDIO] && !has_specific[AUDIO]) {
      extra.push_back("-c:a");
      extra.insert(extra.end(), audio_repl.begin(), audio_repl.end());
    }
    const size_t at = *last_generic + generic_shift + 1;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
  }
  // An unchanged command means the refused kind was not being copied, as when video is refused but
  // the command has just "-c:a copy". Returning none avoids running the same command again.
  if (out == cmd) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- colour tags

std::optional<std::string> _valid_color_tag(const std::optional<std::string>& value, bool rgb_ok) {
  // Returns the tag in lower case, or none when it carries no information. An RGB matrix is
  // accepted just for an RGB pixel format, because on YUV frames it is the very mismatch being
  // repaired.
  std::string v = ascii_lower(value.value_or(""));
  if (v.empty() || v == "unknown" || v == "unspecified" || starts_with(v, "reserved")) return std::nullopt;
  if ((v == "gbr" || v == "rgb") && !rgb_ok) return std::nullopt;
  return v;
}

namespace {

// Missing and null tags both give none. A value that is not a string, such as a number, is
// returned as its JSON text.
std::optional<std::string> tag_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

// Builds a setparams filter that overrides just the tags found invalid: an RGB matrix on a non-RGB
// format, or reserved primaries or transfer. Each takes the stream's own tag when that is usable,
// else "unknown". With yuv420p, gbr, reserved and bt709, and a stream that gives only
// color_space=bt709, the result is "setparams=colorspace=bt709:color_primaries=unknown"; the valid
// transfer is left alone.
std::optional<std::string> color_tags_setparams(const std::optional<std::string>& fmt,
                                                const std::optional<std::string>& csp,
                                                const std::optional<std::string>& prim,
                                                const std::optional<std::string>& trc, const Json& stream_tags) {
  static const std::array<std::string_view, 9> kRgbPrefixes = {"gbr",  "rgb",  "bgr",   "argb", "abgr",
                                                               "0rgb", "0bgr", "x2rgb", "x2bgr"};
  const std::string f = ascii_lower(fmt.value_or(""));
  const std::string c = ascii_lower(csp.value_or(""));
  const std::string p = ascii_lower(prim.value_or(""));
  const std::string t = ascii_lower(trc.value_or(""));
  bool rgb = false;
  for (auto prefix : kRgbPrefixes) rgb = rgb || starts_with(f, prefix);
  auto replacement = [&](const char* key) {
    return _valid_color_tag(tag_text(stream_tags, key), rgb).value_or("unknown");
  };
  std::vector<std::string> parts;
  if (c == "gbr" && !rgb) parts.push_back("colorspace=" + replacement("color_space"));
  if (starts_with(p, "reserved")) parts.push_back("color_primaries=" + replacement("color_primaries"));
  if (starts_with(t, "reserved")) parts.push_back("color_trc=" + replacement("color_transfer"));
  if (parts.empty()) return std::nullopt;
  std::string out = "setparams=";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back(':');
    out += parts[k];
  }
  return out;
}

// Takes the four tags from the input side of the scaler's "unsupported input" line, before the
// "->". A scaler refusal whose tags are all acceptable still gives none, since
// color_tags_setparams then finds nothing to repair.
std::optional<std::string> invalid_color_setparams(const Lines& lines_lower, const Json& stream_tags) {
  static const Regex kSwsRe(
      "\\[swscaler @[^\\]]*\\] unsupported input[^:]*: fmt:(\\S+) csp:(\\S+) prim:(\\S+) trc:(\\S+) ->");
  auto m = kSwsRe.search(join_lines(lines_lower));
  if (!m) return std::nullopt;
  return color_tags_setparams(m->group(1), m->group(2), m->group(3), m->group(4), stream_tags);
}

namespace {

// Runs one short ffprobe probe and parses its standard output as JSON; none on any failure.
// The input is always passed after "-i", so a path that begins with "-" is never read as an option.
std::optional<Json> ffprobe_json(const ArgList& args, double timeout_s) {
  ArgList argv = {ffprobe_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = plateforme::run_capture_split(argv, timeout_s);
  if (!run.started || run.timed_out) return std::nullopt;
  std::string text = utf8_replace_invalid(run.out);
  // A probe that printed nothing is read as an empty object, which the callers treat the same way
  // as a file without video.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) text = "{}";
  auto parsed = foundation::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// Returns the first element of the array under key, or an empty object when the key is missing,
// the value is no array, the array is empty or its first element is not an object. Callers can
// therefore read tags without further checks.
Json first_of(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array() || it->empty() || !(*it)[0].is_object()) return Json::object();
  return (*it)[0];
}

}  // namespace

Json stream_color_tags(const std::string& path, double timeout_s) {
  if (path.empty()) return Json::object();
  auto doc = ffprobe_json({"-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=color_space,color_primaries,color_transfer", "-of", "json", "-i", path},
                          timeout_s);
  if (!doc) return Json::object();
  return first_of(*doc, "streams");
}

// Finds the repair before a run has failed, by comparing the first frame's tags with the stream's.
// The read interval "%+#1" stops ffprobe after one packet, so a long file is not read through. Two
// probes may run, each with its own timeout_s, so the wait can reach twice that value.
std::string source_color_tags_fix(const std::string& path, double timeout_s) {
  if (path.empty()) return "";
  auto doc = ffprobe_json({"-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1", "-show_entries",
                           "frame=pix_fmt,color_space,color_primaries,color_transfer", "-of", "json", "-i", path},
                          timeout_s);
  if (!doc) return "";
  Json frame = first_of(*doc, "frames");
  if (frame.empty()) return "";
  return color_tags_fix_of(frame, stream_color_tags(path, timeout_s));
}

// The same decision as source_color_tags_fix for tags the caller already holds, with no process
// started. An empty string means that no filter is needed.
std::string color_tags_fix_of(const Json& first_frame, const Json& stream) {
  if (!first_frame.is_object() || first_frame.empty()) return "";
  auto fix = color_tags_setparams(tag_text(first_frame, "pix_fmt"), tag_text(first_frame, "color_space"),
                                  tag_text(first_frame, "color_primaries"), tag_text(first_frame, "color_transfer"),
                                  stream.is_object() ? stream : Json::object());
  return fix.value_or("");
}

std::optional<ArgList> invalid_color_tags_fix_args(const ArgList& cmd, const Lines& lines_lower) {
  // The log is first checked without stream tags, which costs nothing, so ffprobe runs just for a
  // real colour tag failure. Commands with "-filter_complex" are left alone, because ffmpeg
  // refuses "-vf" on a stream that comes out of a complex graph.
  if (contains_arg(cmd, "-filter_complex") || !invalid_color_setparams(lines_lower)) return std::nullopt;
  std::string source;
  if (auto i = find_option(cmd, "-i")) {
    source = cmd[*i + 1];
    // Quotes around the input path are stripped, since ffprobe receives the path as a plain
    // argument and would look for a file with quotes in its name.
    size_t b = source.find_first_not_of('"');
    size_t e = source.find_last_not_of('"');
    source = b == std::string::npos ? "" : source.substr(b, e - b + 1);
  }
  Json tags = source.empty() ? Json::object() : stream_color_tags(source);
  auto fix = invalid_color_setparams(lines_lower, tags);
  if (!fix) return std::nullopt;
  ArgList out = cmd;
  for (size_t p = 0; p + 1 < out.size(); ++p) {
    if (out[p] == "-vf" || out[p] == "-filter:v") {
      // A chain that already begins with setparams has had this repair. Giving up here keeps a
      // failing command from being repaired again and again.
      if (starts_with(out[p + 1], "setparams=")) return std::nullopt;
      // The repair goes in front of the existing chain so that later filters, scaling included,
      // see the corrected tags.
      out[p + 1] = *fix + "," + out[p + 1];
      return out;
    }
  }
  // Inserted just before the last argument, because ffmpeg applies an output option to the output
  // file that follows it.
  out.insert(out.end() - 1, {"-vf", *fix});
  return out;
}

// Needs both a zero exit code and a file with content. A missing or unreadable file sets ec and
// counts as not written, without an exception.
bool _thumb_written(int exit_code, const std::string& path) {
  if (exit_code != 0) return false;
  std::error_code ec;
  auto size = std::filesystem::file_size(foundation::path_from_utf8(path), ec);
  return !ec && size > 0;
}

// ---------------------------------------------------------------- GPU -> CPU

namespace {

// Each hardware encoder's software encoders, the closest first: a build without x265 still encodes an
// HEVC request (as H.264), one without SVT-AV1 an AV1 request (libaom, else VP9).
struct SoftwareChoice {
  std::string_view gpu;
  std::vector<std::string_view> software;
};
constexpr std::string_view X264 = "libx264", X265 = "libx265", SVT = "libsvtav1", AOM = "libaom-av1",
                           VP9 = "libvpx-vp9";
const std::vector<SoftwareChoice>& gpu_software_table() {
  static const std::vector<SoftwareChoice> t = {
      {"h264_nvenc", {X264}},
      {"hevc_nvenc", {X265, X264}},
      {"h264_amf", {X264}},
      {"hevc_amf", {X265, X264}},
      {"h264_qsv", {X264}},
      {"hevc_qsv", {X265, X264}},
      {"av1_nvenc", {SVT, AOM, VP9}},
      {"av1_amf", {SVT, AOM, VP9}},
      {"av1_qsv", {SVT, AOM, VP9}},
      // Windows' own Media Foundation encoders (the graphics driver's, through the system).
      {"h264_mf", {X264}},
      {"hevc_mf", {X265, X264}}};
  return t;
}

// The null result doubles as the test for "not a known hardware encoder". The pointer refers to
// the static table and stays valid.
const SoftwareChoice* software_choice(const std::string& gpu_encoder) {
  for (const auto& c : gpu_software_table()) {
    if (c.gpu == gpu_encoder) return &c;
  }
  return nullptr;
}

// A key missing from the table is returned unchanged, so names the software encoder already knows,
// such as "slow" or "yuv420p", pass through.
std::string lookup(const std::map<std::string, std::string>& table, const std::string& key) {
  auto it = table.find(key);
  return it == table.end() ? key : it->second;
}

const std::map<std::string, std::string> kPresetX26x = {
    {"p1", "veryfast"}, {"p2", "faster"},   {"p3", "fast"},    {"p4", "medium"},       {"p5", "slow"},
    {"p6", "slower"},   {"p7", "veryslow"}, {"speed", "fast"}, {"balanced", "medium"}, {"quality", "slow"}};
// SVT-AV1 numbers its presets the other way round, with lower meaning slower and better, so p7
// becomes 4. The x264 style names are listed too, because some hardware encoders take those words.
const std::map<std::string, std::string> kPresetSvt = {
    {"p1", "10"},     {"p2", "10"},    {"p3", "10"},      {"p4", "8"},      {"p5", "6"},           {"p6", "5"},
    {"p7", "4"},      {"speed", "10"}, {"balanced", "8"}, {"quality", "6"}, {"high_quality", "4"}, {"veryfast", "10"},
    {"faster", "10"}, {"fast", "10"},  {"medium", "8"},   {"slow", "6"},    {"slower", "5"},       {"veryslow", "4"}};
const std::map<std::string, std::string> kPixX26x = {{"nv12", "yuv420p"}, {"p010le", "yuv420p10le"}};

// Python int(text): optional white space, sign, digits (underscores between digits allowed).
std::optional<long double> parse_whole_number(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n\f\v");
  size_t e = text.find_last_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return std::nullopt;
  std::string s = text.substr(b, e - b + 1);
  size_t i = 0;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
  if (i >= s.size()) return std::nullopt;
  // A long run of digits would overflow an integer type. The callers clamp the value to a small
  // range before casting it to int.
  long double value = 0;
  bool prev_digit = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      prev_digit = true;
    } else if (c == '_' && prev_digit && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      prev_digit = false;
    } else {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

}  // namespace

std::string gpu_software_replacement(const std::string& gpu_encoder, const BuildEncoders& have) {
  const SoftwareChoice* c = software_choice(gpu_encoder);
  return c ? first_held(have, c->software) : "";
}

std::string gpu_software_wanted(const std::string& gpu_encoder) {
  const SoftwareChoice* c = software_choice(gpu_encoder);
  std::string out;
  if (!c) return out;
  for (auto name : c->software) out += (out.empty() ? "" : " or ") + std::string(name);
  return out;
}

// When several video codec options name hardware encoders, the last one is kept. The position is
// that of the encoder name, one past its option.
GpuEncoderAt gpu_encoder_of(const ArgList& cmd) {
  GpuEncoderAt found;
  for (size_t i = 0; i + 1 < cmd.size(); ++i) {
    if ((cmd[i] == "-c:v" || cmd[i] == "-vcodec") && software_choice(cmd[i + 1])) {
      found.name = cmd[i + 1];
      found.position = i + 1;
    }
  }
  return found;
}

std::optional<std::string> gpu_encoder_failure_line(const std::string& enc, const Lines& lines_lower) {
  // ffmpeg writes the encoder into the log context in several forms, such as "[h264_nvenc @" and
  // "[vost#0:0/h264_nvenc @". A failure word must stand on the same line as one of them, so errors
  // from other parts of the run do not blame the encoder.
  const std::string marks[] = {"/" + enc + " @", "[" + enc + " @", "enc:" + enc + " @"};
  for (const auto& line : lines_lower) {
    bool marked = false;
    for (const auto& m : marks) marked = marked || line.find(m) != std::string::npos;
    if (!marked) continue;
    // Besides "error" and "could not": the opening failures that ffmpeg 5.1's NVENC/AMF wrappers print
    // without either word ("cannot load libcuda.so.1", "no capable devices found", "... failed").
    for (const char* word : {"error", "could not", "cannot", "failed", "no capable devices"}) {
      if (line.find(word) != std::string::npos) return line;
    }
  }
  return std::nullopt;
}

std::optional<ArgList> gpu_encoder_cpu_fallback_args(const ArgList& cmd, const Lines& lines_lower) {
  return gpu_encoder_cpu_fallback_args_for(cmd, lines_lower, BuildEncoders{});
}

std::optional<ArgList> gpu_encoder_cpu_fallback_args_for(const ArgList& cmd, const Lines& lines_lower,
                                                         const BuildEncoders& have) {
  static const Regex kFormatRe("format=([a-z0-9_|]+)");
  static const Regex kHighDepthRe("format=[a-z0-9_|]*(10|12|16|444|422)");
  static const std::set<std::string> kQualityOpts = {"-cq", "-qp_i", "-global_quality"};
  static const std::set<std::string> kDroppedOpts = {"-rc", "-cq", "-qp_i", "-qp_p", "-qp_b", "-global_quality"};

  const GpuEncoderAt at = gpu_encoder_of(cmd);
  if (!at.name) return std::nullopt;
  const std::string& encoder = *at.name;
  if (!gpu_encoder_failure_line(encoder, lines_lower)) return std::nullopt;
  const std::string software = gpu_software_replacement(encoder, have);
  if (software.empty()) return std::nullopt;

  // Media Foundation's own settings mean nothing to the software encoder; its quality (1-100, higher is
  // better: the page's 100 - 2 x the constant-quality value) is turned back into that value.
  static const std::set<std::string> kMfOpts = {"-rate_control", "-quality", "-scenario", "-hw_encoding"};
  const bool media_foundation = encoder.size() > 3 && encoder.compare(encoder.size() - 3, 3, "_mf") == 0;
  std::optional<std::string> quality;
  // Quality is gathered before the rewrite because its option may stand after the encoder name,
  // while "-crf" is written right at that name. The last one given wins. For Media Foundation,
  // "-quality 54" gives (100 - 54) / 2 = 23, and a value that is no whole number clears the
  // quality.
  for (size_t i = 0; i + 1 < cmd.size(); ++i) {
    if (kQualityOpts.count(cmd[i])) {
      quality = cmd[i + 1];
    } else if (media_foundation && cmd[i] == "-quality") {
      auto n = parse_whole_number(cmd[i + 1]);
      if (n) quality = std::to_string(static_cast<int>(std::clamp<long double>(std::nearbyint((100 - *n) / 2), 0, 51)));
      else quality.reset();
    }
  }
  const bool av1 = starts_with(encoder, "av1_");
  const bool x26x = software == X264 || software == X265;
  // For these two encoders a "-b:v 0" is added after the rewrite when "-crf" is present and no bit
  // rate is left. A nonzero bit rate from the command is kept.
  const bool constant_quality_needs_zero_rate = software == AOM || software == VP9;
  ArgList out;
  bool ten_bit_or_444 = false;
  size_t i = 0;
  while (i < cmd.size()) {
    const std::string& tok = cmd[i];
    const bool has_next = i + 1 < cmd.size();
    const std::string nxt = has_next ? cmd[i + 1] : std::string();
    if (i == *at.position) {
      out.push_back(software);
      std::optional<std::string> q = quality;
      // AMF's AV1 quality runs from 0 to 255 but "-crf" here from 0 to 63, so the value is scaled:
      // 120 becomes 120 x 63 / 255 = 29.6, rounded to 30. A value that is no whole number is
      // dropped, leaving the encoder's default.
      if (q && encoder == "av1_amf") {
        auto n = parse_whole_number(*q);
        if (!n) {
          q.reset();
        } else {
          long double scaled = std::nearbyint(*n * 63 / 255);
          scaled = std::clamp<long double>(scaled, 0, 63);
          q = std::to_string(static_cast<int>(scaled));
        }
      }
      if (q) out.insert(out.end(), {"-crf", *q});
      // libaom's own default speed is far slower than any hardware encoder the person chose.
      if (software == AOM && !contains_arg(cmd, "-preset")) out.insert(out.end(), {"-cpu-used", "6", "-row-mt", "1"});
      i += 1;
    } else if (has_next &&
               (kDroppedOpts.count(tok) || (media_foundation && kMfOpts.count(tok)) || (tok == "-b:v" && nxt == "0"))) {
      // Skips the option together with its value; leaving the value behind would make ffmpeg read
      // it as an output file. The quality options are dropped here because their value has already
      // gone into "-crf".
      i += 2;
    } else if (tok == "-preset" && has_next) {
      if (x26x || software == SVT) {
        out.insert(out.end(), {"-preset", lookup(av1 ? kPresetSvt : kPresetX26x, nxt)});
      } else if (software == AOM) {
        // SVT-AV1's preset number less two is about libaom's speed for the same work.
        auto svt = parse_whole_number(lookup(kPresetSvt, nxt));
        // p5 maps to SVT preset 6 and so to speed 4; p1 gives 10 - 2 = 8 and p7 gives 4 - 2 = 2,
        // the two ends of the range. A preset word the table does not know gives 6. For VP9 the
        // preset is dropped with nothing in its place.
        const int speed = svt ? static_cast<int>(std::clamp<long double>(*svt - 2, 2, 8)) : 6;
        out.insert(out.end(), {"-cpu-used", std::to_string(speed), "-row-mt", "1"});
      }
      i += 2;
    } else if (tok == "-pix_fmt" && has_next) {
      std::string pix = lookup(kPixX26x, nxt);
      // Anything but plain 8-bit 4:2:0 is noted, because a profile chosen for the hardware encoder
      // may not allow it and is then removed below.
      if (pix != "yuv420p") ten_bit_or_444 = true;
      out.insert(out.end(), {"-pix_fmt", pix});
      i += 2;
    } else if (tok == "-vf" && has_next && nxt.find("format=") != std::string::npos) {
      // Each name in a "|" list is translated by itself: "format=nv12|p010le" becomes
      // "format=yuv420p|yuv420p10le". The depth test that follows reads the translated chain.
      std::string chain = kFormatRe.sub(nxt, [](const foundation::RegexMatch& m) {
        std::string names = m.group(1);
        std::string joined;
        size_t start = 0;
        for (;;) {
          size_t bar = names.find('|', start);
          std::string piece = names.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
          joined += lookup(kPixX26x, piece);
          if (bar == std::string::npos) break;
          joined.push_back('|');
          start = bar + 1;
        }
        return "format=" + joined;
      });
      if (kHighDepthRe.search(chain)) ten_bit_or_444 = true;
      out.insert(out.end(), {"-vf", chain});
      i += 2;
    } else {
      out.push_back(tok);
      i += 1;
    }
  }
  // VP9 and libaom read a constant-quality value alone only with no bit rate.
  if (constant_quality_needs_zero_rate && contains_arg(out, "-crf") && !find_option(out, "-b:v"))
    out.insert(out.end() - 1, {"-b:v", "0"});
  for (size_t p = 0; p + 1 < out.size(); ++p) {
    if (out[p] != "-profile:v") continue;
    // A profile is x264's and x265's word; the others' numbers mean other things.
    if (ten_bit_or_444 || !x26x) {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(p), out.begin() + static_cast<std::ptrdiff_t>(p) + 2);
    } else if (out[p + 1] == "constrained_baseline") {
      // x264 has no profile called constrained_baseline; its name for it is baseline.
      out[p + 1] = "baseline";
    }
    break;
  }
  return out;
}

// ---------------------------------------------------------------- encoder settings

std::optional<ArgList> encoder_settings_fallback_args(const ArgList& cmd, const Lines& lines_lower) {
  static const Regex kBitrateRe(
      "\\[([a-z0-9_]+) @[^\\]]*\\] the bit rate \\d+ bps is unsupported\\. please choose a value between \\d+ "
      "and (\\d+)");
  static const Regex kAlphaRe("\\[([a-z0-9_]+) @[^\\]]*\\] loaded [a-z0-9_]+ does not support alpha layer encoding");
  // Each repair below answers one known message and edits the same copy of the command, so several
  // can be combined in one retry.
  const std::string text = join_lines(lines_lower);

  struct CodecAt {
    std::string kind;
    size_t pos;
  };
  // Keyed by the encoder name as the command writes it, which is also the name ffmpeg puts in the
  // log's brackets. The kind, "v" or "a", completes option names such as "-b:v".
  std::map<std::string, CodecAt> codecs;
  for (size_t i = 0; i + 1 < cmd.size(); ++i) {
    if (cmd[i] == "-c:v" || cmd[i] == "-vcodec") codecs[cmd[i + 1]] = {"v", i + 1};
    if (cmd[i] == "-c:a" || cmd[i] == "-acodec") codecs[cmd[i + 1]] = {"a", i + 1};
  }
  ArgList out = cmd;
  // Inserting moves the recorded codec positions that follow the insertion point.
  auto insert_at = [&](size_t at, std::initializer_list<std::string> items) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), items);
    for (auto& [name, c] : codecs) {
      if (c.pos >= at) c.pos += items.size();
    }
  };

  // The upper limit the encoder reports becomes the new bit rate: "between 8000 and 192000" from
  // the audio encoder sets "-b:a" to 192000. Without a matching "-b:" option nothing is changed.
  if (auto m = kBitrateRe.search(text)) {
    auto it = codecs.find(m->group(1));
    if (it != codecs.end()) {
      if (auto p = find_option(out, "-b:" + it->second.kind)) out[*p + 1] = m->group(2);
    }
  }
  if (auto m = kAlphaRe.search(text)) {
    auto it = codecs.find(m->group(1));
    if (it != codecs.end()) {
      if (auto p = find_option(out, "-pix_fmt")) {
        std::string& v = out[*p + 1];
        // Removing the "a" drops the alpha plane and keeps the chroma layout, so yuva444p becomes
        // yuv444p.
        size_t y = v.find("yuva");
        if (y != std::string::npos) v.replace(y, 4, "yuv");
      } else {
        // With no pixel format to edit, one is added after the encoder name. Full chroma is chosen
        // unless the command forces a profile, which may not allow 4:4:4.
        const bool forced_profile = find_option(out, "-profile:v").has_value();
        insert_at(it->second.pos + 1, {"-pix_fmt", forced_profile ? "yuv420p" : "yuv444p"});
      }
    }
  }
  // DNxHD accepts a fixed set of frame sizes, rates and bit rates, while DNxHR takes other sizes.
  // The profile is switched to dnxhr_hq with its 8-bit 4:2:2 format, and "-b:v" is removed because
  // the DNxHR profile sets the rate itself.
  if (text.find("video parameters incompatible with dnxhd") != std::string::npos && codecs.count("dnxhd")) {
    if (auto p = find_option(out, "-profile:v")) {
      out[*p + 1] = "dnxhr_hq";
    } else {
      insert_at(codecs["dnxhd"].pos + 1, {"-profile:v", "dnxhr_hq"});
    }
    if (auto p = find_option(out, "-pix_fmt")) {
      out[*p + 1] = "yuv422p";
    } else {
      insert_at(out.size() - 1, {"-pix_fmt", "yuv422p"});
    }
    if (auto p = find_option(out, "-b:v")) {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(*p), out.begin() + static_cast<std::ptrdiff_t>(*p) + 2);
    }
  }
  // Runs last, on the command as already repaired, so a colour filter is added to the other
  // changes. This step may start ffprobe.
  if (auto fixed = invalid_color_tags_fix_args(out, lines_lower)) out = std::move(*fixed);
  if (out == cmd) return std::nullopt;
  return out;
}

}  // namespace tarv::ffmpeg
