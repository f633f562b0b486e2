#include "convert/cmyk_pictures.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "convert/image_conversion.h"
#include "foundation/os_files.h"
#include "mediainfo/image_readers.h"

#ifndef TARV_NO_LCMS2
#include <jpeglib.h>
#include <lcms2.h>
#endif

namespace tarv::convert {

bool cmyk_jpeg(const std::string& path) {
  auto head = mediainfo::read_file_head(path, 3);
  if (!head || head->compare(0, 3, "\xFF\xD8\xFF") != 0) return false;
  auto info = mediainfo::_media_info_jpeg_info(path);
  return info && info->components == 4;
}

#ifndef TARV_NO_LCMS2

bool colour_management_available() { return true; }

namespace {

namespace fs = std::filesystem;

// libjpeg reports a fatal error by calling error_exit, which must not return: it jumps back to the decoding
// function, whose C++ objects all live outside the jump's reach.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf back;
  char message[JMSG_LENGTH_MAX];
};
[[noreturn]] void jpeg_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  c->err->format_message(c, e->message);
  std::longjmp(e->back, 1);
}
void jpeg_quiet(j_common_ptr) {}

struct Profile {
  cmsHPROFILE h = nullptr;
  ~Profile() {
    if (h) cmsCloseProfile(h);
  }
};
struct Transform {
  cmsHTRANSFORM h = nullptr;
  ~Transform() {
    if (h) cmsDeleteTransform(h);
  }
};
struct Stream {
  std::FILE* f = nullptr;
  ~Stream() {
    if (f) std::fclose(f);
  }
};
// The decoded samples' file, removed unless the render is handed over.
struct Output {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~Output() {
    if (fd >= 0) foundation::close_file(fd);
    std::error_code ec;
    if (!keep && !path.empty()) fs::remove(foundation::path_from_utf8(path), ec);
  }
};

// The decoding proper, between setjmp and libjpeg's calls: plain values only, so that a jump back skips no
// destructor. Rows are converted and written as they are decoded.
bool decode_rows(jpeg_decompress_struct& d, JpegError& err, cmsHTRANSFORM t, unsigned char* cmyk, unsigned char* rgb,
                 int fd, const char** failure) {
  if (setjmp(err.back)) {
    *failure = err.message;
    return false;
  }
  if (!jpeg_start_decompress(&d)) return false;
  const JDIMENSION w = d.output_width;
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = cmyk;
    if (jpeg_read_scanlines(&d, &row, 1) != 1) {
      *failure = "the picture data ends early";
      return false;
    }
    cmsDoTransform(t, cmyk, rgb, w);
    if (!foundation::write_all(fd, std::string_view(reinterpret_cast<const char*>(rgb), static_cast<size_t>(w) * 3))) {
      *failure = "cannot write the converted picture";
      return false;
    }
  }
  jpeg_finish_decompress(&d);
  return true;
}

// The header, the whole ICC profile (libjpeg joins its APP2 segments in sequence order) and the Adobe marker.
bool read_header(jpeg_decompress_struct& d, JpegError& err, unsigned char** icc, unsigned int* icc_size,
                 const char** failure) {
  if (setjmp(err.back)) {
    *failure = err.message;
    return false;
  }
  jpeg_save_markers(&d, JPEG_APP0 + 2, 0xFFFF);
  if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) return false;
  if (!jpeg_read_icc_profile(&d, icc, icc_size)) *icc = nullptr;
  return true;
}

}  // namespace

