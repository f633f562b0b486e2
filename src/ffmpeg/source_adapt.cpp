// What an ffmpeg run must change for what its source holds: rotation kept, HDR kept or tone-mapped,
// subtitles Matroska can hold.
#include "ffmpeg/source_adapt.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "ffmpeg/retry.h"
#include "ffmpeg/tool_env.h"
#include "foundation/os_files.h"
#include "foundation/pyjson.h"
#include "foundation/text.h"
#include "plateforme/child_process.h"

namespace tarv::ffmpeg {

namespace {

using foundation::ascii_lower;

// A missing key, a value that is not text and the three placeholder words all come back as "", so
// a caller has one test for "not stated". source_video_of relies on this to let a frame's tag fill
// a gap the stream left.
std::string text_of(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return "";
  std::string v = ascii_lower(it->get<std::string>());
  return v == "unknown" || v == "unspecified" || v == "reserved" ? "" : v;
}

// "34000/50000" or "0.68" as a number.
std::optional<double> rational_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string s = v.get<std::string>();
  try {
    size_t slash = s.find('/');
    // "34000/50000" is cut at the slash and divided to give 0.68; text without a slash is read as
    // a plain decimal.
    if (slash == std::string::npos) return std::stod(s);
    double num = std::stod(s.substr(0, slash)), den = std::stod(s.substr(slash + 1));
    // A zero denominator means no value. Dividing by it would give an infinity or a NaN instead of
    // a measurement.
    if (den == 0) return std::nullopt;
    return num / den;
  } catch (...) {
    return std::nullopt;  // not a number: the value is left out
  }
}

// x265's --master-display text from ffprobe's side data: chromaticities in 0.00002 units, luminance in
// 0.0001 cd/m2.
std::string master_display_of(const Json& sd) {
  // Turns one field into whole units: 0.68 * 50000 gives 34000 for a chromaticity, and 1000 cd/m2
  // * 10000 gives 10000000 for a luminance. Rounding matters because the quotient may land just
  // beside the whole number. A missing, negative or non-finite field gives none.
  auto scaled = [&](const char* key, double units) -> std::optional<long long> {
    auto it = sd.find(key);
    if (it == sd.end()) return std::nullopt;
    auto v = rational_of(*it);
    if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
    return std::llround(*v * units);
  };
  auto c = [&](const char* key) { return scaled(key, 50000.0); };
  auto l = [&](const char* key) { return scaled(key, 10000.0); };
  auto gx = c("green_x"), gy = c("green_y"), bx = c("blue_x"), by = c("blue_y"), rx = c("red_x"), ry = c("red_y"),
       wx = c("white_point_x"), wy = c("white_point_y");
  auto lmax = l("max_luminance"), lmin = l("min_luminance");
  // All ten numbers are needed. With one missing the text is empty, which the callers read as "no
  // mastering display", so a half-filled record is never written.
  if (!gx || !gy || !bx || !by || !rx || !ry || !wx || !wy || !lmax || !lmin) return "";
  auto n = [](long long v) { return std::to_string(v); };
  return "G(" + n(*gx) + "," + n(*gy) + ")B(" + n(*bx) + "," + n(*by) + ")R(" + n(*rx) + "," + n(*ry) + ")WP(" +
         n(*wx) + "," + n(*wy) + ")L(" + n(*lmax) + "," + n(*lmin) + ")";
}

// Gives the "max,average" pair in the form x265's max-cll takes, e.g. "1000,400". Both values must
// be whole numbers of 0 or more; otherwise the result is "" and no light level is stated.
std::string max_cll_of(const Json& sd) {
  auto a = sd.find("max_content"), b = sd.find("max_average");
  if (a == sd.end() || b == sd.end() || !a->is_number_integer() || !b->is_number_integer()) return "";
  if (a->get<long long>() < 0 || b->get<long long>() < 0) return "";
  return std::to_string(a->get<long long>()) + "," + std::to_string(b->get<long long>());
}

// Reads the HDR side data of one list (a stream's or a frame's) into `v`, without replacing what is known.
void read_side_data(const Json& owner, SourceVideo& v, bool rotation) {
  // source_video_of calls this for the stream first and for a frame afterwards. Fields already
  // filled are kept, so the stream's values win over the frame's, and the first usable entry in a
  // list wins over later ones.
  auto list = owner.find("side_data_list");
  if (list == owner.end() || !list->is_array()) return;
  for (const auto& sd : *list) {
    if (!sd.is_object()) continue;
    const std::string type = ascii_lower(sd.value("side_data_type", ""));
    if (type == "mastering display metadata" && v.master_display.empty()) v.master_display = master_display_of(sd);
    else if (type == "content light level metadata" && v.max_cll.empty()) v.max_cll = max_cll_of(sd);
    // The rotation is read when the caller asks for it, which it does for the stream and not for
    // the frame.
    if (rotation && sd.contains("rotation") && sd["rotation"].is_number()) {
      long long deg = std::llround(sd["rotation"].get<double>());
      // C++ keeps the sign in a remainder, so 360 is added before the second one: -90 becomes 270
      // and counts as rotated, while -360 and 720 become 0 and do not. A half turn of 180 counts
      // too.
      if (((deg % 360) + 360) % 360 != 0) v.rotated = true;
    }
  }
}

// Codec names ffprobe and x265 share for the colour tags; anything else falls back to the default.
bool plain_name(const std::string& s) {
  // Accepted names are pasted into filter and x265 parameter strings, where ':' , ',' and '=' are
  // separators. Allowing just lower-case letters, digits and '-' keeps a tag from the source from
  // breaking such a string. "smpte2084" and "arib-std-b67" pass; an empty tag does not.
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool is_option_named(const std::string& a, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (a == n) return true;
  return false;
}

// Which codec the output gives its first stream of a kind: the last matching option of the main output wins,
// as in ffmpeg ("-c:v:0" and "-c:v" over "-c"). "" when none names one.
std::string codec_for(const ArgList& a, size_t from, size_t to, char kind) {
  const std::string k(1, kind);
  std::string codec;
  // The bound leaves room for a value before the output path. With "-c copy -c:v libx264" the
  // answer is "libx264" for 'v' and "copy" for 's'; in the opposite order the later "-c copy" wins
  // for both.
  for (size_t i = from; i + 1 < to; ++i) {
    const std::string& o = a[i];
    if (o == "-c" || o == "-codec" || o == "-c:" + k || o == "-codec:" + k || o == "-c:" + k + ":0" ||
        o == "-codec:" + k + ":0" || (kind == 'v' && o == "-vcodec") || (kind == 'a' && o == "-acodec") ||
        (kind == 's' && o == "-scodec")) {
      codec = a[i + 1];
      // Steps over the value, so that a codec's name is not itself examined as an option.
      ++i;
    }
  }
  return codec;
}

// Returns the index of the option, not of its value. The loop bound guarantees that the value at
// index + 1 exists and lies before `to`, so callers read or rewrite it without a further check.
std::optional<size_t> last_option(const ArgList& a, size_t from, size_t to, std::initializer_list<const char*> names) {
  std::optional<size_t> at;
  for (size_t i = from; i + 1 < to; ++i)
    if (is_option_named(a[i], names)) at = i;
  return at;
}

std::string output_format(const ArgList& a, size_t from, size_t out) {
  // An explicit "-f" beats the file's extension, as it does in ffmpeg. "-f matroska" gives
  // "matroska" and "out.MKV" gives "mkv"; a name without an extension gives "".
  if (auto f = last_option(a, from, out, {"-f"})) return ascii_lower(a[*f + 1]);
  std::string ext = foundation::path_to_utf8(foundation::path_from_utf8(a[out]).extension());
  return ascii_lower(ext.empty() ? ext : ext.substr(1));
}

// The subtitle streams an output gets, in output order, from its "-map" options (ffmpeg's own choice, the
// first subtitle stream, when there is none). None when a map is of a form not read here.
std::optional<std::vector<size_t>> mapped_subtitles(const ArgList& a, size_t from, size_t to,
                                                    const std::vector<SubtitleStreamEntry>& subs) {
  // Holds positions in `subs`, not ffprobe stream indexes. Their order is the order of the
  // output's subtitle streams, which copyable_matroska_subtitles uses to number its "-c:s:N"
  // options.
  std::vector<size_t> out;
  bool any_map = false;
  for (size_t i = from; i + 1 < to; ++i) {
    if (a[i] != "-map") continue;
    any_map = true;
    std::string spec = a[++i];
    while (!spec.empty() && spec.back() == '?') spec.pop_back();
    // A leading '-' turns the map into a removal: "-0:3" is read as "0:3" and its streams are
    // taken out of what earlier maps chose.
    const bool negative = !spec.empty() && spec[0] == '-';
    if (negative) spec.erase(0, 1);
    std::vector<size_t> chosen;
    if (spec.rfind("0", 0) != 0 || (spec.size() > 1 && spec[1] != ':')) return std::nullopt;  // another input
    // What follows "0:": "0:s:1" leaves "s:1", while a bare "0" leaves "". The line above has
    // already refused filter labels such as "[v]" and inputs such as "1:s".
    const std::string rest = spec.size() > 2 ? spec.substr(2) : "";
    auto number = [](const std::string& s) -> std::optional<size_t> {
      // At most six digits are accepted, so std::stoul can neither throw nor overflow on the text
      // it gets.
      if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }) || s.size() > 6)
        return std::nullopt;
      return static_cast<size_t>(std::stoul(s));
    };
    if (spec == "0" || rest == "s") {
      for (size_t k = 0; k < subs.size(); ++k) chosen.push_back(k);
    } else if (rest.rfind("s:m:language:", 0) == 0) {
      // 13 is the length of "s:m:language:". The language asked for is lower-cased and compared
      // with the entry's as it stands.
      const std::string lang = ascii_lower(rest.substr(13));
      for (size_t k = 0; k < subs.size(); ++k)
        if (subs[k].langue == lang) chosen.push_back(k);
    } else if (rest.rfind("s:", 0) == 0) {
      auto n = number(rest.substr(2));
      if (!n) return std::nullopt;
      // A subtitle number past the last one selects nothing; it does not make the whole reading
      // fail as an unreadable form does.
      if (*n < subs.size()) chosen.push_back(*n);
    } else if (auto n = number(rest)) {
      // A plain number is the stream's index in the whole input. When it names a video or audio
      // stream, no entry matches and `chosen` stays empty.
      for (size_t k = 0; k < subs.size(); ++k)
        if (subs[k].index == static_cast<int>(*n)) chosen.push_back(k);
    } else if (rest.empty() || rest[0] == 's') {
      // Another subtitle form, or "0:" with nothing behind it, cannot be resolved here, and a
      // wrong guess would number the output's streams wrongly. Specifiers of other kinds, such as
      // "v:0" or "a", pass through and add nothing.
      return std::nullopt;
    }
    if (negative) {
      // Removal acts on the streams collected so far, so the order of the maps counts: a positive
      // map after this one can bring a stream back.
      out.erase(std::remove_if(out.begin(), out.end(),
                               [&](size_t k) { return std::find(chosen.begin(), chosen.end(), k) != chosen.end(); }),
                out.end());
    } else {
      out.insert(out.end(), chosen.begin(), chosen.end());
    }
  }
  if (!any_map && !subs.empty()) out.push_back(0);
  return out;
}

