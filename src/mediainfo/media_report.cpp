#include "mediainfo/media_report.h"
#include "mediainfo/picture_sequences.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>

#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/pyfmt.h"
#include "foundation/pyjson.h"
#include "foundation/regex.h"
#include "foundation/threads.h"
#include "config/config.h"
#include "ffmpeg/media_sniff.h"
#include "ffmpeg/tool_env.h"
#include "mediainfo/audio_tags.h"
#include "mediainfo/camera_raw.h"
#include "mediainfo/heif_file.h"
#include "mediainfo/image_readers.h"
#include "mediainfo/image_rows.h"
#include "mediainfo/iso_text_tracks.h"
#include "mediainfo/json_util.h"
#include "mediainfo/probe_runner.h"
#include "mediainfo/stream_facts.h"
#include "mediainfo/stream_labels.h"
#include "mediainfo/text_util.h"
#include "plateforme/child_process.h"
#include "tools/tool_probe.h"
#include "foundation/log.h"

namespace tarv::mediainfo {

namespace fs = std::filesystem;
using foundation::format_f;
using foundation::py_round;

namespace {

// MP4's WebVTT (a "wvtt" sample entry), which this ffmpeg reads as a data stream with no codec.
bool is_wvtt_data(const Json& stream) {
  return stream.value("codec_type", "") == "data" && stream.value("codec_tag_string", "") == "wvtt";
}
std::mutex g_ffprobe_mutex;
std::string g_ffprobe = "ffprobe";
std::map<std::string, bool> g_stream_groups_cache;

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

void append_rows(Json& rows, const Json& more) {
  for (auto& r : more) rows.push_back(r);
}
void add_row(Json& rows, const std::string& label, const std::optional<std::string>& value) {
  if (!value) return;
  if (strip_unicode(*value).empty()) return;
  rows.push_back(media_row(label, *value));
}

std::string base_dir_text() {
  std::error_code ec;
  const fs::path& b = foundation::app_paths().base_dir;
  if (!b.empty() && fs::is_directory(b, ec)) return foundation::path_to_utf8(b);
  return "";
}

bool is_attached_pic(const Json& stream) {
  return !json_empty(member(object_or_empty(stream, "disposition"), "attached_pic"));
}

std::string codec_type(const Json& s) { return json_text(member(s, "codec_type")).value_or(""); }
std::string lower_field(const Json& s, const char* k) {
  const Json* v = member(s, k);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) throw std::runtime_error(std::string("unexpected type for ") + k);
  return ascii_lower(v->get_ref<const std::string&>());
}
std::optional<std::string> text_field(const Json& s, const char* k) {
  const Json* v = member(s, k);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw std::runtime_error(std::string("unexpected type for ") + k);
  return v->get<std::string>();
}
}  // namespace

