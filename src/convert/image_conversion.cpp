#include "convert/backend_convert.h"
#include "convert/image_conversion.h"

#include <cerrno>
#include <chrono>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "convert/animated_images.h"
#include "convert/cmyk_pictures.h"
#include "convert/frames.h"
#include "convert/image_metadata.h"
#include "mediainfo/camera_raw.h"
#include "mediainfo/heif_file.h"
#include "convert/gif_values.h"
#include "ffmpeg/output_prep.h"
#include "ffmpeg/source_adapt.h"
#include "linkrules/jobcommand.h"
#include "foundation/folders.h"
#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "foundation/pyfmt.h"
#include "jobs/backend.h"
#include "jobs/job_process.h"
#include "jobs/job_slot.h"
#include "jobs/job_support.h"
#include "mediainfo/image_readers.h"
#include "mediainfo/media_report.h"
#include "mediainfo/picture_sequences.h"
#include "mediainfo/stream_facts.h"
#include "servers/image_sniff.h"
#include "plateforme/child_process.h"

namespace tarv::convert {

namespace fs = std::filesystem;

namespace {

// Paths travel as UTF-8 text; on Windows a std::filesystem::path made from a plain string would read it in
// the ANSI code page, which a user's folder name need not fit.
fs::path u8p(const std::string& text) { return foundation::path_from_utf8(text); }
std::string u8s(const fs::path& path) { return foundation::path_to_utf8(path); }

struct Rule {
  bool range = false;
  long long lo = 0, hi = 0;
  std::vector<std::string> allowed;
};
const std::map<std::string, std::map<std::string, Rule>>& format_values() {
  static const std::map<std::string, std::map<std::string, Rule>> v = {
      {"jpeg", {{"quality", {true, 2, 31, {}}}, {"chroma_subsampling", {false, 0, 0, {"420", "422", "444"}}}}},
      {"png",
       {{"compression", {true, 0, 9, {}}},
        {"predictor", {false, 0, 0, {"none", "sub", "up", "avg", "paeth", "mixed"}}}}},
      {"webp",
       {{"quality", {true, 0, 100, {}}},
        {"lossless", {false, 0, 0, {"0", "1"}}},
        {"preset", {false, 0, 0, {"none", "default", "picture", "photo", "drawing", "icon", "text"}}}}},
      {"exr",
       {{"compression", {false, 0, 0, {"none", "rle", "zip1", "zip16"}}},
        {"color_depth", {false, 0, 0, {"half", "float"}}}}},
      {"tiff",
       {{"compression", {false, 0, 0, {"deflate", "lzw", "packbits", "raw"}}},
        {"color_depth", {false, 0, 0, {"8bit", "16bit"}}}}},
      {"bmp", {{"color_depth", {false, 0, 0, {"8bit", "16bit", "24bit", "32bit"}}}}},
      {"gif",
       {{"colors", {true, 2, 256, {}}},
        {"dither",
         {false, 0, 0, {"bayer", "heckbert", "floyd_steinberg", "sierra2", "sierra2_4a", "sierra3", "none"}}}}},
      {"jpeg2000", {{"compression", {true, 0, 100, {}}}, {"transform", {false, 0, 0, {"reversible", "irreversible"}}}}},
      {"avif", {{"quality", {true, 0, 63, {}}}, {"color_depth", {false, 0, 0, {"8bit", "10bit", "12bit"}}}}},
  };
  return v;
}

// A value's text: texts as they are, numbers in their plain form, null as "".
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) return foundation::float_repr(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}
std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v"), e = s.find_last_not_of(" \t\r\n\f\v");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}
std::string name_of(const std::string& path) { return u8s(u8p(path).filename()); }

const std::vector<std::string> CROP_RATIOS = {"1:1", "4:3", "3:4", "3:2", "2:3", "16:9", "9:16", "4:5"};
constexpr int WEBP_MAX_EDGE = 16383;
constexpr int JPEG2000_MAX_RESOLUTIONS = 6;

// ffprobe of the first video stream, bare values: standard output only, 20 s.
std::string probe_stream(const std::string& path, const std::string& entries, const std::string& format = "csv=p=0") {
  auto r = plateforme::run_capture_split({jobs::tool_path("ffprobe"), "-v", "quiet", "-select_streams", "v:0",
                                          "-show_entries", entries, "-of", format, path},
                                         20);
  if (!r.started || r.timed_out) return "";
  return trimmed(plateforme::utf8_with_replacement(r.out));
}

// Every first-stream value the frame export and the conversions ask about (frame rates, sample aspect ratio,
// pixel format, transfer and primaries) comes from one ffprobe run per file, as "key=value" lines in
// ffprobe's own order; each question then reads its values from it as its own probe would print them. The
// fields are remembered per (path, modification time, size) beside those the media report read from its own
// run: a frame export used to run four probes of the same file in a row, and the frame picker reads the
// report, then asks for every thumbnail.
using Fields = mediainfo::StreamFields;
constexpr const char* STREAM_FIELDS =
    "stream=r_frame_rate,avg_frame_rate,sample_aspect_ratio,pix_fmt,color_transfer,color_primaries";

std::optional<Fields> run_stream_fields(const std::string& path) {
  auto r = plateforme::run_capture_split({jobs::tool_path("ffprobe"), "-v", "quiet", "-select_streams", "v:0",
                                          "-show_entries", STREAM_FIELDS, "-of", "default=nw=1", path},
                                         20);
  if (!r.started || r.timed_out) return std::nullopt;
  Fields out;
  std::string text = plateforme::utf8_with_replacement(r.out);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

Fields stream_fields(const std::string& path) {
  if (auto known = mediainfo::remembered_stream_fields(path)) return *known;
  // No lock while ffprobe runs; a failed run is not remembered.
  auto fields = run_stream_fields(path);
  if (!fields) return {};
  mediainfo::remember_stream_fields(path, *fields);
  return *fields;
}

// The named fields' values in ffprobe's order, joined by `sep`, as a probe of just those entries prints them
// (csv joins with ",", the bare default form puts one value per line).
std::string field_values(const Fields& fields, std::initializer_list<const char*> names, const char* sep) {
  std::string out;
  bool first = true;
  for (const auto& [k, v] : fields)
    for (const char* n : names)
      if (k == n) {
        out += (first ? "" : sep) + v;
        first = false;
      }
  return trimmed(out);
}

// What a frame export's command line takes from those fields, each read as its own probe's answer would be.
std::optional<double> frame_rate_of(const Fields& fields) {
  return first_positive_rate(field_values(fields, {"r_frame_rate", "avg_frame_rate"}, ","));
}
bool pix_fmt_alpha_of(const Fields& fields) {
  std::string out = field_values(fields, {"pix_fmt"}, ",");
  return pix_fmt_has_alpha(out.substr(0, out.find(',')));
}
std::optional<std::string> sar_fix_of(const Fields& fields) {
  std::string out = field_values(fields, {"sample_aspect_ratio"}, ",");
  out = out.substr(0, out.find(','));
  auto colon = out.find(':');
  if (colon == std::string::npos || out.find(':', colon + 1) != std::string::npos) return std::nullopt;
  auto num = parse_py_int(out.substr(0, colon)), den = parse_py_int(out.substr(colon + 1));
  if (!num || !den || *num <= 0 || *den <= 0 || *num == *den) return std::nullopt;
  return std::string("scale=trunc(iw*sar/2)*2:ih,setsar=1");
}
std::optional<std::string> tonemap_chain_of(const Fields& fields) {
  std::string out = field_values(fields, {"color_transfer", "color_primaries"}, "\n");
  std::optional<std::string> chain;
  size_t i = 0;
  while (i < out.size()) {
    size_t j = out.find_first_of(" \t\r\n", i);
    std::string tok = out.substr(i, j == std::string::npos ? std::string::npos : j - i);
    for (auto& c : tok) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tok == "smpte2084" || tok == "arib-std-b67") chain = TONEMAP_CHAIN;
    if (j == std::string::npos) break;
    i = j + 1;
  }
  // A transfer stated without primaries (a grey JPEG XL states none) leaves zscale no way to BT.709: PQ and
  // HLG are defined with BT.2020's, which the picture is taken to have.
  std::string primaries = field_values(fields, {"color_primaries"}, ",");
  primaries = primaries.substr(0, primaries.find(','));
  if (chain && (primaries.empty() || primaries == "unknown" || primaries == "unspecified" || primaries == "reserved"))
    chain = "setparams=color_primaries=bt2020," + *chain;
  return chain;
}
double seek_start_of(std::optional<double> rate, double frame_time) {
  return rate ? std::max(0.0, frame_time - 0.5 / *rate) : std::max(0.0, frame_time);
}

// A CMYK picture by its header: a JPEG of four components (CMYK or YCCK) or a TIFF of photometric 5 with four
// samples and no extra sample. ffmpeg decodes the one as "yuva444p" (the black in the alpha plane's place)
// and the other as "rgb0", which encoders widen to RGBA: an output of either needs its RGB format named.
bool cmyk_from_header(const std::string& b) {
  if (b.size() >= 3 && b.compare(0, 3, "\xFF\xD8\xFF") == 0) {
    auto j = mediainfo::jpeg_info_bytes(b);
    return j && j->components == 4;
  }
  if (b.size() < 8 || (b.compare(0, 4, std::string("II\x2A\0", 4)) != 0 && b.compare(0, 4, "MM\0\x2A") != 0))
    return false;
  const bool le = b[0] == 'I';
  auto u = [&](size_t at, int n) -> std::optional<uint32_t> {
    if (at + static_cast<size_t>(n) > b.size()) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
      v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + (le ? i : n - 1 - i)])) << (8 * i);
    return v;
  };
  auto ifd = u(4, 4);
  auto count = ifd ? u(*ifd, 2) : std::nullopt;
  if (!count) return false;
  std::optional<uint32_t> photometric, samples;
  bool extra = false;
  for (uint32_t k = 0; k < *count && k < 512; ++k) {
    const size_t e = *ifd + 2 + static_cast<size_t>(k) * 12;
    auto tag = u(e, 2), type = u(e + 2, 2);
    if (!tag || !type) return false;
    auto value = *type == 3 ? u(e + 8, 2) : u(e + 8, 4);
    if (*tag == 262) photometric = value;
    else if (*tag == 277) samples = value;
    else if (*tag == 338) extra = true;
  }
  return photometric == 5u && samples == 4u && !extra;
}