std::optional<CmykRender> render_cmyk_jpeg(const std::string& path, std::string* why) {
  auto said = [&](const std::string& text) -> std::optional<CmykRender> {
    if (why) *why = text;
    return std::nullopt;
  };
  if (why) why->clear();
  if (!cmyk_jpeg(path)) return std::nullopt;
  Stream in;
  const int fd = foundation::open_regular_for_reading(foundation::path_from_utf8(path));
  if (fd < 0 || !(in.f = foundation::stream_from_descriptor(fd, "rb"))) {
    if (fd >= 0 && !in.f) foundation::close_file(fd);
    return said("cannot open the file");
  }
  jpeg_decompress_struct d{};
  JpegError err{};
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.output_message = jpeg_quiet;
  jpeg_create_decompress(&d);
  struct Destroy {
    jpeg_decompress_struct& d;
    ~Destroy() { jpeg_destroy_decompress(&d); }
  } destroy{d};
  jpeg_stdio_src(&d, in.f);
  unsigned char* icc = nullptr;
  unsigned int icc_size = 0;
  const char* failure = "not a JPEG picture";
  if (!read_header(d, err, &icc, &icc_size, &failure)) return said(failure);
  std::string icc_bytes;
  if (icc) {
    icc_bytes.assign(reinterpret_cast<const char*>(icc), icc_size);
    std::free(icc);
  }
  if (d.num_components != 4 || (d.jpeg_color_space != JCS_CMYK && d.jpeg_color_space != JCS_YCCK)) return std::nullopt;
  if (icc_bytes.empty()) return std::nullopt;  // no profile: ffmpeg's own conversion is all there is
  Profile source, srgb;
  source.h = cmsOpenProfileFromMem(icc_bytes.data(), static_cast<cmsUInt32Number>(icc_bytes.size()));
  if (!source.h) return said("its colour profile cannot be read");
  if (cmsGetColorSpace(source.h) != cmsSigCmykData) return said("its colour profile is not a CMYK one");
  std::string name(256, '\0');
  const cmsUInt32Number n = cmsGetProfileInfoASCII(source.h, cmsInfoDescription, "en", "US", name.data(),
                                                   static_cast<cmsUInt32Number>(name.size()));
  name.resize(n > 0 ? n - 1 : 0);
  name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
  srgb.h = cmsCreate_sRGBProfile();
  // libjpeg hands out CMYK (YCCK converted) as stored: inverted, 0 being full ink, as Adobe files store them.
  // A four-component file without Adobe's marker is read the same way, as other readers do.
  // The profile's own tables, unoptimized: lcms2's 8-bit precalculation of a coarse print profile's table is
  // off by up to 8 levels, and the full evaluation costs well under a second for 12 megapixels.
  Transform t;
  t.h = cmsCreateTransform(source.h, TYPE_CMYK_8_REV, srgb.h, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC,
                           cmsFLAGS_NOOPTIMIZE);
  if (!t.h) return said("its colour profile cannot convert to sRGB");
  d.out_color_space = JCS_CMYK;
  const size_t width = d.image_width;
  if (width == 0 || d.image_height == 0) return said("the picture has no pixels");
  std::vector<unsigned char> cmyk(width * 4), rgb(width * 3);
  Output out;
  auto temp = new_temp_file("tarv_cmyk_", ".rgb");
  if (!temp) return said("cannot create a temporary file");
  out.path = *temp;
  out.fd =
      foundation::open_file(foundation::path_from_utf8(out.path), foundation::OPEN_WRITE | foundation::OPEN_TRUNCATE);
  if (out.fd < 0) return said("cannot write a temporary file");
  if (!decode_rows(d, err, t.h, cmyk.data(), rgb.data(), out.fd, &failure)) return said(failure);
  CmykRender r;
  r.picture.pixels = out.path;
  r.picture.pix_fmt = "rgb24";
  r.picture.width = static_cast<int>(d.output_width);
  r.picture.height = static_cast<int>(d.output_height);
  r.profile_name = name;
  out.keep = true;
  return r;
}

#else

bool colour_management_available() { return false; }

std::optional<CmykRender> render_cmyk_jpeg(const std::string& path, std::string* why) {
  if (why) *why = cmyk_jpeg(path) ? "this build has no colour management library (lcms2)" : "";
  return std::nullopt;
}

#endif

}  // namespace tarv::convert