std::optional<std::string> resolve_program(const std::string& prog) {
  if (plateforme::IS_WINDOWS) {
    // Either slash, a drive, names without ".exe": the platform layer's search.
    const fs::path p = foundation::path_from_utf8(prog);
    std::error_code ec;
    if (p.has_parent_path()) return fs::is_regular_file(p, ec) ? std::optional<std::string>(prog) : std::nullopt;
    auto found = plateforme::find_executable(prog);
    if (!found) return std::nullopt;
    return foundation::path_to_utf8(*found);
  }
  if (prog.find('/') != std::string::npos) {
    std::error_code ec;
    if (fs::is_regular_file(foundation::path_from_utf8(prog), ec)) return prog;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
      fs::path cand = foundation::path_from_utf8(dir) / foundation::path_from_utf8(prog);
      std::error_code ec;
      if (fs::is_regular_file(cand, ec) && foundation::is_executable_file(cand)) return foundation::path_to_utf8(cand);
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

void set_ffprobe_path(const std::string& path) {
  std::lock_guard lock(g_ffprobe_mutex);
  g_ffprobe = path.empty() ? "ffprobe" : path;
}
std::string ffprobe_path() {
  std::lock_guard lock(g_ffprobe_mutex);
  return g_ffprobe;
}

std::optional<std::string> _media_info_classify_ext(const std::string& ext) {
  static const std::set<std::string> video = {".3gp", ".asf", ".avi", ".divx", ".flv",  ".m2ts", ".m4v",
                                              ".mkv", ".mov", ".mp4", ".mpeg", ".mpg",  ".mts",  ".mxf",
                                              ".ogv", ".rm",  ".ts",  ".vob",  ".webm", ".wmv"};
  static const std::set<std::string> audio = {".aac", ".ac3", ".aif", ".aiff", ".dts", ".flac",
                                              ".m4a", ".mp3", ".ogg", ".opus", ".wav", ".wma"};
  static const std::set<std::string> image = {".arw", ".avif", ".bmp", ".cr2",  ".cur", ".dng",  ".exr",
                                              ".gif", ".heic", ".ico", ".j2k",  ".jp2", ".jpeg", ".jpg",
                                              ".nef", ".png",  ".tif", ".tiff", ".webp"};
  static const std::set<std::string> subtitle = {".ass", ".idx", ".srt", ".ssa", ".sub", ".vtt"};
  std::string e = ascii_lower(ext);
  if (video.count(e)) return "video";
  if (audio.count(e)) return "audio";
  if (image.count(e)) return "image";
  if (subtitle.count(e)) return "subtitle";
  return std::nullopt;
}

std::string media_info_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

bool ffprobe_supports_stream_groups() {
  // Answered from what is known without running ffprobe (its probed options, else the version its program
  // tells): a report never waits for a probe, and the option is passed only when ffprobe surely has it.
  std::string prog = ffprobe_path();
  const bool yes = tools::tool_knows(tools::Tool::Ffprobe, "-show_stream_groups", foundation::path_from_utf8(prog)) ==
                   tools::Knowledge::Yes;
  if (!yes) {
    std::lock_guard lock(g_ffprobe_mutex);
    if (g_stream_groups_cache.emplace(prog, false).second)
      foundation::log_warning("ffprobe at " + prog + " has no -show_stream_groups; image reports run without it");
  }
  return yes;
}

// ---------------------------------------------------------------- general section

namespace {

// Display names of video codecs by ffprobe's codec name, the older and rarer ones as their makers name them.
std::optional<std::string> video_codec_name(const std::string& cname) {
  static const std::map<std::string, std::string> names = {{"h264", "H.264"},
                                                           {"avc", "H.264"},
                                                           {"hevc", "H.265"},
                                                           {"h265", "H.265"},
                                                           {"vp8", "VP8"},
                                                           {"vp9", "VP9"},
                                                           {"av1", "AV1"},
                                                           {"prores", "ProRes"},
                                                           {"mjpeg", "MJPEG"},
                                                           {"mpeg2video", "MPEG-2"},
                                                           {"mpeg4", "MPEG-4"},
                                                           {"theora", "Theora"},
                                                           {"png", "PNG"},
                                                           {"gif", "GIF"},
                                                           {"h263", "H.263"},
                                                           {"h263p", "H.263+"},
                                                           {"h261", "H.261"},
                                                           {"flv1", "Sorenson Spark"},
                                                           {"svq1", "Sorenson Video 1"},
                                                           {"svq3", "Sorenson Video 3"},
                                                           {"rv10", "RealVideo 1"},
                                                           {"rv20", "RealVideo 2"},
                                                           {"rv30", "RealVideo 3"},
                                                           {"rv40", "RealVideo 4"},
                                                           {"mpeg1video", "MPEG-1"},
                                                           {"msmpeg4v1", "MS-MPEG4 v1"},
                                                           {"msmpeg4v2", "MS-MPEG4 v2"},
                                                           {"msmpeg4v3", "MS-MPEG4 v3"},
                                                           {"wmv1", "WMV 7"},
                                                           {"wmv2", "WMV 8"},
                                                           {"wmv3", "WMV 9"},
                                                           {"vc1", "VC-1"},
                                                           {"dvvideo", "DV"},
                                                           {"vp6", "VP6"},
                                                           {"vp6f", "VP6"},
                                                           {"vp6a", "VP6"},
                                                           {"cinepak", "Cinepak"},
                                                           {"huffyuv", "HuffYUV"},
                                                           {"ffv1", "FFV1"},
                                                           {"rawvideo", "Uncompressed"},
                                                           {"vvc", "H.266"}};
  auto it = names.find(cname);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// Display names of audio codecs by ffprobe's codec name; every PCM variant is "PCM".
std::string audio_codec_name(const std::string& cname) {
  static const std::map<std::string, std::string> names = {{"aac", "AAC"},
                                                           {"mp3", "MP3"},
                                                           {"ac3", "AC-3"},
                                                           {"eac3", "E-AC-3"},
                                                           {"opus", "Opus"},
                                                           {"vorbis", "Vorbis"},
                                                           {"flac", "FLAC"},
                                                           {"alac", "ALAC"},
                                                           {"dts", "DTS"},
                                                           {"truehd", "TrueHD"},
                                                           {"wmav2", "WMA"},
                                                           {"wmav1", "WMA"},
                                                           {"wmapro", "WMA Pro"},
                                                           {"wmalossless", "WMA Lossless"},
                                                           {"wmavoice", "WMA Voice"},
                                                           {"amr_nb", "AMR-NB"},
                                                           {"amr_wb", "AMR-WB"},
                                                           {"aac_latm", "AAC"},
                                                           {"mlp", "MLP"},
                                                           {"cook", "RealAudio Cook"},
                                                           {"ra_144", "RealAudio 1"},
                                                           {"ra_288", "RealAudio 2"},
                                                           {"sipr", "RealAudio Sipro"},
                                                           {"atrac3", "ATRAC3"},
                                                           {"nellymoser", "Nellymoser"},
                                                           {"speex", "Speex"},
                                                           {"gsm", "GSM"},
                                                           {"gsm_ms", "GSM"},
                                                           {"qdm2", "QDesign Music 2"},
                                                           {"wavpack", "WavPack"},
                                                           {"ape", "Monkey's Audio"},
                                                           {"tta", "TTA"},
                                                           {"tak", "TAK"},
                                                           {"shorten", "Shorten"}};
  if (starts_with(cname, "pcm_")) return "PCM";
  if (starts_with(cname, "adpcm_")) return "ADPCM";
  if (auto it = names.find(cname); it != names.end()) return it->second;
  return cname.empty() ? "Unknown" : upper_ascii(cname);
}

std::optional<std::string> iso6709_label(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  static const foundation::Regex re(R"(\s*([+-]\d+(?:\.\d+)?)([+-]\d+(?:\.\d+)?)([+-]\d+(?:\.\d+)?)?)");
  auto m = re.match(*value);
  if (!m) return std::nullopt;
  double lat = parse_float_text(m->group(1)).value_or(0), lon = parse_float_text(m->group(2)).value_or(0);
  std::string t = format_f(std::fabs(lat), 6) + "\xC2\xB0 " + (lat >= 0 ? "N" : "S") + ", " +
                  format_f(std::fabs(lon), 6) + "\xC2\xB0 " + (lon >= 0 ? "E" : "W");
  if (m->matched(3)) t += " \xC2\xB7 " + _media_info_short_number(parse_float_text(m->group(3)).value_or(0)) + " m";
  return t;
}

struct GeneralTags {
  Json rows = Json::array();
  std::set<std::string> used;
  bool gps = false;
};

GeneralTags general_tags(const Json& fmt_tags, const Json* stream_tags) {
  GeneralTags g;
  std::vector<std::pair<std::string, std::string>> map;
  auto put = [&](const Json* tags) {
    if (!tags || !tags->is_object()) return;
    for (auto it = tags->begin(); it != tags->end(); ++it) {
      auto v = _media_info_clean(&it.value());
      if (!v) continue;
      std::string k = ascii_lower(it.key());
      bool found = false;
      for (auto& [kk, vv] : map)
        if (kk == k) vv = *v, found = true;
      if (!found) map.emplace_back(k, *v);
    }
  };
  put(stream_tags);
  put(&fmt_tags);
  auto get = [&](const std::string& k) -> std::optional<std::string> {
    for (auto& [kk, vv] : map)
      if (kk == k) return vv;
    return std::nullopt;
  };
  auto pick = [&](std::initializer_list<const char*> keys) -> std::optional<std::string> {
    for (const char* k : keys)
      if (auto v = get(k)) {
        g.used.insert(k);
        return v;
      }
    return std::nullopt;
  };
  auto make = pick({"com.apple.quicktime.make", "make", "com.android.manufacturer"});
  auto model = pick({"com.apple.quicktime.model", "model", "com.android.model"});
  if (make || model) {
    std::string v;
    if (make && model && starts_with(ascii_lower(*model), ascii_lower(*make))) v = *model;
    else if (make && model) v = *make + " " + *model;
    else v = make ? *make : *model;
    g.rows.push_back(media_row("Device", v));
  }
  auto where = pick({"com.apple.quicktime.location.iso6709", "location", "location-eng"});
  std::optional<std::string> gps = where ? iso6709_label(where) : std::nullopt;
  for (const char* k : {"location", "location-eng"})
    if (get(k)) g.used.insert(k);
  auto recorded = [&](const std::string& rec) {
    static const foundation::Regex re(R"((\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2}:\d{2})(?:\.\d+)?(Z|[+-]\d{2}:?\d{2})?)");
    std::string value = rec;
    if (auto m = re.match(rec)) {
      value = m->group(1) + " " + m->group(2);
      if (m->matched(3)) value += m->group(3) == "Z" ? " UTC" : " " + m->group(3);
    }
    g.rows.push_back(media_row("Recorded", value));
  };
  // A Matroska file's DATE_RECORDED is the recording's own date; a camera's creation date counts as one.
  if (auto rec = pick({"date_recorded"})) recorded(*rec);
  else if (make || model || gps)
    if (auto rec = pick({"com.apple.quicktime.creationdate", "creation_time"})) recorded(*rec);
  if (gps) {
    g.rows.push_back(media_row("GPS location", *gps));
    g.gps = true;
  }
  static const std::vector<std::pair<const char*, std::vector<const char*>>> table = {
      {"Title", {"title"}},
      {"Artist", {"artist"}},
      {"Album artist", {"album_artist", "album artist"}},
      {"Album", {"album"}},
      {"Track", {"track", "tracknumber"}},
      {"Disc", {"disc", "discnumber"}},
      {"Genre", {"genre"}},
      {"Year", {"date", "year"}},
      {"Composer", {"composer"}},
      {"Label", {"publisher", "label", "organization"}},
      {"Copyright", {"copyright"}},
      {"ISRC", {"isrc", "tsrc"}},
      {"BPM", {"bpm", "tbpm"}},
      {"ReplayGain (track)", {"replaygain_track_gain"}},
      {"ReplayGain (album)", {"replaygain_album_gain"}},
      {"Comment", {"comment", "comments", "description"}}};
  for (auto& [caption, keys] : table) {
    std::optional<std::string> v;
    for (const char* k : keys)
      if ((v = get(k))) {
        g.used.insert(k);
        break;
      }
    if (!v) continue;
    std::string label = caption;
    std::string value = *v;
    if ((label == "Track" || label == "Disc") && value.find('/') != std::string::npos) {
      size_t s = value.find('/');
      value = strip_unicode(value.substr(0, s)) + " / " + strip_unicode(value.substr(s + 1));
    }
    if (label == "Year" && utf8_replace(value).size() > 4) {
      size_t chars = 0;
      for (unsigned char c : value)
        if ((c & 0xC0) != 0x80) ++chars;
      if (chars > 4) label = "Date";
    }
    g.rows.push_back(media_row(label, value));
  }
  return g;
}

// ISO brands are four characters each, written one after another in the file: "isom/iso2/avc1/mp41".
std::string brand_list(const std::string& brands) {
  std::string out;
  for (size_t i = 0; i < brands.size(); i += 4) {
    std::string b = brands.substr(i, 4);
    while (!b.empty() && (b.back() == ' ' || b.back() == '\0')) b.pop_back();
    if (!b.empty()) out += (out.empty() ? "" : "/") + b;
  }
  return out;
}

// A tag's value as the report shows it; none when it says nothing (a vendor of four zero bytes).
std::optional<std::string> tag_display(const std::string& key, const Json* value) {
  auto v = _media_info_clean(value);
  if (!v) return v;
  if (key == "compatible_brands") return brand_list(*v);
  if (key == "vendor_id") {
    static const foundation::Regex zeros(R"(^(\[0\])+$)");
    if (zeros.search(*v)) return std::nullopt;
  }
  return v;
}

Json extra_tag_fields(const Json* tags, const std::vector<std::pair<const char*, const char*>>& labels) {
  Json rows = Json::array();
  if (!tags || !tags->is_object() || tags->empty()) return rows;
  std::map<std::string, const Json*> low;
  for (auto it = tags->begin(); it != tags->end(); ++it) low[ascii_lower(it.key())] = &it.value();
  for (auto& [key, caption] : labels) {
    auto it = low.find(key);
    if (it == low.end()) continue;
    if (auto v = tag_display(key, it->second)) rows.push_back(media_row(caption, *v));
  }
  return rows;
}

// The container's own code: an ISO file's major brand with its compatible brands ("isom (isom/iso2/avc1/mp41)").
// ffprobe's "mov,mp4,m4a,3gp,3g2,mj2" is the list of its demuxer's names, not a code of the file.
std::optional<std::string> container_codec_id(const Json& fmt) {
  const Json& tags = object_or_empty(fmt, "tags");
  std::optional<std::string> major, compatible;
  for (auto it = tags.begin(); it != tags.end(); ++it) {
    std::string k = ascii_lower(it.key());
    if (k == "major_brand") major = _media_info_clean(&it.value());
    if (k == "compatible_brands") compatible = _media_info_clean(&it.value());
  }
  // A brand tag copied from an MP4 into another container is not that container's code.
  const std::string family = json_text(member(fmt, "format_name")).value_or("");
  if (major && (starts_with(family, "mov,mp4") || family == "heif" || family == "avif")) {
    std::string brands = compatible ? brand_list(*compatible) : "";
    return brands.empty() ? *major : *major + " (" + brands + ")";
  }
  auto name = _media_info_clean(member(fmt, "format_name"));
  if (name && name->find(',') == std::string::npos) return name;
  return std::nullopt;
}

const std::vector<std::pair<const char*, const char*>> FORMAT_TAG_LABELS = {{"title", "Title"},
                                                                            {"comment", "Comment"},
                                                                            {"description", "Description"},
                                                                            {"copyright", "Copyright"},
                                                                            {"encoder", "Writing application"},
                                                                            {"creation_time", "Encoded date"},
                                                                            {"artist", "Artist"},
                                                                            {"album", "Album"},
                                                                            {"genre", "Genre"},
                                                                            {"date", "Date"},
                                                                            {"composer", "Composer"},
                                                                            {"major_brand", "Major brand"},
                                                                            {"minor_version", "Minor version"},
                                                                            {"compatible_brands", "Compatible brands"},
                                                                            {"lyrics", "Lyrics"},
                                                                            {"encoded_by", "Encoded by"}};
const std::vector<std::pair<const char*, const char*>> STREAM_TAG_LABELS = {{"encoder", "Writing library"},
                                                                            {"creation_time", "Encoded date"},
                                                                            {"handler_name", "Handler"},
                                                                            {"vendor_id", "Vendor ID"},
                                                                            {"timecode", "Timecode"}};

std::string format_label(const std::string& format_long, const std::optional<std::string>& format_name,
                         const std::string& ext) {
  if (format_name && starts_with(*format_name, "mov,mp4")) {
    static const std::map<std::string, std::string> iso = {{".mp4", "MPEG-4"},       {".m4v", "MPEG-4"},
                                                           {".m4a", "MPEG-4 Audio"}, {".3gp", "3GPP"},
                                                           {".3g2", "3GPP2"},        {".mj2", "Motion JPEG 2000"}};
    if (auto it = iso.find(ascii_lower(ext)); it != iso.end()) return it->second;
  }
  return format_long;
}

std::optional<std::string> attachments_label(const Json& streams) {
  int fonts = 0, files = 0;
  for (auto& s : streams) {
    if (codec_type(s) != "attachment") continue;
    std::map<std::string, std::string> tags;
    const Json& t = object_or_empty(s, "tags");
    for (auto it = t.begin(); it != t.end(); ++it)
      tags[ascii_lower(it.key())] = ascii_lower(json_text(&it.value()).value_or(""));
    const std::string& mime = tags["mimetype"];
    const std::string& fn = tags["filename"];
    if (contains(mime, "font") || ends_with(fn, ".ttf") || ends_with(fn, ".otf") || ends_with(fn, ".ttc")) ++fonts;
    else ++files;
  }
  std::vector<std::string> parts;
  if (fonts) parts.push_back(std::to_string(fonts) + " font" + (fonts > 1 ? "s" : ""));
  if (files) parts.push_back(std::to_string(files) + " file" + (files > 1 ? "s" : ""));
  if (parts.empty()) return std::nullopt;
  return parts.size() == 1 ? parts[0] : parts[0] + ", " + parts[1];
}

Json chapters_of(const Json& doc) {
  Json out = Json::array();
  int i = 0;
  for (auto& c : array_or_empty(doc, "chapters")) {
    ++i;
    auto st = read_real(member(c, "start_time")), en = read_real(member(c, "end_time"));
    if (st && !std::isfinite(*st)) st.reset();
    if (en && !std::isfinite(*en)) en.reset();
    const Json& tags = object_or_empty(c, "tags");
    out.push_back(Json{
        {"index", i}, {"start", opt(st)}, {"end", opt(en)}, {"title", opt(_media_info_clean(member(tags, "title")))}});
  }
  return out;
}

struct Ctx {
  std::string path;  // absolute
  std::string ext;
  std::string kind;
  Json fmt;
  Json streams;
  std::optional<double> duration;
  std::optional<int64_t> overall_bitrate;
  int64_t file_size = 0;
};

Json general_section(const Ctx& c, const Json& chapters) {
  fs::path p(foundation::path_from_utf8(c.path));
  std::string file_name = foundation::path_to_utf8(p.filename());
  std::string stem = c.ext.empty() ? file_name : file_name.substr(0, file_name.size() - c.ext.size());
  Json g = Json::object();
  g["fileName"] = file_name;
  std::string container;
  if (!c.ext.empty()) {
    container = upper_ascii(c.ext.substr(1));
  } else {
    std::string fn = json_text(member(c.fmt, "format_name")).value_or("");
    container = upper_ascii(fn.substr(0, fn.find(',')));
    if (container.empty()) container = "UNKNOWN";
  }
  g["container"] = container;
  g["size"] = c.file_size;
  bool image = c.kind == "image";
  g["duration"] = image ? Json(nullptr) : opt(c.duration);
  g["bitrate"] = image ? Json(nullptr) : opt(c.overall_bitrate);
  if (auto st = foundation::file_status(foundation::path_from_utf8(c.path))) g["modifiedAt"] = st->mtime_s();
  else g["modifiedAt"] = nullptr;
  Json raw = Json::array();
  raw.push_back(media_row("Complete name", c.path));
  raw.push_back(media_row("Folder", foundation::path_to_utf8(p.parent_path())));
  raw.push_back(media_row("File name", stem));
  if (!c.ext.empty()) raw.push_back(media_row("File extension", upper_ascii(c.ext.substr(1))));
  if (!image) {
    auto fl = _media_info_clean(member(c.fmt, "format_long_name"));
    auto fnm = json_text(member(c.fmt, "format_name"));
    if (fl) raw.push_back(media_row("Format", format_label(*fl, fnm, c.ext)));
    add_row(raw, "Codec ID", container_codec_id(c.fmt));
  }
  if (auto n = read_int(member(c.fmt, "nb_streams")); n && *n != 0)
    raw.push_back(media_row("Stream count", std::to_string(*n)));
  if (!chapters.empty()) raw.push_back(media_row("Chapter count", std::to_string(chapters.size())));
  int data = 0, att = 0;
  for (auto& s : c.streams) {
    std::string t = codec_type(s);
    if (t == "data" && !is_wvtt_data(s)) ++data;  // WebVTT is shown with the subtitles
    if (t == "attachment") ++att;
  }
  if (data) raw.push_back(media_row("Data streams", std::to_string(data)));
  if (att) raw.push_back(media_row("Attachments", std::to_string(att)));
  Json ctags = object_or_empty(c.fmt, "tags");
  // A broadcast WAV's origination date and time (its bext chunk) come from ffmpeg as "date" and "creation_time":
  // the time alone would be shown as the date encoded, and the day as a song's date.
  if (json_text(member(c.fmt, "format_name")) == std::optional<std::string>("wav")) {
    static const foundation::Regex day(R"(^\d{4}-\d{2}-\d{2}$)"), time(R"(^\d{2}:\d{2}:\d{2}$)");
    std::optional<std::string> date_key, time_key;
    for (auto it = ctags.begin(); it != ctags.end(); ++it) {
      const std::string k = ascii_lower(it.key());
      if (k == "date" && day.search(json_text(&it.value()).value_or(""))) date_key = it.key();
      if (k == "creation_time" && time.search(json_text(&it.value()).value_or(""))) time_key = it.key();
    }
    if (date_key && time_key) {
      ctags[*time_key] = json_text(&ctags[*date_key]).value_or("") + " " + json_text(&ctags[*time_key]).value_or("");
      ctags.erase(*date_key);
    }
  }
  if (!image) {
    std::vector<const Json*> audio;
    bool real_video = false;
    for (auto& s : c.streams) {
      std::string t = codec_type(s);
      if (t == "audio") audio.push_back(&s);
      if (t == "video" && !is_attached_pic(s)) real_video = true;
    }
    const Json* lone = audio.size() == 1 && !real_video ? member(*audio[0], "tags") : nullptr;
    GeneralTags gt = general_tags(ctags, lone);
    g["tags"] = gt.rows;
    g["hasGps"] = gt.gps;
    Json kept = Json::object();
    for (auto it = ctags.begin(); it != ctags.end(); ++it)
      if (!gt.used.count(ascii_lower(it.key()))) kept[it.key()] = it.value();
    ctags = kept;
    g["attachments"] = opt(attachments_label(c.streams));
  }
  append_rows(raw, extra_tag_fields(&ctags, FORMAT_TAG_LABELS));
  g["raw"] = raw;
  return g;
}

// ---------------------------------------------------------------- stream sections

// The stream's place in the file among all its streams, counted from 1 (its index within its type would give
// the first video and the first audio stream the same number).
std::string stream_order(const Json& stream, int index_in_type) {
  if (auto i = read_int(member(stream, "index")); i && *i >= 0) return std::to_string(*i + 1);
  return std::to_string(index_in_type + 1);
}

std::optional<std::string> tag_exact(const Json& tags, const char* k) {
  const Json* v = member(tags, k);
  if (!v || v->is_null()) return std::nullopt;
  return json_text(v);
}

// The stream's size in bytes when it is known exactly: a Matroska NUMBER_OF_BYTES statistic, or the count of
// its packets that the report made (BYTE_COUNT_KEY).
std::optional<int64_t> stream_bytes(const Json& stream) {
  const Json& tags = object_or_empty(stream, "tags");
  for (auto it = tags.begin(); it != tags.end(); ++it) {
    const std::string k = ascii_lower(it.key());
    if (k == "number_of_bytes" || k == "number_of_bytes-eng")
      if (auto v = read_int(&it.value()); v && *v > 0) return v;
  }
  if (auto v = read_int(member(stream, BYTE_COUNT_KEY)); v && *v > 0) return v;
  return std::nullopt;
}

// Bits per second of `bytes` over `duration` seconds.
std::optional<int64_t> rate_of(std::optional<int64_t> bytes, std::optional<double> duration) {
  if (!bytes || !duration || !std::isfinite(*duration) || *duration <= 0) return std::nullopt;
  return std::llround(static_cast<double>(*bytes) * 8 / *duration);
}

std::optional<double> as_double(std::optional<int64_t> v) {
  return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
}

Json video_record(const Ctx& c, const Json& stream_in, int index_in_type, int video_count, const Json* frame_side) {
  Json stream = stream_in;
  if (frame_side && frame_side->is_array() && !frame_side->empty()) {
    Json list = Json::array();
    std::vector<std::optional<std::string>> own_types;
    for (auto& e : array_or_empty(stream_in, "side_data_list")) {
      list.push_back(e);
      own_types.push_back(json_text(member(e, "side_data_type")));
    }
    for (auto& e : *frame_side) {
      auto t = json_text(member(e, "side_data_type"));
      if (std::find(own_types.begin(), own_types.end(), t) == own_types.end()) list.push_back(e);
    }
    stream["side_data_list"] = list;
  }
  std::string cname = lower_field(stream, "codec_name");
  std::string pix_fmt = text_field(stream, "pix_fmt").value_or("");
  bool attached = is_attached_pic(stream);
  FrameRate fr = _media_info_frame_rate(stream);
  auto sdur = _media_info_stream_duration_bitrate(stream, c.duration).first;
  // Where the file's own sample table or timestamps were read, constant or variable is what their durations
  // say (a short last sample, which only marks the end, makes no variable rate), and a constant rate is that
  // duration's; a variable one is the frames counted over the stream's duration, when all were counted.
  if (const Json* timing = member(stream, SAMPLE_TIMING_KEY); timing && timing->is_object()) {
    const bool constant = timing->value("constant", false);
    fr.mode = constant ? "CFR" : "VFR";
    if (constant) {
      if (auto r = _media_info_parse_rational(member(*timing, "rate")); r && *r > 0) fr.fps = r;
    } else if (auto frames = read_int(member(*timing, "frames")); frames && *frames > 0 && sdur && *sdur > 0) {
      fr.fps = static_cast<double>(*frames) / *sdur;
    }
  }
  if (attached) fr = FrameRate{};
  auto hdr = _media_info_hdr_label(stream);
  const auto bytes = stream_bytes(stream);
  auto bitrate = _media_info_stream_bitrate(stream);
  if (!bitrate && !attached) bitrate = rate_of(bytes, sdur);
  Geometry geo = _media_info_geometry(stream);
  std::optional<std::string> aspect;
  if (geo.dar) aspect = _media_info_aspect_label(Json(geo.dar->num), Json(geo.dar->den));
  const Json& tags = object_or_empty(stream, "tags");
  std::string codec = cname.empty() ? "Unknown" : video_codec_name(cname).value_or(upper_ascii(cname));
  static const std::map<std::string, std::string> field_labels = {{"progressive", "Progressive"},
                                                                  {"tt", "Interlaced (top first)"},
                                                                  {"bb", "Interlaced (bottom first)"},
                                                                  {"tb", "Interlaced (top, bottom coded first)"},
                                                                  {"bt", "Interlaced (bottom, top coded first)"}};
  std::string fo = json_text(member(stream, "field_order")).value_or("");
  std::optional<std::string> scan;
  if (fo == "tt" || fo == "bb" || fo == "tb" || fo == "bt") scan = field_labels.at(fo);
  Json raw = Json::array();
  raw.push_back(media_row("Stream ID", json_text(member(stream, "index")).value_or("")));
  raw.push_back(media_row("Stream order", stream_order(stream, index_in_type)));
  add_row(raw, "Format/Info", _media_info_clean(member(stream, "codec_long_name")));
  add_row(raw, "Codec ID", _media_info_clean_codec_tag(member(stream, "codec_tag_string")));
  add_row(raw, "Level", _media_info_level_label(cname, member(stream, "level")));
  if (!fo.empty()) raw.push_back(media_row("Scan type", field_labels.count(fo) ? field_labels.at(fo) : fo));
  std::string cr = json_text(member(stream, "color_range")).value_or("");
  if (!cr.empty()) raw.push_back(media_row("Color range", cr == "tv" ? "Limited" : cr == "pc" ? "Full" : cr));
  add_row(raw, "Color primaries", _media_info_color_label("primaries", member(stream, "color_primaries")));
  add_row(raw, "Transfer characteristics", _media_info_color_label("transfer", member(stream, "color_transfer")));
  add_row(raw, "Matrix coefficients", _media_info_color_label("matrix", member(stream, "color_space")));
  add_row(raw, "HDR format", hdr);
  add_row(raw, "Chroma location", _media_info_clean(member(stream, "chroma_location")));
  add_row(raw, "Rotation", _media_info_rotation_label(geo.rotation));
  if (geo.rotation == 90 || geo.rotation == 270)
    raw.push_back(media_row("Stored resolution", json_text(member(stream, "width")).value_or("") + " \xC3\x97 " +
                                                     json_text(member(stream, "height")).value_or("")));
  add_row(raw, "Pixel aspect ratio", _media_info_clean(member(stream, "sample_aspect_ratio")));
  add_row(raw, "Display aspect ratio", aspect);
  if (auto refs = read_int(member(stream, "refs")); refs && *refs != 0)
    raw.push_back(media_row("Reference frames", std::to_string(*refs)));
  {
    auto fc = _media_info_clean(member(stream, "nb_frames"));
    if (!fc) fc = _media_info_tag(&tags, "number_of_frames");
    add_row(raw, "Frame count", fc);
  }
  {
    auto w = read_int(member(stream, "width")), h = read_int(member(stream, "height"));
    if (bitrate && *bitrate != 0 && w && *w != 0 && h && *h != 0 && fr.fps && *fr.fps != 0)
      raw.push_back(media_row("Bits/(Pixel*Frame)",
                              format_f(static_cast<double>(*bitrate) / (static_cast<double>(*w) * *h * *fr.fps), 3)));
  }
  append_rows(raw, _media_info_stream_size_fields(as_double(bitrate), sdur, static_cast<double>(c.file_size),
                                                  as_double(bytes)));
  append_rows(raw, _media_info_stream_start_time(stream));
  add_row(raw, "Language", _media_info_language_name(tag_exact(tags, "language")));
  add_row(raw, "Title", _media_info_clean(member(tags, "title")));
  append_rows(raw, _media_info_disposition_fields(member(stream, "disposition"), video_count > 1));
  append_rows(raw, extra_tag_fields(&tags, STREAM_TAG_LABELS));
  append_rows(raw, _media_info_side_data_fields(stream));
  Json v = Json::object();
  v["codec"] = codec;
  v["profile"] = opt(text_field(stream, "profile"));
  v["width"] = opt(geo.width);
  v["height"] = opt(geo.height);
  v["rotation"] = geo.rotation;
  v["aspectRatio"] = opt(aspect);
  v["displayAspect"] = geo.dar ? Json(py_round(geo.dar->value(), 6)) : Json(nullptr);
  v["frameRate"] = fr.fps ? Json(py_round(*fr.fps, 3)) : Json(nullptr);
  v["frameRateMode"] = opt(fr.mode);
  v["scanType"] = opt(scan);
  v["bitDepth"] = opt(_media_info_bit_depth_from_pix_fmt(pix_fmt, member(stream, "bits_per_raw_sample")));
  v["chroma"] = opt(_media_info_chroma_from_pix_fmt(pix_fmt));
  v["bitrate"] = opt(bitrate);
  v["hdr"] = opt(hdr);
  v["colorSpace"] = opt(text_field(stream, "color_space"));
  v["colorPrimaries"] = opt(text_field(stream, "color_primaries"));
  v["attachedPic"] = attached;
  // An ID3 or FLAC picture's type ("Cover (front)", "Cover (back)") is the comment ffmpeg gives its stream.
  if (attached) add_row(raw, "Picture type", _media_info_clean(member(object_or_empty(stream, "tags"), "comment")));
  v["raw"] = raw;
  return v;
}

bool audio_lossless(const std::string& codec_name, const std::optional<std::string>& profile) {
  static const std::set<std::string> lossless = {"shorten", "alac", "tta", "ape", "wavpack",
                                                 "truehd",  "tak",  "mlp", "flac"};
  std::string c = ascii_lower(codec_name);
  if (lossless.count(c) || starts_with(c, "pcm_")) return true;
  return c == "dts" && contains(profile.value_or(""), "DTS-HD MA");
}

std::optional<int64_t> audio_bit_depth(const Json& stream) {
  for (const char* k : {"bits_per_raw_sample", "bits_per_sample"}) {
    const Json* v = member(stream, k);
    if (json_empty(v)) continue;
    auto i = read_int(v);
    if (i && *i > 0) return i;
  }
  static const foundation::Regex re(R"(pcm_[suf](\d+))");
  std::string c = ascii_lower(json_text(member(stream, "codec_name")).value_or(""));
  if (auto m = re.match(c)) {
    auto v = parse_int_text(m->group(1));
    if (v) return v;
  }
  return std::nullopt;
}

Json audio_record(const Ctx& c, const Json& stream, int index_in_type, int audio_count, bool single_audio_file) {
  std::string cname = lower_field(stream, "codec_name");
  auto profile = text_field(stream, "profile");
  std::string label = audio_codec_name(cname);
  bool lossless = audio_lossless(cname, profile);
  auto adur = _media_info_stream_duration_bitrate(stream, c.duration).first;
  const auto bytes = stream_bytes(stream);
  auto a_bitrate = _media_info_stream_bitrate(stream);
  // A Vorbis stream states its encoder's nominal rate: the packets' own rate is the real one. Without a rate
  // of its own a stream takes its packets'; the container's overall rate, which counts headers and cover art,
  // only when they were not counted.
  if (bytes && (!a_bitrate || *a_bitrate == 0 || cname == "vorbis")) a_bitrate = rate_of(bytes, adur);
  if (!bytes && single_audio_file && c.overall_bitrate && *c.overall_bitrate != 0 &&
      (!a_bitrate || *a_bitrate == 0 || cname == "vorbis"))
    a_bitrate = c.overall_bitrate;
  std::optional<int64_t> sample_rate;
  if (!json_empty(member(stream, "sample_rate"))) sample_rate = read_int(member(stream, "sample_rate"));
  if (const Json* sr = member(stream, "sample_rate"); sr && sr->is_number_float()) sample_rate.reset();
  const Json& tags = object_or_empty(stream, "tags");
  Json raw = Json::array();
  raw.push_back(media_row("Stream ID", json_text(member(stream, "index")).value_or("")));
  raw.push_back(media_row("Stream order", stream_order(stream, index_in_type)));
  add_row(raw, "Format/Info", _media_info_clean(member(stream, "codec_long_name")));
  add_row(raw, "Codec ID", _media_info_clean_codec_tag(member(stream, "codec_tag_string")));
  add_row(raw, "Sample format", _media_info_clean(member(stream, "sample_fmt")));
  {
    const Json* bd = member(stream, "bits_per_raw_sample");
    if (json_empty(bd)) bd = member(stream, "bits_per_sample");
    if (!json_empty(bd)) raw.push_back(media_row("Bit depth", json_text(bd).value_or("") + "-bit"));
  }
  {
    const Json* nf = member(stream, "nb_frames");
    std::optional<std::string> fc;
    if (!json_empty(nf)) fc = json_text(nf);
    else fc = _media_info_tag(&tags, "number_of_frames");
    add_row(raw, "Frame count", fc);
  }
  append_rows(raw, _media_info_stream_size_fields(as_double(a_bitrate), adur, static_cast<double>(c.file_size),
                                                  as_double(bytes)));
  append_rows(raw, _media_info_stream_start_time(stream));
  append_rows(raw, _media_info_disposition_fields(member(stream, "disposition"), audio_count > 1));
  append_rows(raw, extra_tag_fields(&tags, STREAM_TAG_LABELS));
  Json a = Json::object();
  a["codec"] = label;
  a["profile"] = opt(profile);
  a["label"] = _media_info_audio_label(label, profile);
  a["compression"] = lossless ? "Lossless" : "Lossy";
  a["bitDepth"] = lossless ? opt(audio_bit_depth(stream)) : Json(nullptr);
  a["bitrate"] = opt(a_bitrate);
  const Json* ch = member(stream, "channels");
  a["channels"] = ch && !ch->is_null() ? *ch : Json(nullptr);
  a["channelLayout"] = opt(text_field(stream, "channel_layout"));
  a["sampleRate"] = opt(sample_rate);
  a["language"] = opt(_media_info_language_name(tag_exact(tags, "language")));
  a["title"] = opt(tag_exact(tags, "title"));
  a["raw"] = raw;
  return a;
}

// A WebVTT data stream as a subtitle stream: named by its sample entry, timed by its own media header (ffprobe
// gives a data stream the file's duration), its language from there when ffprobe has none.
Json wvtt_as_subtitle(const Ctx& c, const Json& stream) {
  Json st = stream;
  st["codec_type"] = "subtitle";
  st["codec_name"] = "webvtt";
  st["codec_long_name"] = "WebVTT subtitle";
  size_t k = 0;
  for (const auto& other : c.streams) {
    if (&other == &stream) break;
    if (is_wvtt_data(other)) ++k;
  }
  const auto tracks = wvtt_tracks(c.path);
  if (k < tracks.size()) {
    if (tracks[k].duration_s > 0) st["duration"] = format_f(tracks[k].duration_s, 6);
    if (!tracks[k].language.empty() && !st["tags"].is_object()) st["tags"] = Json::object();
    if (!tracks[k].language.empty() && !st["tags"].contains("language")) st["tags"]["language"] = tracks[k].language;
  }
  return st;
}

Json subtitle_record(const Ctx& c, const Json& stream, int index_in_type) {
  std::string cname = lower_field(stream, "codec_name");
  static const std::map<std::string, std::string> names = {{"subrip", "SRT"},
                                                           {"srt", "SRT"},
                                                           {"hdmv_pgs_subtitle", "PGS"},
                                                           {"ass", "ASS"},
                                                           {"ssa", "SSA"},
                                                           {"webvtt", "WebVTT"},
                                                           {"dvd_subtitle", "VobSub"},
                                                           {"dvb_subtitle", "DVB"},
                                                           {"mov_text", "Timed Text"},
                                                           {"eia_608", "CEA-608"},
                                                           {"text", "Text"},
                                                           {"microdvd", "MicroDVD"},
                                                           {"hdmv_text_subtitle", "HDMV Text"},
                                                           {"dvb_teletext", "Teletext"},
                                                           {"arib_caption", "ARIB"}};
  std::string format = cname.empty() ? "Unknown" : names.count(cname) ? names.at(cname) : upper_ascii(cname);
  const Json& disp = object_or_empty(stream, "disposition");
  const Json& tags = object_or_empty(stream, "tags");
  auto [sdur, sbr] = _media_info_stream_duration_bitrate(stream, c.duration);
  Json raw = Json::array();
  raw.push_back(media_row("Stream ID", json_text(member(stream, "index")).value_or("")));
  raw.push_back(media_row("Stream order", stream_order(stream, index_in_type)));
  add_row(raw, "Format/Info", _media_info_clean(member(stream, "codec_long_name")));
  add_row(raw, "Codec ID", _media_info_clean_codec_tag(member(stream, "codec_tag_string")));
  add_row(raw, "Codec ID", text_field(stream, MATROSKA_CODEC_KEY));
  if (sdur && *sdur != 0 && std::isfinite(*sdur)) raw.push_back(media_row("Duration", format_f(*sdur, 2) + " s"));
  append_rows(raw, _media_info_stream_size_fields(as_double(sbr), sdur, static_cast<double>(c.file_size),
                                                  as_double(stream_bytes(stream))));
  append_rows(raw, _media_info_disposition_fields(&disp, true));
  append_rows(raw, extra_tag_fields(&tags, STREAM_TAG_LABELS));
  Json s = Json::object();
  s["format"] = format;
  s["language"] = opt(_media_info_language_name(tag_exact(tags, "language")));
  s["title"] = opt(tag_exact(tags, "title"));
  s["default"] = !json_empty(member(disp, "default"));
  s["forced"] = !json_empty(member(disp, "forced"));
  s["raw"] = raw;
  return s;
}

// ---------------------------------------------------------------- image section

// The picture's format as the report names it: by its decoder, else by the file's extension.
std::string image_format_name(const std::string& cname, const std::string& ext) {
  static const std::map<std::string, std::string> image_names = {
      {"mjpeg", "JPEG"},         {"png", "PNG"},     {"webp", "WebP"}, {"gif", "GIF"},
      {"tiff", "TIFF"},          {"bmp", "BMP"},     {"hevc", "HEIC"}, {"av1", "AVIF"},
      {"jpeg2000", "JPEG 2000"}, {"exr", "OpenEXR"}, {"apng", "APNG"}, {"svg", "SVG"},
      {"jpegxl", "JPEG XL"}};
  if (image_names.count(cname)) return image_names.at(cname);
  if (auto v = video_codec_name(cname)) return *v;
  if (!cname.empty()) return upper_ascii(cname);
  if (!ext.empty()) return upper_ascii(ext.substr(1));
  return "Unknown";
}

// What the file's own blocks say of the picture, read for the formats that have them.
struct ImageBlocks {
  std::optional<WebpInfo> webp;
  std::optional<GifInfo> gif;
  std::optional<PngInfo> png;
  std::optional<JpegInfo> jpeg;
  // A JPEG of four components is CMYK or YCCK: its decoder's fourth plane is black ink, not transparency.
  bool cmyk() const { return jpeg && jpeg->components == 4; }
};

ImageBlocks read_image_blocks(const std::string& path, const std::string& cname) {
  ImageBlocks b;
  if (cname == "webp") b.webp = _media_info_webp_info(path);
  if (cname == "gif") b.gif = _media_info_gif_info(path);
  if (cname == "png" || cname == "apng") b.png = _media_info_png_info(path);
  if (cname == "mjpeg") b.jpeg = _media_info_jpeg_info(path);
  return b;
}

bool image_has_alpha(const std::string& path, const std::string& cname, const std::string& pix_fmt,
                     const ImageBlocks& b) {
  if (cname == "gif") return _media_info_gif_has_transparency(path).value_or(false);
  if ((cname == "png" || cname == "apng") && _media_info_png_has_trns(path)) return true;
  if (b.webp) return b.webp->alpha;
  if (b.cmyk()) return false;
  return _media_info_pix_fmt_has_alpha(pix_fmt);
}

// Animations: the delays of the frames, from the file's own blocks (GIF, WebP, APNG), or for a picture
// sequence ffprobe reads as a track (an animated AVIF) its frame count and rate.
struct Animation {
  std::vector<double> delays;
  std::optional<int> loop;
  bool animated = false;
};

Animation add_animation(Json& img, const Json& stream, const ImageBlocks& b) {
  Animation a;
  if (b.gif && b.gif->frames > 1) {
    for (int d : b.gif->delays) a.delays.push_back(d / 100.0);
  } else if (b.webp && b.webp->frames > 1) {
    for (int64_t d : b.webp->durations) a.delays.push_back(static_cast<double>(d) / 1000.0);
  } else if (b.png && b.png->frames > 1) {
    for (int64_t d : b.png->durations) a.delays.push_back(static_cast<double>(d) / 1000.0);
    a.loop = b.png->loop;
  }
  const auto& delays = a.delays;
  if (!delays.empty()) {
    a.animated = true;
    img["frameCount"] = delays.size();
    double sum = 0;
    for (double d : delays) sum += d;
    img["duration"] = py_round(sum, 3);
    bool equal = std::all_of(delays.begin(), delays.end(), [&](double d) { return d == delays[0]; });
    if (equal && delays[0] > 0) img["frameRate"] = py_round(1.0 / delays[0], 2);
  } else if (auto frames = read_int(member(stream, "nb_frames")); frames && *frames > 1) {
    a.animated = true;
    img["frameCount"] = *frames;
    if (auto d = read_real(member(stream, "duration")); d && std::isfinite(*d) && *d > 0)
      img["duration"] = py_round(*d, 3);
    FrameRate fr = _media_info_frame_rate(stream);
    if (fr.fps && fr.mode == std::optional<std::string>("CFR")) img["frameRate"] = py_round(*fr.fps, 2);
  }
  return a;
}

// An APNG's loop count and frame delays, or an animation's delay from its rate.
void add_frame_delay(Json& img, const Animation& a, const ImageBlocks& b) {
  if (b.png && b.png->frames > 1 && !a.delays.empty()) {
    img["loop"] = !a.loop ? "Once" : *a.loop == 0 ? "Infinite" : std::to_string(*a.loop) + " times";
    auto [lo, hi] = std::minmax_element(a.delays.begin(), a.delays.end());
    auto ms = [](double s) { return std::to_string(std::llround(s * 1000)); };
    img["frameDelay"] = *lo == *hi ? ms(*lo) + " ms" : ms(*lo) + "-" + ms(*hi) + " ms";
  } else if (a.animated && a.delays.empty() && img.contains("frameRate")) {
    img["frameDelay"] = std::to_string(std::llround(1000.0 / img["frameRate"].get<double>())) + " ms";
  }
}

// The first rows of the picture's advanced list.
Json image_rows(const Ctx& c, const Json& stream, const std::string& cname, int rotation, const Json& img) {
  Json raw = Json::array();
  if (cname == "mjpeg") raw.push_back(media_row("Format/Info", "JPEG (Joint Photographic Experts Group)"));
  else add_row(raw, "Format/Info", _media_info_clean(member(stream, "codec_long_name")));
  add_row(raw, "Pixel format", text_field(stream, "pix_fmt"));
  // ffmpeg reads a multi-page TIFF's first page only: how many it holds is read here.
  if (cname == "tiff")
    if (auto pages = tiff_page_count(c.path); pages && *pages > 1)
      raw.push_back(media_row("Page count", std::to_string(*pages)));
  // An animated JPEG XL or an AVIF sequence is read and converted as its first frame: the report says so.
  if (auto seq = picture_sequence(c.path)) raw.push_back(media_row("Animation", first_frame_only_row(*seq)));
  add_row(raw, "Orientation", _media_info_rotation_label(rotation));
  if (img["aspectRatio"].is_string())
    raw.push_back(media_row("Display aspect ratio", img["aspectRatio"].get<std::string>()));
  add_row(raw, "Color space", _media_info_color_label("matrix", member(stream, "color_space")));
  // A picture of a wide-gamut or HDR transfer (a PQ or HLG JPEG XL, AVIF or HEIC) says so as a video does.
  if (auto hdr = _media_info_hdr_label(stream)) {
    add_row(raw, "Color primaries", _media_info_color_label("primaries", member(stream, "color_primaries")));
    add_row(raw, "Transfer characteristics", _media_info_color_label("transfer", member(stream, "color_transfer")));
    raw.push_back(media_row("HDR format", *hdr));
  }
  append_rows(raw, extra_tag_fields(member(stream, "tags"), STREAM_TAG_LABELS));
  append_rows(raw, extra_tag_fields(member(c.fmt, "tags"), FORMAT_TAG_LABELS));
  return raw;
}

// The picture's metadata tags: a Sony RAW file's own, else the decoder's frame tags, with a PNG's whole eXIf
// block and the fields of the XMP packet (the JPEG's, PNG's or WebP's, or the one the frame carries).
TagList image_tags(const Json* frame, const std::optional<RawTiffInfo>& rawtiff, const ImageBlocks& b) {
  TagList tags;
  if (rawtiff) tags = rawtiff->tags;
  else if (frame) tags = tag_list_from_json(member(*frame, "tags"), true);
  // ImageMagick copies a picture's EXIF into text chunks ("exif:Make") beside the eXIf block: they are the
  // block's fields again, shown as such only where the file has no block.
  if (b.png) {
    TagList text_exif;
    for (const auto& [k, v] : tags)
      if (ascii_lower(k).rfind("exif:", 0) == 0) text_exif.emplace_back(k.substr(5), v);
    std::erase_if(tags, [](const auto& t) { return ascii_lower(t.first).rfind("exif:", 0) == 0; });
    if (!b.png->exif)
      for (const auto& [k, v] : text_exif) {
        const std::string name = normalize_exif_tag_name(k);
        if (k == "ExifOffset" || k == "GPSInfo") continue;
        if (std::none_of(tags.begin(), tags.end(), [&](const auto& t) { return t.first == name; }))
          tags.emplace_back(name, v);
      }
  }
  // ffmpeg reads only the first directory of a PNG's eXIf chunk: the whole block is read here, its tags
  // taking the place of the decoder's.
  if (b.png && b.png->exif)
    if (auto exif = exif_block_tags(*b.png->exif))
      for (const auto& [k, v] : exif->tags) {
        const std::string name = normalize_exif_tag_name(k);
        auto it = std::find_if(tags.begin(), tags.end(), [&](const auto& t) { return t.first == name; });
        if (it != tags.end()) it->second = v;
        else tags.emplace_back(name, v);
      }
  std::optional<std::string> xmp;
  if (b.jpeg) xmp = b.jpeg->xmp;
  else if (b.png) xmp = b.png->xmp;
  else if (b.webp) xmp = b.webp->xmp;
  if (!xmp)
    for (const auto& [k, v] : tags)
      if (k == "XML:com.adobe.xmp") xmp = v;
  if (xmp) {
    const XmpFields f = xmp_fields(*xmp);
    bool parsed = false;
    for (const auto& [name, value] : {std::pair{"XMP/Title", f.title}, std::pair{"XMP/Description", f.description},
                                      std::pair{"XMP/Creator", f.creator}, std::pair{"XMP/Rights", f.rights}})
      if (value) tags.emplace_back(name, *value), parsed = true;
    // The packet itself is shown through its fields, not as one row of XML.
    if (parsed) std::erase_if(tags, [](const auto& t) { return t.first == "XML:com.adobe.xmp"; });
  }
  return tags;
}

Json image_section(const Ctx& c, const Json& doc) {
  // An icon or cursor holds one picture per size, each a stream: the largest is the picture (as ffmpeg takes it
  // for a conversion).
  const bool icon = json_text(member(c.fmt, "format_name")) == std::optional<std::string>("ico");
  const Json* stream = nullptr;
  auto area = [](const Json& s) {
    return read_int(member(s, "width")).value_or(0) * read_int(member(s, "height")).value_or(0);
  };
  for (auto& s : c.streams)
    if (codec_type(s) == "video") {
      if (stream && (!icon || area(s) <= area(*stream))) continue;
      stream = &s;
      if (!icon) break;
    }
  if (!stream) return nullptr;
  std::string pix_fmt = text_field(*stream, "pix_fmt").value_or("");
  std::string cname = lower_field(*stream, "codec_name");
  const Json* frame = nullptr;
  const Json* sidx = member(*stream, "index");
  for (auto& f : array_or_empty(doc, "frames"))
    if (sidx && member(f, "stream_index") && *member(f, "stream_index") == *sidx) {
      frame = &f;
      break;
    }
  const ImageBlocks blocks = read_image_blocks(c.path, cname);
  // A WebP's EXIF orientation, which its decoder leaves unturned, turns the picture as it does a JPEG (and as
  // the converter turns both).
  Json turned;
  if (blocks.webp && blocks.webp->exif)
    if (auto exif = exif_block_tags(*blocks.webp->exif); exif && exif->rotation) {
      turned = frame ? *frame : Json::object();
      bool has_matrix = false;
      for (const auto& e : array_or_empty(turned, "side_data_list"))
        has_matrix =
            has_matrix || json_text(member(e, "side_data_type")) == std::optional<std::string>("3x3 displaymatrix");
      if (!has_matrix) {
        if (!turned.contains("side_data_list") || !turned["side_data_list"].is_array())
          turned["side_data_list"] = Json::array();
        turned["side_data_list"].push_back(
            Json{{"side_data_type", "3x3 displaymatrix"}, {"rotation", *exif->rotation}});
      }
    }
  Geometry geo = _media_info_geometry(*stream, turned.is_object() ? &turned : frame);
  std::optional<int64_t> width = geo.width, height = geo.height;
  int rotation = geo.rotation;
  bool grid_done = false;
  for (auto& g : array_or_empty(doc, "stream_groups")) {
    if (ascii_lower(json_text(member(g, "type")).value_or("")) != "tile grid") continue;
    for (auto& comp : array_or_empty(g, "components")) {
      auto cw = read_int(member(comp, "width")), chh = read_int(member(comp, "height"));
      const Json* wv = member(comp, "width");
      if (wv && !wv->is_null() && !wv->is_number() && !json_empty(wv) && !cw)
        throw std::runtime_error("grid component width is not a number");
      if (cw && chh && *cw != 0 && *chh != 0) {
        width = *cw;
        height = *chh;
        if (rotation == 90 || rotation == 270) std::swap(width, height);
        grid_done = true;
        break;
      }
    }
    if (grid_done) break;
  }
  const auto& webp = blocks.webp;
  if (webp && webp->width && *webp->width != 0 && (!width || *width == 0)) {
    width = webp->width;
    height = webp->height;
  }
  const bool alpha = image_has_alpha(c.path, cname, pix_fmt, blocks);
  auto aspect_of = [](const std::optional<int64_t>& w, const std::optional<int64_t>& h) -> Json {
    if (!w || !h) return nullptr;
    return opt(_media_info_aspect_label(Json(*w), Json(*h)));
  };
  Json img = Json::object();
  img["format"] = icon ? (c.ext == ".cur" ? "CUR" : "ICO") : image_format_name(cname, c.ext);
  img["width"] = opt(width);
  img["height"] = opt(height);
  img["rotation"] = rotation;
  img["aspectRatio"] = aspect_of(width, height);
  img["bitDepth"] = opt(_media_info_bit_depth_from_pix_fmt(pix_fmt, member(*stream, "bits_per_raw_sample")));
  img["hasAlpha"] = alpha;
  const Animation animation = add_animation(img, *stream, blocks);
  Json raw = image_rows(c, *stream, cname, rotation, img);
  Json tech =
      _media_info_image_technical(c.path, cname, pix_fmt, text_field(*stream, "profile"), frame, webp, blocks.gif);
  for (auto it = tech.begin(); it != tech.end(); ++it) img[it.key()] = it.value();
  if (cname == "apng") img["compression"] = "Lossless";
  add_frame_delay(img, animation, blocks);
  std::optional<RawTiffInfo> rawtiff;
  const bool camera_raw = json_text(member(c.fmt, "format_name")) == std::optional<std::string>("camera_raw");
  if (camera_raw) {
    // libraw's reading: the format by the file's name, the sensor's depth.
    img["format"] = "Camera RAW";
    for (const auto& [e, name] : config::MEDIA_INFO_RAW_TIFF_FORMATS)
      if (c.ext == e) img["format"] = std::string(name);
    img["compression"] = "RAW";
    img["colorMode"] = "RGB";
    if (auto bits = read_int(member(*stream, "bits_per_raw_sample"))) img["bitDepth"] = *bits;
  } else if (ascii_lower(c.ext) == ".arw") {
    rawtiff = _raw_tiff_info(c.path);
    if (rawtiff) {
      if (rawtiff->width && *rawtiff->width != 0) width = rawtiff->width;
      if (rawtiff->height && *rawtiff->height != 0) height = rawtiff->height;
      int o = rawtiff->orientation;
      // Orientations 5 and 7 (transposed) are quarter turns as well.
      rotation = o == 3 ? 180 : (o == 6 || o == 7) ? 270 : (o == 8 || o == 5) ? 90 : 0;
      if (rotation == 90 || rotation == 270) std::swap(width, height);
      img["format"] = "Sony ARW (RAW)";
      img["compression"] = "RAW";
      img["width"] = opt(width);
      img["height"] = opt(height);
      img["rotation"] = rotation;
      img["aspectRatio"] = aspect_of(width, height);
      if (rawtiff->bitDepth) img["bitDepth"] = *rawtiff->bitDepth;
    }
  }
  if (width && height && *width != 0 && *height != 0)
    img["megapixels"] = py_round(static_cast<double>(*width) * static_cast<double>(*height) / 1e6, 2);
  // A JPEG's subsampling is its frame's sampling factors (the decoder's pixel format of a CMYK one is 4:4:4
  // whatever they are).
  if (blocks.jpeg && (blocks.jpeg->chroma || blocks.cmyk())) img["chroma"] = opt(blocks.jpeg->chroma);
  else img["chroma"] = opt(_media_info_chroma_from_pix_fmt(pix_fmt));
  ImageMetadata md = _media_info_image_metadata(image_tags(frame, rawtiff, blocks));
  img["camera"] = md.camera;
  img["hasGps"] = md.has_gps;
  append_rows(raw, md.advanced);
  img["raw"] = raw;
  return img;
}

}  // namespace

namespace {
// A document of one picture whatever the file's name: a HEIF still read here, or a single picture read by
// ffmpeg's image readers (an SVG, a picture named as something else), which give it one frame at 25 fps.
bool picture_document(const Json& fmt, const Json& streams) {
  const std::string name = json_text(member(fmt, "format_name")).value_or("");
  const bool picture_reader = name == "heif" || name == "avif" || name == "image2" || ends_with(name, "_pipe");
  if (!picture_reader || streams.size() != 1) return false;
  return codec_type(streams[0]) == "video";
}
}  // namespace

Json media_details_from_document(const std::string& path_in, const Json& doc, const FirstFrameProbe& probe) {
  if (!doc.is_object()) throw std::runtime_error("document is not an object");
  Ctx c;
  c.path = path_in;
  c.ext = ascii_lower(media_info_extension(foundation::path_to_utf8(foundation::path_from_utf8(path_in).filename())));
  c.kind = _media_info_classify_ext(c.ext).value_or("");
  const Json* f = member(doc, "format");
  c.fmt = f && f->is_object() ? *f : Json::object();
  const Json* s = member(doc, "streams");
  c.streams = s && s->is_array() ? *s : Json::array();
  if (c.kind != "image" && picture_document(c.fmt, c.streams)) c.kind = "image";
  Json chapters = chapters_of(doc);
  std::error_code ec;
  auto size = fs::file_size(foundation::path_from_utf8(c.path), ec);
  c.file_size = ec ? 0 : static_cast<int64_t>(size);
  const Json* dur = member(c.fmt, "duration");
  if (!json_empty(dur)) c.duration = read_real(dur);
  const Json* br = member(c.fmt, "bit_rate");
  if (!json_empty(br) && !(br->is_number_float())) c.overall_bitrate = read_int(br);
  Json general = general_section(c, chapters);
  Json video = Json::array(), audio = Json::array(), subs = Json::array();
  Json image = nullptr;
  if (c.kind == "image") {
    image = image_section(c, doc);
  } else {
    std::map<int64_t, Json> frame_side;
    for (auto& st : c.streams) {
      if (codec_type(st) != "video" || is_attached_pic(st)) continue;
      std::string tr = ascii_lower(json_text(member(st, "color_transfer")).value_or(""));
      bool dovi = false;
      for (auto& e : array_or_empty(st, "side_data_list"))
        if (json_text(member(e, "side_data_type")) == std::optional<std::string>("DOVI configuration record"))
          dovi = true;
      if (tr == "smpte2084" || tr == "arib-std-b67" || dovi) {
        auto idx = read_int(member(st, "index"));
        if (idx && probe) frame_side[*idx] = probe(*idx);
      }
      break;
    }
    int video_count = 0, audio_count = 0, audio_streams = 0;
    bool real_video = false;
    for (auto& st : c.streams) {
      std::string t = codec_type(st);
      if (t == "video" && !is_attached_pic(st)) ++video_count, real_video = true;
      if (t == "audio") {
        ++audio_streams;
        if (!is_attached_pic(st)) ++audio_count;
      }
    }
    bool single_audio_file = audio_streams == 1 && !real_video;
    for (auto& st : c.streams) {
      std::string t = codec_type(st);
      if (t == "video") {
        auto idx = read_int(member(st, "index"));
        const Json* fs_list = nullptr;
        if (idx)
          if (auto it = frame_side.find(*idx); it != frame_side.end()) fs_list = &it->second;
        video.push_back(video_record(c, st, static_cast<int>(video.size()), video_count, fs_list));
      } else if (t == "audio") {
        audio.push_back(audio_record(c, st, static_cast<int>(audio.size()), audio_count, single_audio_file));
      } else if (t == "subtitle") {
        subs.push_back(subtitle_record(c, st, static_cast<int>(subs.size())));
      } else if (is_wvtt_data(st)) {
        subs.push_back(subtitle_record(c, wvtt_as_subtitle(c, st), static_cast<int>(subs.size())));
      }
    }
  }
  Json md = Json::object();
  md["ok"] = true;
  md["general"] = general;
  md["video"] = video;
  md["audio"] = audio;
  md["subtitles"] = subs;
  md["image"] = image;
  md["chapters"] = chapters;
  return md;
}

std::map<int64_t, int64_t> parse_stream_byte_counts(std::string_view log) {
  std::map<int64_t, int64_t> out;
  static const foundation::Regex re(R"(Input stream #0:(\d+) \([a-z]+\): \d+ packets read \((\d+) bytes\))");
  size_t start = 0;
  while (start < log.size()) {
    size_t nl = log.find('\n', start);
    const std::string line(log.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (auto m = re.search(line)) {
      auto idx = parse_int_text(m->group(1));
      auto bytes = parse_int_text(m->group(2));
      if (idx && bytes) out[*idx] = *bytes;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool needs_stream_byte_counts(const Json& doc) {
  const Json& streams = array_or_empty(doc, "streams");
  int audio = 0;
  bool real_video = false;
  for (const auto& st : streams) {
    const std::string t = codec_type(st);
    if (t == "audio") ++audio;
    if (t == "video" && !is_attached_pic(st)) real_video = true;
  }
  for (const auto& st : streams) {
    const std::string t = codec_type(st);
    if (t != "audio" && !(t == "video" && !is_attached_pic(st))) continue;
    if (stream_bytes(st)) continue;
    if (t == "audio" && audio == 1 && !real_video &&
        ascii_lower(json_text(member(st, "codec_name")).value_or("")) == "vorbis")
      return true;
    if (!_media_info_stream_bitrate(st)) return true;
  }
  return false;
}

namespace {

// One packet as ffprobe lists it (`-show_entries packet=stream_index,pts,dts,size`): its payload is never read.
struct Packet {
  int64_t stream = -1;
  std::optional<int64_t> pts, dts;
  int64_t size = 0;
};

// The packets of the main run's document (its "packets" array, which the report itself does not show).
std::vector<Packet> packets_of_document(Json& doc) {
  std::vector<Packet> out;
  if (const Json* list = member(doc, "packets"); list && list->is_array()) {
    out.reserve(list->size());
    for (const auto& p : *list) {
      Packet k;
      k.stream = read_int(member(p, "stream_index")).value_or(-1);
      k.pts = read_int(member(p, "pts"));
      k.dts = read_int(member(p, "dts"));
      k.size = read_int(member(p, "size")).value_or(0);
      out.push_back(k);
    }
  }
  doc.erase("packets");
  for (auto& st : doc["streams"])
    if (st.is_object()) st.erase("nb_read_packets");
  return out;
}

// Every packet of the file listed by a second ffprobe run, without decoding (`max_packets` 0: all of them).
std::optional<std::vector<Packet>> listed_packets(const std::string& path, int max_packets) {
  std::vector<std::string> argv = {"-v",  "error",  "-show_entries", "packet=stream_index,pts,dts,size",
                                   "-of", "csv=p=0"};
  if (max_packets > 0) argv.insert(argv.end(), {"-read_intervals", "%+#" + std::to_string(max_packets)});
  argv.push_back(path);
  ProbeRun r = run_ffprobe_document(ffprobe_path(), argv, BYTE_COUNT_TIMEOUT_S, base_dir_text());
  if (!r.started || r.timed_out || r.capped || r.exit_code != 0) return std::nullopt;
  std::vector<Packet> out;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    std::string_view line(r.out.data() + at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ',')) line.remove_suffix(1);
    std::string_view f[4];
    for (int i = 0; i < 4; ++i) {
      const size_t comma = line.find(',');
      f[i] = line.substr(0, comma);
      line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
    }
    Packet k;
    k.stream = parse_int_text(f[0]).value_or(-1);
    if (k.stream < 0) continue;
    k.pts = parse_int_text(f[1]);  // "N/A" for a packet without one
    k.dts = parse_int_text(f[2]);
    k.size = parse_int_text(f[3]).value_or(0);
    out.push_back(k);
  }
  return out;
}

std::optional<std::pair<int64_t, int64_t>> time_base_of(const Json& stream) {
  const std::string base = json_text(member(stream, "time_base")).value_or("");
  const size_t slash = base.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto num = parse_int_text(std::string_view(base).substr(0, slash));
  const auto den = parse_int_text(std::string_view(base).substr(slash + 1));
  if (!num || !den || *num <= 0 || *den <= 0) return std::nullopt;
  return std::make_pair(*num, *den);
}

// How a stream times its packets (see timing_from_timestamps): their presentation timestamps, or their
// decoding timestamps where more packets carry those (an MPEG program stream gives few frames a PTS).
std::optional<SampleTiming> packet_timing(const std::vector<Packet>& packets, const Json& stream) {
  const auto index = read_int(member(stream, "index"));
  const auto base = time_base_of(stream);
  if (!index || !base) return std::nullopt;
  uint64_t with_pts = 0, with_dts = 0, all = 0;
  for (const auto& k : packets)
    if (k.stream == *index) ++all, with_pts += k.pts.has_value(), with_dts += k.dts.has_value();
  const bool use_dts = with_dts > with_pts;
  std::vector<int64_t> ts;
  ts.reserve(all);
  for (const auto& k : packets)
    if (k.stream == *index)
      if (const auto& t = use_dts ? k.dts : k.pts) ts.push_back(*t);
  const uint64_t missing = all - ts.size();
  return timing_from_timestamps(std::move(ts), base->first, base->second, missing);
}

std::map<int64_t, int64_t> packet_bytes(const std::vector<Packet>& packets) {
  std::map<int64_t, int64_t> out;
  for (const auto& k : packets)
    if (k.stream >= 0) out[k.stream] += k.size;
  return out;
}

// The Matroska track of each of ffprobe's streams, by stream index: ffmpeg makes a stream of each video, audio
// and subtitle track in the order of the file's Tracks element (cover art and attachments come after them).
// Empty when ffprobe's streams are not exactly those tracks.
std::map<int64_t, const MatroskaTrack*> matroska_streams(const MatroskaBlocks& mkv, const Json& streams) {
  std::vector<std::pair<int64_t, std::string>> probed;
  for (const auto& st : streams) {
    const std::string t = codec_type(st);
    if ((t == "video" && !is_attached_pic(st)) || t == "audio" || t == "subtitle")
      if (auto idx = read_int(member(st, "index"))) probed.emplace_back(*idx, t);
  }
  std::vector<const MatroskaTrack*> tracks;
  for (const auto& t : mkv.tracks)
    if (t.type == 1 || t.type == 2 || t.type == 17) tracks.push_back(&t);
  std::map<int64_t, const MatroskaTrack*> out;
  if (tracks.size() != probed.size()) return out;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const char* kind = tracks[i]->type == 1 ? "video" : tracks[i]->type == 2 ? "audio" : "subtitle";
    if (probed[i].second != kind) return {};
    out[probed[i].first] = tracks[i];
  }
  return out;
}

// ffmpeg's names of the ISO/IEC 23091-2 colour codes a Matroska Colour element holds; "" for unspecified
// or reserved ones.
std::string colour_code_name(const char* kind, uint64_t code) {
  static const std::map<uint64_t, const char*> transfer = {
      {1, "bt709"},         {4, "gamma22"},    {5, "gamma28"},    {6, "smpte170m"},  {7, "smpte240m"},    {8, "linear"},
      {13, "iec61966-2-1"}, {14, "bt2020-10"}, {15, "bt2020-12"}, {16, "smpte2084"}, {18, "arib-std-b67"}};
  static const std::map<uint64_t, const char*> primaries = {
      {1, "bt709"},  {4, "bt470m"},    {5, "bt470bg"},   {6, "smpte170m"}, {7, "smpte240m"},
      {9, "bt2020"}, {10, "smpte428"}, {11, "smpte431"}, {12, "smpte432"}, {22, "jedec-p22"}};
  static const std::map<uint64_t, const char*> matrix = {{0, "gbr"},       {1, "bt709"},     {5, "bt470bg"},
                                                         {6, "smpte170m"}, {7, "smpte240m"}, {9, "bt2020nc"},
                                                         {10, "bt2020c"},  {14, "ictcp"}};
  const auto& table = std::string_view(kind) == "transfer"    ? transfer
                      : std::string_view(kind) == "primaries" ? primaries
                                                              : matrix;
  auto it = table.find(code);
  return it == table.end() ? "" : it->second;
}

void fill_colour_from_matroska(Json& st, const MatroskaTrack& t) {
  auto unknown = [&](const char* key) {
    const std::string v = lower_field(st, key);
    return v.empty() || v == "unknown" || v == "unspecified" || v == "reserved";
  };
  const std::pair<const char*, std::string> fields[] = {{"color_transfer", colour_code_name("transfer", t.transfer)},
                                                        {"color_primaries", colour_code_name("primaries", t.primaries)},
                                                        {"color_space", colour_code_name("matrix", t.matrix)}};
  for (const auto& [key, name] : fields)
    if (!name.empty() && unknown(key)) st[key] = name;
}

bool matroska_head(const std::string& path) {
  auto head = read_file_head(path, 4);
  return head && head->size() == 4 && head->compare(0, 4, "\x1A\x45\xDF\xA3") == 0;
}

// How a Matroska video track times its blocks (see timing_from_timestamps).
std::optional<SampleTiming> matroska_track_timing(const MatroskaBlocks& mkv, const MatroskaTrack& t) {
  const uint64_t g = std::gcd(mkv.timestamp_scale, static_cast<uint64_t>(1000000000));
  return timing_from_timestamps(t.timestamps, static_cast<int64_t>(mkv.timestamp_scale / g),
                                static_cast<int64_t>(1000000000 / g), t.untimed);
}

// What the report adds to ffprobe's document of a file that is not a picture (see BYTE_COUNT_KEY): from the
// sample table of an MP4 or MOV; from the blocks of a Matroska file, walked beside the ffprobe run; else from
// the packets the main run listed (the first TIMESTAMP_PACKETS_MAX), and for the streams' sizes from a listing
// of every packet (files up to BYTE_COUNT_MAX_FILE_BYTES).
void add_stream_facts(const std::string& path, Json& doc, uint64_t file_size,
                      const std::optional<MatroskaBlocks>& mkv) {
  if (!doc.is_object() || !doc.contains("streams") || !doc["streams"].is_array()) return;
  const std::vector<Packet> listed = packets_of_document(doc);
  Json& streams = doc["streams"];
  if (picture_document(object_or_empty(doc, "format"), streams)) return;
  const std::string family = json_text(member(object_or_empty(doc, "format"), "format_name")).value_or("");
  const bool iso = starts_with(family, "mov,mp4");
  const auto tracks = mkv ? matroska_streams(*mkv, streams) : std::map<int64_t, const MatroskaTrack*>{};
  // A track this ffmpeg reads as "unknown" is named by its Matroska codec.
  for (auto& st : streams)
    if (auto it = tracks.find(read_int(member(st, "index")).value_or(-1)); it != tracks.end() && st.is_object())
      if (lower_field(st, "codec_name") == "unknown" || lower_field(st, "codec_name").empty())
        if (auto named = matroska_codec_unknown_to_ffmpeg(it->second->codec)) {
          st["codec_name"] = named->first;
          st["codec_long_name"] = named->second;
          st[MATROSKA_CODEC_KEY] = it->second->codec;
        }
  // Colour stated only by the container (an AV1 or VP9 stream encoded untagged, its colour in the track's
  // Colour element): ffprobe answers from the bitstream, "unknown".
  for (auto& st : streams)
    if (auto it = tracks.find(read_int(member(st, "index")).value_or(-1));
        it != tracks.end() && st.is_object() && codec_type(st) == "video")
      fill_colour_from_matroska(st, *it->second);
  for (auto& st : streams)
    if (st.is_object() && codec_type(st) == "video" && !is_attached_pic(st)) {
      // The sample table of an MP4 or MOV; elsewhere the timestamps (a Matroska track's default duration,
      // which ffprobe gives as both its rates, says nothing of a variable one).
      std::optional<SampleTiming> timing;
      std::optional<uint64_t> frames;
      const auto idx = read_int(member(st, "index"));
      if (iso) {
        timing = iso_video_timing(path);
      } else if (auto it = idx ? tracks.find(*idx) : tracks.end(); it != tracks.end()) {
        timing = it->second->timing ? it->second->timing : matroska_track_timing(*mkv, *it->second);
        if (mkv->complete) frames = it->second->frames;
        else if (it->second->stated_frames) frames = *it->second->stated_frames;
      } else {
        // The main run's packets, else (a Matroska file whose tracks could not be matched, a file named as
        // something else) a listing of the first ones.
        bool seen = false;
        for (const auto& k : listed) seen = seen || (idx && k.stream == *idx);
        std::optional<std::vector<Packet>> own;
        if (!seen) own = listed_packets(path, TIMESTAMP_PACKETS_MAX);
        const std::vector<Packet>& source = seen ? listed : own ? *own : listed;
        timing = packet_timing(source, st);
        // Fewer packets than asked: the whole file was listed, every frame counted.
        if (timing && source.size() < static_cast<size_t>(TIMESTAMP_PACKETS_MAX)) frames = timing->samples;
      }
      if (timing) {
        st[SAMPLE_TIMING_KEY] = Json{{"constant", timing->constant}, {"rate", timing->rate}};
        if (frames) st[SAMPLE_TIMING_KEY]["frames"] = *frames;
      }
      break;
    }
  if (needs_stream_byte_counts(doc)) {
    std::map<int64_t, int64_t> counts;
    if (!tracks.empty()) {
      if (mkv->complete)
        for (const auto& [idx, t] : tracks) counts[idx] = static_cast<int64_t>(t->bytes);
    } else if (file_size <= BYTE_COUNT_MAX_FILE_BYTES) {
      if (auto every = listed_packets(path, 0)) counts = packet_bytes(*every);
    }
    for (auto& st : streams)
      if (auto idx = read_int(member(st, "index")); idx && st.is_object())
        if (auto it = counts.find(*idx); it != counts.end()) st[BYTE_COUNT_KEY] = it->second;
  }
  // A comment of an MP3's ID3 block that ffmpeg could not decode.
  if (contains(family, "mp3")) {
    Json& format = doc["format"];
    if (!format.is_object()) return;
    if (!format.contains("tags") || !format["tags"].is_object()) format["tags"] = Json::object();
    bool has_comment = false;
    for (auto it = format["tags"].begin(); it != format["tags"].end(); ++it)
      if (ascii_lower(it.key()) == "comment") has_comment = true;
    if (!has_comment)
      if (auto comments = id3v2_comments(path); !comments.empty()) format["tags"]["comment"] = comments.front();
  }
}

// The first frame's entry as ffprobe prints the tags and the display matrix's rotation of a JPEG's EXIF block.
void add_first_frame(Json& doc, const JpegFrameTags& own) {
  if (!doc.is_object() || doc.contains("frames")) return;
  Json frame = Json::object();
  for (const auto& st : array_or_empty(doc, "streams"))
    if (codec_type(st) == "video") {
      if (const Json* idx = member(st, "index")) frame["stream_index"] = *idx;
      break;
    }
  if (!own.tags.empty()) {
    Json tags = Json::object();
    for (const auto& [k, v] : own.tags) tags[k] = v;
    frame["tags"] = tags;
  }
  if (own.rotation)
    frame["side_data_list"] = Json::array({Json{{"side_data_type", "3x3 displaymatrix"}, {"rotation", *own.rotation}}});
  doc["frames"] = Json::array({frame});
}
}  // namespace

Json _media_info_first_frame_side_data(const std::string& path, int64_t stream_index) {
  try {
    ProbeRun r = run_ffprobe_document(
        ffprobe_path(),
        {"-v", "error", "-print_format", "json", "-select_streams", std::to_string(stream_index), "-show_frames",
         "-read_intervals", "%+#1", "-show_entries", "frame=side_data_list", "-pattern_type", "none", path},
        MEDIA_INFO_PROBE_TIMEOUT_S, base_dir_text());
    if (!r.started || r.timed_out || r.capped) return Json::array();
    std::string text = strip_unicode(utf8_replace(r.out));
    if (text.empty()) return Json::array();
    auto doc = foundation::parse_json(text);
    if (!doc || !doc->is_object()) return Json::array();
    const Json& frames = array_or_empty(*doc, "frames");
    if (frames.empty() || !frames[0].is_object()) return Json::array();
    const Json* list = member(frames[0], "side_data_list");
    if (!list || !list->is_array()) return Json::array();
    return *list;
  } catch (...) {
    return Json::array();
  }
}

bool starts_as_no_media(const std::string& path) {
  // The content's verdict alone: a file refused for its place is still reported on.
  return ffmpeg::page_media_input_problem(foundation::path_from_utf8(path), {}, true) ==
         std::optional<std::string>("not a media file");
}

namespace {

// Whether the file starts as an ISO media file does (its first box an `ftyp`).
bool starts_as_iso_media(const std::string& path) {
  auto head = read_file_head(path, 12);
  return head && head->size() >= 8 && head->compare(4, 4, "ftyp") == 0;
}

// A picture's ffprobe options. The first frame is decoded only for what it adds to the stream's facts (tags,
// side data): not at all when the file's own header shows it adds nothing or, for a JPEG whose one such
// segment is a plain EXIF block, when that block is read here as the decoder reads it (`own_frame`); else at
// an eighth of its size for a JPEG (the decoder fills in the same tags and side data; only the frame's own
// size, which the report does not read, differs). A 24-megapixel JPEG otherwise costs a second full decode.
void add_picture_options(const std::string& path, std::vector<std::string>& argv,
                         std::optional<JpegFrameTags>& own_frame) {
  const FrameExtras extras = picture_frame_extras(path);
  if (extras == FrameExtras::Jpeg) own_frame = jpeg_frame_tags(path);
  if (extras != FrameExtras::None && !own_frame) argv.insert(argv.end(), {"-show_frames", "-read_intervals", "%+#1"});
  if (extras == FrameExtras::Jpeg && !own_frame) argv.insert(argv.end(), {"-lowres", "3"});
  // Only an ISO media file (HEIF, AVIF) holds stream groups (a tile grid); for the others ffprobe's options
  // need not be known, so a report asked while the tools are still being probed does not wait for them.
  if (starts_as_iso_media(path) && ffprobe_supports_stream_groups()) argv.push_back("-show_stream_groups");
}

// What runs beside a video's ffprobe run. A Matroska file's blocks are walked (their sizes and times, not
// their frames); once ffprobe's document shows that every stream states its size or rate, the walk needs only
// the first timestamps (`timing_only`). The first frame's side data of an HDR Matroska video (its Tracks
// element states a PQ or HLG transfer) is probed beside the main run too, for the stream ffmpeg makes of
// that track. In other containers without a sample table the run lists its first packets' times and sizes.
struct BesideRun {
  std::shared_ptr<std::atomic<bool>> timing_only = std::make_shared<std::atomic<bool>>(false);
  foundation::Beside<std::optional<MatroskaBlocks>> blocks;
  foundation::Beside<Json> hdr_side;
  int64_t hdr_index = -1;
};

void start_beside_run(const std::string& path, const std::string& kind, BesideRun& beside,
                      std::vector<std::string>& argv) {
  if (kind == "image") return;
  if (matroska_head(path)) {
    if (auto head = matroska_tracks(path)) {
      int64_t i = 0;
      for (const auto& t : head->tracks) {
        if (t.type != 1 && t.type != 2 && t.type != 17) continue;
        if (t.type == 1) {
          if (t.transfer == 16 || t.transfer == 18) beside.hdr_index = i;
          break;
        }
        ++i;
      }
      if (beside.hdr_index >= 0)
        beside.hdr_side = foundation::Beside<Json>("hdr-side-data", [path, index = beside.hdr_index] {
          return _media_info_first_frame_side_data(path, index);
        });
    }
    beside.blocks =
        foundation::Beside<std::optional<MatroskaBlocks>>("matroska-blocks", [path, timing_only = beside.timing_only] {
          auto walked = matroska_blocks(path, BYTE_COUNT_TIMEOUT_S, timing_only.get());
          // The video tracks' timing too, while ffprobe may still run: on a long file its sort of every
          // timestamp would otherwise follow the run.
          if (walked)
            for (auto& t : walked->tracks)
              if (t.type == 1) t.timing = matroska_track_timing(*walked, t);
          return walked;
        });
  } else if (kind != "audio") {
    if (!starts_as_iso_media(path))
      argv.insert(argv.end(), {"-show_entries", "packet=stream_index,pts,dts,size", "-read_intervals",
                               "%+#" + std::to_string(TIMESTAMP_PACKETS_MAX)});
  }
}

// Why a finished ffprobe run gives no report, as the user reads it; none when its document is one.
std::optional<std::string> refused_run(const ProbeRun& r, const std::string& out, const std::string& path,
                                       const std::string& kind) {
  if (!r.started) return "Unable to read media information";
  if (r.timed_out) return "Analysis timed out";
  if (r.capped) return "Unable to analyze file";
  // Whether the file starts as no media file does (a note named .mp4, random bytes): ffprobe then fails, or
  // reads it as one of its text-art formats ("Binary text", "Tele-typewriter"), and the file is said to be
  // no media file rather than a broken one or a picture of text.
  if (r.exit_code != 0 || strip_unicode(out).empty()) {
    if (kind != "subtitle" && starts_as_no_media(path)) return std::string(NOT_MEDIA_FILE);
    if (contains(ascii_lower(utf8_replace(r.err)), "invalid data")) return "File is corrupt or incomplete";
    return "Unable to analyze file";
  }
  return std::nullopt;
}

std::optional<std::string> refused_document(const Json& doc, const std::string& path, const std::string& kind,
                                            const std::string& ext) {
  if (doc.is_object() && doc.contains("format") && doc["format"].is_object()) {
    static const std::set<std::string> TEXT_ART = {"tty", "bin", "xbin", "adf", "idf"};
    if (TEXT_ART.count(doc["format"].value("format_name", std::string())) && starts_as_no_media(path))
      return std::string(NOT_MEDIA_FILE);
  }
  // ffprobe gives animated WebP and camera RAW files no size: only the common still formats are judged by it.
  const bool sizes_known = ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".bmp" || ext == ".gif";
  if (kind == "image" && sizes_known) {
    // A picture ffprobe could not size is not a picture (random bytes named .jpg).
    bool sized = false;
    if (doc.is_object() && doc.contains("streams") && doc["streams"].is_array())
      for (const auto& st : doc["streams"])
        if (st.is_object() && st.value("width", Json(0)).is_number() && st.value("height", Json(0)).is_number() &&
            st.value("width", Json(0)).get<double>() > 0 && st.value("height", Json(0)).get<double>() > 0)
          sized = true;
    if (!sized) return "File is corrupt or incomplete";
  }
  return std::nullopt;
}

}  // namespace

Json get_media_details(const std::string& file_path) {
  auto fail = [](const std::string& e) { return Json{{"ok", false}, {"error", e}}; };
  try {
    std::error_code ec;
    if (file_path.empty()) return fail("File not found");
    // One absolute path is checked and handed to the child, so both see the same file.
    fs::path p = fs::absolute(foundation::path_from_utf8(file_path), ec);
    if (ec) return fail("File not found");
    p = p.lexically_normal();
    if (!fs::is_regular_file(p, ec)) return fail("File not found");
    std::string prog = ffprobe_path();
    if (!resolve_program(prog)) return fail("ffprobe not available");
    std::string path = foundation::path_to_utf8(p);
    std::string ext = ascii_lower(media_info_extension(foundation::path_to_utf8(p.filename())));
    std::string kind = _media_info_classify_ext(ext).value_or("");
    // A camera RAW file is read with libraw: this ffmpeg reads its mosaic (or its preview) as a TIFF picture.
    // A build without libraw, or a file libraw does not take, is left to ffprobe as before. A Sony ARW keeps
    // the RAW TIFF reader's facts (its picture size, turn, depth and tags), read below.
    if (camera_raw_supported() && ext != ".arw" && is_camera_raw(path)) {
      std::string error;
      if (auto doc = camera_raw_document(path, &error))
        return media_details_from_document(path, *doc, [](int64_t) { return Json::array(); });
      foundation::log_info("[Media info] libraw cannot read " + foundation::path_to_utf8(p.filename()) + " (" + error +
                           "); reading it with ffprobe");
    }
    // A HEIF still (HEIC, AVIF) is read with libheif: this ffmpeg reads no HEIC at all and AVIF only in part.
    if (is_heif_still(path)) {
      std::string error;
      auto doc = heif_document(path, &error);
      if (!doc) return fail(error);
      return media_details_from_document(path, *doc, [](int64_t) { return Json::array(); });
    }
    std::vector<std::string> argv = {"-v",           "error",         "-print_format", "json",
                                     "-show_format", "-show_streams", "-show_chapters"};
    std::optional<JpegFrameTags> own_frame;
    if (kind == "image") add_picture_options(path, argv, own_frame);
    BesideRun beside;
    start_beside_run(path, kind, beside, argv);
    // A report that ends before its stream facts (ffprobe failed) does not wait for a whole walk.
    struct EndWalk {
      std::atomic<bool>& flag;
      ~EndWalk() { flag.store(true); }
    } end_walk{*beside.timing_only};
    // A cursor is read as the icon it is laid out as, through a copy (ffmpeg reads no cursor).
    struct Removed {
      std::optional<std::string> path;
      ~Removed() {
        if (path) foundation::remove_file(foundation::path_from_utf8(*path));
      }
    } cursor{kind == "image" ? cursor_copy_as_icon(path) : std::nullopt};
    // A name holding %d is that file, not an image sequence pattern.
    argv.insert(argv.end(), {"-pattern_type", "none", cursor.path.value_or(path)});
    ProbeRun r = run_ffprobe_document(prog, argv, MEDIA_INFO_PROBE_TIMEOUT_S, base_dir_text());
    std::string out = r.started ? utf8_replace(r.out) : std::string();
    if (auto why = refused_run(r, out, path, kind)) return fail(*why);
    auto doc = foundation::parse_json(out);
    if (!doc) return fail("Invalid analysis output");
    if (auto why = refused_document(*doc, path, kind, ext)) return fail(*why);
    // The frame picker reads this report before its thumbnails and the frame export, which ask the same run's
    // stream facts (pictures are probed with their own options and left out).
    if (kind != "image")
      if (auto fields = stream_fields_from_document(*doc)) remember_stream_fields(path, *fields);
    if (kind != "image") {
      std::error_code size_ec;
      const auto size = fs::file_size(p, size_ec);
      std::optional<MatroskaBlocks> mkv;
      if (beside.blocks.valid()) {
        if (!needs_stream_byte_counts(*doc)) beside.timing_only->store(true);
        mkv = beside.blocks.get();
      }
      add_stream_facts(path, *doc, size_ec ? 0 : size, mkv);
    }
    if (own_frame) add_first_frame(*doc, *own_frame);
    return media_details_from_document(path, *doc, [&](int64_t idx) {
      if (idx == beside.hdr_index && beside.hdr_side.valid()) return beside.hdr_side.get();
      return _media_info_first_frame_side_data(path, idx);
    });
  } catch (const std::exception& e) {
    foundation::log_error(std::string("get_media_details failed: ") + e.what());
    return fail("Unable to read media information");
  } catch (...) {
    foundation::log_error("get_media_details failed");
    return fail("Unable to read media information");
  }
}

// ---------------------------------------------------------------- history detail

Json _history_detail_from_media(const Json& md, const std::string& container, int64_t file_size, const Json& duration,
                                const Json& overall_bitrate, const std::string& complete_name, const Json& fmt_tags,
                                const Json& last_modified) {
  auto list = [&](const char* k) -> const Json& { return array_or_empty(md, k); };
  auto raw_value = [](const Json* rows, const std::string& caption) -> Json {
    if (!rows || !rows->is_array()) return nullptr;
    for (auto& r : *rows)
      if (json_text(member(r, "label")) == std::optional<std::string>(caption)) {
        const Json* v = member(r, "value");
        return v ? *v : Json(nullptr);
      }
    return nullptr;
  };
  auto get = [](const Json& obj, const char* k) -> Json {
    const Json* v = member(obj, k);
    return v ? *v : Json(nullptr);
  };
  std::vector<const Json*> covers, real;
  for (auto& v : list("video")) (get(v, "attachedPic") == Json(true) ? covers : real).push_back(&v);
  const Json* image = member(md, "image");
  if (image && !image->is_object()) image = nullptr;
  const Json& general_rows = array_or_empty(object_or_empty(md, "general"), "raw");
  Json cover = nullptr;
  if (!covers.empty()) {
    const Json& cv = *covers[0];
    std::vector<std::string> parts;
    std::string codec = json_text(member(cv, "codec")).value_or("");
    if (codec == "MJPEG") codec = "JPEG";
    if (!codec.empty()) parts.push_back(codec);
    auto w = read_int(member(cv, "width")), h = read_int(member(cv, "height"));
    if (w && h && *w != 0 && *h != 0) parts.push_back(std::to_string(*w) + " \xC3\x97 " + std::to_string(*h));
    std::string t;
    for (size_t i = 0; i < parts.size(); ++i) t += (i ? " " : "") + parts[i];
    cover = t;
  }
  Json general = Json::object();
  general["container"] = container;
  general["size"] = file_size;
  general["duration"] = duration;
  general["bitrate"] = overall_bitrate;
  general["completeName"] = complete_name;
  if (image) {
    Json fi = raw_value(member(*image, "raw"), "Format/Info");
    general["formatLong"] = json_empty(&fi) ? get(*image, "format") : fi;
    general["streamCount"] = nullptr;
  } else {
    general["formatLong"] = raw_value(&general_rows, "Format");
    size_t n = real.size() + list("audio").size() + list("subtitles").size();
    general["streamCount"] = n ? Json(n) : Json(nullptr);
  }
  general["writingApplication"] = opt(_media_info_clean(member(fmt_tags, "encoder")));
  general["lastModified"] = last_modified;
  general["cover"] = cover;
  auto stream_size = [&](const Json& s) -> Json {
    Json size = raw_value(member(s, "raw"), "Stream size");
    Json prop = raw_value(member(s, "raw"), "Stream size proportion");
    if (!json_empty(&size) && !json_empty(&prop))
      return json_text(size).value_or("") + " (" + json_text(prop).value_or("") + ")";
    return size;
  };
  Json video = nullptr;
  if (image) {
    const Json& im = *image;
    Json fc = get(im, "frameCount");
    bool animated = !json_empty(&fc);
    Json idur = get(im, "duration");
    if (animated && !json_empty(&idur)) general["duration"] = idur;
    video = Json::object();
    video["isImage"] = !animated;
    video["isAnimation"] = animated;
    video["fps"] = get(im, "frameRate");
    video["bitrate"] = nullptr;
    video["frameDelay"] = get(im, "frameDelay");
    video["loop"] = get(im, "loop");
    video["codec"] = get(im, "format");
    video["width"] = get(im, "width");
    video["height"] = get(im, "height");
    video["displayAspectRatio"] = get(im, "aspectRatio");
    video["bitDepth"] = get(im, "bitDepth");
    video["chroma"] = get(im, "chroma");
    video["colorMode"] = get(im, "colorMode");
    video["compression"] = get(im, "compression");
    video["hasAlpha"] = get(im, "hasAlpha");
    video["frameCount"] = animated ? Json(json_text(fc).value_or("")) : Json(nullptr);
  } else if (!real.empty()) {
    const Json& v = *real[0];
    video = Json::object();
    video["isImage"] = false;
    video["codec"] = get(v, "codec");
    video["profile"] = get(v, "profile");
    video["width"] = get(v, "width");
    video["height"] = get(v, "height");
    video["resolutionBadge"] = opt(_resolution_badge(get(v, "width"), get(v, "height")));
    auto fr = read_real(member(v, "frameRate"));
    video["fps"] = fr && *fr != 0 ? Json(py_round(*fr, 2)) : Json(nullptr);
    video["frameRateMode"] = get(v, "frameRateMode");
    video["scanType"] = get(v, "scanType");
    video["bitDepth"] = get(v, "bitDepth");
    video["chroma"] = get(v, "chroma");
    video["bitrate"] = get(v, "bitrate");
    video["hdr"] = get(v, "hdr");
    video["colorSpace"] = raw_value(member(v, "raw"), "Matrix coefficients");
    video["colorPrimaries"] = raw_value(member(v, "raw"), "Color primaries");
    video["colorRange"] = raw_value(member(v, "raw"), "Color range");
    video["level"] = raw_value(member(v, "raw"), "Level");
    video["displayAspectRatio"] = get(v, "aspectRatio");
    video["frameCount"] = raw_value(member(v, "raw"), "Frame count");
    video["streamSize"] = stream_size(v);
  }
  Json audio = nullptr;
  if (!list("audio").empty()) {
    const Json& a = list("audio")[0];
    bool lossless = get(a, "compression") == Json("Lossless");
    std::string codec = ascii_lower(json_text(member(a, "codec")).value_or(""));
    Json mode = nullptr;
    if (lossless) mode = codec == "pcm" || codec == "wav" ? "CBR" : "VBR";
    else if (codec == "opus" || codec == "vorbis" || codec == "aac") mode = "VBR";
    else if (!json_empty(member(a, "bitrate"))) mode = "CBR";
    audio = Json::object();
    for (const char* k :
         {"codec", "profile", "label", "bitrate", "channels", "channelLayout", "sampleRate", "bitDepth"})
      audio[k] = get(a, k);
    audio["bitrateMode"] = mode;
    audio["compressionMode"] = get(a, "compression");
    audio["frameCount"] = raw_value(member(a, "raw"), "Frame count");
    audio["streamSize"] = stream_size(a);
  }
  return Json{{"general", general}, {"video", video}, {"audio", audio}};
}

bool fill_colour_from_matroska_head(const std::string& path, ffmpeg::SourceVideo& v) {
  if (!v.transfer.empty() || !matroska_head(path)) return false;
  auto head = matroska_tracks(path);
  if (!head) return false;
  for (const auto& t : head->tracks) {
    if (t.type != 1) continue;
    v.transfer = colour_code_name("transfer", t.transfer);
    if (v.transfer.empty()) return false;
    if (v.primaries.empty()) v.primaries = colour_code_name("primaries", t.primaries);
    if (v.matrix.empty()) v.matrix = colour_code_name("matrix", t.matrix);
    v.container_colour = true;
    return true;
  }
  return false;
}

}  // namespace tarv::mediainfo