// A JPEG's frame header may lie past the first 64 KiB (after a print profile of several APP2 segments): its
// markers are read as far as they go.
bool cmyk_picture(const std::string& path) {
  if (cmyk_jpeg(path)) return true;
  auto head = mediainfo::read_file_head(path, 64 * 1024);
  return head && cmyk_from_header(*head);
}

// Alpha read from the picture's own header where it tells ffprobe's pixel format for certain: a PNG's colour
// type (palette "pal8", grey+alpha "ya8"/"ya16be", RGBA "rgba"/"rgba64be" have alpha; grey and RGB do not), a
// baseline, extended or progressive JPEG of 1 or 3 components and a CMYK picture (never alpha). None for
// anything else.
std::optional<bool> alpha_from_header(const std::string& path) {
  auto head = mediainfo::read_file_head(path, 64 * 1024);
  if (!head) return std::nullopt;
  const std::string& b = *head;
  if (cmyk_from_header(b) || cmyk_picture(path)) return false;
  static const std::string PNG_SIG("\x89PNG\r\n\x1a\n", 8);
  if (b.size() >= 33 && b.compare(0, 8, PNG_SIG) == 0) {
    if (b.compare(8, 8, std::string("\0\0\0\x0dIHDR", 8)) != 0) return std::nullopt;
    const int depth = static_cast<unsigned char>(b[24]), type = static_cast<unsigned char>(b[25]);
    const bool valid = (type == 0 && (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)) ||
                       (type == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8)) ||
                       ((type == 2 || type == 4 || type == 6) && (depth == 8 || depth == 16));
    if (!valid) return std::nullopt;
    return type == 3 || type == 4 || type == 6;
  }
  if (b.size() >= 3 && b.compare(0, 3, "\xFF\xD8\xFF") == 0) {
    auto j = mediainfo::jpeg_info_bytes(b);
    if (j && j->sof && (*j->sof == "Baseline" || *j->sof == "Extended" || *j->sof == "Progressive") && j->components &&
        (*j->components == 1 || *j->components == 3))
      return false;
  }
  return std::nullopt;
}

}  // namespace

namespace {
// Files ffmpeg reads with its image-sequence reader (where a "%" in the name means a pattern).
bool is_still_image_name(const std::string& path) {
  std::string ext = u8s(u8p(path).extension());
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::set<std::string> STILL = {".png",  ".jpg",  ".jpeg", ".jpe", ".bmp", ".tif",
                                              ".tiff", ".webp", ".exr",  ".jp2", ".j2k"};
  return STILL.count(ext) != 0;
}
}  // namespace

std::optional<std::string> new_temp_file(const std::string& prefix, const std::string& ext) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path =
        u8s(tmp / u8p(prefix + std::to_string(foundation::process_id()) + "_" + std::to_string(ns + attempt) + ext));
    int fd = foundation::open_file(foundation::path_from_utf8(path),
                                   foundation::OPEN_WRITE | foundation::OPEN_CREATE | foundation::OPEN_EXCLUSIVE, 0600);
    if (fd >= 0) {
      foundation::close_file(fd);
      return path;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

const std::string TONEMAP_CHAIN = std::string(ffmpeg::TONEMAP_TO_BT709) + ",format=rgb24";

// ---------------------------------------------------------------------------------------------
// Containers.

namespace {
// The container settings by their page keys.
using SettingField = std::optional<std::string> ContainerSettings::*;
const std::map<std::string, SettingField>& setting_fields() {
  static const std::map<std::string, SettingField> f = {
      {"quality", &ContainerSettings::quality},         {"chroma_subsampling", &ContainerSettings::chroma_subsampling},
      {"compression", &ContainerSettings::compression}, {"predictor", &ContainerSettings::predictor},
      {"lossless", &ContainerSettings::lossless},       {"preset", &ContainerSettings::preset},
      {"color_depth", &ContainerSettings::color_depth}, {"colors", &ContainerSettings::colors},
      {"dither", &ContainerSettings::dither},           {"transform", &ContainerSettings::transform}};
  return f;
}
std::string text_or(const std::optional<std::string>& v, const std::string& def) { return v ? *v : def; }
long long number_or(const std::optional<std::string>& v, long long def) {
  return v ? parse_py_int(*v).value_or(def) : def;
}
}  // namespace

ImageSettings image_settings_from(const Json& values) {
  ImageSettings out;
  if (!values.is_object()) return out;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return text_of(*it);
  };
  out.shape.rotate = text("rotate").value_or("none");
  out.shape.crop_ratio = text("crop_ratio").value_or("original");
  if (auto it = values.find("max_edge"); it != values.end()) out.shape.max_edge = image_max_edge(*it);
  out.keep_metadata = text("metadata").value_or("strip") == "keep";
  out.background = text("background").value_or("auto");
  for (const auto& [key, field] : setting_fields()) out.container.*field = text(key.c_str());
  return out;
}

ContainerSettings valeurs_image_valides(const std::string& container, const ContainerSettings& asked) {
  ContainerSettings out = asked;
  auto c = format_values().find(container);
  if (c == format_values().end()) return out;
  for (const auto& [key, rule] : c->second) {
    std::optional<std::string>& value = out.*setting_fields().at(key);
    if (!value) continue;
    std::string t = trimmed(*value);
    if (rule.range) {
      auto n = parse_py_int(t);
      if (n) value = std::to_string(std::min(std::max(*n, rule.lo), rule.hi));
      else value.reset();
    } else if (std::find(rule.allowed.begin(), rule.allowed.end(), t) != rule.allowed.end()) {
      value = t;
    } else {
      value.reset();
    }
  }
  return out;
}

