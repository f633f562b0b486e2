// The metadata of still pictures kept through a conversion, read and written with exiv2: the EXIF
// orientation that turns a picture upright, and the EXIF, XMP, IPTC and ICC blocks carried from a source
// into the converted file. A build without exiv2 (the Windows build until its dependency cache has it) reads
// no orientation and keeps nothing, and says so through `metadata_library_available`.
// Any thread; exiv2 is set up once, on first use.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tarv::convert {

bool metadata_library_available();

// The EXIF orientation (1 to 8) of a JPEG, PNG, WebP or TIFF picture; 1 when it has none, when it cannot be
// read and for every other kind of file (their decoders place the picture themselves).
int exif_orientation(const std::string& path);
// The filters that turn stored pixels upright for an EXIF orientation; none for 1 and unknown values.
std::optional<std::string> orientation_filter(int orientation);
// Whether an orientation swaps width and height (5 to 8).
bool orientation_swaps_sides(int orientation);

// Containers whose files exiv2 writes metadata into.
bool container_keeps_metadata(const std::string& container);

struct MetadataKept {
  std::vector<std::string> kept;      // "EXIF", "XMP", "IPTC", "ICC", in that order
  std::vector<std::string> not_kept;  // what the source holds that the container cannot ("IPTC" in WebP)
  std::string error;                  // why nothing could be written; empty when all went well
};
// Copies into `dst` (a `container` file just written from `src`): with `everything`, the EXIF (without its
// thumbnail and the source's own layout tags; orientation 1 when `upright` pixels were turned, pixel
// dimensions of the new picture), XMP and IPTC; always the ICC profile, when its colour model is the output's
// (RGB or grey; never a CMYK profile onto converted RGB pixels). Writes `dst` in place.
// `exif_from`: a PNG whose eXIf chunk holds the source's EXIF when exiv2 reads none from the source itself
// (libheif's rendering of a HEIF tile grid, which exiv2 0.27 cannot open); "" for none.
MetadataKept copy_picture_metadata(const std::string& src, const std::string& dst, const std::string& container,
                                   bool everything, bool upright, const std::string& exif_from = "");

// The EXIF block of a picture as exiv2 reads it, in TIFF form (the PNG eXIf chunk's content); empty when
// there is none. For tests and the PNG writer.
std::string exif_block(const std::string& path);

}  // namespace tarv::convert
