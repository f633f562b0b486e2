// A small generated media corpus for the media report tests and benchmarks: made once per process with
// ffmpeg, ImageMagick, exiftool and gifsicle in a private temporary folder, plus hand-built byte files
// (an ICC profile, a TIFF-based RAW with an embedded preview).
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tarv::testing {

struct MediaCorpus {
  std::filesystem::path dir;
  std::map<std::string, std::filesystem::path> files;  // short name -> file
  std::vector<int> jpeg_qualities;                     // "q<N>.jpg" exist for these
  std::string errors;                                  // generation problems (empty when all went well)
  const std::filesystem::path& at(const std::string& name) const { return files.at(name); }
  bool has(const std::string& name) const { return files.count(name) != 0; }
};

// Generated on first use; later calls return the same corpus. Thread-safe.
const MediaCorpus& media_corpus();

// An ICC v2 profile whose "desc" tag holds `description` (ASCII).
std::string make_icc_profile(const std::string& description);

// A minimal TIFF-based RAW: IFD0 (Make, Model, Orientation, Exif pointer, SubIFDs, a small thumbnail
// JPEG), an Exif IFD (exposure tags, PixelX/YDimension), one raw SubIFD and one preview SubIFD holding
// `preview_jpeg`. Little-endian when `little_endian`.
struct RawSpec {
  bool little_endian = true;
  int orientation = 1;
  int width = 6000, height = 4000, bits = 14;
  std::string make = "SONY", model = "ILCE-7M3";
  std::string preview_jpeg;  // the large preview
  std::string thumb_jpeg;    // a smaller one in IFD0 (may be empty)
};
std::string make_raw_tiff(const RawSpec& spec);

}  // namespace tarv::testing
