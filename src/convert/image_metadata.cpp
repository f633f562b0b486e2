// The metadata of still pictures kept through a conversion (exiv2).
#include "convert/image_metadata.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "convert/animated_images.h"
#include "foundation/os_files.h"
#include "mediainfo/image_readers.h"

#ifndef TARV_NO_EXIV2
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop
#ifdef _WIN32
#ifndef EXV_UNICODE_PATH
// Its narrow paths go through the ANSI code page.
#error "the Windows exiv2 must take wide paths (EXIV2_ENABLE_WIN_UNICODE)"
#endif
#include "foundation/wide_text.h"
#endif
#endif

namespace tarv::convert {

namespace fs = std::filesystem;

bool orientation_swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

std::optional<std::string> orientation_filter(int orientation) {
  switch (orientation) {
    case 2: return "hflip";
    case 3: return "hflip,vflip";
    case 4: return "vflip";
    case 5: return "transpose=0";
    case 6: return "transpose=1";
    case 7: return "transpose=3";
    case 8: return "transpose=2";
    default: return std::nullopt;
  }
}

bool container_keeps_metadata(const std::string& container) {
  return container == "jpeg" || container == "png" || container == "webp" || container == "tiff" ||
         container == "jpeg2000";
}

#ifndef TARV_NO_EXIV2

namespace {

// What a file is, by its first bytes.
enum class Kind { Other, Jpeg, Png, Webp, Tiff };
Kind kind_of(const std::string& path) {
  auto h = mediainfo::read_file_head(path, 12);
  if (!h) return Kind::Other;
  const std::string& b = *h;
  if (b.size() >= 3 && b.compare(0, 3, "\xFF\xD8\xFF") == 0) return Kind::Jpeg;
  if (b.size() >= 8 && b.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) == 0) return Kind::Png;
  if (b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0) return Kind::Webp;
  if (b.size() >= 4 && (b.compare(0, 4, std::string("II*\0", 4)) == 0 || b.compare(0, 4, "MM\0*") == 0))
    return Kind::Tiff;
  return Kind::Other;
}

// Whether the picture in `path` (just written by ffmpeg) is grey: a PNG's colour type, a JPEG's component
// count, a TIFF's photometric interpretation. WebP and JPEG 2000 outputs are colour here.
bool output_is_grey(const std::string& path, Kind kind) {
  if (kind == Kind::Png) {
    auto h = mediainfo::read_file_head(path, 33);
    return h && h->size() >= 26 && ((*h)[25] == 0 || (*h)[25] == 4);
  }
  if (kind == Kind::Jpeg) {
    auto h = mediainfo::read_file_head(path, 256 * 1024);
    auto j = h ? mediainfo::jpeg_info_bytes(*h) : std::nullopt;
    return j && j->components && *j->components == 1;
  }
  if (kind == Kind::Tiff) {
    auto p = mediainfo::tiff_ifd0_number(path, 262);
    return p && (*p == 0 || *p == 1);
  }
  return false;
}

// An ICC profile's data colour space (header bytes 16 to 19), "RGB ", "GRAY", "CMYK"...
std::string icc_space(const std::string& icc) { return icc.size() >= 20 ? icc.substr(16, 4) : ""; }

}  // namespace

namespace {

// exiv2 is set up once: its XMP toolkit before any thread uses it, and its own warnings silenced (a failure
// reaches the caller as an exception and is reported there).
void init_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
#ifdef EXV_ENABLE_BMFF
    // HEIF and AVIF sources: exiv2 reads their boxes only once asked to.
    Exiv2::enableBMFF(true);
#endif
  });
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using ImagePtr = Exiv2::Image::AutoPtr;
#pragma GCC diagnostic pop

ImagePtr open_image(const std::string& path) {
  init_exiv2();
#ifdef _WIN32
  // A user's folder name need not fit the ANSI code page that exiv2's narrow paths go through.
  ImagePtr img = Exiv2::ImageFactory::open(foundation::utf8_to_wide(path), false);
#else
  ImagePtr img = Exiv2::ImageFactory::open(path, false);
#endif
  img->readMetadata();
  return img;
}

// The tags of the first directory that describe the source file's own layout (sizes, strips, tiles,
// compression, sub-images, the blocks carried on their own): they do not describe the new file.
bool layout_tag(const Exiv2::Exifdatum& d) {
  static const std::set<uint16_t> LAYOUT = {0x00fe, 0x00ff, 0x0100, 0x0101, 0x0102, 0x0103, 0x0106, 0x0107, 0x010a,
                                            0x0111, 0x0115, 0x0116, 0x0117, 0x0118, 0x0119, 0x011c, 0x013d, 0x0140,
                                            0x0142, 0x0143, 0x0144, 0x0145, 0x014a, 0x0152, 0x0153, 0x0154, 0x0155,
                                            0x0200, 0x0201, 0x0202, 0x0212, 0x02bc, 0x83bb, 0x8649, 0x8773};
  const std::string group = d.groupName();
  // A camera RAW file's mosaic facts (its colour filter pattern, and the DNG tags from DNGVersion on: levels,
  // colour matrices, crops, private maker data) describe the sensor data, not a rendered picture.
  if (group == "Image" && (d.tag() == 0x828d || d.tag() == 0x828e || d.tag() >= 0xc612)) return true;
  if (group == "Image") return LAYOUT.count(d.tag()) != 0;
  // The thumbnail and the sub-images of camera files are pictures of the old pixels.
  return group == "Thumbnail" || group.rfind("SubImage", 0) == 0 || group.rfind("SubThumb", 0) == 0 ||
         group == "Image2" || group == "Image3";
}

