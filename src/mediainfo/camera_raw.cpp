#include "mediainfo/camera_raw.h"

#include <cstring>
#include <filesystem>
#include <memory>

#include "config/config.h"
#include "foundation/os_files.h"
#include "mediainfo/image_readers.h"
#include "mediainfo/text_util.h"

#if TARV_HAVE_RAW
#include <libraw/libraw.h>
#ifdef _WIN32
#include "foundation/wide_text.h"
#endif
#endif

namespace tarv::mediainfo {

namespace {

std::string lower_extension(const std::string& path) {
  const std::string name = foundation::path_to_utf8(foundation::path_from_utf8(path).filename());
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : ascii_lower(name.substr(dot));
}

}  // namespace

bool is_camera_raw_name(const std::string& path) {
  const std::string ext = lower_extension(path);
  for (const auto& [e, name] : config::MEDIA_INFO_RAW_TIFF_FORMATS)
    if (ext == e) return true;
  return false;
}

bool is_camera_raw(const std::string& path) {
  if (!is_camera_raw_name(path)) return false;
  auto head = read_file_head(path, 4);
  return head && head->size() == 4 && (*head == std::string("II\x2A\x00", 4) || *head == std::string("MM\x00\x2A", 4));
}

#if TARV_HAVE_RAW

namespace {

// libraw's own allocations for one file are held to this.
constexpr unsigned RAW_MEMORY_MAX_MB = 2048;

struct Opened {
  std::unique_ptr<LibRaw> raw = std::make_unique<LibRaw>();
};

// The file opened and identified (its mosaic not unpacked); none with `error` set when libraw cannot read it.
std::unique_ptr<Opened> open_raw(const std::string& path, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return nullptr;
  };
  if (!foundation::file_status(foundation::path_from_utf8(path))) return fail("File not found");
  auto o = std::make_unique<Opened>();
  o->raw->imgdata.params.max_raw_memory_mb = RAW_MEMORY_MAX_MB;
#ifdef _WIN32
  // A user's folder name need not fit the ANSI code page that libraw's narrow paths go through.
  const int rc = o->raw->open_file(foundation::utf8_to_wide(path).c_str());
#else
  const int rc = o->raw->open_file(path.c_str());
#endif
  if (rc == LIBRAW_FILE_UNSUPPORTED) return fail("This camera RAW file is not supported");
  if (rc != LIBRAW_SUCCESS) return fail("File is corrupt or incomplete");
  const auto& s = o->raw->imgdata.sizes;
  if (s.width == 0 || s.height == 0) return fail("File is corrupt or incomplete");
  if (static_cast<long long>(s.raw_width) * s.raw_height > CAMERA_RAW_MAX_PIXELS)
    return fail("The picture is too large to read");
  return o;
}

// The sensor's bits per sample, from the largest value it gives.
int sensor_bits(const LibRaw& raw) {
  unsigned maximum = raw.imgdata.color.maximum;
  int bits = 0;
  while (maximum) ++bits, maximum >>= 1;
  return bits;
}

// libraw's turn of the picture (dcraw's flip) as ffprobe's display-matrix rotation (counter-clockwise).
int rotation_of_flip(int flip) {
  switch (flip) {
    case 3: return 180;
    case 5: return 90;
    case 6: return -90;
    default: return 0;
  }
}

}  // namespace

bool camera_raw_supported() { return true; }