std::optional<ContainerSpec> _spec_conteneur(const std::string& container, const ContainerSettings& asked) {
  const ContainerSettings p = valeurs_image_valides(container, asked);
  auto s = [](long long v) { return std::to_string(v); };
  using Args = std::vector<std::string>;
  if (container == "jpeg") {
    long long q = number_or(p.quality, 5);
    std::string cs = text_or(p.chroma_subsampling, "420");
    std::string pix = cs == "422" ? "yuvj422p" : cs == "444" ? "yuvj444p" : "yuvj420p";
    return ContainerSpec{".jpg", [=](const std::string& a, const std::string& b) {
                           return Args{"-y", "-i",       a,         "-c:v",     "mjpeg", "-q:v",
                                       s(q), "-huffman", "optimal", "-pix_fmt", pix,     b};
                         }};
  }
  if (container == "png") {
    std::string comp = text_or(p.compression, "6"), pred = text_or(p.predictor, "mixed");
    return ContainerSpec{".png", [=](const std::string& a, const std::string& b) {
                           return Args{"-y", "-i", a, "-c:v", "png", "-compression_level", comp, "-pred", pred, b};
                         }};
  }
  if (container == "webp") {
    long long q = number_or(p.quality, 80);
    std::string lossless = text_or(p.lossless, "0"), preset = text_or(p.preset, "none");
    return ContainerSpec{".webp", [=](const std::string& a, const std::string& b) {
                           return Args{"-y",        "-i",      a,          "-c:v", "libwebp",
                                       "-lossless", lossless,  "-quality", s(q),   "-compression_level",
                                       "6",         "-preset", preset,     b};
                         }};
  }
  if (container == "exr") {
    std::string comp = text_or(p.compression, "zip16"), depth = text_or(p.color_depth, "float");
    return ContainerSpec{".exr", [=](const std::string& a, const std::string& b) {
                           return Args{"-y", "-i", a, "-c:v", "exr", "-compression", comp, "-format", depth, b};
                         }};
  }
  if (container == "tiff") {
    std::string comp = text_or(p.compression, "deflate"), depth = text_or(p.color_depth, "8bit");
    return ContainerSpec{".tiff", [=](const std::string& a, const std::string& b) {
                           Args out{"-y", "-i", a, "-c:v", "tiff", "-compression_algo", comp};
                           if (depth == "16bit") out.insert(out.end(), {"-pix_fmt", "rgba64le"});
                           else out.insert(out.end(), {"-vf", "format=pix_fmts=rgb24|rgba"});
                           out.push_back(b);
                           return out;
                         }};
  }
  if (container == "bmp") {
    std::string depth = text_or(p.color_depth, "32bit");
    std::string pix = depth == "24bit" ? "bgr24" : depth == "16bit" ? "rgb565le" : depth == "8bit" ? "pal8" : "";
    return ContainerSpec{".bmp", [=](const std::string& a, const std::string& b) {
                           Args out{"-y", "-i", a, "-c:v", "bmp"};
                           if (!pix.empty()) out.insert(out.end(), {"-pix_fmt", pix});
                           out.push_back(b);
                           return out;
                         }};
  }
  if (container == "gif") {
    long long colors = number_or(p.colors, 256);
    std::string dither = text_or(p.dither, "sierra2_4a");
    // This ffmpeg refuses "sierra3" and fewer than 4 palette entries: the nearest it accepts.
    if (dither == "sierra3") dither = "sierra2";
    std::string graph = "split[a][b];[a]" + palettegen_with_minimum(colors, true, 4) + "[p];[b][p]" +
                        build_paletteuse_filter("dither=" + dither, "-alpha_threshold 128");
    return ContainerSpec{
        ".gif", [=](const std::string& a, const std::string& b) { return Args{"-y", "-i", a, "-vf", graph, b}; }};
  }
  if (container == "jpeg2000") {
    long long comp = number_or(p.compression, 50);
    std::string flag = text_or(p.transform, "reversible") == "irreversible" ? "1" : "0";
    return ContainerSpec{
        ".jp2", [=](const std::string& a, const std::string& b) {
          return Args{"-y", "-i", a, "-c:v", "libopenjpeg", "-compression_level", s(comp), "-irreversible", flag, b};
        }};
  }
  if (container == "avif") {
    long long q = number_or(p.quality, 30);
    std::string depth = text_or(p.color_depth, "8bit");
    std::string pix = depth == "10bit" ? "yuv420p10le" : depth == "12bit" ? "yuv420p12le" : "yuv420p";
    return ContainerSpec{".avif", [=](const std::string& a, const std::string& b) {
                           return Args{"-y", "-i",       a,   "-c:v", "libaom-av1", "-crf", s(q), "-still-picture",
                                       "1",  "-pix_fmt", pix, b};
                         }};
  }
  return std::nullopt;
}

std::string conteneur_image_auto(const std::string& path) {
  std::string name = u8s(u8p(path).filename());
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "png";
  std::string ext = name.substr(dot);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::string> AUTO = {
      {".jpg", "jpeg"},     {".jpeg", "jpeg"},    {".jpe", "jpeg"},  {".png", "png"}, {".webp", "webp"},
      {".exr", "exr"},      {".tif", "tiff"},     {".tiff", "tiff"}, {".bmp", "bmp"}, {".gif", "gif"},
      {".jp2", "jpeg2000"}, {".j2k", "jpeg2000"}, {".avif", "avif"}};
  auto it = AUTO.find(ext);
  return it == AUTO.end() ? "png" : it->second;
}

bool image_container_keeps_alpha(const std::string& container, const ContainerSettings& asked) {
  if (container == "jpeg" || container == "avif") return false;
  if (container == "bmp") return text_or(asked.color_depth, "32bit") == "32bit";
  return true;
}

int jpeg2000_numresolution(long long width, long long height) {
  long long s = std::min(width, height);
  int bits = 0;
  while (s > 0) {
    ++bits;
    s >>= 1;
  }
  return std::max(1, std::min(JPEG2000_MAX_RESOLUTIONS, bits));
}

// ---------------------------------------------------------------------------------------------
// Base filters.

std::optional<int> image_max_edge(const Json& value) {
  auto n = parse_py_int(trimmed(text_of(value)));
  if (!n || *n < 16 || *n > 16384) return std::nullopt;
  return static_cast<int>(*n);
}

std::pair<long long, long long> image_output_size(const ImageShape& shape, long long width, long long height) {
  long long w = width, h = height;
  if (shape.rotate == "cw90" || shape.rotate == "ccw90") std::swap(w, h);
  const std::string& ratio = shape.crop_ratio;
  if (std::find(CROP_RATIOS.begin(), CROP_RATIOS.end(), ratio) != CROP_RATIOS.end()) {
    long long a = std::stoll(ratio.substr(0, ratio.find(':'))), b = std::stoll(ratio.substr(ratio.find(':') + 1));
    long long nw = std::max(1LL, std::min(w, h * a / b)), nh = std::max(1LL, std::min(h, w * b / a));
    w = nw;
    h = nh;
  }
  if (auto n = shape.max_edge) {
    long long m = std::max(w, h);
    if (m > *n) {
      double s = static_cast<double>(*n) / static_cast<double>(m);
      w = std::max(1LL, static_cast<long long>(static_cast<double>(w) * s));
      h = std::max(1LL, static_cast<long long>(static_cast<double>(h) * s));
    }
  }
  return {w, h};
}