// An entry no reader can take: a type TIFF does not define (0, or past its thirteen) or no value. Copied,
// one of them makes exiftool drop the whole block it sits in.
bool malformed_entry(const Exiv2::Exifdatum& d) {
  const int type = static_cast<int>(d.typeId());
  return type < Exiv2::unsignedByte || type > Exiv2::tiffIfd || d.count() == 0 || d.size() == 0;
}

Exiv2::ExifData exif_for_output(const Exiv2::ExifData& source, bool upright, int width, int height) {
  Exiv2::ExifData out;
  for (const auto& d : source)
    if (!layout_tag(d) && !malformed_entry(d)) out.add(d);
  if (upright) {
    auto o = out.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (o != out.end()) out["Exif.Image.Orientation"] = static_cast<uint16_t>(1);
  }
  if (width > 0 && height > 0) {
    if (out.findKey(Exiv2::ExifKey("Exif.Photo.PixelXDimension")) != out.end())
      out["Exif.Photo.PixelXDimension"] = static_cast<uint32_t>(width);
    if (out.findKey(Exiv2::ExifKey("Exif.Photo.PixelYDimension")) != out.end())
      out["Exif.Photo.PixelYDimension"] = static_cast<uint32_t>(height);
  }
  return out;
}

// A PNG's EXIF goes into its eXIf chunk, which readers of today look for (exiv2 writes it as a compressed
// text chunk only): the chunk, placed after the header, replaces any EXIF the file held.
bool put_png_exif(const std::string& path, const std::string& tiff_bytes, std::string* error) {
  auto data = mediainfo::read_file_head(path, 1ULL << 30);
  if (!data || data->size() < 33) {
    *error = "cannot read the PNG file";
    return false;
  }
  const std::string& d = *data;
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
  };
  std::string out = d.substr(0, 8);
  size_t at = 8;
  bool placed = false;
  while (at + 12 <= d.size()) {
    const uint32_t len = be32(at);
    if (len > d.size() - at - 12) {
      *error = "a damaged PNG file";
      return false;
    }
    const std::string type = d.substr(at + 4, 4);
    const bool old_exif = type == "eXIf" || ((type == "zTXt" || type == "tEXt" || type == "iTXt") &&
                                             d.compare(at + 8, 21, "Raw profile type exif") == 0);
    if (!old_exif) out.append(d, at, 12 + len);
    if (type == "IHDR" && !placed) {
      std::string chunk(4, '\0');
      const uint32_t n = static_cast<uint32_t>(tiff_bytes.size());
      for (int i = 0; i < 4; ++i) chunk[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
      chunk += "eXIf" + tiff_bytes;
      uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(chunk.data() + 4), static_cast<uInt>(chunk.size() - 4));
      for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<char>((crc >> (24 - 8 * i)) & 0xff));
      out += chunk;
      placed = true;
    }
    at += 12 + len;
  }
  const std::string tmp = path + ".exif";
  {
    std::ofstream f(foundation::path_from_utf8(tmp), std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!f) {
      *error = "cannot write the PNG file";
      return false;
    }
  }
  std::error_code ec;
  fs::rename(foundation::path_from_utf8(tmp), foundation::path_from_utf8(path), ec);
  if (ec) {
    fs::remove(foundation::path_from_utf8(tmp), ec);
    *error = "cannot write the PNG file";
    return false;
  }
  return true;
}

}  // namespace

bool metadata_library_available() { return true; }

int exif_orientation(const std::string& path) {
  const Kind kind = kind_of(path);
  if (kind == Kind::Other) return 1;
  try {
    auto img = open_image(path);
    auto& exif = img->exifData();
    auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (it == exif.end() || it->count() == 0) return 1;
    const long v = it->toLong();
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  } catch (...) {
    return 1;  // unreadable metadata: the picture is taken as stored
  }
}

std::string exif_block(const std::string& path) {
  try {
    auto img = open_image(path);
    if (img->exifData().empty()) return "";
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, img->exifData());
    return std::string(blob.begin(), blob.end());
  } catch (...) {
    return "";  // none readable
  }
}