std::optional<Json> camera_raw_document(const std::string& path, std::string* error) {
  auto o = open_raw(path, error);
  if (!o) return std::nullopt;
  const LibRaw& raw = *o->raw;
  const auto& s = raw.imgdata.sizes;
  const int bits = sensor_bits(raw);
  Json stream = Json::object();
  stream["index"] = 0;
  stream["codec_name"] = "camera_raw";
  stream["codec_long_name"] = "Camera RAW sensor data";
  stream["codec_type"] = "video";
  // The picture the sensor's mosaic renders to (its masked border left out), before its turn.
  stream["width"] = s.width;
  stream["height"] = s.height;
  if (bits > 0) stream["bits_per_raw_sample"] = std::to_string(bits);
  stream["disposition"] = Json::object();
  Json frame = Json::object();
  frame["stream_index"] = 0;
  Json tags = Json::object();
  if (auto head = read_file_head(path, RAW_TIFF_HEAD_BYTES))
    if (auto exif = exif_block_tags(*head))
      for (const auto& [k, v] : exif->tags) tags[k] = v;
  // The camera as libraw names it, where the file's first directory does not (a maker's own block).
  if (!tags.contains("Make") && raw.imgdata.idata.make[0]) tags["Make"] = raw.imgdata.idata.make;
  if (!tags.contains("Model") && raw.imgdata.idata.model[0]) tags["Model"] = raw.imgdata.idata.model;
  if (!tags.empty()) frame["tags"] = tags;
  if (const int rotation = rotation_of_flip(s.flip); rotation != 0)
    frame["side_data_list"] = Json::array({Json{{"side_data_type", "3x3 displaymatrix"}, {"rotation", rotation}}});
  std::error_code ec;
  const auto size = std::filesystem::file_size(foundation::path_from_utf8(path), ec);
  Json format{{"filename", path},
              {"nb_streams", 1},
              {"format_name", "camera_raw"},
              {"format_long_name", "Camera RAW"},
              {"size", std::to_string(ec ? 0 : size)}};
  return Json{{"streams", Json::array({stream})}, {"frames", Json::array({frame})}, {"format", format}};
}

std::optional<HeifPixels> camera_raw_pixels(const std::string& path, bool keep_depth, std::string* error) {
  auto o = open_raw(path, error);
  if (!o) return std::nullopt;
  LibRaw& raw = *o->raw;
  // As a raw converter renders it by default with the camera's white balance: the camera's colour matrix,
  // sRGB primaries, BT.709 gamma, AHD demosaicing, the histogram's white point; turned as the file says.
  auto& p = raw.imgdata.params;
  p.use_camera_wb = 1;
  p.use_camera_matrix = 1;
  p.output_color = 1;
  p.output_bps = keep_depth ? 16 : 8;
  if (raw.unpack() != LIBRAW_SUCCESS || raw.dcraw_process() != LIBRAW_SUCCESS) {
    if (error) *error = "This image couldn't be decoded.";
    return std::nullopt;
  }
  int rc = LIBRAW_SUCCESS;
  std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> image(raw.dcraw_make_mem_image(&rc),
                                                                                       LibRaw::dcraw_clear_mem);
  const size_t sample = keep_depth ? 2 : 1;
  if (!image || rc != LIBRAW_SUCCESS || image->type != LIBRAW_IMAGE_BITMAP || image->colors != 3 ||
      image->bits != 8 * sample || image->width == 0 || image->height == 0 ||
      image->data_size != static_cast<size_t>(image->width) * image->height * 3 * sample) {
    if (error) *error = "This image couldn't be decoded.";
    return std::nullopt;
  }
  HeifPixels out;
  out.width = image->width;
  out.height = image->height;
  out.depth = keep_depth ? 16 : 8;
  out.pix_fmt = keep_depth ? "rgb48le" : "rgb24";
  out.pixels.assign(reinterpret_cast<const char*>(image->data), image->data_size);
  if (keep_depth) {
    // libraw's 16-bit samples are in the machine's order.
    const uint16_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    if (first != 1)
      for (size_t i = 0; i + 1 < out.pixels.size(); i += 2) std::swap(out.pixels[i], out.pixels[i + 1]);
  }
  return out;
}

#else

bool camera_raw_supported() { return false; }

std::optional<Json> camera_raw_document(const std::string&, std::string* error) {
  if (error) *error = "Camera RAW files cannot be read by this build of Tarv";
  return std::nullopt;
}

std::optional<HeifPixels> camera_raw_pixels(const std::string&, bool, std::string* error) {
  if (error) *error = "Camera RAW files cannot be read by this build of Tarv";
  return std::nullopt;
}

#endif

}  // namespace tarv::mediainfo
