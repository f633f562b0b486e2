// Hand-written readers of image file headers (GIF, PNG, WebP, BMP, JPEG, ICC profiles, TIFF-based RAW).
// Every reader takes untrusted bytes: reads are bounds-checked, walks are bounded, and a damaged file gives a
// partial result or none, never a crash. The path forms read a bounded head of the file and call the byte
// forms. Pure functions with no shared state: any thread, several at once.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarv::mediainfo {

using Bytes = std::string_view;  // raw bytes, not text

// Reads at most max_bytes from the start of a file; none when it cannot be opened or read.
std::optional<std::string> read_file_head(const std::string& path, size_t max_bytes);

// ---- GIF ----
constexpr size_t GIF_TRANSPARENCY_HEAD_BYTES = 4194304;
constexpr size_t GIF_INFO_HEAD_BYTES = 67108864;
struct GifInfo {
  int frames = 0;
  std::vector<int> delays;  // centiseconds; a delay below 2 is stored as 10
  std::optional<int> loop;  // 0 = forever
};
std::optional<bool> gif_has_transparency_bytes(Bytes data);
std::optional<GifInfo> gif_info_bytes(Bytes data);
std::optional<bool> _media_info_gif_has_transparency(const std::string& path);
std::optional<GifInfo> _media_info_gif_info(const std::string& path);

// ---- PNG ----
struct PngInfo {
  std::optional<std::pair<int64_t, int64_t>> dpi;
  std::optional<std::string> icc;  // inflated profile
  std::optional<std::string> iccName;
  bool srgb = false;
  bool interlaced = false;
  std::optional<std::string> exif;  // the eXIf chunk: a TIFF block
  std::optional<std::string> xmp;   // the XMP packet of an iTXt "XML:com.adobe.xmp" chunk
  // APNG (an acTL chunk): frames, plays (0 = forever) and each frame's delay in milliseconds.
  int frames = 0;
  std::optional<int> loop;
  std::vector<int64_t> durations;
};
constexpr size_t PNG_ICC_INFLATE_MAX_BYTES = 16 * 1024 * 1024;  // a zip bomb stops here
constexpr size_t PNG_CHUNK_READ_MAX_BYTES = 64 * 1024 * 1024;
bool png_has_trns_bytes(Bytes data);
std::optional<PngInfo> png_info_bytes(Bytes data);
bool _media_info_png_has_trns(const std::string& path);
std::optional<PngInfo> _media_info_png_info(const std::string& path);
// zlib stream -> bytes, bounded; none when incomplete, invalid, empty or over the bound.
std::optional<std::string> zlib_inflate_bounded(Bytes data, size_t max_out);

// ---- WebP ----
constexpr size_t WEBP_HEAD_BYTES = 67108864;
struct WebpInfo {
  std::optional<bool> lossless;
  bool alpha = false;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  bool animated = false;
  int frames = 0;
  std::optional<int> loop;
  std::vector<int64_t> durations;  // milliseconds
  std::optional<std::string> icc;
  std::optional<std::string> exif;  // the EXIF chunk: a TIFF block
  std::optional<std::string> xmp;
};
std::optional<WebpInfo> webp_info_bytes(Bytes data);
std::optional<WebpInfo> _media_info_webp_info(const std::string& path);

// ---- BMP ----
struct BmpInfo {
  std::string compression;
  std::optional<std::pair<int64_t, int64_t>> dpi;
};
std::optional<BmpInfo> bmp_info_bytes(Bytes data);
std::optional<BmpInfo> _media_info_bmp_info(const std::string& path);

// ---- JPEG ----
constexpr size_t JPEG_HEAD_BYTES = 4194304;
struct JpegInfo {
  std::optional<std::pair<int64_t, int64_t>> dpi;
  std::optional<std::string> icc;
  std::optional<int> quality;
  std::optional<std::string> sof;
  std::optional<int> components;
  // Chroma subsampling of a YCbCr (or YCCK) JPEG from its frame's sampling factors ("4:2:0"); none for a
  // grey, RGB or plain CMYK one.
  std::optional<std::string> chroma;
  std::optional<std::string> xmp;
};
extern const int MEDIA_INFO_JPEG_STD_LUMA[64];
extern const int MEDIA_INFO_JPEG_ZIGZAG[64];
// Quality 1..100 whose libjpeg-scaled reference luminance table is nearest; none unless 64 entries.
std::optional<int> _media_info_jpeg_quality(const std::vector<int>& table);
std::optional<JpegInfo> jpeg_info_bytes(Bytes data);
// A file that cannot be read gives the record with every value empty.
std::optional<JpegInfo> _media_info_jpeg_info(const std::string& path);
// A JPEG's head for a reader of its markers before the first scan. Those usually sit in the first kilobytes,
// so the head read grows (64 KiB, 256 KiB, then JPEG_HEAD_BYTES) only while `enough` says the reader ran out
// of bytes; the last head read, none when the file cannot be read.
std::optional<std::string> jpeg_head(const std::string& path, const std::function<bool(Bytes)>& enough);

