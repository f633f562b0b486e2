/*
 * Reads HEIF and AVIF pictures in two layers. A box walker that needs no decoder takes the brands,
 * the primary item's type, its turn and its codec configuration from the file's boxes. Where
 * libheif is built in, open_heif loads the file, picks one of two HEVC decoder plugins by the
 * walker's primary type, and the entry points then give an ffprobe-style document, packed pixels
 * or a PNG. Pixels come out already turned, so the EXIF handed along with them has its orientation
 * reset. Without libheif the same entry points return nothing and set an error.
 */
#include "mediainfo/heif_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>

#include "foundation/os_files.h"
#include "mediainfo/image_readers.h"
#include "mediainfo/iso_boxes.h"

#if TARV_HAVE_HEIF
#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <thread>
#endif

namespace tarv::mediainfo {

namespace {

using iso::be_at;
using iso::boxes_in;
using iso::child;

// A "meta" box larger than this is not read (real ones hold item tables of a few kilobytes).
constexpr uint64_t META_MAX_BYTES = 16ULL * 1024 * 1024;
// libheif gets the whole file in memory: a HEIF picture larger than this is refused.
constexpr uint64_t HEIF_FILE_MAX_BYTES = 512ULL * 1024 * 1024;
// Decoded pictures are limited to this edge (libheif's own limit is larger).
constexpr int HEIF_MAX_EDGE = 16384;

// An exact, case-sensitive match. boxes_from tries it on the major brand and then on the
// compatible ones; one hit is enough.
bool heif_brand(std::string_view b) {
  for (const char* h : {"mif1", "msf1", "mif2", "heic", "heix", "heim", "heis", "hevc", "hevx", "avif", "avis"})
    if (b == h) return true;
  return false;
}

// The item's properties of "iprp": its "ipma" associations looked up in "ipco".
std::vector<std::string_view> properties_of(std::string_view iprp, uint32_t item,
                                            std::vector<std::string_view>* all_types = nullptr) {
  // Kept in the order of "ipco", because the associations name a property by its position there.
  std::vector<std::pair<std::string_view, std::string_view>> props;
  if (auto ipco = child(iprp, "ipco")) props = boxes_in(*ipco);
  std::vector<std::string_view> out;
  auto ipma = child(iprp, "ipma");
  if (!ipma || ipma->size() < 8) return out;
  const uint64_t version = static_cast<unsigned char>((*ipma)[0]);
  // Bit 0 of the flags makes an association two bytes wide instead of one.
  const bool wide = (be_at(*ipma, 1, 3) & 1) != 0;
  const uint64_t entries = be_at(*ipma, 4, 4);
  size_t pos = 8;
  for (uint64_t e = 0; e < entries && e < 100000; ++e) {
    // Item IDs are two bytes in version 0 and four in later versions.
    const size_t id_size = version < 1 ? 2 : 4;
    // An entry that runs past the box ends the search; the properties found so far are still
    // returned.
    if (pos + id_size + 1 > ipma->size()) break;
    const uint64_t id = be_at(*ipma, pos, id_size);
    const uint64_t count = be_at(*ipma, pos + id_size, 1);
    pos += id_size + 1;
    const size_t each = wide ? 2 : 1;
    if (pos + count * each > ipma->size()) break;
    for (uint64_t a = 0; a < count; ++a) {
      const uint64_t v = be_at(*ipma, pos + a * each, each);
      // The top bit marks a property as essential and is masked off: 0x83 in the narrow form is
      // property 3.
      const uint64_t index = wide ? (v & 0x7FFF) : (v & 0x7F);
      // Positions count from 1, so 3 means props[2]; 0 stands for no property, and a position past
      // the end is ignored.
      if (id == item && index >= 1 && index <= props.size()) {
        out.push_back(props[index - 1].second);
        // Filled in step with `out`, so that the same index gives a property's body and its type.
        if (all_types) all_types->push_back(props[index - 1].first);
      }
    }
    pos += count * each;
  }
  return out;
}

// Fills `h` from the payload of a "meta" box. Without a primary item it returns early and leaves
// primary_type empty, which is_heif_still takes as "not a still picture".
void read_meta(HeifBoxes& h, std::string_view meta) {
  if (meta.size() < 4) return;
  meta = meta.substr(4);  // a full box: version and flags
  // "pitm" holds the item ID after four bytes of version and flags: two bytes in version 0, four
  // in later ones. A later version too short for its ID gives 0.
  std::optional<uint64_t> primary;
  if (auto pitm = child(meta, "pitm"); pitm && pitm->size() >= 6)
    primary = (*pitm)[0] == 0 ? be_at(*pitm, 4, 2) : (pitm->size() >= 8 ? be_at(*pitm, 4, 4) : 0);
  if (!primary) return;
  if (auto iinf = child(meta, "iinf"); iinf && iinf->size() >= 6) {
    // Version and flags take four bytes; the entry count after them takes two in version 0 and
    // four later.
    const size_t start = (*iinf)[0] == 0 ? 6 : 8;
    if (start <= iinf->size())
      for (const auto& [type, infe] : boxes_in(iinf->substr(start))) {
        if (type != "infe" || infe.size() < 4) continue;
        const int version = static_cast<unsigned char>(infe[0]);
        // Entries before version 2 have no four-character item type at this place.
        if (version < 2) continue;
        const size_t id_size = version == 2 ? 2 : 4;
        // Version and flags, ID, two bytes of protection index, then the type: 12 bytes in version
        // 2, 14 in version 3.
        if (infe.size() < 4 + id_size + 2 + 4) continue;
        if (be_at(infe, 4, id_size) != *primary) continue;
        h.primary_type = std::string(infe.substr(4 + id_size + 2, 4));
        break;
      }
  }
  auto iprp = child(meta, "iprp");
  if (!iprp) return;
  std::vector<std::string_view> types;
  auto props = properties_of(*iprp, static_cast<uint32_t>(*primary), &types);
  for (size_t i = 0; i < props.size(); ++i) {
    const std::string_view t = types[i], b = props[i];
    // The low two bits count quarter turns counter-clockwise, so 3 gives 270.
    if (t == "irot" && !b.empty()) h.rotation = (static_cast<unsigned char>(b[0]) & 3) * 90;
    if (t == "imir" && !b.empty()) h.mirror = static_cast<unsigned char>(b[0]) & 1;
    // Version and flags come first, then width and height. This is the size before the turn.
    if (t == "ispe" && b.size() >= 12) {
      h.width = static_cast<int64_t>(be_at(b, 4, 4));
      h.height = static_cast<int64_t>(be_at(b, 8, 4));
    }
  }
  // The coded pictures' configuration: the primary item's own, or for a grid the first tile's (all
  // tiles of a grid share theirs).
  if (auto ipco = child(*iprp, "ipco"))
    for (const auto& [t, b] : boxes_in(*ipco)) {
      // 23 bytes is the fixed part of the record. The depth is stored less 8: a byte 17 of 0xFA
      // has low bits 2, which means 10 bits.
      if (t == "hvcC" && b.size() >= 23) {
        static const char* PROFILES[] = {"", "Main", "Main 10", "Main Still Picture", "Rext"};
        const unsigned idc = static_cast<unsigned char>(b[1]) & 0x1F;
        // Other profile numbers leave the profile unset.
        if (idc >= 1 && idc <= 4) h.profile = PROFILES[idc];
        h.chroma_format = static_cast<unsigned char>(b[16]) & 3;
        h.bit_depth = (static_cast<unsigned char>(b[17]) & 7) + 8;
        break;
      }
      if (t == "av1C" && b.size() >= 4) {
        static const char* PROFILES[] = {"Main", "High", "Professional"};
        const unsigned profile = static_cast<unsigned char>(b[1]) >> 5;
        if (profile <= 2) h.profile = PROFILES[profile];
        const unsigned c = static_cast<unsigned char>(b[2]);
        const bool high = c & 0x40, twelve = c & 0x20, mono = c & 0x10, sx = c & 0x08, sy = c & 0x04;
        h.bit_depth = high ? (twelve ? 12 : 10) : 8;
        // With one subsampling bit per axis: both give 4:2:0 (1), horizontal alone 4:2:2 (2),
        // neither 4:4:4 (3). A byte of 0x4C is thus 10 bits and 4:2:0.
        h.chroma_format = mono ? 0 : (sx && sy) ? 1 : sx ? 2 : 3;
        break;
      }
    }
}

// Walks the top-level boxes through `read(offset, n)`.
template <typename Read>
std::optional<HeifBoxes> boxes_from(uint64_t size, Read read) {
  HeifBoxes h;
  bool heif = false, has_meta = false;
  uint64_t pos = 0;
  // The count bounds the work on a file made of very many tiny boxes.
  for (int n = 0; n < 10000 && pos + 8 <= size; ++n) {
    // Sixteen bytes cover the long form of the header too. Near the end of the file fewer may come
    // back, and eight are enough for the short form.
    std::string head = read(pos, 16);
    if (head.size() < 8) break;
    uint64_t box = be_at(head, 0, 4);
    const std::string type = head.substr(4, 4);
    uint64_t header = 8;
    // A size of 1 means that the real size follows the type in eight bytes; 0 means that the box
    // runs to the end of the file.
    if (box == 1) {
      if (head.size() < 16) break;
      box = be_at(head, 8, 8);
      header = 16;
    } else if (box == 0) {
      box = size - pos;
    }
    // A file that does not begin with "ftyp" is turned away after one small read.
    if (n == 0 && type != "ftyp") return std::nullopt;
    // The first test makes `pos` advance with each box. The second subtracts instead of adding, so
    // a huge 64-bit size cannot wrap round and pass.
    if (box < header || box > size - pos) break;
    if (type == "ftyp" && box - header >= 8 && box - header <= 4096) {
      const std::string f = read(pos + header, box - header);
      if (f.size() < 8) return std::nullopt;
      h.major_brand = f.substr(0, 4);
      h.minor_version = static_cast<uint32_t>(be_at(f, 4, 4));
      heif = heif_brand(h.major_brand);
      // After the major brand and minor version come four-character brands; one to three stray
      // bytes at the end are ignored.
      for (size_t i = 8; i + 4 <= f.size(); i += 4) {
        h.compatible_brands.push_back(f.substr(i, 4));
        heif = heif || heif_brand(h.compatible_brands.back());
      }
      if (!heif) return std::nullopt;
    } else if (type == "meta" && !has_meta && box - header <= META_MAX_BYTES) {
      const std::string meta = read(pos + header, box - header);
      // A short read here means that the file was cut or could not be read, so nothing is reported
      // rather than half a table.
      if (meta.size() != box - header) return std::nullopt;
      read_meta(h, meta);
      // Only the first "meta" box within the size limit counts.
      has_meta = true;
    } else if (type == "moov") {
      h.sequence = true;
    }
    pos += box;
  }
  // Also reached when the "ftyp" box was too large to be read. A broken box further on just ends
  // the loop, and what was read before it stands.
  if (!heif) return std::nullopt;
  return h;
}

// Big-endian, as PNG wants its numbers: 258 becomes 00 00 01 02.
void put32(std::string& s, uint32_t v) {
  for (int k = 3; k >= 0; --k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
}

// The length counts the data alone, while the checksum covers type and data. That is why `start`
// is taken after the length has been written. `type` must have four characters.
void png_chunk(std::string& out, const char* type, std::string_view data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  const uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
  put32(out, static_cast<uint32_t>(crc));
}

// Makes a complete zlib stream in one call: deflateBound gives a buffer large enough for Z_FINISH
// to end in one go. Any failure gives an empty string.
std::string deflate_all(std::string_view in, int level) {
  z_stream zs{};
  if (deflateInit(&zs, level) != Z_OK) return {};
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace

// `pixels` must hold `height` rows that start `stride` bytes apart; bytes of a row beyond its
// samples are left out. Samples deeper than 8 bits must already be scaled to 16 bits and
// big-endian, because they are copied as they are.
std::string encode_png(int width, int height, int depth, bool alpha, std::string_view pixels, size_t stride,
                       std::string_view icc, std::string_view exif) {
  const size_t channels = alpha ? 4 : 3, sample = depth > 8 ? 2 : 1;
  const size_t row = static_cast<size_t>(width) * channels * sample;
  std::string raw;
  // One filter byte goes before each row: an RGB picture two pixels wide at 8 bits takes 7 bytes a
  // row.
  raw.reserve((row + 1) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // no filter: the picture is a temporary one, made fast
    raw.append(pixels.substr(static_cast<size_t>(y) * stride, row));
  }
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(width));
  put32(ihdr, static_cast<uint32_t>(height));
  ihdr += static_cast<char>(depth > 8 ? 16 : 8);
  // Colour type 6 is RGB with alpha, 2 is RGB.
  ihdr += static_cast<char>(alpha ? 6 : 2);
  // Compression, filter method and interlacing, all zero.
  ihdr.append(3, '\0');
  png_chunk(out, "IHDR", ihdr);
  // PNG requires the profile before the picture data.
  if (!icc.empty()) {
    std::string iccp = "ICC profile";
    iccp.append(2, '\0');  // end of the name, then deflate
    iccp += deflate_all(icc, Z_DEFAULT_COMPRESSION);
    png_chunk(out, "iCCP", iccp);
  }
  if (!exif.empty()) png_chunk(out, "eXIf", exif);
  // The fastest level, as the size of the result matters little here.
  png_chunk(out, "IDAT", deflate_all(raw, 1));
  png_chunk(out, "IEND", {});
  return out;
}

// The reader gives fewer bytes, or none, near the end of the buffer; boxes_from checks the length
// of what it gets.
std::optional<HeifBoxes> heif_boxes_bytes(std::string_view file) {
  return boxes_from(file.size(), [&](uint64_t at, uint64_t n) {
    if (at >= file.size()) return std::string();
    return std::string(
        file.substr(static_cast<size_t>(at), static_cast<size_t>(std::min<uint64_t>(n, file.size() - at))));
  });
}

// Reads just the box headers, the brands and the "meta" box, so a large file costs little.
std::optional<HeifBoxes> heif_boxes(const std::string& path) {
  const int fd = foundation::open_regular_for_reading(foundation::path_from_utf8(path));
  if (fd < 0) return std::nullopt;
  auto st = foundation::file_status(fd);
  std::optional<HeifBoxes> r;
  if (st)
    r = boxes_from(st->size, [&](uint64_t at, uint64_t n) {
      std::string out(static_cast<size_t>(n), '\0');
      // A failed read becomes an empty string, which the walker treats like the end of the data.
      const long long got = foundation::read_at(fd, out.data(), out.size(), at);
      out.resize(got > 0 ? static_cast<size_t>(got) : 0);
      return out;
    });
  // The walk is over by now and its result holds copies, so nothing needs the descriptor any more.
  foundation::close_file(fd);
  return r;
}

// A movie box makes the file a sequence. An empty primary type means that no primary item was
// found, or that its entry could not be read.
bool is_heif_still(const std::string& path) {
  auto h = heif_boxes(path);
  return h && !h->sequence && !h->primary_type.empty();
}

#if TARV_HAVE_HEIF

namespace {

// An EXIF block with its orientation set upright, for pixels that are already turned.
std::string exif_upright(std::string tiff) {
  // Too short for a TIFF header, which includes the empty string of a picture without EXIF:
  // returned unchanged.
  if (tiff.size() < 8) return tiff;
  const bool le = tiff[0] == 'I';
  auto u = [&](size_t at, int n) -> uint64_t {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      // Little-endian blocks are read from the last byte back, so that one loop serves both
      // orders.
      const auto byte = static_cast<unsigned char>(tiff[at + (le ? n - 1 - i : i)]);
      v = (v << 8) | byte;
    }
    return v;
  };
  // Bytes 4 to 7 give the place of the first directory; directories after it are left alone.
  const uint64_t ifd = u(4, 4);
  if (ifd + 2 > tiff.size()) return tiff;
  const uint64_t n = u(ifd, 2);
  // A directory is a two-byte count and entries of 12 bytes. The count may be false, so the loop
  // also ends where the block does.
  for (uint64_t e = 0; e < n && ifd + 2 + 12 * e + 12 <= tiff.size(); ++e) {
    const size_t p = ifd + 2 + 12 * e;
    // Tag 0x112 is the orientation and type 3 a 16-bit number, stored in the entry itself at byte
    // 8. It is set to 1, upright: 01 00 in little-endian order, 00 01 in big-endian.
    if (u(p, 2) == 0x112 && u(p + 2, 2) == 3) {
      tiff[p + 8] = static_cast<char>(le ? 1 : 0);
      tiff[p + 9] = static_cast<char>(le ? 0 : 1);
    }
  }
  return tiff;
}

std::optional<std::string> read_whole(const std::string& path, uint64_t max_bytes, std::string* error) {
  auto st = foundation::file_status(foundation::path_from_utf8(path));
  if (!st) {
    if (error) *error = "File not found";
    return std::nullopt;
  }
  // Checked before the file is read, so an oversized one costs no memory.
  if (st->size > max_bytes) {
    if (error) *error = "The picture is too large to read";
    return std::nullopt;
  }
  auto bytes = read_file_head(path, static_cast<size_t>(max_bytes));
  if (!bytes && error) *error = "File not found";
  return bytes;
}

// Several threads may open pictures at once; call_once lets one of them start libheif while the
// others wait.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

// HEVC pictures decoded by libde265 on worker threads. libheif's own libde265 decoder gives it a single
// worker, so a camera's 12-megapixel picture (one HEVC image whose rows the encoder made decodable in
// parallel) decodes on one core: about 1.7 s here against 0.5 s on eight workers. The tiles of a grid are
// decoded in parallel by libheif itself, each on one worker as before.
namespace hevc {

// The state of one decoding: made by one of the new_*_decoder functions, filled by push_data, read
// by decode_image and deleted by free_decoder.
struct Decoder {
  int workers = 1;
  std::string data;  // libheif's NAL units, each after its 4-byte big-endian size
};

heif_error ok() { return {heif_error_Ok, heif_suberror_Unspecified, "Success"}; }
// heif_error keeps the pointer and not a copy, so `why` must outlive the call; the callers here
// pass literals.
heif_error failed(const char* why) { return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, why}; }

const char* name() { return "Tarv libde265 (threaded)"; }
// Above libheif's own libde265 decoder (100): this one is picked for HEVC.
int supports(heif_compression_format format) { return format == heif_compression_HEVC ? 200 : 0; }

int picture_workers() {
  const unsigned cpus = std::thread::hardware_concurrency();
  // hardware_concurrency may answer 0 for "unknown", which counts as 4. A machine with 32 threads
  // gets 16 workers.
  return static_cast<int>(std::clamp(cpus == 0 ? 4u : cpus, 1u, 16u));
}
// libheif owns the new object until it calls free_decoder.
heif_error new_picture_decoder(void** decoder) {
  *decoder = new Decoder{picture_workers(), {}};
  return ok();
}
heif_error new_tile_decoder(void** decoder) {
  *decoder = new Decoder{1, {}};
  return ok();
}
void free_decoder(void* decoder) { delete static_cast<Decoder*>(decoder); }
// Appends, since the data may arrive in several pieces, and copies, since the caller's buffer need
// not last until decode_image.
heif_error push_data(void* decoder, const void* data, size_t size) {
  static_cast<Decoder*>(decoder)->data.append(static_cast<const char*>(data), size);
  return ok();
}

// The decoded picture as a heif_image of its planes (YCbCr or monochrome, at its own depth).
heif_error picture_of(const de265_image* img, heif_image** out) {
  const de265_chroma chroma = de265_get_chroma_format(img);
  const bool mono = chroma == de265_chroma_mono;
  heif_chroma heif_chroma_of = chroma == de265_chroma_mono  ? heif_chroma_monochrome
                               : chroma == de265_chroma_420 ? heif_chroma_420
                               : chroma == de265_chroma_422 ? heif_chroma_422
                                                            : heif_chroma_444;
  const int w = de265_get_image_width(img, 0), h = de265_get_image_height(img, 0);
  if (w <= 0 || h <= 0) return failed("the picture has no size");
  heif_image* picture = nullptr;
  heif_error e =
      heif_image_create(w, h, mono ? heif_colorspace_monochrome : heif_colorspace_YCbCr, heif_chroma_of, &picture);
  if (e.code != heif_error_Ok) return e;
  // Releases the half-built picture on the early returns below; release() at the end hands it to
  // the caller.
  std::unique_ptr<heif_image, void (*)(const heif_image*)> guard(picture, heif_image_release);
  static const heif_channel CHANNELS[] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  // A monochrome picture has just the first plane. The others are measured one by one, because
  // subsampled chroma planes are smaller.
  for (int c = 0; c < (mono ? 1 : 3); ++c) {
    int stride = 0;
    const uint8_t* plane = de265_get_image_plane(img, c, &stride);
    const int cw = de265_get_image_width(img, c), ch = de265_get_image_height(img, c);
    const int bits = de265_get_bits_per_pixel(img, c);
    // Bytes per row without padding: 8-bit samples take one byte, 10-bit ones (10 + 7) / 8 = 2.
    const size_t row = static_cast<size_t>(cw) * static_cast<size_t>((bits + 7) / 8);
    // The copy below relies on these checks: a stride smaller than the row would make it read
    // beyond the plane.
    if (!plane || cw <= 0 || ch <= 0 || bits <= 0 || bits > 16 || stride < 0 || static_cast<size_t>(stride) < row)
      return failed("the picture's planes are not readable");
    e = heif_image_add_plane(picture, CHANNELS[c], cw, ch, bits);
    if (e.code != heif_error_Ok) return e;
    int out_stride = 0;
    uint8_t* dst = heif_image_get_plane(picture, CHANNELS[c], &out_stride);
    if (!dst || out_stride < 0 || static_cast<size_t>(out_stride) < row) return failed("cannot hold the picture");
    // Row by row, because the two libraries may pad their rows differently.
    for (int y = 0; y < ch; ++y)
      std::memcpy(dst + static_cast<size_t>(y) * static_cast<size_t>(out_stride),
                  plane + static_cast<size_t>(y) * static_cast<size_t>(stride), row);
  }
  *out = guard.release();
  return ok();
}

// Feeds the collected NAL units to a fresh libde265 context, signals the end of the data and
// returns the first picture that comes out. The context, with its threads, is freed on each way
// out.
heif_error decode_image(void* decoder, heif_image** out) {
  const auto* d = static_cast<Decoder*>(decoder);
  std::unique_ptr<de265_decoder_context, void (*)(de265_decoder_context*)> ctx(
      de265_new_decoder(), [](de265_decoder_context* c) { de265_free_decoder(c); });
  if (!ctx) return failed("cannot start the HEVC decoder");
  if (de265_start_worker_threads(ctx.get(), d->workers) != DE265_OK) return failed("cannot start the HEVC decoder");
  const auto* bytes = reinterpret_cast<const unsigned char*>(d->data.data());
  const size_t size = d->data.size();
  for (size_t at = 0; at + 4 <= size;) {
    const size_t nal = static_cast<size_t>(be_at(d->data, at, 4));
    at += 4;
    // Compared with what remains, so a false size cannot overflow the sum. libde265 takes the
    // length as an int, hence the second limit.
    if (nal > size - at || nal > static_cast<size_t>(INT32_MAX)) return failed("a NAL unit runs past the data");
    if (de265_push_NAL(ctx.get(), bytes + at, static_cast<int>(nal), 0, nullptr) != DE265_OK)
      return failed("the HEVC decoder refused the data");
    at += nal;
  }
  // Tells the decoder that nothing more will come, so it finishes the last picture instead of
  // waiting.
  if (de265_flush_data(ctx.get()) != DE265_OK) return failed("the HEVC decoder refused the data");
  for (int more = 1; more;) {
    more = 0;
    const de265_error e = de265_decode(ctx.get(), &more);
    // Waiting for input is no failure. Another error ends the loop only when the decoder has no
    // work left.
    if (e != DE265_OK && e != DE265_ERROR_WAITING_FOR_INPUT_DATA && !more) break;
    // Asked even when `more` is 0, because the last step may be the one that completes the
    // picture.
    if (const de265_image* img = de265_get_next_picture(ctx.get())) {
      const heif_error made = picture_of(img, out);
      // The picture belongs to the decoder. picture_of has copied its planes by now, so it can be
      // given back.
      de265_release_next_picture(ctx.get());
      return made;
    }
  }
  return failed("the HEVC data holds no picture");
}

// The two plugins differ only in the function that makes the decoder: that callback gets no
// argument through which a worker count could be passed.
const heif_decoder_plugin PICTURE{1,         name,        nullptr, nullptr, supports, new_picture_decoder, free_decoder,
                                  push_data, decode_image};
const heif_decoder_plugin TILE{1,         name,        nullptr, nullptr, supports, new_tile_decoder, free_decoder,
                               push_data, decode_image};

}  // namespace hevc

// Keeps a file's bytes, context and primary picture together. The order of the members matters:
// libheif reads `bytes` without copying them, so they are declared first and destroyed last. The
// handle is released in the destructor's body, before the context goes.
struct Opened {
  std::string bytes;
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx{nullptr, heif_context_free};
  heif_image_handle* handle = nullptr;
  ~Opened() {
    if (handle) heif_image_handle_release(handle);
  }
};

std::unique_ptr<Opened> open_heif(const std::string& path, std::string* error) {
  init_once();
  auto o = std::make_unique<Opened>();
  auto bytes = read_whole(path, HEIF_FILE_MAX_BYTES, error);
  if (!bytes) return nullptr;
  // Moved to its final place before libheif is given the address; it must not change while the
  // context lives.
  o->bytes = std::move(*bytes);
  o->ctx.reset(heif_context_alloc());
  if (!o->ctx) {
    if (error) *error = "Unable to read media information";
    return nullptr;
  }
  // Set before the file is read, so that the limit already holds while libheif parses it.
  heif_context_set_maximum_image_size_limit(o->ctx.get(), HEIF_MAX_EDGE);
  heif_error e = heif_context_read_from_memory_without_copy(o->ctx.get(), o->bytes.data(), o->bytes.size(), nullptr);
  if (e.code == heif_error_Ok) e = heif_context_get_primary_image_handle(o->ctx.get(), &o->handle);
  if (e.code != heif_error_Ok) {
    if (error) *error = "File is corrupt or incomplete";
    return nullptr;
  }
  // One picture: its rows on every worker; a grid: each tile on one (libheif runs the tiles in parallel).
  const auto boxes = heif_boxes_bytes(o->bytes);
  // When the boxes cannot be read the tile plugin is taken too, which means one worker per image.
  // A primary type of "hvc1" gets the threaded one.
  const bool grid = !boxes || boxes->primary_type == "grid";
  heif_register_decoder(o->ctx.get(), grid ? &hevc::TILE : &hevc::PICTURE);
  return o;
}

// Copies the metadata blocks of one type and, if `content_type` is given, of that content type.
// More than 64 blocks count as none; a block that is empty, over 64 MiB or unreadable is left out
// without an error.
std::vector<std::string> metadata_blocks(heif_image_handle* h, const char* type, const char* content_type = nullptr) {
  std::vector<std::string> out;
  const int n = heif_image_handle_get_number_of_metadata_blocks(h, type);
  if (n <= 0 || n > 64) return out;
  std::vector<heif_item_id> ids(static_cast<size_t>(n));
  heif_image_handle_get_list_of_metadata_block_IDs(h, type, ids.data(), n);
  for (heif_item_id id : ids) {
    if (content_type) {
      const char* ct = heif_image_handle_get_metadata_content_type(h, id);
      if (!ct || std::strcmp(ct, content_type) != 0) continue;
    }
    const size_t size = heif_image_handle_get_metadata_size(h, id);
    if (size == 0 || size > 64 * 1024 * 1024) continue;
    std::string data(size, '\0');
    if (heif_image_handle_get_metadata(h, id, data.data()).code == heif_error_Ok) out.push_back(std::move(data));
  }
  return out;
}

// The TIFF block of a HEIF "Exif" item: after a 4-byte offset to its header.
std::optional<std::string> exif_tiff(heif_image_handle* h) {
  for (const auto& block : metadata_blocks(h, "Exif")) {
    if (block.size() < 8) continue;
    const uint64_t skip = be_at(block, 0, 4);
    // At least the eight bytes of a TIFF header must follow. With an offset of 6, as when "Exif"
    // and two zeros come first, the TIFF data begins at byte 10.
    if (4 + skip + 8 > block.size()) continue;
    return block.substr(static_cast<size_t>(4 + skip));
  }
  return std::nullopt;
}

// Empty when the picture has no embedded ICC profile, such as one described by colour codes alone,
// or when the profile is over 16 MiB.
std::string icc_of(heif_image_handle* h) {
  const heif_color_profile_type t = heif_image_handle_get_color_profile_type(h);
  if (t != heif_color_profile_type_prof && t != heif_color_profile_type_rICC) return {};
  const size_t size = heif_image_handle_get_raw_color_profile_size(h);
  if (size == 0 || size > 16 * 1024 * 1024) return {};
  std::string icc(size, '\0');
  if (heif_image_handle_get_raw_color_profile(h, icc.data()).code != heif_error_Ok) return {};
  return icc;
}

// ffmpeg's names for the standard colour codes. A code without a name here, such as 2
// (unspecified), gives null, and heif_document then leaves the field out.
const char* primaries_name(int code) {
  switch (code) {
    case 1: return "bt709";
    case 4: return "bt470m";
    case 5: return "bt470bg";
    case 6: return "smpte170m";
    case 7: return "smpte240m";
    case 8: return "film";
    case 9: return "bt2020";
    case 10: return "smpte428";
    case 11: return "smpte431";
    case 12: return "smpte432";
    case 22: return "jedec-p22";
    default: return nullptr;
  }
}
// Codes 16 and 18 are the HDR curves, PQ and HLG.
const char* transfer_name(int code) {
  switch (code) {
    case 1: return "bt709";
    case 4: return "gamma22";
    case 5: return "gamma28";
    case 6: return "smpte170m";
    case 7: return "smpte240m";
    case 8: return "linear";
    case 9: return "log100";
    case 10: return "log316";
    case 11: return "iec61966-2-4";
    case 12: return "bt1361e";
    case 13: return "iec61966-2-1";
    case 14: return "bt2020-10";
    case 15: return "bt2020-12";
    case 16: return "smpte2084";
    case 17: return "smpte428";
    case 18: return "arib-std-b67";
    default: return nullptr;
  }
}
// Here 0 is a real value, RGB stored without a matrix, and not "missing".
const char* matrix_name(int code) {
  switch (code) {
    case 0: return "gbr";
    case 1: return "bt709";
    case 4: return "fcc";
    case 5: return "bt470bg";
    case 6: return "smpte170m";
    case 7: return "smpte240m";
    case 8: return "ycgco";
    case 9: return "bt2020nc";
    case 10: return "bt2020c";
    case 11: return "smpte2085";
    case 12: return "chroma-derived-nc";
    case 13: return "chroma-derived-c";
    case 14: return "ictcp";
    default: return nullptr;
  }
}

// ffmpeg's name of a planar picture of this chroma format, depth and alpha.
std::string pix_fmt_of(int chroma, int depth, bool alpha) {
  // Only depths above 8 add a suffix: 4:2:0 at 10 bits is "yuv420p10le", at 8 bits "yuv420p".
  const std::string bits = depth > 8 ? std::to_string(depth) + "le" : "";
  // Grey with alpha has one deep name here, "ya16le", whatever the exact depth.
  if (chroma == 0) return alpha ? (depth > 8 ? "ya16le" : "ya8") : "gray" + bits;
  static const char* SUB[] = {"", "420", "422", "444"};
  return std::string(alpha ? "yuva" : "yuv") + SUB[std::clamp(chroma, 1, 3)] + "p" + bits;
}

}  // namespace

bool heif_supported() { return true; }

// Draws on both layers: brands, profile, chroma format and turn come from the box walker; size,
// depth, colour and metadata from libheif. No pixels are decoded.
std::optional<Json> heif_document(const std::string& path, std::string* error) {
  auto boxes = heif_boxes(path);
  if (!boxes) {
    if (error) *error = "File is corrupt or incomplete";
    return std::nullopt;
  }
  auto o = open_heif(path, error);
  if (!o) return std::nullopt;
  heif_image_handle* h = o->handle;
  // A grid's type does not tell the codec, so the "avif" brand decides for it. A primary item of
  // type "hvc1" stays HEVC even in a file that lists that brand.
  const bool av1 =
      boxes->primary_type == "av01" ||
      (boxes->primary_type != "hvc1" && std::find(boxes->compatible_brands.begin(), boxes->compatible_brands.end(),
                                                  "avif") != boxes->compatible_brands.end());
  // libheif answers with a negative number when the depth is unknown.
  const int depth = std::max(1, heif_image_handle_get_luma_bits_per_pixel(h));
  const bool alpha = heif_image_handle_has_alpha_channel(h) != 0;
  Json stream = Json::object();
  stream["index"] = 0;
  stream["codec_name"] = av1 ? "av1" : "hevc";
  stream["codec_long_name"] = av1 ? "Alliance for Open Media AV1" : "H.265 / HEVC (High Efficiency Video Coding)";
  if (boxes->profile) stream["profile"] = *boxes->profile;
  stream["codec_type"] = "video";
  // The stored size, before the turn; the turn itself is reported as side data below.
  stream["width"] = heif_image_handle_get_ispe_width(h);
  stream["height"] = heif_image_handle_get_ispe_height(h);
  stream["pix_fmt"] = pix_fmt_of(boxes->chroma_format.value_or(1), depth, alpha);
  stream["bits_per_raw_sample"] = std::to_string(depth);
  heif_color_profile_nclx* nclx = nullptr;
  if (heif_image_handle_get_nclx_color_profile(h, &nclx).code == heif_error_Ok && nclx) {
    stream["color_range"] = nclx->full_range_flag ? "pc" : "tv";
    if (const char* m = matrix_name(nclx->matrix_coefficients)) stream["color_space"] = m;
    if (const char* t = transfer_name(nclx->transfer_characteristics)) stream["color_transfer"] = t;
    if (const char* p = primaries_name(nclx->color_primaries)) stream["color_primaries"] = p;
    // libheif allocated the profile for this call, so it is freed here.
    heif_nclx_color_profile_free(nclx);
  }
  stream["disposition"] = Json::object();
  Json frame = Json::object();
  frame["stream_index"] = 0;
  Json tags = Json::object();
  if (auto tiff = exif_tiff(h))
    if (auto exif = exif_block_tags(*tiff))
      for (const auto& [k, v] : exif->tags) tags[k] = v;
  // Takes the first XMP packet and ignores further ones.
  for (const auto& xmp : metadata_blocks(h, "mime", "application/rdf+xml")) {
    tags["XML:com.adobe.xmp"] = xmp;
    break;
  }
  if (!tags.empty()) frame["tags"] = tags;
  // ffprobe gives turns between -180 and 180, so 270 is written as 270 - 360 = -90.
  Json side = Json::array();
  // The displayed turn is the file's own ("irot"); an EXIF orientation inside a HEIF file is not applied.
  if (boxes->rotation != 0)
    side.push_back(Json{{"side_data_type", "3x3 displaymatrix"},
                        {"rotation", boxes->rotation > 180 ? boxes->rotation - 360 : boxes->rotation}});
  if (const std::string icc = icc_of(h); !icc.empty()) {
    Json entry{{"side_data_type", "ICC profile"}};
    if (auto name = _media_info_icc_name(icc)) entry["name"] = *name;
    side.push_back(entry);
  }
  if (!side.empty()) frame["side_data_list"] = side;
  // Joined without separators, as ffprobe prints them: "mif1heic".
  std::string brands;
  for (const auto& b : boxes->compatible_brands) brands += b;
  Json format{{"filename", path},
              {"nb_streams", 1},
              {"format_name", av1 ? "avif" : "heif"},
              {"format_long_name", av1 ? "AVIF (AV1 Image File Format)" : "HEIF (High Efficiency Image File Format)"},
              {"size", std::to_string(o->bytes.size())},
              {"tags", Json{{"major_brand", boxes->major_brand},
                            {"minor_version", std::to_string(boxes->minor_version)},
                            {"compatible_brands", brands}}}};
  return Json{{"streams", Json::array({stream})}, {"frames", Json::array({frame})}, {"format", format}};
}

namespace {
// The YCbCr 4:2:0 planes of an opaque 8-bit picture; none for any other.
std::optional<HeifPixels> jpeg_planes_of(heif_image_handle* h) {
  if (heif_image_handle_has_alpha_channel(h) || heif_image_handle_get_luma_bits_per_pixel(h) != 8 ||
      heif_image_handle_get_chroma_bits_per_pixel(h) != 8)
    return std::nullopt;
  // libheif hands YCbCr out as BT.601 in full range whatever the file's matrix and range (it converts a
  // BT.709 or limited-range picture on the way): JPEG's own.
  heif_image* img = nullptr;
  heif_error e = heif_decode_image(h, &img, heif_colorspace_YCbCr, heif_chroma_420, nullptr);
  std::unique_ptr<heif_image, void (*)(const heif_image*)> image(img, heif_image_release);
  // Returning nothing makes heif_pixels go on to its RGB path, so no error is set here.
  if (e.code != heif_error_Ok || !img || heif_image_get_chroma_format(img) != heif_chroma_420) return std::nullopt;
  HeifPixels out;
  out.width = heif_image_get_width(img, heif_channel_Y);
  out.height = heif_image_get_height(img, heif_channel_Y);
  if (out.width <= 0 || out.height <= 0) return std::nullopt;
  out.pix_fmt = "yuvj420p";
  // Odd sizes round up: a picture of 5 x 3 has chroma planes of 3 x 2, in all 15 + 2 * 6 = 27
  // bytes.
  const size_t cw = (static_cast<size_t>(out.width) + 1) / 2, ch = (static_cast<size_t>(out.height) + 1) / 2;
  const size_t luma = static_cast<size_t>(out.width) * static_cast<size_t>(out.height);
  out.pixels.resize(luma + 2 * cw * ch);
  size_t at = 0;
  for (auto [channel, w, rows] :
       {std::tuple{heif_channel_Y, static_cast<size_t>(out.width), static_cast<size_t>(out.height)},
        std::tuple{heif_channel_Cb, cw, ch}, std::tuple{heif_channel_Cr, cw, ch}}) {
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(img, channel, &stride);
    // The buffer was sized from the luma plane, so a chroma plane of another size would not fit
    // its place.
    if (!plane || stride <= 0 || static_cast<size_t>(stride) < w ||
        heif_image_get_width(img, channel) != static_cast<int>(w) ||
        heif_image_get_height(img, channel) != static_cast<int>(rows))
      return std::nullopt;
    // `at` runs on from plane to plane, which packs Y, Cb and Cr one after another without
    // padding.
    for (size_t y = 0; y < rows; ++y, at += w) std::memcpy(out.pixels.data() + at, plane + y * stride, w);
  }
  return out;
}
}  // namespace

// Tries the JPEG planes first if asked, and otherwise, or when the picture does not suit them,
// decodes to interleaved RGB or RGBA. The rows of the result are packed, whatever stride libheif
// used.
std::optional<HeifPixels> heif_pixels(const std::string& path, bool keep_depth, std::string* error, bool jpeg_planes) {
  auto o = open_heif(path, error);
  if (!o) return std::nullopt;
  heif_image_handle* h = o->handle;
  if (jpeg_planes) {
    if (auto planes = jpeg_planes_of(h)) {
      planes->icc = icc_of(h);
      planes->exif = exif_upright(exif_tiff(h).value_or(""));
      return planes;
    }
  }
  const bool alpha = heif_image_handle_has_alpha_channel(h) != 0;
  // Sixteen-bit output needs both the caller's wish and a source deeper than 8 bits; `keep_depth`
  // on an 8-bit picture still gives 8.
  const bool deep = keep_depth && heif_image_handle_get_luma_bits_per_pixel(h) > 8;
  std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> options(heif_decoding_options_alloc(),
                                                                                   heif_decoding_options_free);
  if (options) options->convert_hdr_to_8bit = deep ? 0 : 1;
  // Big-endian samples, the order in which PNG stores them, so encode_png can copy them unchanged.
  const heif_chroma chroma = deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_BE : heif_chroma_interleaved_RRGGBB_BE)
                                  : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* img = nullptr;
  heif_error e = heif_decode_image(h, &img, heif_colorspace_RGB, chroma, options.get());
  std::unique_ptr<heif_image, void (*)(const heif_image*)> image(img, heif_image_release);
  if (e.code != heif_error_Ok || !img) {
    if (error) *error = "This image couldn't be decoded.";
    return std::nullopt;
  }
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
  const int w = heif_image_get_width(img, heif_channel_interleaved);
  const int hgt = heif_image_get_height(img, heif_channel_interleaved);
  const size_t channels = alpha ? 4 : 3, sample = deep ? 2 : 1;
  const size_t row = static_cast<size_t>(w) * channels * sample;
  if (!plane || w <= 0 || hgt <= 0 || stride <= 0 || static_cast<size_t>(stride) < row) {
    if (error) *error = "This image couldn't be decoded.";
    return std::nullopt;
  }
  HeifPixels out;
  out.width = w;
  out.height = hgt;
  out.depth = deep ? 16 : 8;
  out.alpha = alpha;
  out.pix_fmt = deep ? (alpha ? "rgba64be" : "rgb48be") : (alpha ? "rgba" : "rgb24");
  out.pixels.resize(row * static_cast<size_t>(hgt));
  for (int y = 0; y < hgt; ++y)
    std::memcpy(out.pixels.data() + static_cast<size_t>(y) * row, plane + static_cast<size_t>(y) * stride, row);
  if (deep) {
    // Samples of 10 or 12 bits widened to 16 bits, the top bits repeated below.
    const int bits = std::clamp(heif_image_get_bits_per_pixel_range(img, heif_channel_interleaved), 9, 16);
    std::string& px = out.pixels;
    for (size_t i = 0; i + 1 < px.size(); i += 2) {
      const unsigned v = (static_cast<unsigned char>(px[i]) << 8) | static_cast<unsigned char>(px[i + 1]);
      // At 10 bits 1023 becomes 65472 + 63 = 65535 and 512 becomes 32768 + 32 = 32800, so full
      // white stays full white. The clamp to 9 bits or more keeps the second shift from going
      // negative.
      const unsigned wide = (v << (16 - bits)) | (v >> (2 * bits - 16));
      px[i] = static_cast<char>((wide >> 8) & 0xFF);
      px[i + 1] = static_cast<char>(wide & 0xFF);
    }
  }
  out.icc = icc_of(h);
  out.exif = exif_upright(exif_tiff(h).value_or(""));
  return out;
}

std::optional<std::string> heif_png(const std::string& path, bool keep_depth, std::string* error) {
  auto p = heif_pixels(path, keep_depth, error);
  if (!p) return std::nullopt;
  // The same packed row length that heif_pixels used, passed on as the stride.
  const size_t row = static_cast<size_t>(p->width) * (p->alpha ? 4 : 3) * (p->depth > 8 ? 2 : 1);
  return encode_png(p->width, p->height, p->depth, p->alpha, p->pixels, row, p->icc, p->exif);
}

#else

// The build without libheif. The box walker and encode_png above still work in it; the three
// functions below fail with a message.
bool heif_supported() { return false; }

std::optional<Json> heif_document(const std::string&, std::string* error) {
  if (error) *error = "HEIF pictures cannot be read by this build of Tarv";
  return std::nullopt;
}

std::optional<HeifPixels> heif_pixels(const std::string&, bool, std::string* error, bool) {
  if (error) *error = "HEIF pictures cannot be read by this build of Tarv";
  return std::nullopt;
}

std::optional<std::string> heif_png(const std::string&, bool, std::string* error) {
  if (error) *error = "HEIF pictures cannot be read by this build of Tarv";
  return std::nullopt;
}

#endif

}  // namespace tarv::mediainfo