namespace {
// The colour a `background` flattens transparency onto: "white", "black" or a colour picked as "#RRGGBB" (in
// ffmpeg's own 0xRRGGBB spelling); none for "auto", "transparent" and anything else.
std::optional<std::string> flattening_colour(const std::string& bg) {
  if (bg == "white" || bg == "black") return bg;
  if (bg.size() == 7 && bg[0] == '#' &&
      std::all_of(bg.begin() + 1, bg.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return "0x" + bg.substr(1);
  return std::nullopt;
}
}  // namespace

std::optional<std::string> image_base_filters(const ImageSettings& chosen, const std::string& container,
                                              bool source_has_alpha,
                                              std::optional<std::pair<long long, long long>> source_size) {
  std::vector<std::string> f;
  if (!chosen.keep_metadata) f.push_back("sidedata=mode=delete:type=31");
  static const std::map<std::string, std::string> ROT = {{"cw90", "transpose=1"},
                                                         {"ccw90", "transpose=2"},
                                                         {"180", "hflip,vflip"},
                                                         {"hflip", "hflip"},
                                                         {"vflip", "vflip"}};
  if (auto it = ROT.find(chosen.shape.rotate); it != ROT.end()) f.push_back(it->second);
  const std::string& ratio = chosen.shape.crop_ratio;
  if (std::find(CROP_RATIOS.begin(), CROP_RATIOS.end(), ratio) != CROP_RATIOS.end()) {
    std::string r = "(" + ratio.substr(0, ratio.find(':')) + "/" + ratio.substr(ratio.find(':') + 1) + ")";
    f.push_back("crop=w='max(1,min(iw,trunc(ih*" + r + ")))':h='max(1,min(ih,trunc(iw/" + r + ")))'");
  }
  auto n = chosen.shape.max_edge;
  if (container == "webp" && source_size) {
    auto [w, h] = image_output_size(chosen.shape, source_size->first, source_size->second);
    if (std::max(w, h) > WEBP_MAX_EDGE) n = WEBP_MAX_EDGE;
  }
  if (n)
    f.push_back("scale=w='min(" + std::to_string(*n) + ",iw)':h='min(" + std::to_string(*n) +
                ",ih)':force_original_aspect_ratio=decrease:flags=lanczos");
  std::string chain;
  for (size_t i = 0; i < f.size(); ++i) chain += (i ? "," : "") + f[i];
  const std::string& bg = chosen.background;
  std::string colour;
  if (auto picked = flattening_colour(bg)) colour = *picked;
  else if (bg == "auto" && !image_container_keeps_alpha(container, chosen.container)) colour = "white";
  if (!colour.empty() && source_has_alpha) {
    // ffmpeg 5.1 crashes filling an RGBA picture with drawbox: the flattening works in yuva444p, where pure
    // white and black stay exact (a picked colour comes back within a level or two).
    std::string graph = "format=yuva444p,split[quarnelfg][quarnelbg];[quarnelbg]drawbox=c=" + colour +
                        "@1:replace=1:t=fill[quarnelbg2];[quarnelbg2][quarnelfg]overlay=format=auto";
    chain = chain.empty() ? graph : chain + "," + graph;
  }
  if (chain.empty()) return std::nullopt;
  return chain;
}

std::vector<std::string> fusionner_filtres_image(const std::vector<std::string>& args,
                                                 const std::optional<std::string>& base) {
  if (!base || base->empty()) return args;
  std::vector<std::string> out = args;
  auto vf = std::find(out.begin(), out.end(), "-vf");
  if (vf != out.end() && vf + 1 != out.end()) {
    std::string cur = *(vf + 1);
    *(vf + 1) = base->find(';') != std::string::npos ? *base + "[quarnelbase];[quarnelbase]" + cur : *base + "," + cur;
    return out;
  }
  out.insert(out.end() - 1, {"-vf", *base});
  return out;
}

// ---------------------------------------------------------------------------------------------
// Probes.

std::optional<std::pair<long long, long long>> _image_source_size(const std::string& path) {
  if (auto s = servers::image_header_size(servers::ImageSource::file(path)))
    return std::make_pair(static_cast<long long>(s->width), static_cast<long long>(s->height));
  std::string out = probe_stream(path, "stream=width,height");
  auto comma = out.find(',');
  if (comma == std::string::npos) return std::nullopt;
  auto w = parse_py_int(out.substr(0, comma));
  std::string rest = out.substr(comma + 1);
  auto h = parse_py_int(rest.substr(0, rest.find(',')));
  if (!w || !h) return std::nullopt;
  return std::make_pair(*w, *h);
}

bool pix_fmt_has_alpha(const std::string& pix_fmt) {
  static const char* const P[] = {"rgba", "bgra",  "argb", "abgr",   "yuva",  "ya8",
                                  "ya16", "gbrap", "pal8", "rgba64", "bgra64"};
  for (const char* p : P)
    if (pix_fmt.rfind(p, 0) == 0) return true;
  return false;
}

bool _image_source_has_alpha(const std::string& path) {
  if (auto known = alpha_from_header(path)) return *known;
  return pix_fmt_alpha_of(stream_fields(path));
}

std::optional<double> first_positive_rate(const std::string& probe_output) {
  std::string out = trimmed(probe_output);
  size_t start = 0;
  while (!out.empty() && start <= out.size()) {
    size_t comma = out.find(',', start);
    std::string part = trimmed(out.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    auto slash = part.find('/');
    auto num = parse_py_float(part.substr(0, slash));
    std::optional<double> den =
        slash == std::string::npos ? std::optional<double>(1.0) : parse_py_float(part.substr(slash + 1));
    if (!num || !den || *den == 0) return std::nullopt;
    double rate = *num / *den;
    if (rate > 0) return rate;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return std::nullopt;
}

double _debut_de_recherche_frame(const std::string& path, double frame_time) {
  return seek_start_of(frame_rate_of(stream_fields(path)), frame_time);
}

double _debut_de_recherche_frame_cache(const std::string& path, double frame_time) {
  // The picker asks for one thumbnail after another of the same file: its rate is probed once.
  static std::mutex mu;
  static std::map<std::tuple<std::string, double, long long>, std::optional<double>> rates;
  auto st = foundation::file_status(foundation::path_from_utf8(path));
  if (!st) return _debut_de_recherche_frame(path, frame_time);
  auto key = std::make_tuple(path, st->mtime_s(), static_cast<long long>(st->size));
  std::optional<double> rate;
  bool found = false;
  {
    std::lock_guard l(mu);
    if (auto it = rates.find(key); it != rates.end()) {
      rate = it->second;
      found = true;
    }
  }
  if (!found) {
    rate = frame_rate_of(stream_fields(path));
    std::lock_guard l(mu);
    if (rates.size() > 64) rates.clear();
    rates[key] = rate;
  }
  return seek_start_of(rate, frame_time);
}

std::string seek_text(double seconds) {
  // Cut to the millisecond, never rounded up: a seek past frame n's time would skip frame n.
  double ms = std::floor(seconds * 1000.0 + 1e-6);
  return foundation::format_f(ms / 1000.0, 3);
}

std::optional<std::string> _correction_pixels_non_carres(const std::string& path) {
  return sar_fix_of(stream_fields(path));
}

std::optional<std::string> _chaine_tonemap_si_hdr_cache(const std::string& path) {
  static std::mutex mu;
  static std::map<std::tuple<std::string, double, long long>, std::optional<std::string>> cache;
  auto st = path.empty() ? std::nullopt : foundation::file_status(foundation::path_from_utf8(path));
  if (!st) return std::nullopt;
  auto key = std::make_tuple(path, st->mtime_s(), static_cast<long long>(st->size));
  {
    std::lock_guard l(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  std::optional<std::string> chain = tonemap_chain_of(stream_fields(path));
  // An untagged stream whose Matroska Colour element states PQ or HLG: its decoded frames are told it first.
  if (ffmpeg::SourceVideo v; !chain && mediainfo::fill_colour_from_matroska_head(path, v) && v.hdr())
    chain = ffmpeg::container_colour_setparams(v) + "," + TONEMAP_CHAIN;
  std::lock_guard l(mu);
  if (cache.size() > 64) cache.clear();
  cache[key] = chain;
  return chain;
}

namespace {
bool heif_name(const std::string& path) {
  std::string ext = u8s(u8p(path).extension());
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".heic" || ext == ".heif" || ext == ".hif" || ext == ".avif";
}

// The metadata step of one converted picture: with "Keep metadata", the source's EXIF, XMP and IPTC; always
// its ICC profile (the colours of the pixels), into the containers that hold them. Told in the job log; a
// failure leaves the picture as ffmpeg wrote it.
void keep_picture_metadata(jobs::Backend& b, const std::string& src, const std::string& dst,
                           const std::string& final_dst, const std::string& cont, bool keep, bool upright,
                           const std::string& rendered = "") {
  if (!container_keeps_metadata(cont)) {
    if (keep) {
      std::string upper = cont == "jpeg2000" ? "JPEG 2000" : cont;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      b._js_append_log("[Image] " + upper + " files are written without EXIF, XMP or ICC here: metadata not kept.");
    }
    return;
  }
  auto kept = copy_picture_metadata(src, dst, cont, keep, upright, rendered);
  if (!kept.error.empty()) {
    if (keep || metadata_library_available())
      b._js_append_log("[Image] Metadata not kept in " + name_of(final_dst) + ": " + kept.error);
  } else if (keep && (!kept.kept.empty() || !kept.not_kept.empty())) {
    auto listed = [](const std::vector<std::string>& names) {
      std::string what;
      for (size_t k = 0; k < names.size(); ++k) what += (k ? ", " : "") + names[k];
      return what;
    };
    if (!kept.kept.empty())
      b._js_append_log("[Image] Kept " + listed(kept.kept) + (upright ? " (orientation set upright)" : "") + ".");
    // What the source holds and this container cannot is said, not passed over.
    if (!kept.not_kept.empty()) {
      std::string upper = cont;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      b._js_append_log("[Image] " + listed(kept.not_kept) + " not kept in " + name_of(final_dst) + ": " + upper +
                       " files hold none here.");
    }
  } else if (keep) {
    b._js_append_log("[Image] Metadata not kept in " + name_of(final_dst) +
                     ": the source holds no EXIF, XMP, IPTC or colour profile that can be read.");
  }
}
}  // namespace

namespace {
// The page's params: the settings of the allow-list plus the sources and destinations the user chose.
Json image_params_from_page(const Json& page_params) {
  Json out = Json::object();
  if (!page_params.is_object()) return out;
  for (const auto& [k, v] : page_params.items())
    if (linkrules::is_image_setting_key(k) || k == "input_paths" || k == "output_path" || k == "output_dir" ||
        k == "output_stem")
      out[k] = v;
  return out;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// The job.

namespace {

// What the ffmpeg command of one picture depends on, besides the file it reads.
struct ImageCommand {
  const std::string& cont;
  const ContainerSpec& spec;
  const ImageSettings& settings;
  const std::string& dst;
  int orientation;
  std::optional<double> frame_time;
  // A frame of a video: its filters (tone mapping, square pixels, crop) and the player engine's render.
  const std::optional<std::string>& chaine_hdr;
  const std::optional<std::string>& sar_fix;
  const std::optional<std::string>& crop_frame;
  const std::optional<std::string>& frame_rendue;
  const std::optional<Animation>& animation;
  bool animated_out;
  // The raw samples libheif decoded, when `entree` is that file.
  const HeifRender* raw = nullptr;
};

// The ffmpeg command for `entree`; with `facts`, the frame's filters, seek and alpha come from those fields
// instead of the file's probe.
std::vector<std::string> image_command(const ImageCommand& c, const std::string& entree,
                                       const mediainfo::StreamFields* facts) {
  ImageSettings base_settings = c.settings;
  base_settings.container = valeurs_image_valides(c.cont, c.settings.container);
  std::optional<std::pair<long long, long long>> size;
  if (c.raw) size = std::make_pair(static_cast<long long>(c.raw->width), static_cast<long long>(c.raw->height));
  else if (c.cont == "webp" || c.cont == "jpeg2000") size = _image_source_size(entree);
  const bool alpha = c.raw   ? c.raw->alpha
                     : facts ? alpha_from_header(entree).value_or(pix_fmt_alpha_of(*facts))
                             : _image_source_has_alpha(entree);
  auto base = image_base_filters(base_settings, c.cont, alpha, size);
  if (auto upright = orientation_filter(c.orientation)) base = base ? *upright + "," + *base : *upright;
  // A PQ or HLG still into an SDR container: tone-mapped first, as a frame of an HDR video is.
  if (!c.frame_time && c.chaine_hdr) base = base ? *c.chaine_hdr + "," + *base : *c.chaine_hdr;
  std::vector<std::string> args = fusionner_filtres_image(c.spec.build_args(entree, c.dst), base);
  if (c.orientation != 1) {
    // ffmpeg turns a JPEG by its orientation itself; the filter above does it for every kind of file.
    args.insert(std::find(args.begin(), args.end(), "-i"), "-noautorotate");
  }
  if (c.raw) {
    const auto raw = c.raw->input_options();
    args.insert(std::find(args.begin(), args.end(), "-i"), raw.begin(), raw.end());
  }
  if (c.cont == "tiff") {
    // RGB or RGBA as the source is: an opaque picture gains no alpha channel (16-bit ones included).
    const bool keeps_alpha = alpha && !flattening_colour(base_settings.background);
    for (size_t k = 0; k + 1 < args.size(); ++k) {
      if (args[k] == "-pix_fmt" && args[k + 1] == "rgba64le" && !keeps_alpha) args[k + 1] = "rgb48le";
      if (args[k] == "-vf") {
        std::string& vf = args[k + 1];
        const std::string both = "format=pix_fmts=rgb24|rgba";
        if (auto at = vf.rfind(both); at != std::string::npos)
          vf.replace(at, both.size(), keeps_alpha ? "format=pix_fmts=rgba" : "format=pix_fmts=rgb24");
      }
    }
  }
  if (!c.frame_time && !c.raw && cmyk_picture(entree)) {
    // The black plate is no transparency: RGB, as the TIFF output above.
    if (c.cont == "png") args.insert(args.end() - 1, {"-pix_fmt", "rgb24"});
    // ffmpeg hands the source's CMYK profile on to the encoders, which would tag RGB pixels with it.
    args = fusionner_filtres_image(args, std::string("sidedata=mode=delete:type=ICC_PROFILE"));
  }
  if (c.frame_time) {
    std::vector<std::optional<std::string>> frame_filters{c.chaine_hdr, c.sar_fix, c.crop_frame};
    if (facts) frame_filters = {tonemap_chain_of(*facts), sar_fix_of(*facts), c.crop_frame};
    if (c.frame_rendue) {
      // The rendered PNG holds just that frame, as the player shows it: only the crop remains.
      frame_filters = {c.crop_frame};
    } else {
      auto at = std::find(args.begin(), args.end(), "-i");
      const double start = facts ? seek_start_of(frame_rate_of(*facts), *c.frame_time)
                                 : _debut_de_recherche_frame_cache(entree, *c.frame_time);
      args.insert(at, {"-ss", seek_text(start)});
    }
    std::string pre;
    for (const auto& f : frame_filters)
      if (f && !f->empty()) pre += (pre.empty() ? "" : ",") + *f;
    if (!pre.empty() && std::find(args.begin(), args.end(), "-filter_complex") == args.end()) {
      auto vf = std::find(args.begin(), args.end(), "-vf");
      if (vf != args.end()) *(vf + 1) = pre + "," + *(vf + 1);
      else args.insert(args.end() - 1, {"-vf", pre});
    }
  }
  if (name_of(entree).find('%') != std::string::npos && is_still_image_name(entree)) {
    // A still image named like "img%d.jpg" is that file, not a numbered sequence (ffmpeg refuses the
    // option for GIF and video inputs).
    auto at = std::find(args.begin(), args.end(), "-i");
    args.insert(at, {"-pattern_type", "none"});
  }
  if (c.cont == "jpeg2000" && size) {
    auto [w, h] = image_output_size(base_settings.shape, size->first, size->second);
    int nres = jpeg2000_numresolution(w, h);
    if (nres < JPEG2000_MAX_RESOLUTIONS) args.insert(args.end() - 1, {"-numresolution", std::to_string(nres)});
  }
  if (c.animated_out) args = animated_output_args(args, c.cont, *c.animation);
  else args.insert(args.end() - 1, {"-update", "1", "-frames:v", "1"});
  std::vector<std::string> argv{jobs::tool_path("ffmpeg")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// ffmpeg's lines go to the job log while it runs; its exit code, or -1 after ten minutes (it is then killed).
int follow_image_run(jobs::Backend& b, jobs::JobProcess& proc, const std::string& final_dst,
                     std::vector<std::string>& lines) {
  proc.read_lines(
      [&](const std::string& line) {
        std::string t = line;
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
        if (!t.empty()) {
          b._js_append_log(t);
          lines.push_back(t);
        }
        return true;
      },
      true);
  if (auto c = proc.wait_for(600)) return *c;
  proc.kill();
  proc.wait();
  b._js_append_log("[Image] " + name_of(final_dst) + " timed out after 10 minutes");
  return -1;
}

}  // namespace

namespace {

// The job's temporary files (the HEIF grid renders, the animated WebP pictures decoded for ffmpeg, the frame
// rendered by the player engine) and the download folder it was given: removed when the job ends.
struct JobTemporaries {
  std::optional<std::string> dir;
  std::vector<std::string> files;
  std::optional<std::string> frame;
  ~JobTemporaries() {
    std::error_code ec;
    if (dir && fs::is_directory(u8p(*dir), ec)) fs::remove_all(u8p(*dir), ec);
    for (const auto& f : files) fs::remove(u8p(f), ec);
    if (frame) fs::remove(u8p(*frame), ec);
  }
};

// One source on its way: its container, where it goes, what it is and what ffmpeg reads of it.
struct Picture {
  std::string src, cont;
  ContainerSpec spec;
  std::string dst, final_dst;  // ffmpeg writes `dst`, renamed to `final_dst` once finished
  int orientation = 1;
  std::optional<Animation> animation;
  bool animated_out = false;
  std::optional<std::string> webp_decoded, still_tonemap;
  std::optional<HeifRender> heif_raw;  // libheif's decoding, and the one-pixel PNG of its ICC and EXIF
  std::string heif_render;
  bool camera_raw = false;  // `heif_raw` holds libraw's rendering of a camera RAW file (upright)
};

class ImageJob {
 public:
  ImageJob(jobs::Backend& b, const ImageConversionRequest& asked, const jobs::ProgressRange& range)
      : b_(b), slot_(b._job_slot()), asked_(asked), range_(range) {
    // Only a download folder made by the job itself ("__temp_img_...") is ever removed.
    if (asked.cleanup_temp_dir && u8s(u8p(*asked.cleanup_temp_dir).filename()).rfind("__temp_img_", 0) == 0)
      temps_.dir = asked.cleanup_temp_dir;
  }

  Json run() {
    try {
      prepare();
      if (auto refused = check()) return *refused;
      for (size_t i = 0; i < inputs_.size(); ++i)
        if (!convert_one(i)) break;
      return answer();
    } catch (const std::exception& e) {
      b_._js_append_log(std::string("[Image] ERROR: ") + e.what());
      end_job(-1);
      return Json{{"ok", false}, {"error", e.what()}};
    }
  }

 private:
  void end_job(int code) { b_._js_download_finished_unless_cancelled(code); }
  Json refuse(const std::string& log_line, const std::string& error) {
    b_._js_append_log(log_line);
    end_job(-1);
    return Json{{"ok", false}, {"error", error}};
  }
  void stop(const std::string& error) {
    error_ = error;
    b_._js_append_log("[Image] ERROR: " + error + " -- stopping.");
  }

  // The sources and places made absolute, and what a frame of a video needs before its command.
  void prepare() {
    for (const auto& in : asked_.input_paths) inputs_.push_back(u8s(fs::absolute(u8p(in))));
    honour_path_ = !asked_.output_path.empty() && inputs_.size() == 1;
    if (honour_path_) {
      output_path_ = u8s(fs::absolute(u8p(asked_.output_path)));
      output_dir_ = u8s(u8p(output_path_).parent_path());
    } else if (!asked_.output_dir.empty()) {
      output_dir_ = u8s(fs::absolute(u8p(asked_.output_dir)));
    }
    if (!frame_time() || inputs_.empty()) return;
    if (asked_.crop) crop_frame_ = gif_crop_filter(*asked_.crop);
    // A frame of a file not probed before: ffmpeg starts on what the file's own boxes declare while ffprobe
    // reads the stream, and carries on only when the command from ffprobe's answer is the same one (the
    // probe used to stand alone before every such export).
    if (inputs_.size() == 1 && !mediainfo::remembered_stream_fields(inputs_[0]))
      if ((assumed_ = mediainfo::iso_media_stream_guess(inputs_[0])) && tonemap_chain_of(*assumed_)) assumed_.reset();
    if (!assumed_) read_frame_facts();
  }

  void read_frame_facts() {
    chaine_hdr_ = _chaine_tonemap_si_hdr_cache(inputs_[0]);
    sar_fix_ = _correction_pixels_non_carres(inputs_[0]);
    if (!chaine_hdr_) return;
    b_._js_append_log("[Image] HDR source: rendering the frame with the player engine (mpv)...");
    // The engine writes into a file this job made for it (never an existing name).
    if (auto candidate = new_temp_file("tarv_hdr_", ".png")) {
      if (rendre_frame_comme_le_lecteur(inputs_[0], Json(*frame_time()), *candidate)) {
        temps_.frame = candidate;
      } else {
        std::error_code ec;
        fs::remove(u8p(*candidate), ec);
      }
    }
    if (!temps_.frame) b_._js_append_log("[Image] Player engine unavailable - falling back to ffmpeg tone mapping.");
  }

  // The refusals before any picture: an unknown container, no source, a missing one, no output folder.
  std::optional<Json> check() {
    const std::string& container = asked_.container;
    if (!auto_mode()) {
      fixed_ = _spec_conteneur(container, asked_.settings.container);
      if (!fixed_)
        return refuse("[Image] Unsupported container: " + container, "Unsupported image container: " + container);
    }
    if (inputs_.empty()) return refuse("[Image] No source file to convert.", "No source file");
    for (const auto& in : inputs_) {
      std::error_code ec;
      if (!fs::is_regular_file(u8p(in), ec)) {
        const std::string error = "File not found: " + name_of(in);
        return refuse("[Image] ERROR: " + error, error);
      }
    }
    std::error_code ec;
    if (output_dir_.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    else fs::create_directories(u8p(output_dir_), ec);
    if (ec) return refuse("[Image] ERROR creating output dir: " + ec.message(), ec.message());
    return std::nullopt;
  }

  // The picture's container, destination and kind; false when it cannot be read.
  bool begin_picture(size_t i, Picture& pic) {
    pic.src = inputs_[i];
    pic.cont = asked_.container;
    if (auto_mode()) {
      pic.cont = conteneur_image_auto(pic.src);
      pic.spec = *_spec_conteneur(pic.cont, asked_.settings.container);
      b_._js_append_log("[Image] Auto: " + name_of(pic.src) + " -> " + pic.cont);
    } else {
      pic.spec = *fixed_;
    }
    if (honour_path_) {
      // Never over a file already there, the source itself included: the first free "name (n)" instead.
      pic.final_dst = u8s(foundation::free_output_path(u8p(output_path_)));
      if (pic.final_dst != output_path_)
        b_._js_append_log("[Image] " + name_of(output_path_) + " already exists - writing " + name_of(pic.final_dst));
    } else {
      std::string stem = asked_.output_stem;
      if (stem.empty()) stem = u8s(u8p(pic.src).stem());
      std::string cand = stem + pic.spec.ext;
      std::error_code ec;
      for (int counter = 1; used_.count(cand) || fs::exists(u8p(output_dir_) / u8p(cand), ec); ++counter)
        cand = stem + "_" + std::to_string(counter) + pic.spec.ext;
      used_.insert(cand);
      pic.final_dst = u8s(u8p(output_dir_) / u8p(cand));
    }
    // A file already at the destination is replaced only by a finished one: ffmpeg writes a sibling first.
    pic.dst = u8s(u8p(pic.final_dst).parent_path() / u8p(".tarv_" + std::to_string(foundation::process_id()) + "_" +
                                                         std::to_string(i) + "_" + name_of(pic.final_dst)));
    b_._js_append_log("[Image] Converting " + std::to_string(i + 1) + "/" + std::to_string(inputs_.size()) + ": " +
                      name_of(pic.src) + " -> " + name_of(pic.final_dst));
    // A still picture: its EXIF orientation is applied to the pixels (the output is upright whatever it can
    // hold), and an animation stays one where the container holds it.
    pic.orientation = frame_time() ? 1 : exif_orientation(pic.src);
    if (!frame_time()) pic.animation = picture_animation(pic.src);
    pic.animated_out = pic.animation && container_animates(pic.cont);
    if (pic.animation)
      b_._js_append_log("[Image] " + name_of(pic.src) + " is animated (" + std::to_string(pic.animation->frames) +
                        " frames): " +
                        (pic.animated_out ? std::string("every frame is kept, with its timing and loop.")
                                          : "the first frame is converted (this container holds one picture)."));
    // Animated JPEG XL and AVIF sequences are read as their first frame here: said, not passed over.
    if (!frame_time() && !pic.animation)
      if (auto seq = mediainfo::picture_sequence(pic.src))
        b_._js_append_log("[Image] " + name_of(pic.src) + " " + mediainfo::first_frame_only_text(*seq));
    if (pic.animation && pic.animation->webp) {
      // This ffmpeg does not decode animated WebP: libwebp composes its frames into a lossless APNG.
      std::string why;
      pic.webp_decoded = webp_animation_to_apng(pic.src, pic.animated_out, &why);
      if (!pic.webp_decoded) {
        stop("Cannot read the animated WebP " + name_of(pic.src) + ": " + why);
        return false;
      }
      temps_.files.push_back(*pic.webp_decoded);
    }
    // A JPEG XL still may be PQ or HLG (the others this converter reads are SDR or rendered by libheif): an
    // 8-bit SDR container gets it tone-mapped.
    const std::string& c = pic.cont;
    if (!frame_time() && (c == "jpeg" || c == "webp" || c == "gif" || c == "bmp")) {
      std::string ext = u8s(u8p(pic.src).extension());
      for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (ext == ".jxl" && (pic.still_tonemap = tonemap_chain_of(stream_fields(pic.src))))
        b_._js_append_log("[Image] " + name_of(pic.src) + " is HDR: tone-mapped to BT.709 SDR.");
    }
    return true;
  }

  // The file ffmpeg reads for the picture: the player engine's render, the decoded animation, or libheif's
  // samples of a HEIF still.
  std::string input_for(Picture& pic) {
    std::string entree = temps_.frame ? *temps_.frame : pic.webp_decoded ? *pic.webp_decoded : pic.src;
    // A cursor is read as the icon it is laid out as (ffmpeg reads no cursor).
    if (entree == pic.src)
      if (auto icon = mediainfo::cursor_copy_as_icon(entree)) {
        temps_.files.push_back(*icon);
        return *icon;
      }
    if (entree == pic.src && mediainfo::camera_raw_supported() && mediainfo::is_camera_raw(entree)) {
      // This ffmpeg reads a camera's mosaic as a TIFF picture, without white balance, colour matrix or gamma:
      // libraw renders it (turned as the file says), which ffmpeg then reads as raw video.
      std::string error;
      if (auto rendered = render_camera_raw(entree, &error)) {
        pic.heif_raw = std::move(rendered);
        temps_.files.push_back(pic.heif_raw->pixels);
        pic.camera_raw = true;
        pic.orientation = 1;
        return pic.heif_raw->pixels;
      }
      b_._js_append_log("[Image] " + name_of(entree) + ": " + error);
      return entree;
    }
    if (entree == pic.src && !frame_time()) {
      // A CMYK JPEG with its profile: converted to sRGB through it here (ffmpeg would use a fixed formula).
      std::string why;
      if (auto cmyk = render_cmyk_jpeg(entree, &why)) {
        pic.heif_raw = std::move(cmyk->picture);
        temps_.files.push_back(pic.heif_raw->pixels);
        b_._js_append_log("[Image] " + name_of(entree) + " is CMYK: converted to sRGB through its colour profile" +
                          (cmyk->profile_name.empty() ? "" : " (" + cmyk->profile_name + ")") + ".");
        return pic.heif_raw->pixels;
      }
      if (!why.empty())
        b_._js_append_log("[Image] " + name_of(entree) + " is CMYK and its colour profile is not used (" + why +
                          "): its colours are approximate.");
    }
    if (!mediainfo::is_heif_still(entree)) return entree;
    // This ffmpeg reads no HEIC and AVIF grids, turns and alpha only in part: libheif decodes the whole
    // picture first, which ffmpeg then reads as raw video.
    std::string error;
    // A 4:2:0 JPEG takes the decoded planes as they are.
    const auto jpeg_args = pic.spec.build_args("", "");
    const bool jpeg_planes = pic.cont == "jpeg" && !frame_time() &&
                             std::find(jpeg_args.begin(), jpeg_args.end(), "yuvj420p") != jpeg_args.end();
    if (auto grid = rendre_grille_heif(entree, &error, jpeg_planes)) {
      pic.heif_raw = std::move(grid);
      temps_.files.push_back(pic.heif_raw->pixels);
      if (pic.heif_raw->metadata) temps_.files.push_back(pic.heif_render = *pic.heif_raw->metadata);
      entree = pic.heif_raw->pixels;
    } else {
      b_._js_append_log("[Image] " + name_of(entree) + ": " + error);
    }
    return entree;
  }

  std::vector<std::string> command_for(const Picture& pic, const std::string& entree,
                                       const mediainfo::StreamFields* facts) {
    ImageCommand c{pic.cont,
                   pic.spec,
                   asked_.settings,
                   pic.dst,
                   pic.orientation,
                   frame_time(),
                   frame_time() ? chaine_hdr_ : pic.still_tonemap,
                   sar_fix_,
                   crop_frame_,
                   temps_.frame,
                   pic.animation,
                   pic.animated_out};
    if (pic.heif_raw && entree == pic.heif_raw->pixels) c.raw = &*pic.heif_raw;
    return image_command(c, entree, facts);
  }

  std::shared_ptr<jobs::JobProcess> start(const std::vector<std::string>& argv, std::string* err) {
    auto proc = jobs::JobProcess::start(argv, err, slot_.proc_paused.load());
    if (proc) {
      slot_.set_proc(proc);
      slot_.proc_started_event.set();
    }
    return proc;
  }

  // ffmpeg's run of the picture: its exit code, or none when the job was cancelled before it ran.
  std::optional<int> run_ffmpeg(size_t i, Picture& pic) {
    std::string err;
    std::shared_ptr<jobs::JobProcess> proc;
    std::vector<std::string> argv;
    if (assumed_ && i == 0) {
      const std::vector<std::string> guessed = command_for(pic, pic.src, &*assumed_);
      proc = start(guessed, &err);
      read_frame_facts();
      argv = command_for(pic, input_for(pic), nullptr);
      if (proc && argv != guessed) {
        // ffprobe read the stream otherwise: that run is not the export asked for.
        proc->kill();
        proc->wait();
        proc.reset();
        std::error_code ec;
        fs::remove(u8p(pic.dst), ec);
      }
      if (!proc && slot_.cancelled_by_user) return std::nullopt;
    } else {
      argv = command_for(pic, input_for(pic), nullptr);
    }
    if (!proc && !(proc = start(argv, &err))) throw std::runtime_error(err);
    b_._record_run_command(argv);
    std::vector<std::string> lines;
    const int code = follow_image_run(b_, *proc, pic.final_dst, lines);
    // The job card says why a run failed: ffmpeg's own error line, as for any other ffmpeg job.
    if (code != 0 && !slot_.cancelled_by_user)
      if (auto why = ffmpeg::ffmpeg_error_line(lines)) {
        std::lock_guard l(slot_.mu);
        slot_.last_run_error = *why;
      }
    return code;
  }

  // What follows a finished run: the last frame's delay, the colour profile and metadata, the rename.
  bool finish_picture(const Picture& pic) {
    const auto& anim = pic.animation;
    std::string why;
    if (pic.animated_out && pic.cont == "webp" && !anim->delays_ms.empty()) {
      // ffmpeg's animated WebP encoder guesses the last frame's delay: the source's is written instead.
      if (!set_webp_last_delay(pic.dst, anim->delays_ms.back(), &why))
        b_._js_append_log("[Image] The last frame of " + name_of(pic.final_dst) + " keeps the encoder's delay: " + why);
    } else if (pic.animated_out && (pic.cont == "gif" || pic.cont == "png") && !anim->delays_ms.empty()) {
      // ffmpeg's GIF and APNG muxers give the last frame the delay of the one before it.
      if (!set_last_frame_delay(pic.dst, pic.cont, anim->delays_ms.back(), &why))
        b_._js_append_log("[Image] The last frame of " + name_of(pic.final_dst) + " keeps the encoder's delay: " + why);
    }
    if (!pic.heif_render.empty() && container_keeps_metadata(pic.cont)) {
      // Raw samples carry no colour profile to ffmpeg: the decoded picture's is written now (the source's,
      // when the step below reads one, takes its place).
      auto icc = copy_picture_metadata(pic.heif_render, pic.dst, pic.cont, false, false);
      if (!icc.error.empty())
        b_._js_append_log("[Image] Colour profile not kept in " + name_of(pic.final_dst) + ": " + icc.error);
    }
    // The pixels are upright: turned here by the EXIF orientation, or by the decoder of a HEIF or AVIF picture
    // (its own rotation boxes) or of a camera RAW file, so a kept orientation tag says so. A HEIF picture's EXIF comes
    // through libheif's rendering when exiv2 cannot read the file (a tile grid).
    if (!frame_time())
      keep_picture_metadata(b_, pic.src, pic.dst, pic.final_dst, pic.cont, asked_.settings.keep_metadata,
                            pic.orientation != 1 || heif_name(pic.src) || pic.camera_raw, pic.heif_render);
    std::error_code ec;
    fs::rename(u8p(pic.dst), u8p(pic.final_dst), ec);
    if (!ec) return true;
    fs::remove(u8p(pic.dst), ec);
    stop("Cannot write " + name_of(pic.final_dst));
    return false;
  }

  // One source converted; false when the job stops here.
  bool convert_one(size_t i) {
    Picture pic;
    if (!begin_picture(i, pic)) return false;
    const std::optional<int> code = run_ffmpeg(i, pic);
    if (!code) return false;
    std::error_code ec;
    if (slot_.cancelled_by_user) {
      fs::remove(u8p(pic.dst), ec);
      return false;
    }
    if (*code != 0) {
      fs::remove(u8p(pic.dst), ec);
      stop("ffmpeg failed on " + name_of(pic.src) + " (code " + std::to_string(*code) + ")");
      return false;
    }
    if (!fs::is_regular_file(u8p(pic.dst), ec) || fs::file_size(u8p(pic.dst), ec) == 0) {
      fs::remove(u8p(pic.dst), ec);
      stop(frame_time() ? "No frame at " + foundation::format_f(*frame_time(), 3) + " s in " + name_of(pic.src) +
                              " (past the end?)"
                        : "ffmpeg wrote no file for " + name_of(pic.src));
      return false;
    }
    if (!finish_picture(pic)) return false;
    converted_.push_back(pic.final_dst);
    const double done = static_cast<double>(i + 1) / static_cast<double>(inputs_.size()) * 100;
    b_._call_react_callback("onProgress", Json::array({range_.scale(done), "", ""}));
    return true;
  }

  Json answer() {
    const bool success = !slot_.cancelled_by_user && !error_ && !converted_.empty();
    if (success) {
      b_._js_append_log("[Image] Converted " + std::to_string(converted_.size()) + " image(s).");
      if (converted_.size() == 1) {
        b_._call_react_callback("onOutputDetected", Json::array({converted_[0]}));
      } else {
        std::lock_guard l(slot_.mu);
        slot_.last_gallery_files = converted_;
      }
    }
    const bool cancelled = slot_.cancelled_by_user.load();
    end_job(success ? 0 : -1);
    if (success) return Json{{"ok", true}};
    if (cancelled) return Json{{"ok", false}, {"error", nullptr}};
    return Json{{"ok", false}, {"error", error_ ? Json(*error_) : Json(nullptr)}};
  }

  const std::optional<double>& frame_time() const { return asked_.frame_time; }
  bool auto_mode() const { return asked_.container.empty() || asked_.container == "auto"; }

  jobs::Backend& b_;
  jobs::JobSlot& slot_;
  const ImageConversionRequest& asked_;
  const jobs::ProgressRange range_;
  JobTemporaries temps_;
  std::vector<std::string> inputs_;
  bool honour_path_ = false;
  std::string output_path_, output_dir_;
  // A frame of a video: its tone mapping, square pixels and crop, and the facts assumed before ffprobe's.
  std::optional<std::string> chaine_hdr_, sar_fix_, crop_frame_;
  std::optional<mediainfo::StreamFields> assumed_;
  std::optional<ContainerSpec> fixed_;
  std::vector<std::string> converted_;
  std::set<std::string> used_;
  std::optional<std::string> error_;
};

std::optional<std::string> place_text(const Json& record, const char* key, std::optional<std::string>& not_text) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  if (!it->is_null() && !it->is_string()) not_text = key;
  return text_of(*it);
}

}  // namespace

ImageConversionRequest ImageConversionRequest::from_record(const Json& record) {
  ImageConversionRequest r;
  if (!record.is_object()) return r;
  if (auto it = record.find("input_paths"); it != record.end() && it->is_array()) {
    if (!it->empty() && (*it)[0].is_string()) r.first_named = (*it)[0].get<std::string>();
    for (const auto& v : *it)
      if (v.is_string() && !v.get<std::string>().empty()) r.input_paths.push_back(v.get<std::string>());
  }
  r.output_path = place_text(record, "output_path", r.place_not_text).value_or("");
  r.output_dir = place_text(record, "output_dir", r.place_not_text).value_or("");
  r.output_stem = place_text(record, "output_stem", r.place_not_text).value_or("");
  if (auto it = record.find("container"); it != record.end()) r.container = text_of(*it);
  if (auto it = record.find("frame_time"); it != record.end()) {
    if (it->is_number()) r.frame_time = it->get<double>();
    else if (it->is_string()) r.frame_time = parse_py_float(it->get<std::string>());
    if (r.frame_time && !std::isfinite(*r.frame_time)) r.frame_time.reset();
  }
  r.crop = gif_crop_value(record.contains("crop") ? record["crop"] : Json(nullptr));
  r.settings = image_settings_from(record);
  if (auto it = record.find("cleanup_temp_dir"); it != record.end() && it->is_string())
    r.cleanup_temp_dir = it->get<std::string>();
  return r;
}

foundation::PageRequest<ImageConversionRequest> ImageConversionRequest::from_page(const foundation::PageArgs& args) {
  auto range = foundation::page_range(foundation::page_arg(args, 1));
  if (const auto* sentence = std::get_if<std::string>(&range)) return *sentence;
  ImageConversionRequest r = from_record(image_params_from_page(foundation::page_arg(args, 0)));
  r.progress_range = std::get<jobs::ProgressRange>(range);
  return r;
}

Json run_image_conversion(jobs::Backend& b, const ImageConversionRequest& asked, const jobs::ProgressRange& range) {
  return ImageJob(b, asked, range).run();
}

Json image_converter_in_job(jobs::Backend& backend, const Json& record, const jobs::ProgressRange& range) {
  if (!backend._job_slot().job_active) return Json{{"ok", false}, {"error", nullptr}, {"cancelled", true}};
  return run_image_conversion(backend, ImageConversionRequest::from_record(record), range);
}

}  // namespace tarv::convert
