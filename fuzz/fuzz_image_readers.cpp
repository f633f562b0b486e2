// libFuzzer targets for the image header readers; FUZZ_READER picks the reader at compile time, so each
// reader is its own fuzz binary with its own corpus.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mediainfo/audio_tags.h"
#include "mediainfo/heif_file.h"
#include "mediainfo/image_readers.h"
#include "mediainfo/image_rows.h"
#include "mediainfo/stream_facts.h"

using namespace tarv::mediainfo;

// Feeds the raw input to the one reader group compiled in and drops its results, so a run fails
// only by a crash, a hang or a sanitizer report, not by a wrong answer. With FUZZ_READER undefined
// or outside 1 to 12, no reader is compiled in.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Borrows the fuzzer's buffer without a copy or a terminating zero, so readers must stop at the
  // view's size.
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
#if FUZZ_READER == 1
  (void)gif_has_transparency_bytes(bytes);
  (void)gif_info_bytes(bytes);
#elif FUZZ_READER == 2
  (void)png_has_trns_bytes(bytes);
  (void)png_frame_extras_bytes(bytes);
  // Chains two parsers: the name reader runs only on a profile that the header reader found.
  if (auto p = png_info_bytes(bytes); p && p->icc) (void)_media_info_icc_name(*p->icc);
#elif FUZZ_READER == 3
  if (auto w = webp_info_bytes(bytes); w && w->icc) (void)_media_info_icc_name(*w->icc);
#elif FUZZ_READER == 4
  (void)bmp_info_bytes(bytes);
#elif FUZZ_READER == 5
  if (auto j = jpeg_info_bytes(bytes); j && j->icc) (void)_media_info_icc_name(*j->icc);
  (void)jpeg_frame_extras_bytes(bytes);
  (void)jpeg_frame_tags_bytes(bytes);
#elif FUZZ_READER == 6
  (void)_media_info_icc_name(bytes);
#elif FUZZ_READER == 7
  (void)raw_tiff_info_bytes(bytes, static_cast<int64_t>(size));
  (void)raw_tiff_preview_jpeg_bytes(bytes);
  (void)tiff_ifd0_number_bytes(bytes, 259);
#elif FUZZ_READER == 8
  // EXIF texts: the input is split at newlines into "name=value" tags.
  TagList tags;
  size_t start = 0;
  // Stops at 256 tags. For "a=1\nb=2" the first pass takes "a=1" and moves start to 4; the second
  // finds no newline and leaves after "b=2".
  while (start < bytes.size() && tags.size() < 256) {
    size_t nl = bytes.find('\n', start);
    std::string_view line = bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Only the first "=" splits: "a=b=c" gives name "a" and value "b=c". A line without one is all
    // name, with an empty value.
    size_t eq = line.find('=');
    std::string name(line.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
    tags.emplace_back(normalize_exif_tag_name(name), value);
    (void)_media_info_exposure_time(value);
    (void)_media_info_flash_label(value);
    // Must come before the step below: npos + 1 wraps to 0 and would read the input again from its
    // start.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  (void)_media_info_gps_label(tags);
  (void)_media_info_image_metadata(tags);
#elif FUZZ_READER == 9
  (void)iso_media_stream_guess_bytes(bytes);
  (void)iso_video_timing_bytes(bytes);
  (void)iso_source_video_bytes(bytes);
  // A Matroska file's blocks (the seeds hold Matroska files too).
  if (auto mkv = matroska_blocks_bytes(bytes))
    for (const auto& t : mkv->tracks) (void)timing_from_timestamps(t.timestamps, 1, 1000, t.untimed);
#elif FUZZ_READER == 10
  (void)heif_boxes_bytes(bytes);
#elif FUZZ_READER == 11
  (void)exif_block_tags(bytes);
  (void)xmp_fields(bytes);
#elif FUZZ_READER == 12
  (void)id3v2_comments_bytes(bytes);
#endif
  return 0;
}
