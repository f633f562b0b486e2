// CMYK JPEGs (plain CMYK or YCCK) with an embedded colour profile, rendered into sRGB for ffmpeg. ffmpeg
// turns the four plates into RGB by a fixed formula and hands the CMYK profile on to the encoders, so the
// picture comes out with colours nothing like the print's and a profile that does not fit its pixels. Here
// libjpeg decodes the plates and lcms2 converts them through the file's own profile (read whole, from every
// APP2 segment it spans) into sRGB; the result is raw RGB samples that ffmpeg reads as it reads a decoded HEIF
// picture, with no profile of its own. Any thread.
#pragma once
#include <optional>
#include <string>

#include "convert/frames.h"

namespace tarv::convert {

// Whether this build converts CMYK pictures through their profiles (the Windows build needs lcms2 and
// libjpeg from its dependency cache).
bool colour_management_available();

// A JPEG of four components (CMYK or YCCK), read from the markers before its first scan however far into the
// file they lie (a print profile of half a megabyte comes before the frame header).
bool cmyk_jpeg(const std::string& path);

struct CmykRender {
  HeifRender picture;        // "rgb24" samples in a temporary file ("tarv_cmyk_"; the caller deletes it)
  std::string profile_name;  // the source profile's description, "" when it has none
};
// The picture of a CMYK JPEG with a CMYK colour profile, converted through that profile into sRGB
// (relative colorimetric, as ImageMagick and most viewers render a print profile on screen). None when the file is no
// such JPEG (`why` empty) or cannot be converted (`why` says why; nothing is left behind).
std::optional<CmykRender> render_cmyk_jpeg(const std::string& path, std::string* why);

}  // namespace tarv::convert