// Indexes into one argument list, as layout_of found them. An insertion or removal before either
// position makes it stale.
struct Layout {
  size_t input_value = 0;  // the input path's index
  size_t out = 0;          // the main output's index
};

std::optional<Layout> layout_of(const ArgList& a) {
  // Exactly one input is accepted, since the map readers here understand stream specifiers of
  // input 0 alone. The adapting functions return the command unchanged when there is no layout.
  if (std::count(a.begin(), a.end(), "-i") != 1) return std::nullopt;
  auto out = main_output_index(a);
  size_t i = static_cast<size_t>(std::find(a.begin(), a.end(), "-i") - a.begin());
  // The input path has to come before the output. In "-i in.mkv out.mp4" the path is at 1 and the
  // output at 2; in a bare "-i in.mkv" both would be index 1, so there is no layout.
  if (!out || i + 1 >= *out) return std::nullopt;
  return Layout{i + 1, *out};
}

// The text may come from a "-f" value or from a file extension, hence both the muxer's name and
// the extensions. WebM is left out because the callers treat it separately.
bool is_matroska(const std::string& fmt) { return fmt == "mkv" || fmt == "matroska" || fmt == "mka"; }

// Whether an output names the input's streams itself with a map that may take a subtitle stream ("0", "0:s..."
// or "0:N"). Without one, ffmpeg chooses; a negative map alone would then leave the output empty.
bool maps_subtitles(const ArgList& a, size_t from, size_t to) {
  for (size_t i = from; i + 1 < to; ++i) {
    if (a[i] != "-map") continue;
    std::string spec = a[i + 1];
    while (!spec.empty() && spec.back() == '?') spec.pop_back();
    // The prefix also takes in "0:s:1" and "0:s:m:language:eng". Negative maps start with '-' and
    // match neither test.
    if (spec == "0" || spec.rfind("0:s", 0) == 0) return true;
    // The kind of a numbered stream is not known from the argument alone, so "0:3" counts as a
    // possible subtitle. mapped_subtitles settles it later against the probed streams.
    if (spec.size() > 2 && spec.rfind("0:", 0) == 0 &&
        std::all_of(spec.begin() + 2, spec.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return false;
}

}  // namespace

// The closing format step brings the picture to 8-bit 4:2:0 after the tone mapping, so the encoder
// does not receive a high bit depth with SDR colours.
std::string tonemap_video_chain() { return std::string(TONEMAP_TO_BT709) + ",format=yuv420p"; }

std::string container_colour_setparams(const SourceVideo& v) {
  // The transfer is the one tag without a default: when it is missing or unusable the result is ""
  // and the caller adds no filter. Missing primaries and matrix fall back to BT.2020, so
  // "smpte2084" alone gives
  // "setparams=color_trc=smpte2084:color_primaries=bt2020:colorspace=bt2020nc".
  if (!v.container_colour || !plain_name(v.transfer)) return "";
  return "setparams=color_trc=" + v.transfer +
         ":color_primaries=" + (plain_name(v.primaries) ? v.primaries : std::string("bt2020")) +
         ":colorspace=" + (plain_name(v.matrix) ? v.matrix : std::string("bt2020nc"));
}

// Takes the first video stream that is not a cover picture, reads its tags and side data, then
// fills the gaps from that stream's first probed frame. No such stream, or a document of another
// shape, gives none.
std::optional<SourceVideo> source_video_of(const Json& probe) {
  if (!probe.is_object()) return std::nullopt;
  auto streams = probe.find("streams");
  if (streams == probe.end() || !streams->is_array()) return std::nullopt;
  // Points into `probe` and copies nothing, so it is valid as long as the caller's document is.
  const Json* st = nullptr;
  for (const auto& s : *streams) {
    // An entry without a codec_type is taken as video, which fits a probe that selected video
    // streams.
    if (!s.is_object() || s.value("codec_type", "video") != "video") continue;
    auto d = s.find("disposition");
    // A cover is a video stream to ffprobe. Taking its colours and size for the film's would
    // mislead the later steps, so it is passed over.
    if (d != s.end() && d->is_object() && d->value("attached_pic", 0) == 1) continue;
    st = &s;
    break;
  }
  if (!st) return std::nullopt;
  SourceVideo v;
  v.transfer = text_of(*st, "color_transfer");
  v.primaries = text_of(*st, "color_primaries");
  v.matrix = text_of(*st, "color_space");
  v.field_order = text_of(*st, "field_order");
  read_side_data(*st, v, true);
  if (auto f = probe.find("format"); f != probe.end() && f->is_object()) v.container = text_of(*f, "format_name");
  auto frames = probe.find("frames");
  if (frames != probe.end() && frames->is_array()) {
    const Json index = st->value("index", Json());
    for (const auto& f : *frames) {
      // Frames of other streams are skipped, as a file with a cover may list the cover's frame
      // first. A frame that names no stream is accepted.
      if (!f.is_object() || (f.contains("stream_index") && f["stream_index"] != index)) continue;
      if (v.transfer.empty()) v.transfer = text_of(f, "color_transfer");
      if (v.primaries.empty()) v.primaries = text_of(f, "color_primaries");
      if (v.matrix.empty()) v.matrix = text_of(f, "color_space");
      read_side_data(f, v, false);
      // One frame is enough: the loop ends at the first matching one, even when it stated nothing.
      break;
    }
  }
  return v;
}

// Reads the stream entries, the container's name and the frames from a read limited to one packet
// ("%+#1"), so a long file costs no more than a short one. COLOR_PROBE_TIMEOUT_S bounds the wait.
std::optional<SourceVideo> probe_source_video(const std::string& path) {
  const std::string p = absolute_input(path);
  auto r = plateforme::run_capture_split(
      {ffprobe_path(), "-v", "error", "-select_streams", "v", "-show_streams", "-show_entries", "format=format_name",
       "-show_frames", "-read_intervals", "%+#1", "-of", "json", "-i", p},
      COLOR_PROBE_TIMEOUT_S);
  // The exit code is not tested here: ffprobe may end with an error and still have printed a
  // usable document. The parse below decides.
  if (!r.started || r.timed_out) return std::nullopt;
  auto doc = foundation::parse_json(utf8_replace_invalid(r.out));
  if (!doc) return std::nullopt;
  return source_video_of(*doc);
}

std::optional<size_t> main_output_index(const ArgList& args) {
  if (args.empty()) return std::nullopt;
  size_t end = args.size();
  auto is_srt = [](const std::string& s) { return s.size() >= 4 && ascii_lower(s.substr(s.size() - 4)) == ".srt"; };
  // Peel ".srt" outputs off the end: [-map X]... -c:s srt NAME.srt
  while (end >= 4 && is_srt(args[end - 1]) && args[end - 3] == "-c:s" && args[end - 2] == "srt") {
    size_t start = end - 3;
    while (start >= 2 && args[start - 2] == "-map") start -= 2;
    // A group without a "-map" of its own may be the command's real output, a plain conversion to
    // SubRip, so it is not peeled. Neither is one that would leave nothing before it.
    if (start == end - 3 || start == 0) break;
    end = start;
  }
  return end - 1;
}

namespace {
// The command being adapted: its main output's options run from `from` to `out` (the output's index), which
// an insertion before the output moves on.
struct Adapting {
  // Refers to the result being built, so each step sees the argument list as the previous steps
  // left it.
  Adapted& r;
  // Found before any insertion. `input_value` holds as long as changes are made behind the input;
  // for the output's index use `out`, since `lay.out` is not moved.
  Layout lay;
  size_t from = 0, out = 0;
  std::string fmt;
  bool matroska = false, webm = false, no_video = false;
  // New options go directly before the main output, behind those already there, so they win
  // wherever ffmpeg lets the last option count. `out` then moves on by the same number, which
  // keeps it on the output path and keeps successive insertions in order.
  void insert(const ArgList& more) {
    r.args.insert(r.args.begin() + static_cast<long>(out), more.begin(), more.end());
    out += more.size();
  }
};

// Acts when a rotated video would be stream-copied into Matroska or WebM. The inserted "-c:v:0"
// makes codec_for report an encoder from then on, so the HDR and interlace steps treat the video
// as encoded.
void upright_rotated_copy(Adapting& s, const std::optional<SourceVideo>& video, const BuildEncoders& have) {
  Adapted& r = s.r;
  ArgList& a = r.args;
  const size_t from = s.from, out = s.out;
  const bool matroska = s.matroska, webm = s.webm, no_video = s.no_video;
  auto insert = [&s](const ArgList& more) { s.insert(more); };
  // Rotation: Matroska has no place this ffmpeg writes a display rotation to. The re-encode takes the closest
  // encoder this build holds.
  if (video && video->rotated && !no_video && (matroska || webm) && codec_for(a, from, out, 'v') == "copy") {
    struct Upright {
      std::string_view encoder, name;
      ArgList args;
    };
    // A bitrate of 0 together with "-crf" selects libvpx's constant quality mode; without it the
    // crf would act under a bitrate limit.
    static const Upright kVp9{
        "libvpx-vp9", "VP9", {"-c:v:0", "libvpx-vp9", "-crf", "30", "-b:v:0", "0", "-row-mt", "1"}};
    static const Upright kAv1{"libsvtav1", "AV1", {"-c:v:0", "libsvtav1", "-crf", "32", "-preset", "8"}};
    static const Upright kX265{"libx265", "H.265", {"-c:v:0", "libx265", "-preset", "medium", "-crf", "20"}};
    static const Upright kX264{
        "libx264", "H.264", {"-c:v:0", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt:v:0", "yuv420p"}};
    // Order of preference. WebM takes VP9 or AV1, not H.264 or H.265. For an HDR source in
    // Matroska x265 comes first because it can keep the HDR; for the rest x264 leads.
    const std::vector<const Upright*> order = webm           ? std::vector<const Upright*>{&kVp9, &kAv1}
                                              : video->hdr() ? std::vector<const Upright*>{&kX265, &kX264, &kVp9}
                                                             : std::vector<const Upright*>{&kX264, &kVp9};
    const Upright* chosen = nullptr;
    std::string wanted;
    // The loop goes on after a match because `wanted` must name all the candidates for the
    // message, e.g. "libvpx-vp9 or libsvtav1".
    for (const Upright* u : order) {
      wanted += (wanted.empty() ? "" : " or ") + std::string(u->encoder);
      if (!chosen && have.has(u->encoder)) chosen = u;
    }
    const std::string container = webm ? "a WebM" : "an MKV";
    if (chosen) {
      insert(chosen->args);
      r.log_lines.push_back("[Rotation] The video is stored turned and shown upright by a rotation marker, which " +
                            container + " stream copy cannot keep: the video is re-encoded upright (" +
                            std::string(chosen->name) +
                            ") instead. Convert to MP4 or MOV to copy it unchanged with its rotation.");
    } else {
      r.log_lines.push_back("[Rotation] The video is stored turned and shown upright by a rotation marker, which " +
                            container + " stream copy cannot keep, and this build of ffmpeg has no encoder (" + wanted +
                            ") to re-encode it upright: it is copied as stored, turned. Convert to MP4 or "
                            "MOV to copy it with its rotation.");
    }
  }
}

// Works on an encoded video: a copy keeps its data as it is, and a command that names no video
// codec is left alone. Three outcomes are possible: tags and metadata for x265, 10-bit VP9, or a
// tone-mapping filter.
void keep_or_tonemap_hdr(Adapting& s, const std::optional<SourceVideo>& video, const BuildEncoders& have) {
  Adapted& r = s.r;
  ArgList& a = r.args;
  const size_t from = s.from;
  // A reference, unlike the copy in upright_rotated_copy: several insertions follow each other
  // here, and the searches between them need the moved position.
  size_t& out = s.out;
  const std::string& fmt = s.fmt;
  const bool matroska = s.matroska, webm = s.webm, no_video = s.no_video;
  auto insert = [&s](const ArgList& more) { s.insert(more); };
  // HDR: kept by x265, tone-mapped for every other encoder.
  const std::string vcodec = codec_for(a, from, out, 'v');
  if (video && video->hdr() && !no_video && !vcodec.empty() && vcodec != "copy") {
    const std::string kind = video->pq() ? "PQ" : "HLG";
    if (vcodec == "libx265") {
      const std::string prim = plain_name(video->primaries) ? video->primaries : "bt2020";
      const std::string matrix = plain_name(video->matrix) ? video->matrix : "bt2020nc";
      std::string params = "colorprim=" + prim + ":transfer=" + video->transfer + ":colormatrix=" + matrix;
      // Mastering display and light levels are static metadata that goes with PQ. HLG gets the
      // three colour parameters without them.
      if (video->pq()) {
        std::string hdr10;
        if (!video->master_display.empty()) hdr10 += ":master-display=" + video->master_display;
        if (!video->max_cll.empty()) hdr10 += ":max-cll=" + video->max_cll;
        // repeat-headers makes x265 write its headers at each keyframe, so a player that starts in
        // the middle of the stream still gets them. Neither flag is added when the source stated
        // no metadata.
        if (!hdr10.empty()) params += ":hdr10=1:repeat-headers=1" + hdr10;
      }
      bool pix_set = false;
      for (size_t i = from; i + 1 < out; ++i) {
        // An existing pixel format is overwritten where it stands, whichever of the three
        // spellings was used. An 8-bit choice would cut the HDR signal to too few steps.
        if (is_option_named(a[i], {"-pix_fmt", "-pix_fmt:v", "-pix_fmt:v:0"})) {
          a[i + 1] = "yuv420p10le";
          pix_set = true;
        }
      }
      // A second "-x265-params" would replace the first and drop its settings, so the new ones are
      // joined to the existing value: "aq-mode=3" becomes "aq-mode=3:colorprim=...".
      if (auto p = last_option(a, from, out, {"-x265-params"})) a[*p + 1] += ":" + params;
      else insert({"-x265-params", params});
      if (!pix_set) insert({"-pix_fmt", "yuv420p10le"});
      // The x265 parameters describe the bitstream; these options give ffmpeg the same colours for
      // its encoder and muxer, so the two statements agree.
      insert({"-color_primaries", prim, "-color_trc", video->transfer, "-colorspace", matrix});
      r.log_lines.push_back(
          "[HDR] The source is HDR (" + kind + "): kept as 10-bit H.265 with its colour tags" +
          (video->pq() && !video->master_display.empty()
               ? std::string(", mastering display") + (video->max_cll.empty() ? "" : " and light levels")
               : std::string()) +
          ".");
    } else if (vcodec == "libvpx-vp9" && have.names && have.names->count(VP9_HIGH_BIT_DEPTH)) {
      // VP9 profile 2 carries HDR: 10-bit, BT.2020 and the source's transfer; the WebM and Matroska muxers
      // write the mastering display and light levels the source's container gave.
      const std::string prim = plain_name(video->primaries) ? video->primaries : "bt2020";
      const std::string matrix = plain_name(video->matrix) ? video->matrix : "bt2020nc";
      bool pix_set = false;
      for (size_t i = from; i + 1 < out; ++i) {
        if (is_option_named(a[i], {"-pix_fmt", "-pix_fmt:v", "-pix_fmt:v:0"})) {
          a[i + 1] = "yuv420p10le";
          pix_set = true;
        }
      }
      if (!pix_set) insert({"-pix_fmt", "yuv420p10le"});
      // States the same colours to ffmpeg for the encoder and the container, with limited range,
      // as "tv" means.
      insert({"-color_primaries", prim, "-color_trc", video->transfer, "-colorspace", matrix, "-color_range", "tv"});
      r.log_lines.push_back("[HDR] The source is HDR (" + kind +
                            "): kept as 10-bit VP9 (profile 2) with its colour tags.");
    } else if (std::find(a.begin(), a.end(), "-filter_complex") == a.end()) {
      // A command with "-filter_complex" does not get here: ffmpeg does not accept a simple filter
      // chain on a stream that comes out of a complex graph.
      std::string chain = tonemap_video_chain();
      // When the colour was stated by the container, the decoded frames may not carry it. The tags
      // are set in front of the tone mapping, which must know the input's transfer to undo it.
      if (const std::string told = container_colour_setparams(*video); !told.empty()) chain = told + "," + chain;
      // The tone mapping is put in front of the command's own filters, so scaling or drawing that
      // follows works on the SDR picture.
      if (auto vf = last_option(a, from, out, {"-vf", "-filter:v"})) a[*vf + 1] = chain + "," + a[*vf + 1];
      else insert({"-vf", chain});
      insert({"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv"});
      r.log_lines.push_back("[HDR] The source is HDR (" + kind + ") and " + vcodec +
                            " writes SDR here: the picture is tone-mapped to BT.709." +
                            (have.has("libx265") ? " Choose H.265 to keep HDR." : ""));
      // Names the main output for strip_hdr10_boxes, since the source's HDR10 metadata would
      // contradict the SDR picture. The formats listed are the MP4 and Matroska families, the two
      // layouts that function reads. `out` has followed the insertions, so this is still the
      // output path.
      if (fmt == "mp4" || fmt == "mov" || fmt == "m4v" || matroska || webm) r.strip_hdr10_of = a[out];
    }
  }
}

// A stream copy takes the colour ffmpeg read from the bitstream, which an untagged stream states as
// "unspecified": the colour its Matroska Colour element stated would be lost. The copy is told it (the mastering
// display and light levels, the stream's side data, are copied as they are).
void keep_container_colour_in_copy(Adapting& s, const std::optional<SourceVideo>& video) {
  const ArgList& a = s.r.args;
  if (!video || !video->container_colour || s.no_video || codec_for(a, s.from, s.out, 'v') != "copy") return;
  // Each tag is judged by itself: one that is empty or not a plain name is left out, and so is one
  // for which the command already gives the same option. With nothing to add, the insertion below
  // changes nothing.
  ArgList tags;
  for (const auto& [option, value] : {std::pair<const char*, const std::string&>{"-color_trc:v:0", video->transfer},
                                      {"-color_primaries:v:0", video->primaries},
                                      {"-colorspace:v:0", video->matrix}})
    if (plain_name(value) && last_option(a, s.from, s.out, {option}) == std::nullopt)
      tags.insert(tags.end(), {option, value});
  s.insert(tags);
}

// Runs after the HDR step so that its filter ends up in front of the tone mapping: the chain
// becomes deinterlacer, tone mapping, then the command's own filters.
void deinterlace_interlaced_source(Adapting& s, const std::optional<SourceVideo>& video) {
  ArgList& a = s.r.args;
  const size_t from = s.from;
  const size_t out = s.out;
  auto insert = [&s](const ArgList& more) { s.insert(more); };
  const std::string vcodec = codec_for(a, from, out, 'v');
  // Interlace: an encoder given the woven fields of an interlaced source writes them as progressive frames, the
  // combing kept and the output flagged progressive. bwdif makes whole frames first, one per source frame, and
  // passes on the frames the stream marks progressive; a deinterlacer the page chose stays the only one.
  if (video && video->interlaced() && !s.no_video && !vcodec.empty() && vcodec != "copy" &&
      std::find(a.begin(), a.end(), "-filter_complex") == a.end()) {
    auto vf = last_option(a, from, out, {"-vf", "-filter:v"});
    static const char* const deinterlacers[] = {"yadif", "bwdif", "w3fdif", "estdif", "nnedi", "kerndeint"};
    // A substring is enough to notice a deinterlacer already chosen, with or without options, e.g.
    // "yadif=1" inside "scale=1280:-2,yadif=1".
    const bool has_one = vf && std::any_of(std::begin(deinterlacers), std::end(deinterlacers),
                                           [&](const char* f) { return a[*vf + 1].find(f) != std::string::npos; });
    if (!has_one) {
      // It has to be the first filter. A scaler placed before it would blend lines of the two
      // fields, and they could no longer be told apart.
      if (vf) a[*vf + 1] = std::string(DEINTERLACE) + "," + a[*vf + 1];
      else insert({"-vf", DEINTERLACE});
      const bool bottom = video->field_order == "bb" || video->field_order == "bt";
      s.r.log_lines.push_back(std::string("[Interlace] The source is interlaced (") + (bottom ? "bottom" : "top") +
                              " field first): it is deinterlaced (bwdif) to whole frames.");
    }
  }
}

void copyable_matroska_subtitles(Adapting& s, const std::vector<SubtitleStreamEntry>& subtitles) {
  Adapted& r = s.r;
  ArgList& a = r.args;
  const size_t from = s.from;
  size_t& out = s.out;
  const bool matroska = s.matroska;
  const std::string& fmt = s.fmt;
  auto insert = [&s](const ArgList& more) { s.insert(more); };
  // Subtitles: a stream this ffmpeg cannot read fails the whole run, whatever the output ("Subtitle codec 0 is
  // not supported" in a copy, "Decoder (codec none) not found" in a conversion): wherever a map names it, it
  // is left out and the other streams are written. Matroska cannot hold MP4's mov_text in a copy.
  const bool copy_into_mkv = matroska && codec_for(a, from, out, 's') == "copy";
  if (copy_into_mkv || maps_subtitles(a, from, out)) {
    // When a map could not be read there is no reliable numbering, so the subtitles are left
    // exactly as the command has them.
    if (auto mapped = mapped_subtitles(a, from, out, subtitles)) {
      std::string container = matroska ? "MKV" : fmt == "m4v" ? "MP4" : fmt;
      for (char& c : container)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      // Positions that remain once unreadable streams are gone, still in output order. They
      // replace the mapped list, so the numbers used below are those of the streams actually
      // written.
      std::vector<size_t> kept;
      std::set<int> left_out;
      for (size_t k : *mapped) {
        const SubtitleStreamEntry& e = subtitles[k];
        if (!is_unreadable_subtitle_codec(e.codec)) {
          kept.push_back(k);
          continue;
        }
        // A stream mapped twice appears twice in the list; the set keeps its removal and its
        // message to one.
        if (!left_out.insert(e.index).second) continue;
        // The negative map uses the stream's index in the input. It works because it is inserted
        // behind the maps that selected the stream.
        insert({"-map", "-0:" + std::to_string(e.index)});
        r.log_lines.push_back(
            "[Subtitles] Subtitle track " + std::to_string(k + 1) + " (" +
            (e.unread_format.empty() ? std::string("a format ffmpeg does not know") : e.unread_format) +
            ") cannot be read from this source by this ffmpeg: it is left out of the " + container + ", and " +
            (codec_for(a, from, out, 'v') == "copy" ? "every other stream is copied."
                                                    : "the other streams are written."));
      }
      *mapped = kept;
      bool changed = false;
      // k counts the output's subtitles after the removals. If track 0 is unreadable and track 1
      // is mov_text, track 1 becomes output subtitle 0 and gets "-c:s:0 srt". When the subtitles
      // are not copied into Matroska, the loop does not run.
      for (size_t k = 0; copy_into_mkv && k < mapped->size(); ++k) {
        if (subtitles[(*mapped)[k]].codec != "mov_text") continue;
        // Names one output stream and comes last, so it overrides the general copy for this stream
        // and leaves the other subtitles copied.
        insert({"-c:s:" + std::to_string(k), "srt"});
        changed = true;
      }
      if (changed)
        r.log_lines.push_back(
            "[Subtitles] MP4 text subtitles (mov_text) cannot be copied into MKV: written as SubRip.");
    }
  }
}

// Must be the last step: it inserts in front of "-i", which shifts the input and output positions
// held in `s` without correcting them.
void timestamps_of_mpeg_copy(Adapting& s, const std::optional<SourceVideo>& video) {
  Adapted& r = s.r;
  ArgList& a = r.args;
  const size_t from = s.from, out = s.out;
  const bool matroska = s.matroska, webm = s.webm;
  const Layout* lay = &s.lay;
  // An MPEG program stream (a DVD's) times only some of its packets, and an AVI's video with B-frames (DivX,
  // Xvid, x264) has no presentation time on its packets; Matroska refuses a packet without a timestamp ("Can't
  // write packet with unknown timestamp") and the copy would stop after a fraction of a second. The demuxer
  // makes the missing ones from the frame rate (an input option, before "-i").
  const bool untimed =
      video && (video->container == "mpeg" || video->container == "mpegvideo" || video->container == "avi");
  // An "-fflags" already given for the input is respected, as a second one would override it. The
  // search stops at the input path, so output options are not considered.
  if (untimed && (matroska || webm) && codec_for(a, from, out, 'v') == "copy" &&
      std::find(a.begin(), a.begin() + static_cast<long>(lay->input_value), "-fflags") ==
          a.begin() + static_cast<long>(lay->input_value)) {
    const ArgList genpts = {"-fflags", "+genpts"};
    // input_value - 1 is the place of "-i" itself; the two arguments go right before it and so
    // apply to this input.
    a.insert(a.begin() + static_cast<long>(lay->input_value - 1), genpts.begin(), genpts.end());
    r.log_lines.push_back(std::string("[Timestamps] The ") + (video->container == "avi" ? "AVI" : "MPEG") +
                          " stream's packets do not all carry a timestamp: ffmpeg makes the missing ones so that "
                          "the copy is whole.");
  }
}
}  // namespace

// Builds the adapted command from facts already gathered and starts no process itself. A command
// whose layout cannot be read is returned unchanged, with no log lines.
Adapted adapt_to_source(const ArgList& args, const std::optional<SourceVideo>& video,
                        const std::vector<SubtitleStreamEntry>& subtitles, const BuildEncoders& have) {
  Adapted r{args, {}};
  auto lay = layout_of(args);
  if (!lay) return r;
  // The output's options begin right behind the input path and end before the output path.
  Adapting s{r, *lay, lay->input_value + 1, lay->out};
  const ArgList& a = r.args;
  s.fmt = output_format(a, s.from, s.out);
  s.matroska = is_matroska(s.fmt);
  s.webm = s.fmt == "webm";
  s.no_video = std::find(a.begin() + static_cast<long>(s.from), a.begin() + static_cast<long>(s.out), "-vn") !=
               a.begin() + static_cast<long>(s.out);
  // The order matters. The rotation step may turn a copy into an encode, which decides what the
  // HDR, colour and interlace steps do. The interlace step puts its filter before the tone
  // mapping, and the timestamp step ends the row because it shifts the positions.
  upright_rotated_copy(s, video, have);
  keep_or_tonemap_hdr(s, video, have);
  keep_container_colour_in_copy(s, video);
  deinterlace_interlaced_source(s, video);
  copyable_matroska_subtitles(s, subtitles);
  timestamps_of_mpeg_copy(s, video);
  return r;
}

namespace {
// Finds the option that copies the first audio stream's tags to the file, and returns the option's
// index with its value right behind it.
std::optional<size_t> stream_tags_option(const ArgList& a, size_t from, size_t out) {
  for (size_t i = from; i + 1 < out; ++i)
    if (a[i] == "-map_metadata" && a[i + 1] == "0:s:a:0") return i;
  return std::nullopt;
}
}  // namespace

// Decides whether "-map_metadata 0:s:a:0" stays. It stays for an Ogg source with no tags of its
// own at file level. For other sources, or when the format is not known, it is removed, so the
// file's own tags are not replaced by those of a stream.
Adapted tags_for_source(const ArgList& args, const std::optional<Json>& format) {
  Adapted r{args, {}};
  auto lay = layout_of(args);
  if (!lay) return r;
  auto at = stream_tags_option(args, lay->input_value + 1, lay->out);
  if (!at) return r;
  // What a muxer writes of itself is not a tag of the recording.
  static const std::set<std::string> technical = {"encoder",           "major_brand",   "minor_version",
                                                  "compatible_brands", "creation_time", "duration"};
  // One key outside the technical list is enough. A file with just an "encoder" tag counts as
  // untagged; one that also has "title" does not.
  bool own_tags = false;
  if (format && format->is_object())
    if (auto tags = format->find("tags"); tags != format->end() && tags->is_object())
      for (const auto& [key, value] : tags->items())
        if (!technical.count(ascii_lower(key))) own_tags = true;
  const bool ogg = format && format->is_object() && text_of(*format, "format_name") == "ogg";
  if (ogg && !own_tags) {
    r.log_lines.push_back("[Tags] The Ogg source keeps its tags on its audio stream: they become the file's tags.");
    return r;
  }
  // Removes two elements, the option and its value.
  r.args.erase(r.args.begin() + static_cast<long>(*at), r.args.begin() + static_cast<long>(*at) + 2);
  return r;
}

namespace {
// A cover's MIME type and file extension from its codec; none for a codec no picture attachment has.
std::optional<std::pair<std::string, std::string>> picture_kind(const std::string& codec) {
  static const std::pair<const char*, std::pair<const char*, const char*>> kinds[] = {
      {"mjpeg", {"image/jpeg", ".jpg"}}, {"png", {"image/png", ".png"}}, {"webp", {"image/webp", ".webp"}},
      {"gif", {"image/gif", ".gif"}},    {"bmp", {"image/bmp", ".bmp"}}, {"tiff", {"image/tiff", ".tif"}}};
  for (const auto& [name, kind] : kinds)
    if (codec == name) return std::pair<std::string, std::string>{kind.first, kind.second};
  return std::nullopt;
}

// The tag's name is compared in lower case, so "FILENAME" and "filename" both match; `key` must
// therefore be given in lower case. A missing tag or one that is not text gives "".
std::string tag_of(const Json& stream, const char* key) {
  auto tags = stream.find("tags");
  if (tags == stream.end() || !tags->is_object()) return "";
  for (const auto& [k, v] : tags->items())
    if (ascii_lower(k) == key && v.is_string()) return v.get<std::string>();
  return "";
}
}  // namespace

// Collects the cover pictures among the video streams and counts the real attachments. The count
// is needed later because new attachments are numbered after those copied from the source.
SourceCovers source_covers_of(const Json& probe) {
  SourceCovers r;
  if (!probe.is_object()) return r;
  auto streams = probe.find("streams");
  if (streams == probe.end() || !streams->is_array()) return r;
  for (const auto& st : *streams) {
    if (!st.is_object() || !st.contains("index") || !st["index"].is_number_integer()) continue;
    const std::string type = st.value("codec_type", "");
    if (type == "attachment") {
      ++r.attachments;
      continue;
    }
    auto d = st.find("disposition");
    // A video stream without the attached_pic mark is real video and must not be turned into an
    // attachment.
    if (type != "video" || d == st.end() || !d->is_object() || d->value("attached_pic", 0) != 1) continue;
    auto kind = picture_kind(ascii_lower(st.value("codec_name", "")));
    // A cover in a codec without a known picture type is not listed, so it stays in the output as
    // the stream it was.
    if (!kind) continue;
    SourceCover c;
    c.index = static_cast<int>(st["index"].get<long long>());
    // Both tags come from the source and later become "-metadata" arguments, so the checks below
    // replace a value that does not have the expected form with one derived from the codec.
    c.filename = tag_of(st, "filename");
    c.mimetype = tag_of(st, "mimetype");
    // A name is one line of text: anything else is replaced by the plain one.
    if (c.filename.empty() || c.filename.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      c.filename = "cover" + kind->second;
    // Lower-case letters, digits and "/-+." are accepted. "image/jpeg" passes; an empty or
    // capitalised type is replaced by the codec's own.
    if (c.mimetype.empty() || !std::all_of(c.mimetype.begin(), c.mimetype.end(), [](char ch) {
          return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '/' || ch == '-' || ch == '+' ||
                 ch == '.';
        }))
      c.mimetype = kind->first;
    r.covers.push_back(std::move(c));
  }
  return r;
}

bool copies_covers_into_matroska(const ArgList& args) {
  auto lay = layout_of(args);
  if (!lay) return false;
  const size_t from = lay->input_value + 1, out = lay->out;
  // The covers are handled for a video copy into Matroska. If the rotation step chose an encoder,
  // this is false and they are left alone.
  if (!is_matroska(output_format(args, from, out)) || codec_for(args, from, out, 'v') != "copy") return false;
  for (size_t i = from; i + 1 < out; ++i)
    if (args[i] == "-map" && (args[i + 1] == "0" || args[i + 1] == "0?")) return true;
  return false;
}

// pictures[k] must hold the picture of covers.covers[k]. When the two lists differ in length the
// pairing is unknown, and the command comes back unchanged.
Adapted attach_covers(const ArgList& args, const SourceCovers& covers, const std::vector<std::string>& pictures) {
  Adapted r{args, {}};
  auto lay = layout_of(args);
  if (!lay || covers.covers.empty() || pictures.size() != covers.covers.size()) return r;
  ArgList more;
  // First each cover is taken out of the mapped streams; otherwise it would be in the file twice,
  // as a video track and as an attachment.
  for (const auto& c : covers.covers) more.insert(more.end(), {"-map", "-0:" + std::to_string(c.index)});
  std::string names;
  for (size_t k = 0; k < covers.covers.size(); ++k) {
    const SourceCover& c = covers.covers[k];
    // Attachments copied from the source come first. With two of them, the first cover is "s:t:2"
    // and the next "s:t:3".
    const std::string spec = "-metadata:s:t:" + std::to_string(covers.attachments + static_cast<int>(k));
    more.insert(more.end(), {"-attach", pictures[k], spec, "mimetype=" + c.mimetype, spec, "filename=" + c.filename});
    names += (k ? ", \"" : "\"") + c.filename + "\"";
  }
  // Placed before the main output and so behind its "-map 0", which the negative maps need in
  // order to remove anything.
  r.args.insert(r.args.begin() + static_cast<long>(lay->out), more.begin(), more.end());
  r.log_lines.push_back("[Attachments] The cover picture" + std::string(covers.covers.size() > 1 ? "s " : " ") + names +
                        (covers.covers.size() > 1 ? " stay attachments" : " stays an attachment") +
                        " of the MKV, not a video track.");
  return r;
}

namespace {
SourceCovers probe_source_covers(const std::string& input) {
  auto r = plateforme::run_capture_split(
      {ffprobe_path(), "-v", "error", "-show_entries",
       "stream=index,codec_type,codec_name:stream_disposition=attached_pic:stream_tags=filename,mimetype", "-of",
       "json", "-i", absolute_input(input)},
      COLOR_PROBE_TIMEOUT_S);
  // Here the exit code counts as well. An empty result means no covers to handle, and the command
  // goes on without this step.
  if (!r.started || r.timed_out || r.exit_code != 0) return {};
  auto doc = foundation::parse_json(utf8_replace_invalid(r.out));
  return doc ? source_covers_of(*doc) : SourceCovers{};
}

// Writes each cover's picture (its one packet, as stored) into a new private folder; the covers whose picture
// could not be written are dropped from `covers` (they are copied as before). The folder, or none.
std::optional<std::string> write_cover_pictures(const std::string& program, const std::string& input,
                                                SourceCovers& covers, std::vector<std::string>& pictures) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  std::filesystem::path folder = tmp / "tarv_covers_XXXXXX";
  // Without a folder `covers` is not touched and the caller gets none.
  if (!foundation::make_temp_folder(folder)) return std::nullopt;
  std::vector<SourceCover> kept;
  for (const auto& c : covers.covers) {
    // Numbered by the pictures kept so far. If the second of three fails, its file is removed and
    // the third takes the name "cover1.bin".
    const std::string picture = foundation::path_to_utf8(folder / ("cover" + std::to_string(kept.size()) + ".bin"));
    // The copy codec with the "data" muxer writes the packet's bytes with no container around
    // them, which for a cover is the picture file itself.
    auto run = plateforme::run_capture_split({program, "-v", "error", "-nostdin", "-i", absolute_input(input), "-map",
                                              "0:" + std::to_string(c.index), "-c", "copy", "-f", "data", picture},
                                             COLOR_PROBE_TIMEOUT_S);
    std::error_code sec;
    const auto size = std::filesystem::file_size(foundation::path_from_utf8(picture), sec);
    // An empty file counts as a failure, like a failed start, a timeout, an error exit or an
    // unreadable size. One bad cover does not stop the others.
    if (!run.started || run.timed_out || run.exit_code != 0 || sec || size == 0) {
      std::filesystem::remove(foundation::path_from_utf8(picture), sec);
      continue;
    }
    kept.push_back(c);
    pictures.push_back(picture);
  }
  covers.covers = std::move(kept);
  // The folder is returned even when no picture was kept, so the caller can always remove it.
  return foundation::path_to_utf8(folder);
}
}  // namespace

// Renames the HDR10 boxes in place to "free", a type that readers skip. No byte is moved, so the
// sample offsets stored in the file stay right. Returns the number renamed, or none when the
// structure does not add up; `d` may then be partly changed and should be dropped.
std::optional<int> strip_hdr10_boxes_of_moov(std::string& d) {
  // Reads four bytes, most significant first; the caller must have checked that they exist. The
  // cast through unsigned char stops bytes above 0x7F from being sign-extended.
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
  };
  int renamed = 0;
  // The boxes of [from, to) at `depth` of the path moov/trak/mdia/minf/stbl/stsd/<entry>/<child>. `visual`: the
  // track is a video track (its handler "vide"): only its sample entries have the visual entry's layout, and an
  // audio entry ("mp4a", 28 bytes of its own before its "esds") would be read out of step.
  std::function<bool(size_t, size_t, int, bool)> walk = [&](size_t from, size_t to, int depth, bool visual) {
    static const char* const path[] = {"moov", "trak", "mdia", "minf", "stbl", "stsd"};
    if (depth == 3) {
      // In "mdia": the handler box says what the track holds (a full box, 4 bytes of pre_defined, the type).
      visual = false;
      // A pass over the children before the real walk, so the track's kind is known by the time
      // "minf" is entered, whatever the order of the boxes.
      for (size_t at = from; at + 8 <= to;) {
        const uint32_t size = be32(at);
        if (size < 8 || size > to - at) return false;
        // The type sits 16 bytes in: 8 of box header, 4 of version and flags, 4 of pre_defined.
        // Hence the minimum size of 20.
        if (d.compare(at + 4, 4, "hdlr") == 0 && size >= 20) visual = d.compare(at + 16, 4, "vide") == 0;
        at += size;
      }
    }
    for (size_t at = from; at < to;) {
      if (to - at < 8) return false;
      const uint32_t size = be32(at);
      // A size below 8 could not cover its own header and would stall the loop. Comparing with `to
      // - at` avoids the overflow that `at + size` could have.
      if (size < 8 || size > to - at) return false;
      const std::string type = d.substr(at + 4, 4);
      // Depth 7 is the inside of a visual sample entry. The same four letters elsewhere in the box
      // are not touched.
      if (depth == 7 && (type == "mdcv" || type == "clli")) {
        d.replace(at + 4, 4, "free");
        ++renamed;
      } else if (depth < 6 && type == path[depth] && (depth < 4 || visual)) {
        // stsd is a full box with an entry count before its entries.
        const size_t body = at + 8 + (depth == 5 ? 8 : 0);
        // Each matching box goes one level down: moov's content is walked at depth 1, and stsd's
        // entries at depth 6. A failure below ends the whole walk.
        if (body > at + size || !walk(body, at + size, depth + 1, visual)) return false;
      } else if (depth == 6) {
        // A visual sample entry: 8 bytes of box header, then 78 of its own before its child boxes.
        if (size >= 8 + 78 && !walk(at + 8 + 78, at + size, 7, visual)) return false;
      }
      at += size;
    }
    return true;
  };
  // The buffer must be exactly one whole "moov" box, its own size field included.
  if (d.size() < 8 || d.compare(4, 4, "moov") != 0 || be32(0) != d.size()) return std::nullopt;
  if (!walk(0, d.size(), 0, false)) return std::nullopt;
  return renamed;
}

// Turns the HDR10 elements under Colour into Void elements of the same length, so nothing behind
// them moves. Returns how many, or none when the head is not readable Matroska; the buffer may end
// in the middle of the file.
std::optional<int> strip_hdr10_of_matroska_head(std::string& d) {
  // An EBML number at `at`: its length in bytes and value (the marker bit kept for IDs); none past the end.
  auto vint = [&](size_t at, bool id) -> std::optional<std::pair<int, uint64_t>> {
    if (at >= d.size()) return std::nullopt;
    const unsigned char first = static_cast<unsigned char>(d[at]);
    int n = 1;
    while (n <= 8 && !(first & (0x80 >> (n - 1)))) ++n;
    // An ID has at most 4 bytes and a size at most 8. A first byte of 0 has no marker bit, takes n
    // to 9 and is refused here, before the shifts below use n.
    if (n > (id ? 4 : 8) || at + static_cast<size_t>(n) > d.size()) return std::nullopt;
    // The count of leading zero bits gives the length. 0x1A starts a 4-byte ID, which keeps its
    // marker, while the size byte 0x82 is one byte long and loses it, leaving 2.
    uint64_t v = id ? first : (first & (0xFF >> n));
    for (int i = 1; i < n; ++i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
    return std::pair<int, uint64_t>{n, v};
  };
  int renamed = 0;
  bool broken = false;
  // Segment > Tracks > TrackEntry > Video > Colour > MasteringMetadata, MaxCLL, MaxFALL.
  static const uint64_t path[] = {0x18538067, 0x1654AE6B, 0xAE, 0xE0, 0x55B0};
  std::function<void(size_t, size_t, int)> walk = [&](size_t from, size_t to, int depth) {
    for (size_t at = from; at < to && !broken;) {
      auto id = vint(at, true);
      auto size = id ? vint(at + id->first, false) : std::nullopt;
      if (!size) {
        broken = depth < 2;  // the head read may end inside the clusters: only a broken start counts
        return;
      }
      const size_t body = at + id->first + size->first;
      // All value bits set means "size unknown" in EBML: for one byte 0xFF, which reads as 127, or
      // (1 << 7) - 1.
      const bool unknown = size->second == (uint64_t{1} << (7 * size->first)) - 1;
      // An element of unknown size, or one reaching past the buffer, is taken to end where its
      // parent does. This is the usual case for the Segment, since the buffer holds just the start
      // of the file. The subtraction is arranged so that a huge size cannot overflow.
      const size_t end = unknown || size->second > d.size() - std::min(body, d.size()) ? to : body + size->second;
      if (id->second == 0x1F43B675) return;  // a Cluster: the tracks are behind
      if (depth == 5 && (id->second == 0x55D0 || id->second == 0x55BC || id->second == 0x55BD) && !unknown &&
          body + size->second <= d.size() && id->first == 2 && size->first < 8) {
        // The same bytes as a Void element: a one-byte ID and the size written one byte longer.
        const int n = size->first + 1;
        // One byte saved on the ID pays for the longer size. MaxCLL 1000, "55 BC 82 03 E8",
        // becomes "EC 40 02 03 E8": five bytes before and after. The size field must be under 8
        // bytes, or it could not grow by one.
        d[at] = static_cast<char>(0xEC);
        uint64_t v = size->second;
        for (int i = n - 1; i >= 1; --i, v >>= 8) d[at + 1 + i] = static_cast<char>(v & 0xFF);
        // The first size byte holds the marker bit for the new length and whatever high bits of
        // the value remain.
        d[at + 1] = static_cast<char>((0x80 >> (n - 1)) | (v & (0xFF >> n)));
        ++renamed;
      } else if (depth < 5 && id->second == path[depth]) {
        walk(body, std::min(end, to), depth + 1);
      }
      // Guards against an end that does not lie beyond the start, which would repeat the same
      // element forever.
      if (end <= at) return;
      at = end;
    }
  };
  auto head = vint(0, true);
  if (!head || head->second != 0x1A45DFA3) return std::nullopt;
  auto head_size = vint(head->first, false);
  if (!head_size) return std::nullopt;
  // The walk starts behind the EBML header, where the Segment is expected at depth 0.
  walk(head->first + head_size->first + head_size->second, d.size(), 0);
  if (broken) return std::nullopt;
  return renamed;
}

// Edits the finished file in place without changing its length. True means the file was rewritten
// or there was nothing to rename; false means it could not be opened, read, understood or written.
bool strip_hdr10_boxes(const std::string& path) {
  std::fstream f(foundation::path_from_utf8(path), std::ios::in | std::ios::out | std::ios::binary);
  if (!f) return false;
  f.seekg(0, std::ios::end);
  const uint64_t total = static_cast<uint64_t>(f.tellg());
  {
    // Matroska and WebM keep the tracks near the start: their first MiB is read, changed and written back.
    std::string head(static_cast<size_t>(std::min<uint64_t>(total, 1u << 20)), '\0');
    f.seekg(0);
    if (!f.read(head.data(), static_cast<std::streamsize>(head.size()))) return false;
    if (head.size() >= 4 && head.compare(0, 4, "\x1A\x45\xDF\xA3") == 0) {
      auto renamed = strip_hdr10_of_matroska_head(head);
      if (!renamed) return false;
      // Nothing was renamed, so the file is not written at all.
      if (*renamed == 0) return true;
      f.seekp(0);
      f.write(head.data(), static_cast<std::streamsize>(head.size()));
      f.flush();
      return static_cast<bool>(f);
    }
  }
  // Goes from one top-level box to the next by seeking, so the media data is passed over without
  // being read.
  for (uint64_t at = 0; at + 8 <= total;) {
    unsigned char h[16];
    f.seekg(static_cast<std::streamoff>(at));
    if (!f.read(reinterpret_cast<char*>(h), 8)) return false;
    uint64_t size = (uint64_t{h[0]} << 24) | (uint64_t{h[1]} << 16) | (uint64_t{h[2]} << 8) | h[3];
    // A 32-bit size of 1 means the real size follows in the next 8 bytes, as for media data over 4
    // GiB; a size of 0 means the box runs to the end of the file.
    if (size == 1) {
      if (!f.read(reinterpret_cast<char*>(h + 8), 8)) return false;
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | h[i];
    } else if (size == 0) {
      size = total - at;
    }
    if (size < 8 || size > total - at) return false;
    if (std::memcmp(h + 4, "moov", 4) == 0) {
      if (size > (64u << 20)) return false;  // a sample table this large is no file ffmpeg wrote here
      std::string moov(static_cast<size_t>(size), '\0');
      f.seekg(static_cast<std::streamoff>(at));
      if (!f.read(moov.data(), static_cast<std::streamsize>(size))) return false;
      auto renamed = strip_hdr10_boxes_of_moov(moov);
      if (!renamed) return false;
      if (*renamed == 0) return true;
      f.seekp(static_cast<std::streamoff>(at));
      f.write(moov.data(), static_cast<std::streamsize>(size));
      f.flush();
      // The stream's state after the flush also reports a failed write.
      return static_cast<bool>(f);
    }
    at += size;
  }
  return true;
}

// Looks through the text of ffmpeg's encoder help for the line of pixel formats and compares whole
// words, so a list with just "yuv420p" does not pass for "yuv420p10le".
bool pixel_formats_list(const std::string& encoder_help, std::string_view pix_fmt) {
  std::istringstream lines(encoder_help);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("Supported pixel formats:");
    if (at == std::string::npos) continue;
    // 24 is the length of "Supported pixel formats:", so the reading begins at the first name.
    std::istringstream names(line.substr(at + 24));
    for (std::string name; names >> name;)
      if (name == pix_fmt) return true;
  }
  return false;
}

bool vp9_takes_10_bit(const std::string& program) {
  static std::mutex mu;
  static std::map<std::string, bool> known;
  // Held while ffmpeg runs, so threads asking at the same time wait for one answer and do not each
  // start a process.
  std::lock_guard l(mu);
  auto it = known.find(program);
  if (it != known.end()) return it->second;
  auto r = plateforme::run_capture_split({program, "-hide_banner", "-h", "encoder=libvpx-vp9"}, COLOR_PROBE_TIMEOUT_S);
  const bool yes = r.started && !r.timed_out && pixel_formats_list(r.out, "yuv420p10le");
  // An answer is remembered per program path. A failed start or a timeout is not, so a passing
  // problem does not rule out 10-bit VP9 for the rest of the process.
  if (r.started && !r.timed_out) known[program] = yes;
  return yes;
}

std::optional<Json> probe_source_format(const std::string& path) {
  const std::string p = absolute_input(path);
  auto r = plateforme::run_capture_split(
      {ffprobe_path(), "-v", "error", "-show_entries", "format=format_name:format_tags", "-of", "json", "-i", p},
      COLOR_PROBE_TIMEOUT_S);
  if (!r.started || r.timed_out) return std::nullopt;
  auto doc = foundation::parse_json(utf8_replace_invalid(r.out));
  // A document without a "format" entry gives none, which tags_for_source treats as a source that
  // is not Ogg.
  if (!doc || !doc->is_object() || !doc->contains("format")) return std::nullopt;
  return (*doc)["format"];
}

// Gathers what the command needs to know of its source, has adapt_to_source change the list, then
// handles covers and tags. Probes run where the command makes their answer matter, because each
// may start a process.
Adapted apply_source_adaptations(const std::string& program, const ArgList& args, const SourceProbe& probe) {
  Adapted none{args, {}};
  std::string name = ascii_lower(foundation::path_to_utf8(foundation::path_from_utf8(program).filename()));
  // The argument rules here are ffmpeg's, so a command for another program is returned as it is.
  if (name.find("ffmpeg") == std::string::npos) return none;
  auto lay = layout_of(args);
  if (!lay) return none;
  const std::string& input = args[lay->input_value];
  const size_t from = lay->input_value + 1, out = lay->out;
  const std::string fmt = output_format(args, from, out);
  const bool no_video = std::find(args.begin() + static_cast<long>(from), args.begin() + static_cast<long>(out),
                                  "-vn") != args.begin() + static_cast<long>(out);
  const std::string vcodec = codec_for(args, from, out, 'v');
  const bool copy_into_matroska = vcodec == "copy" && (is_matroska(fmt) || fmt == "webm");
  std::optional<SourceVideo> video;
  // An encode needs the colours and the interlacing, a copy into Matroska or WebM the rotation,
  // the container's colour and the timestamps. Other copies are not probed.
  if (!no_video && ((!vcodec.empty() && vcodec != "copy") || copy_into_matroska)) video = probe(input);
  std::vector<SubtitleStreamEntry> subs;
  // The same condition as in copyable_matroska_subtitles. The two must change together, or that
  // step would work with an empty subtitle list.
  if ((is_matroska(fmt) && codec_for(args, from, out, 's') == "copy") || maps_subtitles(args, from, out))
    subs = subtitle_streams(input);
  // What the build holds matters only where an encoder is chosen or named here.
  const bool names_encoders = video && ((copy_into_matroska && video->rotated) || video->hdr());
  BuildEncoders have = names_encoders ? build_encoders(program) : BuildEncoders{};
  // A build may hold libvpx-vp9 without high bit depth. The extra name put into the set is how
  // adapt_to_source learns that HDR can be kept in VP9; without it the picture is tone-mapped.
  if (names_encoders && video->hdr() && vcodec == "libvpx-vp9" && have.names && have.has("libvpx-vp9") &&
      vp9_takes_10_bit(program))
    have.names->insert(std::string(VP9_HIGH_BIT_DEPTH));
  Adapted r = adapt_to_source(args, video, subs, have);
  // Tested on the adapted list, not the original one, because the rotation step may have replaced
  // the video copy with an encoder.
  if (copies_covers_into_matroska(r.args)) {
    SourceCovers covers = probe_source_covers(input);
    std::vector<std::string> pictures;
    // The attached pictures are read from this folder when the command runs, so it must exist
    // until that run has ended. The result carries its path for the caller.
    if (!covers.covers.empty()) r.temp_folder = write_cover_pictures(program, input, covers, pictures);
    if (r.temp_folder && !covers.covers.empty()) {
      Adapted attached = attach_covers(r.args, covers, pictures);
      r.args = std::move(attached.args);
      r.log_lines.insert(r.log_lines.end(), attached.log_lines.begin(), attached.log_lines.end());
    }
  }
  // A quick look at the whole list, so that a command without the option costs no probe.
  // tags_for_source then finds the option again within the main output's own range.
  if (stream_tags_option(r.args, 0, r.args.size())) {
    Adapted tags = tags_for_source(r.args, probe_source_format(input));
    r.args = std::move(tags.args);
    r.log_lines.insert(r.log_lines.end(), tags.log_lines.begin(), tags.log_lines.end());
  }
  return r;
}

}  // namespace tarv::ffmpeg
