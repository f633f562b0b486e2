#include "linkrules/page_commands.h"

#include <algorithm>
#include <map>
#include <set>

#include "ffmpeg/media_sniff.h"
#include "ffmpeg/output_prep.h"
#include "ffmpeg/tokenize.h"
#include "foundation/folders.h"
#include "foundation/masking.h"
#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "foundation/paths.h"
#include "foundation/regex.h"
#include "foundation/text.h"
#include "linkrules/jobcommand.h"
#include "linkrules/option_guard.h"
#include "linkrules/page_paths.h"

namespace tarv::linkrules {

namespace fs = std::filesystem;
using foundation::Regex;
using foundation::starts_with;

std::string PageRefusal::message() const {
  return foundation::mask_secrets("blocked unsafe download option '" + option + "': " + reason + ".");
}

PageCommandRules page_command_rules() {
  PageCommandRules r;
  const auto& p = foundation::app_paths();
  for (const auto& d : {p.documents_dir, p.user_data_root, p.persistent_bin_dir, p.base_dir})
    if (!d.empty()) r.private_folders.push_back(d);
  r.getenv = [](const std::string& name) { return foundation::get_env(name); };
  return r;
}

namespace {

PageRefusal refusal(std::string option, std::string reason) {
  return PageRefusal{std::move(option), std::move(reason)};
}

bool full(const Regex& re, std::string_view text) { return re.fullmatch(text).has_value(); }

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// A value as a refusal may show it: short, without control characters.
std::string shown(std::string_view v) {
  std::string s;
  for (char c : v.substr(0, 120)) s += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  return v.size() > 120 ? s + "..." : s;
}

// ---------------------------------------------------------------------------------------------
// Paths as the page writes them (the platform's form; another platform's in tests).

bool is_sep(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

// An absolute path of a file on a disk: "/x" here; "C:\x" or "\\server\share\x" on Windows (not a device
// name such as "\\.\pipe\x", and never a protocol such as "file:" or "concat:", which are not absolute).
bool absolute_file_path(std::string_view p, bool windows) {
  if (!windows) return !p.empty() && p[0] == '/';
  // A local drive only: a share would have the program open a connection to a host the page names.
  return foundation::is_local_drive_path(p);
}

// The folder and the name of a path (cut at its last separator).
std::pair<std::string, std::string> cut_name(std::string_view p, bool windows) {
  size_t at = std::string_view::npos;
  for (size_t i = 0; i < p.size(); ++i)
    if (is_sep(p[i], windows)) at = i;
  if (at == std::string_view::npos) return {"", std::string(p)};
  return {std::string(p.substr(0, at == 0 ? 1 : at)), std::string(p.substr(at + 1))};
}

std::vector<std::string> elements(std::string_view p, bool windows) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (is_sep(c, windows)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool same_folder(std::string a, std::string b, bool windows) {
  auto norm = [&](std::string s) {
    for (auto& c : s) {
      if (windows && c == '\\') c = '/';
      if (windows && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return norm(std::move(a)) == norm(std::move(b));
}

fs::path canonical_or_normal(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

std::optional<std::string> output_folder_problem(const std::string& folder, const PageCommandRules& rules) {
  if (folder.empty() || has_control(folder)) return "the folder is not a path";
  if (!absolute_file_path(folder, rules.windows)) return "the folder is not an absolute path (" + shown(folder) + ")";
  for (const auto& e : elements(folder, rules.windows)) {
    if (e == "." || e == "..") return "the folder holds a \".\" or \"..\" part (" + shown(folder) + ")";
    if (e[0] == '.') return "the folder is hidden (" + shown(folder) + ")";
  }
  if (!rules.check_real_places) return std::nullopt;
  const fs::path real = canonical_or_normal(foundation::path_from_utf8(folder));
  for (const auto& d : rules.private_folders) {
    const fs::path own = canonical_or_normal(d);
    if (real == own || lies_inside_folder(real, own)) return "the folder is the program's own (" + shown(folder) + ")";
  }
  // Every part that exists, the root aside (a drive's root carries the system attribute on Windows).
  for (fs::path p = real; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec) && foundation::is_hidden_entry(p)) return "the folder is hidden (" + shown(folder) + ")";
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<PageRefusal> output_file_refusal(const std::string& key, const std::string& path, std::string_view ext,
                                               const PageCommandRules& r) {
  if (has_control(path) || !absolute_file_path(path, r.windows))
    return refusal(key, "not an absolute file path (" + shown(path) + ")");
  auto [folder, name] = cut_name(path, r.windows);
  if (!is_writable_output_kind(name)) return refusal(key, "not a picture or media file (" + shown(name) + ")");
  if (!ext.empty() && !foundation::ends_with(foundation::ascii_lower(name), foundation::ascii_lower(std::string(ext))))
    return refusal(key, "the name does not end in " + std::string(ext) + " (" + shown(name) + ")");
  if (auto bad = output_folder_problem(folder, r)) return refusal(key, "the output goes where no job writes: " + *bad);
  return std::nullopt;
}

std::optional<PageRefusal> output_stem_refusal(const std::string& key, const std::string& stem,
                                               const PageCommandRules& r) {
  if (stem.empty() || has_control(stem)) return refusal(key, "not a file name (" + shown(stem) + ")");
  // A drive or a stream name (":") and the other characters Windows refuses are no part of a plain name there.
  const std::string_view reserved = r.windows ? "<>:\"|?*" : "";
  for (char c : stem)
    if (is_sep(c, r.windows) || reserved.find(c) != std::string_view::npos)
      return refusal(key, "not a plain file name (" + shown(stem) + ")");
  if (stem[0] == '.') return refusal(key, "the name is hidden (" + shown(stem) + ")");
  return std::nullopt;
}

std::optional<std::string> template_literal_folder(std::string_view tmpl, const PageCommandRules& r,
                                                   std::string* name) {
  auto [folder_text, file] = cut_name(tmpl, r.windows);
  std::string folder;
  for (size_t i = 0; i < folder_text.size(); ++i) {
    if (folder_text[i] == '%') {
      if (i + 1 >= folder_text.size() || folder_text[i + 1] != '%') return std::nullopt;
      ++i;
    }
    folder += folder_text[i];
  }
  if (name) *name = std::move(file);
  return folder;
}

namespace {

// ---------------------------------------------------------------------------------------------
// yt-dlp as the page runs it: -f FORMAT, -o TEMPLATE and one link, nothing else.

// The file names a page's output template gives, by the job that downloads (the folder is the job's own).
enum class TemplateName { Title, MediaSource, GifSource };

const Regex& template_name(TemplateName t) {
  // The page's tags: newJobId()'s base-36 letters; the GIF pipeline keeps letters and digits only.
  static const Regex title(R"(%\(title\)s\.%\(ext\)s)");
  static const Regex media(R"(__temp_media_[A-Za-z0-9_-]{1,64}\.%\(ext\)s)");
  static const Regex gif(R"(__temp_gif_[A-Za-z0-9]{1,64}_%\(title\)s\.%\(ext\)s)");
  return t == TemplateName::Title ? title : t == TemplateName::MediaSource ? media : gif;
}

// A yt-dlp format selection: selectors, filters and their operators; never an option, a quote or a blank.
const Regex& format_shape() {
  static const Regex re(R"([A-Za-z0-9*][A-Za-z0-9*+/,\[\]<>=!?^$~.:_()-]{0,255})");
  return re;
}

const Regex& link_shape() {
  static const Regex re(R"(https?://[^\s"\\]{1,8192})", Regex::IGNORECASE);
  return re;
}

struct YtdlpPlan {
  std::string format, output, link;
  std::string folder;  // the output template's folder, as it is on disk ("%%" read as "%")
};

std::optional<PageRefusal> template_refusal(const std::string& tmpl, TemplateName allowed, const PageCommandRules& r,
                                            std::string* folder_out) {
  if (tmpl.empty() || has_control(tmpl)) return refusal("-o", "the output template is not a path");
  if (ytdlp_expand_template(tmpl, r) != tmpl)
    return refusal("-o", "the output template names an environment variable or the home folder (" + shown(tmpl) + ")");
  std::string name;
  const auto folder = template_literal_folder(tmpl, r, &name);
  if (!full(template_name(allowed), name))
    return refusal("-o", "the output template's file name is not one the page builds (" + shown(name) + ")");
  // The folder is literal text: "%%" is a "%" there, and any other "%" would be a field of the tool's.
  if (!folder) return refusal("-o", "the output template's folder holds a field (" + shown(tmpl) + ")");
  if (auto bad = output_folder_problem(*folder, r))
    return refusal("-o", "the output goes where no job writes: " + *bad);
  if (folder_out) *folder_out = *folder;
  return std::nullopt;
}

std::optional<PageRefusal> read_ytdlp(const std::vector<std::string>& args, TemplateName allowed,
                                      const PageCommandRules& r, YtdlpPlan* plan) {
  YtdlpPlan p;
  bool has_format = false, has_output = false, has_link = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-f" || a == "-o") {
      if (i + 1 >= args.size()) return refusal(a, "the option has no value");
      const std::string& v = args[++i];
      if (a == "-f") {
        if (has_format) return refusal(a, "the option is given twice");
        if (!full(format_shape(), v)) return refusal(a, "the value is not a format selection (" + shown(v) + ")");
        has_format = true;
        p.format = v;
      } else {
        if (has_output) return refusal(a, "a second output template");
        if (auto bad = template_refusal(v, allowed, r, &p.folder)) return bad;
        has_output = true;
        p.output = v;
      }
      continue;
    }
    if (starts_with(a, "-") || !full(link_shape(), a)) {
      // Shown as yt-dlp reads it: a long option by its name, a secret value in a run of flags masked.
      if (starts_with(a, "-")) return refusal(refused_option_for_log(a), "the page builds no such option");
      return refusal(shown(a), "not a link the page builds");
    }
    if (has_link) return refusal(shown(a), "a second link");
    has_link = true;
    p.link = a;
  }
  if (!has_output) return refusal("-o", "the command names no output template");
  if (!has_link) return refusal("(link)", "the command names no link");
  if (plan) *plan = std::move(p);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// ffmpeg as the page runs it: one input, the presets' options, one output.

const std::set<std::string>& flags() {
  static const std::set<std::string> f = {"-y", "-n", "-vn", "-an"};
  return f;
}

// The options of presets.ts, the audio choices of command.ts and the subtitle choices of filecards.ts, each
// with the shape of its value.
const std::map<std::string, Regex>& valued_options() {
  static const std::map<std::string, Regex> t = [] {
    std::map<std::string, Regex> m;
    auto add = [&](const char* name, const char* re) { m.emplace(name, Regex(re)); };
    add("-c:v",
        "copy|libx264|libx265|libvpx-vp9|libsvtav1|h264_nvenc|hevc_nvenc|av1_nvenc|h264_qsv|hevc_qsv|av1_qsv|"
        "h264_amf|hevc_amf|av1_amf|h264_mf|hevc_mf|h264_vaapi|hevc_vaapi");
    add("-c:a", "copy|aac|libmp3lame|libopus|flac|pcm_s16le");
    add("-c:s", "copy|srt|mov_text|webvtt");
    add("-preset", "medium|[0-9]{1,2}");
    for (const char* q : {"-crf", "-cq", "-qp", "-qp_i", "-qp_p", "-global_quality"}) add(q, "[0-9]{1,2}");
    add("-pix_fmt", "yuv420p|nv12");  // nv12: Media Foundation's input
    add("-b:v", "0");
    add("-row-mt", "1");
    add("-rc", "vbr|cqp");
    add("-rate_control", "quality");  // Media Foundation's quality mode and its 1-100 value
    add("-quality", "[0-9]{1,3}");
    add("-vaapi_device", "/dev/dri/renderD[0-9]{3}");
    add("-b:a", "[0-9]{2,3}k");
    add("-q:a", "[0-9]");
    add("-movflags", "\\+faststart");
    add("-map_metadata", "0:s:a:0");  // the audio presets: Ogg's tags, which sit on its stream
    add("-map", "0|-0:d\\?|0:v:0\\?|0:a\\?|0:s:[0-9]{1,3}|0:s:m:language:[a-z]{2,8}\\?");
    add("-vf", ".+");  // read as a filter graph below
    return m;
  }();
  return t;
}

// The filters the presets use, each with the shape of its arguments.
std::optional<std::string> filter_problem(const GraphFilter& f) {
  static const Regex expr(R"([-+*/0-9a-z_(),. ]{1,64})");
  static const Regex scale_key(R"((w|h|width|height|flags|force_original_aspect_ratio|force_divisible_by)=(.*))");
  static const Regex formats(R"((pix_fmts=)?[a-z0-9_|]{1,64})");
  if (f.name == "scale") {
    if (f.args.empty()) return "scale needs its size";
    size_t start = 0;
    for (;;) {
      size_t colon = f.args.find(':', start);
      std::string part = f.args.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      std::string value = part;
      if (auto m = scale_key.fullmatch(part)) value = m->group(2);
      if (!full(expr, value)) return "scale=" + shown(f.args);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return std::nullopt;
  }
  if (f.name == "format")
    return full(formats, f.args) ? std::nullopt : std::optional<std::string>("format=" + shown(f.args));
  if (f.name == "hwupload")
    return f.args.empty() ? std::nullopt : std::optional<std::string>("hwupload=" + shown(f.args));
  return "the filter " + shown(f.name) + " is not one the page builds";
}

const Regex& container_name() {
  static const Regex re(R"(video\.(mp4|mkv|webm|mov|mp3|m4a|opus|flac|wav))");
  return re;
}

struct FfmpegPlan {
  std::string input, output;
};

// "Subtitles as separate files" (filecards.ts sidecarArgs): after the video's output, one or more "-map" of
// the source's subtitle tracks (all, one by number, or one language), then "-c:s srt" and the output's name
// with ".srt" in the output's folder. The job runner makes one file per text track of that name.
std::optional<PageRefusal> sidecar_problem(const std::vector<std::string>& args, size_t at, const std::string& output,
                                           bool windows) {
  static const Regex track(R"(0:s\?|0:s:[0-9]{1,3}|0:s:m:language:[a-z]{2,8}\?)");
  size_t i = at;
  size_t maps = 0;
  while (i + 1 < args.size() && args[i] == "-map") {
    if (!full(track, args[i + 1]))
      return refusal("-map",
                     "a separate subtitle file takes subtitle tracks of the source (" + shown(args[i + 1]) + ")");
    ++maps;
    i += 2;
  }
  if (maps == 0 || i + 3 != args.size() || args[i] != "-c:s" || args[i + 1] != "srt")
    return refusal(shown(output), "only the last word names the output");
  const std::string& side = args[i + 2];
  const auto dot = output.rfind('.');
  const auto [out_folder, out_name] = cut_name(output, windows);
  const auto [folder, name] = cut_name(side, windows);
  if (has_control(side) || dot == std::string::npos || out_name.find('.') == std::string::npos ||
      !same_folder(folder, out_folder, windows) || name != out_name.substr(0, out_name.rfind('.')) + ".srt")
    return refusal(shown(side), "a separate subtitle file is the output's name with .srt, beside it");
  return std::nullopt;
}

// Why a file the page names as ffmpeg's input is none it may read, or none: a media file by its content (one
// not there yet fails to open in ffmpeg), in no hidden folder and outside the program's data, and never a form
// that reaches ffmpeg's text demuxers (tty and its kin render any text file into a picture) or the image
// sequence patterns ("%d" reads other files than the one named).
std::optional<std::string> page_input_problem(const std::string& input, const PageCommandRules& r) {
  const std::string name = cut_name(input, r.windows).second;
  if (name.find('%') != std::string::npos) return "the input name holds a pattern";
  static const Regex text_kind(
      R"(.*\.(txt|ans|art|asc|diz|ice|nfo|vt|bin|xbin|idf|adf|srt|ass|ssa|vtt|sub|lrc|smi|sami|sup|mpl|pjs|rt|stl|jss|aqt|txt2|ffconcat|concat|m3u8?|sdp|ffmeta))",
      Regex::IGNORECASE);
  if (full(text_kind, name)) return "the input is a text file ffmpeg would read as text";
  for (const auto& e : elements(input, r.windows))
    if (!e.empty() && e[0] == '.')
      return e == "." || e == ".." ? "the input holds a \".\" or \"..\" part" : "the input is in a hidden place";
  if (!r.check_real_places) return std::nullopt;
  return ffmpeg::page_media_input_problem(foundation::path_from_utf8(input), r.private_folders, false);
}

// `page_input`: the input is a file the page names (not the download template of the job's own first phase).
std::optional<PageRefusal> read_ffmpeg(const std::vector<std::string>& args, const PageCommandRules& r,
                                       FfmpegPlan* plan, bool page_input = true) {
  FfmpegPlan p;
  bool has_input = false, has_output = false, has_overwrite_rule = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (flags().count(a)) {
      if (a == "-y" || a == "-n") {
        if (has_overwrite_rule) return refusal(a, "the overwrite rule is given twice");
        has_overwrite_rule = true;
      }
      continue;
    }
    if (a == "-i") {
      if (i + 1 >= args.size()) return refusal(a, "the option has no value");
      if (has_input) return refusal(a, "a second input");
      const std::string& v = args[++i];
      if (has_control(v) || !absolute_file_path(v, r.windows))
        return refusal(a, "the input is not an absolute file path (" + shown(v) + ")");
      if (auto bad = page_input ? page_input_problem(v, r) : std::nullopt)
        return refusal(a, *bad + " (" + shown(v) + ")");
      has_input = true;
      p.input = v;
      continue;
    }
    if (auto it = valued_options().find(a); it != valued_options().end()) {
      if (i + 1 >= args.size()) return refusal(a, "the option has no value");
      const std::string& v = args[++i];
      if (!full(it->second, v)) return refusal(a, "the value is not one the page builds (" + shown(v) + ")");
      if (a == "-vf") {
        auto filters = ffmpeg_graph_filters(v);
        if (!filters || filters->empty()) return refusal(a, "the filter graph cannot be read (" + shown(v) + ")");
        for (const auto& f : *filters)
          if (auto bad = filter_problem(f)) return refusal(a, *bad);
      }
      continue;
    }
    if (starts_with(a, "-")) return refusal(a.substr(0, 40), "the page builds no such option");
    has_output = true;
    p.output = a;
    if (i + 1 != args.size()) {
      if (auto bad = sidecar_problem(args, i + 1, a, r.windows)) return bad;
      break;
    }
  }
  if (!has_input) return refusal("-i", "the command names no input");
  if (!has_output) return refusal("(output)", "the command names no output");
  const std::string& out = p.output;
  if (has_control(out) || !absolute_file_path(out, r.windows))
    return refusal(shown(out), "the output is not an absolute file path");
  auto [folder, name] = cut_name(out, r.windows);
  if (!is_writable_output_kind(name)) return refusal(shown(out), "the output is not a media file");
  if (auto bad = output_folder_problem(folder, r))
    return refusal(shown(out), "the output goes where no job writes: " + *bad);
  if (same_folder(out, p.input, r.windows)) return refusal(shown(out), "the output would replace the input");
  if (plan) *plan = std::move(p);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The key=value pairs of the GIF and image jobs (gif.ts gifPairs, image.ts imagePairs).

const std::map<std::string, Regex>& gif_pairs() {
  static const std::map<std::string, Regex> t = [] {
    std::map<std::string, Regex> m;
    const std::string time = R"((?:[0-9]+(?:\.[0-9]+)?|(?:[0-9]+:)?[0-5]?[0-9]:[0-5]?[0-9](?:\.[0-9]+)?))";
    const std::string number = R"([0-9]{1,5}(?:\.[0-9]{1,6})?)";
    auto add = [&](const char* k, const std::string& re) { m.emplace(k, Regex(re)); };
    add("clip_args", "(?:-ss " + time + " )?(?:-t " + time + " )?");
    add("fps", "[0-9]{1,3}");
    add("res", "[0-9]{1,4}");
    add("scale", "lanczos|bicubic|bilinear|spline|area|neighbor|fast_bilinear");
    add("colors", "[0-9]{1,3}");
    add("dither", "sierra2_4a|floyd_steinberg|sierra2|heckbert|none|bayer:bayer_scale=[0-5]");
    add("loop", "[01]");
    add("alpha", "[01]");
    add("optimize", "-O[123]");
    add("lossy", "[0-9]{1,3}");
    add("sizelimit", number);
    add("speed", number);
    add("direction", "forward|reverse|boomerang");
    add("palette", "global|frame");
    add("crop", number + ":" + number + ":" + number + ":" + number);
    return m;
  }();
  return t;
}

const std::map<std::string, Regex>& image_pairs() {
  static const std::map<std::string, Regex> t = [] {
    std::map<std::string, Regex> m;
    auto add = [&](const char* k, const char* re) { m.emplace(k, Regex(re)); };
    add("container", "auto|jpeg|png|webp|exr|tiff|bmp|gif|jpeg2000|avif");
    add("quality", "[0-9]{1,3}");
    add("chroma_subsampling", "420|422|444");
    add("compression", "[0-9]{1,3}|none|rle|zip1|zip16|deflate|lzw|packbits|raw");
    add("predictor", "none|sub|up|avg|paeth|mixed");
    add("lossless", "[01]");
    add("preset", "none|default|picture|photo|drawing|icon|text");
    add("color_depth", "half|float|8bit|10bit|12bit|16bit|24bit|32bit");
    add("colors", "[0-9]{1,3}");
    add("dither", "bayer|heckbert|floyd_steinberg|sierra2|sierra2_4a|sierra3|none");
    add("transform", "reversible|irreversible");
    add("rotate", "cw90|ccw90|180|hflip|vflip");
    add("crop_ratio", "[0-9]{1,2}:[0-9]{1,2}");
    add("max_edge", "[0-9]{1,5}");
    add("background", "white|black|transparent|#[0-9A-F]{6}");
    add("metadata", "strip|keep");
    add("frame_time", "[0-9]{1,9}\\.[0-9]{6}");
    return m;
  }();
  return t;
}

// A percent-encoded title (encodeURIComponent's letters).
const Regex& encoded_text() {
  static const Regex re(R"([A-Za-z0-9%._~!*'()-]{1,4096})");
  return re;
}

// The pairs of a parameter text, each key once, each known to the form with a value of its shape; `paths` are
// the keys whose values are paths (checked by the caller).
std::optional<PageRefusal> read_pairs(std::string_view text, const std::map<std::string, Regex>& shapes,
                                      const std::map<std::string, const Regex*>& extra,
                                      const std::set<std::string>& paths, ParamMap* out) {
  ParamMap seen;
  for (const auto& piece : split_on(text, "|")) {
    const size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      if (piece.empty()) continue;
      return refusal(shown(piece), "not a key=value pair of the page's");
    }
    const std::string key = piece.substr(0, eq), value = piece.substr(eq + 1);
    if (param(seen, key)) return refusal(shown(key), "the key is given twice");
    if (has_control(value)) return refusal(shown(key), "the value holds a control character");
    if (paths.count(key)) {
      seen.emplace_back(key, value);
      continue;
    }
    const Regex* shape = nullptr;
    if (auto it = extra.find(key); it != extra.end()) shape = it->second;
    else if (auto jt = shapes.find(key); jt != shapes.end()) shape = &jt->second;
    if (!shape) return refusal(shown(key), "the page builds no such setting");
    if (!full(*shape, value)) return refusal(shown(key), "the value is not one the page builds (" + shown(value) + ")");
    seen.emplace_back(key, value);
  }
  for (const auto& k : paths)
    if (!param(seen, k)) return refusal(k, "the job names no " + k);
  if (out) *out = std::move(seen);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The job forms.

const std::vector<std::string_view>& markers() {
  static const std::vector<std::string_view> m = {GIF_LOCAL_MARKER, IMAGE_LOCAL_MARKER,      GIF_URL_MARKER,
                                                  URL_MEDIA_MARKER, IMAGE_FRAMES_URL_MARKER, IMAGE_CONVERSION_MARKER,
                                                  "|EDIT_SAFE|"};
  return m;
}

size_t count_of(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The one marker of the form (and, for a media job, the one "|EDIT_SAFE|" at its end): a second one, or
// another form's, would change how the job is cut.
std::optional<PageRefusal> markers_refusal(std::string_view command, std::string_view marker, bool edit_safe_allowed) {
  for (auto m : markers()) {
    const size_t n = count_of(command, m);
    const size_t allowed = m == marker ? 1 : (m == "|EDIT_SAFE|" && edit_safe_allowed) ? n : 0;
    if (n != allowed) return refusal(std::string(m), "the job holds this marker where the page builds none");
  }
  return std::nullopt;
}

// A download phase's words, exactly as the dispatch reads them: the text before the marker, trimmed, with
// its leading "yt-dlp".
std::optional<PageRefusal> download_phase(std::string_view text, TemplateName allowed, bool pipeline,
                                          const PageCommandRules& r, YtdlpPlan* plan) {
  const std::string trimmed = ffmpeg::strip_unicode_space(text);
  if (!starts_with(trimmed, "yt-dlp ")) return refusal("(download)", "the download does not begin with yt-dlp");
  auto words = page_words(ffmpeg::strip_leading_binary_token(trimmed, "yt-dlp"), r);
  if (!words) return refusal("(download)", "the download command cannot be read");
  if (auto bad = read_ytdlp(*words, allowed, r, plan)) return bad;
  // A pipeline also finds the template by its quoted text: both readings must agree.
  if (pipeline) {
    auto quoted = output_path_of(trimmed);
    if (!quoted || *quoted != plan->output) return refusal("-o", "the output template is not written in double quotes");
  }
  return std::nullopt;
}

std::optional<PageRefusal> media_job(std::string_view command, const PageCommandRules& r) {
  if (auto bad = markers_refusal(command, URL_MEDIA_MARKER, true)) return bad;
  auto [dl, enc] = cut_at_first(command, URL_MEDIA_MARKER);
  YtdlpPlan plan;
  if (auto bad = download_phase(dl, TemplateName::MediaSource, true, r, &plan)) return bad;
  std::string encode = ffmpeg::strip_unicode_space(enc);
  const size_t edit_safe = count_of(command, "|EDIT_SAFE|");
  if (edit_safe > 0) {
    // The page puts it once, at the very end, with nothing after it.
    if (edit_safe != 1 || !foundation::ends_with(encode, "|EDIT_SAFE|"))
      return refusal("|EDIT_SAFE|", "the marker does not end the conversion");
    encode = ffmpeg::split_edit_safe_marker(encode).command;
  }
  if (!starts_with(encode, "ffmpeg ")) return refusal("(conversion)", "the conversion does not begin with ffmpeg");
  auto words = page_words(ffmpeg::strip_leading_binary_token(encode, "ffmpeg"), r);
  if (!words) return refusal("(conversion)", "the conversion command cannot be read");
  FfmpegPlan f;
  // The input is the download's template itself (not a file yet): read it as a path.
  std::vector<std::string> checked = *words;
  for (size_t i = 0; i + 1 < checked.size(); ++i)
    if (checked[i] == "-i") {
      if (checked[i + 1] != plan.output) return refusal("-i", "the conversion does not read the downloaded source");
    }
  if (auto bad = read_ffmpeg(checked, r, &f, false)) return bad;
  auto [out_folder, out_name] = cut_name(f.output, r.windows);
  if (!same_folder(out_folder, plan.folder, r.windows) || !full(container_name(), out_name))
    return refusal(shown(f.output),
                   "the conversion writes where the page does not (video.<container> beside the source)");
  if (encode.find("\"" + plan.output + "\"") == std::string::npos)
    return refusal("-i", "the source is not written in double quotes");
  return std::nullopt;
}

std::optional<PageRefusal> gif_url_job(std::string_view command, const PageCommandRules& r) {
  if (auto bad = markers_refusal(command, GIF_URL_MARKER, false)) return bad;
  auto [dl, rest] = cut_at_first(command, GIF_URL_MARKER);
  YtdlpPlan plan;
  if (auto bad = download_phase(dl, TemplateName::GifSource, true, r, &plan)) return bad;
  static const Regex prefix_re(R"(__temp_gif_[A-Za-z0-9]{1,64})");
  const std::map<std::string, const Regex*> extra = {{"tempprefix", &prefix_re}};
  ParamMap pairs;
  if (auto bad = read_pairs(rest, gif_pairs(), extra, {"output"}, &pairs)) return bad;
  if (param(pairs, "clip_args")) return refusal("clip_args", "the page takes a link's video whole");
  const std::string prefix = param(pairs, "tempprefix").value_or("");
  auto [tpl_folder, tpl_name] = cut_name(plan.output, r.windows);
  if (prefix.empty() || !starts_with(tpl_name, prefix + "_"))
    return refusal("tempprefix", "the prefix is not the download's");
  const std::string output = param(pairs, "output").value_or("");
  auto [folder, name] = cut_name(output, r.windows);
  if (!same_folder(folder, plan.folder, r.windows) || name != prefix + ".gif")
    return refusal("output", "the GIF is not written beside its download (" + shown(output) + ")");
  return std::nullopt;
}

std::optional<PageRefusal> local_path_problem(const std::string& key, const std::string& path, bool output,
                                              const PageCommandRules& r) {
  if (output) return output_file_refusal(key, path, "", r);
  if (has_control(path) || !absolute_file_path(path, r.windows))
    return refusal(key, "not an absolute file path (" + shown(path) + ")");
  return std::nullopt;
}

std::optional<PageRefusal> gif_local_job(std::string_view command, const PageCommandRules& r) {
  if (auto bad = markers_refusal(command, GIF_LOCAL_MARKER, false)) return bad;
  if (!starts_with(command, GIF_LOCAL_MARKER)) return refusal("|GIF_LOCAL_PIPELINE|", "the job does not begin with it");
  ParamMap pairs;
  if (auto bad = read_pairs(command.substr(GIF_LOCAL_MARKER.size()), gif_pairs(), {}, {"input", "output"}, &pairs))
    return bad;
  const std::string in = *param(pairs, "input"), out = *param(pairs, "output");
  if (auto bad = local_path_problem("input", in, false, r)) return bad;
  if (auto bad = local_path_problem("output", out, true, r)) return bad;
  if (!foundation::ends_with(foundation::ascii_lower(out), ".gif")) return refusal("output", "the output is not a GIF");
  if (same_folder(in, out, r.windows)) return refusal("output", "the output would replace the input");
  return std::nullopt;
}

std::optional<PageRefusal> image_local_job(std::string_view command, const PageCommandRules& r) {
  if (auto bad = markers_refusal(command, IMAGE_LOCAL_MARKER, false)) return bad;
  if (!starts_with(command, IMAGE_LOCAL_MARKER))
    return refusal("|IMAGE_LOCAL_PIPELINE|", "the job does not begin with it");
  ParamMap pairs;
  if (auto bad = read_pairs(command.substr(IMAGE_LOCAL_MARKER.size()), image_pairs(), {}, {"input", "output"}, &pairs))
    return bad;
  const std::string in = *param(pairs, "input"), out = *param(pairs, "output");
  if (auto bad = local_path_problem("input", in, false, r)) return bad;
  // An output named as its input (a JPEG converted to JPEG beside itself) is the page's: the converter
  // writes the first free "name (n)" instead.
  if (auto bad = local_path_problem("output", out, true, r)) return bad;
  return std::nullopt;
}

std::optional<PageRefusal> frames_url_job(std::string_view command, const PageCommandRules& r) {
  if (auto bad = markers_refusal(command, IMAGE_FRAMES_URL_MARKER, false)) return bad;
  auto [dl, rest] = cut_at_first(command, IMAGE_FRAMES_URL_MARKER);
  YtdlpPlan plan;
  if (auto bad = download_phase(dl, TemplateName::Title, true, r, &plan)) return bad;
  static const Regex share(R"([A-Za-z0-9_-]{1,64})"), suffix(R"(_[0-9]{1,9}_[0-9]{3})");
  const std::map<std::string, const Regex*> extra = {
      {"share", &share}, {"suffix", &suffix}, {"title", &encoded_text()}};
  ParamMap pairs;
  if (auto bad = read_pairs(rest, image_pairs(), extra, {}, &pairs)) return bad;
  if (!param(pairs, "share")) return refusal("share", "the job names no frame key");
  return std::nullopt;
}

std::optional<PageRefusal> pictures_job(std::string_view command, const PageCommandRules& r) {
  if (auto bad = markers_refusal(command, IMAGE_CONVERSION_MARKER, false)) return bad;
  auto [dl, rest] = cut_at_first(command, IMAGE_CONVERSION_MARKER);
  YtdlpPlan plan;
  if (auto bad = download_phase(dl, TemplateName::Title, true, r, &plan)) return bad;
  const std::map<std::string, const Regex*> extra = {{"gallery_title", &encoded_text()}};
  ParamMap pairs;
  if (auto bad = read_pairs(rest, image_pairs(), extra, {}, &pairs)) return bad;
  if (param(pairs, "frame_time")) return refusal("frame_time", "a post's pictures have no frame time");
  return std::nullopt;
}

// "\x01" never belongs to a variable's name: it keeps "%%" and "$$" whole while the rest is expanded, as
// yt-dlp keeps them with a separator of its own.
constexpr char KEEP = '\x01';

bool var_char(char c, bool windows) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (windows && c == '-');
}

std::string expand_vars_posix(const std::string& s, const PageCommandRules& r) {
  // Python's posixpath.expandvars: "$name" and "${name}"; an unknown name stays as written.
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$') {
      out += s[i++];
      continue;
    }
    std::string name;
    size_t end = i + 1;
    if (end < s.size() && s[end] == '{') {
      size_t close = s.find('}', end + 1);
      if (close == std::string::npos) {
        out += s[i++];
        continue;
      }
      name = s.substr(end + 1, close - end - 1);
      end = close + 1;
    } else {
      while (end < s.size() && var_char(s[end], false)) ++end;
      name = s.substr(i + 1, end - i - 1);
    }
    std::optional<std::string> value = name.empty() || !r.getenv ? std::nullopt : r.getenv(name);
    out += value ? *value : s.substr(i, end - i);
    i = end;
  }
  return out;
}

std::string expand_vars_windows(const std::string& s, const PageCommandRules& r) {
  // Python's ntpath.expandvars: '...' kept as written, "%name%", "${name}" and "$name".
  std::string out;
  size_t i = 0;
  auto value_of = [&](const std::string& name, const std::string& as_written) {
    std::optional<std::string> v = name.empty() || !r.getenv ? std::nullopt : r.getenv(name);
    return v ? *v : as_written;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\'') {
      size_t close = s.find('\'', i + 1);
      const size_t end = close == std::string::npos ? s.size() : close + 1;
      out += s.substr(i, end - i);
      i = end;
    } else if (c == '%') {
      size_t close = s.find('%', i + 1);
      if (close == std::string::npos) {
        out += s.substr(i);
        break;
      }
      const std::string name = s.substr(i + 1, close - i - 1);
      out += value_of(name, s.substr(i, close - i + 1));
      i = close + 1;
    } else if (c == '$' && i + 1 < s.size() && s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      if (close == std::string::npos) {
        out += s.substr(i);
        break;
      }
      out += value_of(s.substr(i + 2, close - i - 2), s.substr(i, close - i + 1));
      i = close + 1;
    } else if (c == '$') {
      size_t end = i + 1;
      while (end < s.size() && var_char(s[end], true)) ++end;
      out += value_of(s.substr(i + 1, end - i - 1), s.substr(i, end - i));
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string ytdlp_expand_template(std::string_view tmpl, const PageCommandRules& r) {
  std::string s;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if ((tmpl[i] == '%' || tmpl[i] == '$') && i + 1 < tmpl.size() && tmpl[i + 1] == tmpl[i]) {
      s += tmpl[i];
      s += KEEP;
      s += tmpl[i];
      ++i;
    } else {
      s += tmpl[i];
    }
  }
  // The home folder first ("~" or "~/..."), as os.path.expanduser does.
  if (!s.empty() && s[0] == '~' && (s.size() == 1 || is_sep(s[1], r.windows))) {
    std::optional<std::string> home;
    if (r.getenv) home = r.getenv(r.windows ? "USERPROFILE" : "HOME");
    if (home) s = *home + s.substr(1);
  }
  s = r.windows ? expand_vars_windows(s, r) : expand_vars_posix(s, r);
  s.erase(std::remove(s.begin(), s.end(), KEEP), s.end());
  return s;
}

std::optional<std::vector<GraphFilter>> ffmpeg_graph_filters(std::string_view g) {
  // libavfilter's graph reader: av_get_token takes text up to an unquoted, unescaped terminator; quotes
  // ('...') and backslashes are removed; blanks around a token are dropped.
  auto token = [&](size_t& i, std::string_view terms) {
    std::string out;
    while (i < g.size() && std::string_view(" \n\t\r").find(g[i]) != std::string_view::npos) ++i;
    size_t keep = 0;  // length of `out` up to its last quoted or escaped character
    while (i < g.size() && terms.find(g[i]) == std::string_view::npos) {
      if (g[i] == '\\' && i + 1 < g.size()) {
        out += g[i + 1];
        i += 2;
        keep = out.size();
      } else if (g[i] == '\'') {
        ++i;
        while (i < g.size() && g[i] != '\'') out += g[i++];
        if (i < g.size()) ++i;
        keep = out.size();
      } else {
        out += g[i++];
      }
    }
    while (out.size() > keep && std::string_view(" \n\t\r").find(out.back()) != std::string_view::npos) out.pop_back();
    return out;
  };
  auto skip_blanks = [&](size_t& i) {
    while (i < g.size() && std::string_view(" \n\t\r").find(g[i]) != std::string_view::npos) ++i;
  };
  auto labels = [&](size_t& i) -> bool {
    skip_blanks(i);
    while (i < g.size() && g[i] == '[') {
      size_t close = g.find(']', i);
      if (close == std::string_view::npos) return false;
      i = close + 1;
      skip_blanks(i);
    }
    return true;
  };
  std::vector<GraphFilter> out;
  size_t i = 0;
  if (starts_with(g, "sws_flags=")) return std::nullopt;  // graph-wide options: never the page's
  while (i < g.size()) {
    if (!labels(i)) return std::nullopt;
    GraphFilter f;
    std::string name = token(i, "=,;[");
    if (name.empty()) return std::nullopt;
    f.name = name.substr(0, name.find('@'));
    if (i < g.size() && g[i] == '=') {
      ++i;
      f.args = token(i, "[],;");
    }
    if (!labels(i)) return std::nullopt;
    out.push_back(std::move(f));
    if (i >= g.size()) break;
    if (g[i] != ',' && g[i] != ';') return std::nullopt;
    ++i;
    if (i >= g.size()) return std::nullopt;  // a trailing separator
  }
  return out;
}

std::optional<std::vector<std::string>> page_words(std::string_view text, const PageCommandRules& r) {
  if (r.windows) return ffmpeg::parse_args_windows(text);
  auto s = ffmpeg::parse_args_posix(text);
  if (!s.ok) return std::nullopt;
  return s.args;
}

std::optional<PageRefusal> page_ytdlp_refusal(const std::vector<std::string>& args, const PageCommandRules& r) {
  return read_ytdlp(args, TemplateName::Title, r, nullptr);
}

std::optional<PageRefusal> page_ffmpeg_refusal(const std::vector<std::string>& args, const PageCommandRules& r) {
  return read_ffmpeg(args, r, nullptr);
}

std::optional<PageRefusal> page_job_refusal(std::string_view command, const PageCommandRules& r) {
  if (has_control(command)) return refusal("(job)", "the job command holds a control character");
  switch (job_form(command)) {
    case JobForm::GifLocal: return gif_local_job(command, r);
    case JobForm::ImageLocal: return image_local_job(command, r);
    case JobForm::GifUrl: return gif_url_job(command, r);
    case JobForm::UrlMedia: return media_job(command, r);
    case JobForm::ImageFramesUrl: return frames_url_job(command, r);
    case JobForm::ImageConversion: return pictures_job(command, r);
    case JobForm::PlainYtdlp: {
      if (auto bad = markers_refusal(command, "", false)) return bad;
      YtdlpPlan plan;
      return download_phase(command, TemplateName::Title, false, r, &plan);
    }
    case JobForm::PlainFfmpeg: {
      if (auto bad = markers_refusal(command, "", false)) return bad;
      const std::string trimmed = ffmpeg::strip_unicode_space(command);
      if (!starts_with(trimmed, "ffmpeg ")) return refusal("(job)", "not a job the page builds");
      auto words = page_words(ffmpeg::strip_leading_binary_token(trimmed, "ffmpeg"), r);
      if (!words) return refusal("(conversion)", "the conversion command cannot be read");
      return read_ffmpeg(*words, r, nullptr);
    }
  }
  return refusal("(job)", "not a job the page builds");
}

std::optional<PageRefusal> gallery_range_refusal(std::string_view range) {
  static const Regex shape(R"([0-9]{1,9}(?:-[0-9]{0,9})?(?:,[0-9]{1,9}(?:-[0-9]{0,9})?){0,63})");
  if (range.empty() || full(shape, range)) return std::nullopt;
  return refusal("gallery_dl_range", "not a list of item numbers (" + shown(range) + ")");
}

std::optional<PageRefusal> gallery_dl_args_refusal(const std::vector<std::string>& args) {
  // The job's gallery-dl run (jobs/gallery_fallback.cpp): a folder, its own output settings, the range and
  // the file name made from a title, its own filter, a cookie source, then "--" and the link.
  static const std::set<std::string> own_settings = {"quoted=true", "output.stdout.encoding=utf-8",
                                                     "output.stderr.encoding=utf-8"};
  static const std::string own_filter = "extension not in ('mp4', 'mov', 'webm', 'mkv', 'm4v')";
  // A title with its braces doubled, then the program's own number and extension fields.
  static const Regex name_format(R"((?:[^{}]|\{\{|\}\})*(?:\{num:\? #//\})?\.\{extension\})");
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (i + 2 != args.size() || !full(link_shape(), args[i + 1])) return refusal("--", "not one link after --");
      return std::nullopt;
    }
    if (i + 1 >= args.size()) return refusal(a, "the option has no value");
    const std::string& v = args[++i];
    bool ok = false;
    if (a == "-D") ok = !v.empty() && !has_control(v);
    else if (a == "-o") ok = own_settings.count(v) > 0;
    else if (a == "--range") ok = !gallery_range_refusal(v) && !v.empty();
    else if (a == "--filter") ok = v == own_filter;
    else if (a == "-f") ok = !has_control(v) && full(name_format, v);
    else if (a == "--cookies" || a == "--cookies-from-browser") ok = !v.empty() && !has_control(v);
    else return refusal(a, "gallery-dl runs with no such option of the application's");
    if (!ok) return refusal(a, "the value is not one the application builds (" + shown(v) + ")");
  }
  return refusal("--", "the run names no link");
}

}  // namespace tarv::linkrules