// The content of a PNG's eXIf chunk (a TIFF-form EXIF block); empty when it has none.
std::string png_exif_chunk(const std::string& path) {
  auto data = mediainfo::read_file_head(path, 1ULL << 30);
  if (!data || data->size() < 8 || data->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return "";
  const std::string& d = *data;
  size_t at = 8;
  while (at + 12 <= d.size()) {
    const uint32_t len = (static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24) |
                         (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16) |
                         (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8) |
                         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
    if (len > d.size() - at - 12) return "";
    if (d.compare(at + 4, 4, "eXIf") == 0) return d.substr(at + 8, len);
    if (d.compare(at + 4, 4, "IDAT") == 0 || d.compare(at + 4, 4, "IEND") == 0) return "";
    at += 12 + len;
  }
  return "";
}

MetadataKept copy_picture_metadata(const std::string& src, const std::string& dst, const std::string& container,
                                   bool everything, bool upright, const std::string& exif_from) {
  MetadataKept r;
  if (!container_keeps_metadata(container)) return r;
  try {
    ImagePtr from;
    try {
      from = open_image(src);
    } catch (...) {
      from.reset();
    }
    Exiv2::ExifData rendered_exif;
    if ((!from.get() || from->exifData().empty()) && !exif_from.empty()) {
      const std::string block = png_exif_chunk(exif_from);
      if (!block.empty())
        Exiv2::ExifParser::decode(rendered_exif, reinterpret_cast<const Exiv2::byte*>(block.data()),
                                  static_cast<uint32_t>(block.size()));
    }
    if (!from.get() && rendered_exif.empty()) return r;  // a source exiv2 does not read has nothing it could carry
    if (!from.get()) from = open_image(exif_from);
    if (!rendered_exif.empty()) from->setExifData(rendered_exif);
    ImagePtr to = open_image(dst);
    const Kind out_kind = kind_of(dst);
    std::string icc;
    if (from->iccProfileDefined()) {
      const Exiv2::DataBuf* buf = from->iccProfile();
      icc.assign(reinterpret_cast<const char*>(buf->pData_), static_cast<size_t>(buf->size_));
      const std::string space = icc_space(icc);
      const bool grey = output_is_grey(dst, out_kind);
      if (!((space == "RGB " && !grey) || (space == "GRAY" && grey))) icc.clear();
    }
    std::string png_exif;
    if (everything) {
      if (!from->exifData().empty() && !(to->checkMode(Exiv2::mdExif) & Exiv2::amWrite)) r.not_kept.push_back("EXIF");
      if (!from->xmpData().empty() && !(to->checkMode(Exiv2::mdXmp) & Exiv2::amWrite)) r.not_kept.push_back("XMP");
      if (!from->iptcData().empty() && !(to->checkMode(Exiv2::mdIptc) & Exiv2::amWrite)) r.not_kept.push_back("IPTC");
    }
    if (everything && !from->exifData().empty() && to->checkMode(Exiv2::mdExif) & Exiv2::amWrite) {
      Exiv2::ExifData exif = exif_for_output(from->exifData(), upright, to->pixelWidth(), to->pixelHeight());
      if (!exif.empty()) {
        if (out_kind == Kind::Png) {
          Exiv2::Blob blob;
          Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
          png_exif.assign(blob.begin(), blob.end());
        } else {
          to->setExifData(exif);
        }
        r.kept.push_back("EXIF");
      }
    }
    if (everything && !from->xmpData().empty() && to->checkMode(Exiv2::mdXmp) & Exiv2::amWrite) {
      Exiv2::XmpData xmp = from->xmpData();
      if (upright && xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation")) != xmp.end()) xmp["Xmp.tiff.Orientation"] = 1;
      to->setXmpData(xmp);
      r.kept.push_back("XMP");
    }
    if (everything && !from->iptcData().empty() && to->checkMode(Exiv2::mdIptc) & Exiv2::amWrite) {
      to->setIptcData(from->iptcData());
      r.kept.push_back("IPTC");
    }
    // exiv2's table of access modes has no column for ICC profiles: every container written here holds one.
    // A WebP file gets it through libwebp: exiv2 0.27 names the chunk VP8X, which breaks the file.
    if (!icc.empty()) {
      if (out_kind != Kind::Webp) {
        Exiv2::DataBuf buf(reinterpret_cast<const Exiv2::byte*>(icc.data()), static_cast<long>(icc.size()));
        to->setIccProfile(buf, true);
      }
      r.kept.push_back("ICC");
    }
    if (r.kept.empty()) return r;
    to->writeMetadata();
    to.reset();
    if (!png_exif.empty() && !put_png_exif(dst, png_exif, &r.error)) r.kept.clear();
    if (!icc.empty() && out_kind == Kind::Webp && !set_webp_icc(dst, icc, &r.error)) r.kept.clear();
  } catch (const std::exception& e) {
    r.kept.clear();
    r.error = e.what();
  }
  return r;
}

#else

bool metadata_library_available() { return false; }
int exif_orientation(const std::string&) { return 1; }
std::string exif_block(const std::string&) { return ""; }
MetadataKept copy_picture_metadata(const std::string&, const std::string&, const std::string& container, bool, bool,
                                   const std::string&) {
  MetadataKept r;
  if (container_keeps_metadata(container)) r.error = "this build has no metadata library (exiv2)";
  return r;
}

#endif

}  // namespace tarv::convert