// ---- EXIF and XMP blocks ----
// The Dublin Core fields of an XMP packet that the report shows: title, description, creator and rights
// (the "x-default" or first alternative, the first item of a list).
struct XmpFields {
  std::optional<std::string> title, description, creator, rights;
};
XmpFields xmp_fields(std::string_view packet);

// ---- ICC ----
std::optional<std::string> _media_info_icc_name(Bytes data);

// ---- TIFF ----
// A SHORT or LONG value of IFD0 of a classic TIFF file, read with two small seeks (IFD0 may sit at the end
// of the file). ffprobe 5.1 reports no Compression tag for TIFF frames; this is where it comes from then.
std::optional<int64_t> tiff_ifd0_number(const std::string& path, uint16_t tag);
std::optional<int64_t> tiff_ifd0_number_bytes(Bytes file, uint16_t tag);
// The pages of a TIFF: its chain of image directories, counted up to TIFF_PAGES_MAX (a loop in the chain ends
// it); none when the file is no TIFF or its first directory cannot be read.
constexpr int64_t TIFF_PAGES_MAX = 100000;
std::optional<int64_t> tiff_page_count(const std::string& path);
std::optional<int64_t> tiff_page_count_bytes(Bytes file);

// ---- TIFF-based RAW ----
constexpr size_t RAW_TIFF_HEAD_BYTES = 1048576;
constexpr int64_t RAW_PREVIEW_MAX_BYTES = 64LL * 1024 * 1024;
struct RawTiffInfo {
  std::vector<std::pair<std::string, std::string>> tags;  // name -> value text, in table order
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<int64_t> bitDepth;
  int orientation = 1;
  std::optional<std::pair<int64_t, int64_t>> preview;  // (offset, length)
};
// `file_size` is the size of the whole file (the buffer may be only its head).
std::optional<RawTiffInfo> raw_tiff_info_bytes(Bytes head, int64_t file_size);
std::optional<RawTiffInfo> _raw_tiff_info(const std::string& path, size_t max_bytes = RAW_TIFF_HEAD_BYTES);
// The preview bytes with the orientation segment inserted; none when there is no usable preview.
std::optional<std::string> raw_preview_with_orientation(Bytes preview, int orientation);
// Byte form over a whole file held in memory (tests, fuzzing).
std::optional<std::string> raw_tiff_preview_jpeg_bytes(Bytes file);
std::optional<std::string> _raw_tiff_preview_jpeg(const std::string& path);

// ---- What the first decoded frame adds ----
// ffprobe's first frame of a picture brings tags (EXIF, PNG text) and side data (rotation, ICC profile,
// stereo) that the report reads. None: a still PNG or a JPEG whose chunks or markers are all ones that give
// neither, so the frame adds nothing to the stream's facts; Jpeg: a baseline, extended or progressive JPEG
// that may add some (decodable at an eighth of its size for them); Unknown: anything else.
enum class FrameExtras { None, Jpeg, Unknown };
FrameExtras picture_frame_extras(const std::string& path);
FrameExtras png_frame_extras_bytes(Bytes data);
FrameExtras jpeg_frame_extras_bytes(Bytes data);

// ---- The tags of a JPEG's first frame ----
// What ffmpeg's JPEG decoder gives the first frame of a baseline, extended or progressive JPEG whose only
// segment that adds to the frame is one EXIF block: its tags, named and written as the decoder writes them
// (the first directory and the EXIF, GPS and interoperability directories it points to, in file order), and
// the rotation ffprobe prints for the orientation's display matrix (none for orientation 1). None whenever
// the decoder could read the block otherwise than plainly (an ICC profile or another segment, a tag or value
// type outside the common ones, a repeated tag, an offset out of the block): the frame is decoded then.
struct JpegFrameTags {
  std::vector<std::pair<std::string, std::string>> tags;
  std::optional<int> rotation;
};
std::optional<JpegFrameTags> jpeg_frame_tags(const std::string& path);
std::optional<JpegFrameTags> jpeg_frame_tags_bytes(Bytes data);

// The tags of a TIFF-structured EXIF block (PNG eXIf, WebP EXIF, HEIF Exif item) named and written as
// ffmpeg's EXIF reader writes them, with the rotation ffprobe prints for its orientation. Unlike
// jpeg_frame_tags, an entry that cannot be read is passed over instead of ending the reading; none when the
// block is not TIFF.
std::optional<JpegFrameTags> exif_block_tags(Bytes tiff);

// A Windows cursor (CUR) is an icon directory of type 2 whose entries hold the hotspot where an icon's hold
// their colour planes and bit count. ffmpeg reads icons only: the same bytes as an icon (type 1, those two
// fields 0, which its reader allows; each picture's depth is in the picture's own header). None when the
// bytes are no cursor (its directory must fit in them).
std::optional<std::string> cursor_as_icon_bytes(Bytes data);
// The same for a file, written to a new temporary ".ico" file whose path is returned (the caller removes it);
// none when the file is no cursor or the copy cannot be written.
std::optional<std::string> cursor_copy_as_icon(const std::string& path);

}  // namespace tarv::mediainfo
