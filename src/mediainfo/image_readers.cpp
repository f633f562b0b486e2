/*
 * Pulls facts out of picture files by walking their container structure, without decoding pixels:
 * GIF, PNG, WebP, BMP, JPEG, ICC profiles, TIFF-based RAW, EXIF blocks, XMP packets and cursors.
 * The parsing sits in functions that take a byte view or a Source, and the functions that take a
 * path mostly open the file as a regular one, read a bounded head or seek in it, and hand over to
 * those parsers. JPEG paths go through jpeg_head, which reads a longer head until the parser is
 * satisfied. Parsers check positions against the bytes they hold, so a cut file generally gives a
 * partial record or no value. Views point into the caller's buffer, which must outlive the parse.
 */
#include "mediainfo/image_readers.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <variant>

#include "foundation/os_files.h"
#include "mediainfo/text_util.h"

namespace tarv::mediainfo {

namespace {

// The cast matters because char may be signed: byte 0xFF must come out as 255, not -1. There is no
// bounds check here, so each caller has to prove p < d.size() first.
uint8_t at(Bytes d, uint64_t p) { return static_cast<uint8_t>(d[static_cast<size_t>(p)]); }

// Little-endian value from the bytes that remain at p (0 when none remain).
uint64_t le_partial(Bytes d, uint64_t p, int width) {
  // Bytes that are missing count as zero high bytes: with 34 12 left and a width of 4, the result
  // is 0x1234.
  uint64_t v = 0;
  for (int k = 0; k < width; ++k) {
    if (p + k >= d.size()) break;
    v |= static_cast<uint64_t>(at(d, p + k)) << (8 * k);
  }
  return v;
}
// Big-endian counterpart of le_partial. A cut field is the number formed by the bytes that remain,
// not one padded on the right: 12 34 with a width of 4 gives 0x1234, not 0x12340000. Callers that
// need the whole field must check the size themselves, as TiffWalk::u does.
uint64_t be_partial(Bytes d, uint64_t p, int width) {
  uint64_t v = 0;
  int got = 0;
  for (int k = 0; k < width; ++k) {
    if (p + k >= d.size()) break;
    v = (v << 8) | at(d, p + k);
    ++got;
  }
  return got ? v : 0;
}
// A view of at most `len` bytes, clamped to what exists. The early return makes the subtraction
// safe from wrapping, and clamping against the remainder rather than computing from + len means
// that a huge declared length cannot overflow. The result shares d's memory.
Bytes cut(Bytes d, uint64_t from, uint64_t len) {
  if (from >= d.size()) return {};
  uint64_t n = std::min<uint64_t>(len, d.size() - from);
  return d.substr(static_cast<size_t>(from), static_cast<size_t>(n));
}
// Under the default rounding mode, halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes
// 4, where std::round would give 3 and 4.
int64_t round_even(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

// Skips GIF data sub-blocks from p: size bytes up to a 0, then the 0 itself.
void gif_skip_sub_blocks(Bytes d, uint64_t& p) {
  while (p < d.size() && at(d, p) != 0) p += static_cast<uint64_t>(at(d, p)) + 1;
  // This also runs when the data ended before a 0 was found, so p can end up past d.size().
  // Callers must test p again before reading, which their loop conditions do.
  p += 1;
}

// Offset of the first block after the header: 6 bytes of signature and version, 7 of screen
// descriptor, then the global colour table if bit 7 of the packed byte is set. The low three bits
// give its length: packed 0xF7 means 2^(7+1) = 256 colours of 3 bytes, so blocks start at 13 + 768
// = 781. is_gif must have passed, since byte 10 is read unchecked.
uint64_t gif_start(Bytes d) {
  uint64_t p = 13;
  uint8_t packed = at(d, 10);
  if (packed & 0x80) p += 3ULL * (1ULL << ((packed & 7) + 1));
  return p;
}

// The 13 bytes are the header and screen descriptor that gif_start relies on. The version after
// "GIF" is not examined, so 87a and 89a are treated alike.
bool is_gif(Bytes d) { return d.size() >= 13 && d.substr(0, 3) == "GIF"; }

}  // namespace

namespace {

// Opens only a regular file: O_NONBLOCK so that a FIFO or device swapped in never blocks the open, then
// fstat decides before any byte is read; blocking reads again for the file itself. `size` gets its length
// when asked for (0 when unknown).
std::FILE* open_regular_file(const std::string& path, uint64_t* size = nullptr) {
  // The descriptor belongs to this function until a stream takes it over, so it is closed here if
  // no stream can be made. After that the caller's fclose releases both.
  int fd = foundation::open_regular_for_reading(foundation::path_from_utf8(path));
  if (fd < 0) return nullptr;
  if (size) {
    auto st = foundation::file_status(fd);
    *size = st ? st->size : 0;
  }
  std::FILE* f = foundation::stream_from_descriptor(fd, "rb");
  if (!f) foundation::close_file(fd);
  return f;
}

}  // namespace

// Reads up to `max_bytes` from the start. A file that is shorter gives what it has, and an empty
// one gives an empty string; no value means that it could not be opened or that a read failed.
// Parsers therefore have to cope with a head that stops in the middle of a structure.
std::optional<std::string> read_file_head(const std::string& path, size_t max_bytes) {
  uint64_t size = 0;
  std::FILE* f = open_regular_file(path, &size);
  if (!f) return std::nullopt;
  std::string buf;
  // One buffer of the file's length (and a byte to see its end) rather than steps that each copy and
  // zero-fill the bytes again: memory touched for the first time is much of what a report costs in a
  // process just started. A file that grows meanwhile is read on in steps.
  size_t chunk = size ? static_cast<size_t>(std::min<uint64_t>(size + 1, max_bytes)) : size_t{1} << 16;
  bool failed = false;
  while (buf.size() < max_bytes) {
    // The buffer grows by what is wanted and is then cut back to what arrived, so its size is the
    // number of real bytes at each turn of the loop.
    size_t want = std::min(chunk, max_bytes - buf.size());
    size_t old = buf.size();
    buf.resize(old + want);
    size_t got = std::fread(buf.data() + old, 1, want, f);
    buf.resize(old + got);
    // fread returns fewer bytes than asked at the end of the file and on an error alike, and
    // ferror tells the two apart. With a known length the first request is one byte longer than
    // the file, so this test normally ends the loop after a single read.
    if (got < want) {
      failed = std::ferror(f) != 0;
      break;
    }
    // Steps double up to 4 MiB. With an unknown length they run 64 KiB, 128 KiB, 256 KiB and so
    // on.
    chunk = std::min<size_t>(chunk * 2, 1 << 22);
  }
  std::fclose(f);
  if (failed) return std::nullopt;
  return buf;
}

// ---------------------------------------------------------------- GIF

std::optional<bool> gif_has_transparency_bytes(Bytes d) {
  // Answers from the first graphic control extension that is long enough, or false when an image
  // comes before one. No value means undecided: not a GIF, an unexpected block, or the bytes ran
  // out before either was met.
  if (!is_gif(d)) return std::nullopt;
  uint64_t p = gif_start(d);
  while (p < d.size()) {
    uint8_t b = at(d, p);
    if (b == 0x21) {
      if (p + 1 >= d.size()) return std::nullopt;
      uint8_t label = at(d, p + 1);
      p += 2;
      if (label == 0xF9) {
        if (p >= d.size()) return std::nullopt;
        // p stands on the sub-block's length byte, and the flags follow it. A control block
        // shorter than 4 bytes is passed over like other extensions.
        if (at(d, p) >= 4) {
          if (p + 1 >= d.size()) return std::nullopt;
          // Bit 0 of the flags says that a transparent colour index is in use.
          return (at(d, p + 1) & 1) != 0;
        }
      }
      gif_skip_sub_blocks(d, p);
    } else if (b == 0x2C) {
      // An image descriptor without a control extension before it: the first frame has no
      // transparent colour.
      return false;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Walks the blocks once, gathering the frame count, the delay of each frame and the loop count.
// `frames` and `delays` grow together, one entry for each image descriptor. Data that stops or
// turns unreadable after at least one frame still gives the record of what was seen.
std::optional<GifInfo> gif_info_bytes(Bytes d) {
  if (!is_gif(d)) return std::nullopt;
  GifInfo info;
  // A control extension precedes the image it applies to, so its delay waits here for the next
  // descriptor and is then cleared. An image without its own extension must not inherit the delay
  // of the one before.
  std::optional<int> pending;
  uint64_t p = gif_start(d);
  while (p < d.size()) {
    uint8_t b = at(d, p);
    if (b == 0x21) {
      if (p + 1 >= d.size()) break;
      uint8_t label = at(d, p + 1);
      p += 2;
      if (p >= d.size()) break;
      if (label == 0xF9 && at(d, p) >= 4) {
        // After the length byte at p come the flags at p + 1 and the delay at p + 2, in hundredths
        // of a second.
        pending = static_cast<int>(le_partial(d, p + 2, 2));
      } else if (label == 0xFF && at(d, p) == 11 && p + 12 <= d.size()) {
        // An application extension: the 11-byte identifier fills its first sub-block. The second
        // has its length at p + 12, its kind at p + 13 (1 for looping) and the 16-bit loop count
        // at p + 14.
        Bytes id = d.substr(static_cast<size_t>(p + 1), 11);
        if ((id == "NETSCAPE2.0" || id == "ANIMEXTS1.0") && p + 13 < d.size() && at(d, p + 12) >= 3 &&
            at(d, p + 13) == 1)
          info.loop = static_cast<int>(le_partial(d, p + 14, 2));
      }
      gif_skip_sub_blocks(d, p);
    } else if (b == 0x2C) {
      // Counted as soon as the descriptor's first byte is seen, so a last frame cut off by the end
      // of the head still counts.
      info.frames += 1;
      int delay = pending.value_or(0);
      // Delays of 0 or 1 hundredths are recorded as 10, the way browsers play them; 2 and above
      // are kept.
      info.delays.push_back(delay < 2 ? 10 : delay);
      pending.reset();
      if (p + 9 >= d.size()) break;
      uint8_t packed = at(d, p + 9);
      // The descriptor is 10 bytes with its introducer, and the last of them tells whether a local
      // colour table follows, sized as in gif_start. Then comes one byte for the LZW code size,
      // before the data sub-blocks.
      p += 10;
      if (packed & 0x80) p += 3ULL * (1ULL << ((packed & 7) + 1));
      p += 1;
      gif_skip_sub_blocks(d, p);
    } else {
      // The trailer 0x3B ends the walk here, and so does a byte that starts no known block.
      break;
    }
  }
  if (info.frames == 0) return std::nullopt;
  return info;
}

std::optional<bool> _media_info_gif_has_transparency(const std::string& path) {
  auto head = read_file_head(path, GIF_TRANSPARENCY_HEAD_BYTES);
  if (!head) return std::nullopt;
  return gif_has_transparency_bytes(*head);
}

// Frames that start beyond the bytes read are not counted, so for a file longer than the bound the
// count covers its head alone.
std::optional<GifInfo> _media_info_gif_info(const std::string& path) {
  auto head = read_file_head(path, GIF_INFO_HEAD_BYTES);
  if (!head) return std::nullopt;
  return gif_info_bytes(*head);
}

// ---------------------------------------------------------------- PNG

namespace {
constexpr char PNG_SIG[] = "\x89PNG\r\n\x1a\n";

// Random-access reads over either a memory buffer or an open file.
struct Source {
  // With no `file`, reads come from `mem`. The stream is borrowed: whoever opened it closes it
  // after the walk.
  Bytes mem;
  std::FILE* file = nullptr;
  // Set by a failed seek or read and not cleared again. Reaching the end of the data is not an
  // error; it shows as a string shorter than requested, so walks have to test both.
  bool error = false;
  std::string read(uint64_t pos, uint64_t n) {
    if (!file) return std::string(cut(mem, pos, n));
    std::string out;
    if (fseeko(file, static_cast<off_t>(pos), SEEK_SET) != 0) {
      error = true;
      return out;
    }
    // The memory is taken before a byte is read, so callers must bound `n` and not pass a length
    // straight from the file.
    out.resize(static_cast<size_t>(n));
    size_t got = std::fread(out.data(), 1, out.size(), file);
    if (got < out.size() && std::ferror(file)) error = true;
    out.resize(got);
    return out;
  }
};

// Looks for a tRNS chunk, which PNG places before the image data, so the walk can stop at the
// first IDAT. A wrong signature, a cut file and a read error all answer false as well.
bool png_trns_walk(Source& s) {
  if (s.read(0, 8) != std::string(PNG_SIG, 8)) return false;
  uint64_t pos = 8;
  while (true) {
    std::string h = s.read(pos, 8);
    if (h.size() < 8 || s.error) return false;
    uint64_t len = be_partial(h, 0, 4);
    std::string_view type(h.data() + 4, 4);
    if (type == "tRNS") return true;
    if (type == "IDAT" || type == "IEND") return false;
    // A chunk is 4 bytes of length, 4 of type, the data and a 4-byte CRC. An IHDR of 13 bytes at
    // position 8 puts the next chunk at 8 + 25 = 33. The step is at least 12, so the walk moves
    // forward even over empty chunks.
    pos += 8 + len + 4;
  }
}

// One pass over the chunks for both animated and still pictures. A read error gives no value,
// whereas a file that ends early gives whatever the chunks up to there said. The CRCs are not
// checked.
std::optional<PngInfo> png_info_walk(Source& s) {
  PngInfo info;
  if (s.read(0, 8) != std::string(PNG_SIG, 8) || s.error) return std::nullopt;
  uint64_t pos = 8;
  bool after_image = false;
  // The cap bounds the work on a file made of a huge number of tiny chunks.
  for (int chunks = 0; chunks < 1000000; ++chunks) {
    std::string h = s.read(pos, 8);
    if (s.error) return std::nullopt;
    if (h.size() < 8) break;
    uint64_t len = be_partial(h, 0, 4);
    std::string type = h.substr(4, 4);
    if (type == "IEND") break;
    if (type == "IDAT") {
      // An animation's frame controls and data follow the first image, and an eXIf chunk may (ImageMagick
      // writes it there): only they are read from here on.
      if (info.frames == 0 && info.exif) break;
      after_image = true;
    }
    // Chunks outside this list are stepped over by their length alone. sRGB is handled below but
    // not listed, because its mere presence is the fact that is recorded.
    bool needed = type == "IHDR" || type == "pHYs" || type == "iCCP" || type == "eXIf" || type == "iTXt" ||
                  type == "acTL" || type == "fcTL";
    if (after_image && type != "fcTL" && type != "eXIf") needed = false;
    std::string data;
    if (needed) {
      // Only the chunks we use are read, and each at most up to a fixed bound.
      data = s.read(pos + 8, std::min<uint64_t>(len, PNG_CHUNK_READ_MAX_BYTES));
      if (s.error) return std::nullopt;
    }
    // Moves by the declared length, not by data.size(): a chunk longer than the read bound was
    // read in part, but the next header still lies behind all of it.
    pos += 8 + len + 4;
    if (type == "IHDR" && data.size() >= 13) {
      // The last of IHDR's 13 bytes is the interlace method, where 1 is Adam7.
      info.interlaced = static_cast<uint8_t>(data[12]) == 1;
    } else if (type == "pHYs" && data.size() >= 9 && static_cast<uint8_t>(data[8]) == 1) {
      // Unit 1 in byte 8 means pixels per metre, and an inch is 0.0254 m: 2835 pixels per metre
      // give 72.009, recorded as 72. A zero on either axis leaves the density unset.
      uint64_t x = be_partial(data, 0, 4), y = be_partial(data, 4, 4);
      if (x != 0 && y != 0) info.dpi = std::make_pair(round_even(x * 0.0254), round_even(y * 0.0254));
    } else if (type == "iCCP") {
      // iCCP holds the profile's name, a zero byte, one byte for the compression method and then
      // the zlib stream, hence the start at zero + 2. Without the zero byte the whole data is
      // taken as the name and no profile is read.
      size_t zero = data.find('\0');
      std::string name = zero == std::string::npos ? data : data.substr(0, zero);
      if (name.empty()) info.iccName.reset();
      else info.iccName = latin1_to_utf8(name);
      if (zero != std::string::npos && zero + 2 <= data.size()) {
        // A damaged profile, or one that inflates beyond the bound, leaves `icc` unset while the
        // name already recorded stays.
        auto inflated = zlib_inflate_bounded(Bytes(data).substr(zero + 2), PNG_ICC_INFLATE_MAX_BYTES);
        if (inflated) info.icc = std::move(*inflated);
      }
    } else if (type == "sRGB") {
      info.srgb = true;
    } else if (type == "eXIf" && !info.exif) {
      info.exif = data;
    } else if (type == "iTXt" && data.rfind(std::string("XML:com.adobe.xmp\0", 18), 0) == 0 && !info.xmp) {
      // Keyword, compression flag and method, then a language tag and a translated keyword, each ended by 0.
      const size_t flag = 18;
      // The flag is at 18 and the method at 19, so the language tag starts at 20. If either of the
      // two closing zeros is missing, the text's start is unknown and the packet is skipped.
      if (data.size() > flag + 2) {
        size_t lang_end = data.find('\0', flag + 2);
        size_t key_end = lang_end == std::string::npos ? lang_end : data.find('\0', lang_end + 1);
        if (key_end != std::string::npos) {
          Bytes text = Bytes(data).substr(key_end + 1);
          // Flag 0 means that the text is stored plainly; otherwise it is a zlib stream, subject
          // to the same output bound as the profile.
          if (data[flag] == 0) info.xmp = std::string(text);
          else if (auto inflated = zlib_inflate_bounded(text, PNG_ICC_INFLATE_MAX_BYTES)) info.xmp = *inflated;
        }
      }
    } else if (type == "acTL" && data.size() >= 8) {
      // Both counts are unsigned 32-bit values in the file, and the cap makes them fit an int. The
      // frame count must be known before the frame controls: fcTL chunks are ignored while it is
      // 0, and no more durations are kept than it announces.
      info.frames = static_cast<int>(std::min<uint64_t>(be_partial(data, 0, 4), 1000000));
      info.loop = static_cast<int>(std::min<uint64_t>(be_partial(data, 4, 4), 1000000));
    } else if (type == "fcTL" && data.size() >= 26 && info.frames > 0 &&
               info.durations.size() < static_cast<size_t>(info.frames)) {
      // The delay is a fraction of a second; a denominator of 0 means hundredths.
      const uint64_t num = be_partial(data, 20, 2), den = be_partial(data, 22, 2);
      // Recorded in milliseconds: 1/25 gives 40, and 5 with a denominator of 0 is read as 5/100
      // and gives 50.
      info.durations.push_back(round_even(1000.0 * static_cast<double>(num) / static_cast<double>(den ? den : 100)));
    }
  }
  return info;
}
}  // namespace

// Inflates a whole zlib stream, or gives nothing at all: empty input, corrupt or cut data, output
// above `max_out` and a stream that holds no bytes all return no value. Callers therefore do not
// see a partial result.
std::optional<std::string> zlib_inflate_bounded(Bytes data, size_t max_out) {
  if (data.empty()) return std::nullopt;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // zlib counts its input in a 32-bit uInt, so longer input is clamped rather than allowed to
  // wrap.
  zs.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), 0x7FFFFFFF));
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof buf - zs.avail_out;
    // Tested before the append, so `out` does not grow beyond the bound. Z_MEM_ERROR serves here
    // as a mark of failure for the check after the loop.
    if (out.size() + produced > max_out) {
      rc = Z_MEM_ERROR;
      break;
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) break;
    // Z_OK with no output and no input left means that the stream is cut: another turn could not
    // make progress, so the loop has to end here.
    if (produced == 0 && zs.avail_in == 0) {
      rc = Z_BUF_ERROR;
      break;
    }
  }
  // Every exit from the loop leads here, which releases zlib's state before the result is judged.
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || out.empty()) return std::nullopt;
  return out;
}

bool png_has_trns_bytes(Bytes data) {
  Source s{data};
  return png_trns_walk(s);
}
std::optional<PngInfo> png_info_bytes(Bytes data) {
  Source s{data};
  return png_info_walk(s);
}
// A file that cannot be opened answers false, the same as one without the chunk.
bool _media_info_png_has_trns(const std::string& path) {
  std::FILE* f = open_regular_file(path);
  if (!f) return false;
  Source s{{}, f};
  bool r = png_trns_walk(s);
  std::fclose(f);
  return r;
}
// The stream stays open during the whole walk because chunks are fetched by seeking, which spares
// reading the image data in between.
std::optional<PngInfo> _media_info_png_info(const std::string& path) {
  std::FILE* f = open_regular_file(path);
  if (!f) return std::nullopt;
  Source s{{}, f};
  auto r = png_info_walk(s);
  std::fclose(f);
  return r;
}

// ---------------------------------------------------------------- WebP

namespace {
// Takes what the bitstream itself knows, for a still picture and for each frame of an animation. A
// size already recorded is left alone, so the canvas size of a VP8X chunk is not replaced by that
// of a smaller frame. `lossless` becomes true with the first VP8L and stays so.
void webp_bitstream(WebpInfo& w, bool has_vp8x, Bytes kind, Bytes body) {
  if (!w.lossless) w.lossless = kind == "VP8L";
  if (kind == "VP8L" && body.size() >= 5 && at(body, 0) == 0x2F) {
    // After the 0x2F signature come 32 bits: width minus 1 in 14 bits, height minus 1 in 14, then
    // the alpha flag at bit 28. For 800 by 600 the lower 28 bits are 599 << 14 | 799 = 0x95C31F.
    uint64_t bits = le_partial(body, 1, 4);
    if (!w.width) {
      w.width = static_cast<int64_t>((bits & 0x3FFF) + 1);
      w.height = static_cast<int64_t>(((bits >> 14) & 0x3FFF) + 1);
    }
    // With a VP8X chunk its own alpha flag stands for the whole file, and a single frame must not
    // override it.
    if (!has_vp8x) w.alpha = (bits >> 28) & 1;
  } else if (kind == "VP8 " && body.size() >= 10 && !w.width) {
    // A lossy key frame starts with a 3-byte tag and a 3-byte start code, then two 16-bit fields.
    // Their top two bits are scaling hints, so the mask keeps the 14 bits of size.
    w.width = static_cast<int64_t>(le_partial(body, 6, 2) & 0x3FFF);
    w.height = static_cast<int64_t>(le_partial(body, 8, 2) & 0x3FFF);
  }
}
}  // namespace

// Walks the RIFF chunks from offset 12, behind "RIFF", the file length and "WEBP". The RIFF length
// is not consulted; the bytes at hand end the walk. A chunk cut by the end is still looked at with
// what remains of it, and the size tests decide whether that is enough.
std::optional<WebpInfo> webp_info_bytes(Bytes d) {
  if (d.size() < 20 || d.substr(0, 4) != "RIFF" || d.substr(8, 4) != "WEBP") return std::nullopt;
  WebpInfo w;
  bool has_vp8x = false;
  uint64_t p = 12;
  while (p + 8 <= d.size()) {
    Bytes kind = d.substr(static_cast<size_t>(p), 4);
    uint64_t n = le_partial(d, p + 4, 4);
    Bytes body = cut(d, p + 8, n);
    if (kind == "VP8X" && body.size() >= 10) {
      // From here on webp_bitstream leaves the alpha flag to this chunk. That works because VP8X
      // comes first in the files that have it.
      has_vp8x = true;
      uint8_t flags = at(body, 0);
      w.alpha = (flags & 0x10) != 0;
      w.animated = (flags & 0x02) != 0;
      // The canvas sizes are 24-bit values stored minus one: 799 stands for 800.
      w.width = static_cast<int64_t>(le_partial(body, 4, 3) + 1);
      w.height = static_cast<int64_t>(le_partial(body, 7, 3) + 1);
    } else if (kind == "ICCP") {
      w.icc = std::string(body);
    } else if (kind == "EXIF" && !w.exif) {
      // Some writers keep the JPEG marker's "Exif\0\0" in front of the TIFF block.
      w.exif = std::string(body.substr(0, 6) == Bytes("Exif\0\0", 6) ? body.substr(6) : body);
    } else if (kind == "XMP " && !w.xmp) {
      w.xmp = std::string(body);
    } else if (kind == "ANIM" && body.size() >= 6) {
      // The loop count follows the 4-byte background colour.
      w.loop = static_cast<int>(le_partial(body, 4, 2));
    } else if (kind == "ANMF" && body.size() >= 16) {
      w.frames += 1;
      // An ANMF body opens with 16 bytes of frame header: position, size, the duration in
      // milliseconds as 24 bits at offset 12, then flags. The frame's own chunks start behind it.
      w.durations.push_back(static_cast<int64_t>(le_partial(body, 12, 3)));
      uint64_t q = 16;
      while (q + 8 <= body.size()) {
        Bytes sub = body.substr(static_cast<size_t>(q), 4);
        uint64_t m = le_partial(body, q + 4, 4);
        if (sub == "VP8 " || sub == "VP8L") webp_bitstream(w, has_vp8x, sub, cut(body, q + 8, m));
        // RIFF pads odd chunks to an even length, and the pad byte is not part of the length: 5
        // bytes of data take 8 + 5 + 1 = 14. Without the extra step every later header would be
        // read one byte off.
        q += 8 + m + (m & 1);
      }
    } else if (kind == "VP8 " || kind == "VP8L") {
      webp_bitstream(w, has_vp8x, kind, body);
    }
    p += 8 + n + (n & 1);
  }
  // A lossless still has no ANMF chunk, so its one picture is counted here. A lossy still keeps a
  // frame count of 0.
  if (w.frames == 0 && w.lossless) w.frames = 1;
  return w;
}

std::optional<WebpInfo> _media_info_webp_info(const std::string& path) {
  auto head = read_file_head(path, WEBP_HEAD_BYTES);
  if (!head) return std::nullopt;
  return webp_info_bytes(*head);
}

// ---------------------------------------------------------------- BMP

std::optional<BmpInfo> bmp_info_bytes(Bytes d) {
  // 54 bytes are the 14-byte file header and the 40-byte info header. The path version reads the
  // same amount, so both give the same answer.
  d = d.substr(0, std::min<size_t>(d.size(), 54));
  // 46 bytes reach to the end of the last field used, the vertical density at 42.
  if (d.size() < 46 || d.substr(0, 2) != "BM") return std::nullopt;
  BmpInfo info;
  // Compression 1 and 2 are the run-length forms for 8 and 4 bits per pixel.
  uint64_t comp = le_partial(d, 30, 4);
  info.compression = (comp == 1 || comp == 2) ? "Lossless \xC2\xB7 RLE" : "Uncompressed";
  // The densities are signed pixels per metre. The cast by way of uint32_t restores the sign, so a
  // negative value fails the test below instead of giving a huge density. 3780 per metre gives
  // 96.012, recorded as 96.
  auto x = static_cast<int32_t>(static_cast<uint32_t>(le_partial(d, 38, 4)));
  auto y = static_cast<int32_t>(static_cast<uint32_t>(le_partial(d, 42, 4)));
  if (x > 0 && y > 0) info.dpi = std::make_pair(round_even(x * 0.0254), round_even(y * 0.0254));
  return info;
}

std::optional<BmpInfo> _media_info_bmp_info(const std::string& path) {
  auto head = read_file_head(path, 54);
  if (!head) return std::nullopt;
  return bmp_info_bytes(*head);
}

// ---------------------------------------------------------------- JPEG

const int MEDIA_INFO_JPEG_STD_LUMA[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                          14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                          18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                          49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
// Maps a coefficient's place in the file's zigzag order to its place in rows of eight: entry 2 is
// 8, the first value of the second row.
const int MEDIA_INFO_JPEG_ZIGZAG[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                        12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                        35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                        58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Estimates the quality setting by trying all 100: for each it scales the standard luminance table
// in the way libjpeg does and sums the absolute differences from `table`. The table must be in
// natural order, not zigzag. An encoder with its own tables still gets the nearest number, so the
// result is an estimate.
std::optional<int> _media_info_jpeg_quality(const std::vector<int>& table) {
  if (table.size() != 64) return std::nullopt;
  int best_q = 0;
  int64_t best_err = 0;
  for (int q = 1; q <= 100; ++q) {
    // Quality 50 keeps the standard table (scale 100), 75 halves it and 25 doubles it. The first
    // entry, 16, becomes (16 * 50 + 50) / 100 = 8 at 75 and 32 at 25. At 100 the scale is 0 and
    // the clamp turns every entry into 1.
    int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    int64_t err = 0;
    for (int i = 0; i < 64; ++i) {
      int ref = (MEDIA_INFO_JPEG_STD_LUMA[i] * scale + 50) / 100;
      ref = std::clamp(ref, 1, 255);
      err += std::llabs(static_cast<int64_t>(ref) - table[i]);
    }
    // best_q == 0 means that nothing has been tried yet. The strict comparison lets the lowest
    // quality win a tie.
    if (best_q == 0 || err < best_err) {
      best_q = q;
      best_err = err;
    }
  }
  return best_q;
}

namespace {
// `ended` tells whether the walk stopped at the scan or at a byte that starts no marker, so that more of the
// file would not change the record, rather than at the end of the bytes.
std::optional<JpegInfo> jpeg_info_walk(Bytes d, bool* ended) {
  // Something that is not a JPEG also counts as ended: a longer head would not make it one, so
  // jpeg_head stops after the first read.
  if (ended) *ended = true;
  if (d.size() < 2 || at(d, 0) != 0xFF || at(d, 1) != 0xD8) return std::nullopt;
  if (ended) *ended = false;
  JpegInfo info;
  // Keyed by the segment's sequence number, so the profile is joined in the right order even if
  // its segments are not. A number that appears twice keeps the later part.
  std::map<int, std::string> icc_parts;
  std::optional<std::string> chroma;
  // -1 means that no Adobe marker was seen, which has to stay distinct from transform 0.
  int adobe_transform = -1;
  uint64_t pos = 2;
  while (pos + 4 <= d.size()) {
    if (at(d, pos) != 0xFF) {
      if (ended) *ended = true;
      break;
    }
    uint8_t marker = at(d, pos + 1);
    // These markers stand alone, with no length behind them: start of image, TEM and the restart
    // markers.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    // The length includes its own two bytes but not the marker. A value under 3 leaves no payload,
    // and testing it first keeps size - 2 from wrapping.
    uint64_t size = be_partial(d, pos + 2, 2);
    Bytes body = size < 3 ? Bytes{} : cut(d, pos + 4, size - 2);
    if (marker == 0xDA) {
      if (ended) *ended = true;
      break;
    }
    if (marker == 0xE0 && body.size() >= 12 && body.substr(0, 5) == Bytes("JFIF\0", 5)) {
      // JFIF gives the unit at 7 and the two densities at 8 and 10. Unit 2 is dots per centimetre:
      // 28 gives 71.12, recorded as 71. Unit 0 is only an aspect ratio and gives no density.
      int units = at(body, 7);
      uint64_t h = be_partial(body, 8, 2), v = be_partial(body, 10, 2);
      if ((units == 1 || units == 2) && h != 0 && v != 0) {
        double f = units == 1 ? 1.0 : 2.54;
        info.dpi = std::make_pair(round_even(h * f), round_even(v * f));
      }
    } else if (marker == 0xE2 && body.size() > 14 && body.substr(0, 12) == Bytes("ICC_PROFILE\0", 12)) {
      // The 12-byte identifier is followed by the sequence number, the number of parts and then
      // the data at 14.
      icc_parts[at(body, 12)] = std::string(body.substr(14));
    } else if (marker == 0xDB) {
      uint64_t i = 0;
      while (i < body.size()) {
        // One segment may hold several tables. Each starts with a byte that has the precision in
        // its upper half and the table's id in the lower, followed by 64 values of one or two
        // bytes.
        int precision = at(body, i) >> 4, id = at(body, i) & 0x0F;
        uint64_t n = precision != 0 ? 128 : 64;
        Bytes vals = cut(body, i + 1, n);
        // The estimate rests on the first table with id 0, the one that encoders use for luma.
        // Further definitions of it are ignored.
        if (id == 0 && !info.quality) {
          std::vector<int> zz;
          if (precision != 0) {
            for (int k = 0; k < 64; ++k) {
              uint64_t off = 2ULL * k;
              // Values missing from a cut table count as 0, and a lone last byte is taken as it
              // is, so `zz` has 64 entries here.
              if (off >= vals.size()) zz.push_back(0);
              else if (off + 1 >= vals.size()) zz.push_back(at(vals, off));
              else zz.push_back(static_cast<int>(be_partial(vals, off, 2)));
            }
          } else {
            for (size_t k = 0; k < vals.size() && k < 64; ++k) zz.push_back(at(vals, k));
          }
          // The quality search needs rows and columns, so the values move from zigzag order to
          // their natural places. Places for which the file had no value stay 0.
          std::vector<int> natural(64, 0);
          for (size_t k = 0; k < zz.size(); ++k) natural[MEDIA_INFO_JPEG_ZIGZAG[k]] = zz[k];
          info.quality = _media_info_jpeg_quality(natural);
        }
        i += n + 1;
      }
    } else if ((marker >= 0xC0 && marker <= 0xC3) ||
               (marker >= 0xC5 && marker <= 0xCF && marker != 0xC8 && marker != 0xCC)) {
      switch (marker) {
        case 0xC0: info.sof = "Baseline"; break;
        case 0xC1: info.sof = "Extended"; break;
        case 0xC2: info.sof = "Progressive"; break;
        case 0xC3: info.sof = "Lossless"; break;
        default: info.sof = "Other"; break;
      }
      // A frame header's body is the precision, height and width in 5 bytes, the component count
      // at 5, then 3 bytes for each component: id, sampling factors, table. The first two
      // components thus have their factors at 7 and 10.
      if (body.size() >= 6) info.components = at(body, 5);
      // Sampling factors of the first two components: luma against chroma.
      if (body.size() >= 12 && (at(body, 5) == 3 || at(body, 5) == 4)) {
        const int h1 = at(body, 7) >> 4, v1 = at(body, 7) & 15, h2 = at(body, 10) >> 4, v2 = at(body, 10) & 15;
        // Only whole ratios have a name. Factors 0x22 for luma against 0x11 for chroma give 2 and
        // 2, which is 4:2:0. The zero test also guards the divisions, and a ratio missing from the
        // table leaves the name unset.
        if (h2 != 0 && v2 != 0 && h1 % h2 == 0 && v1 % v2 == 0) {
          const int h = h1 / h2, v = v1 / v2;
          static const std::pair<std::pair<int, int>, const char*> NAMES[] = {{{1, 1}, "4:4:4"}, {{2, 1}, "4:2:2"},
                                                                              {{2, 2}, "4:2:0"}, {{1, 2}, "4:4:0"},
                                                                              {{4, 1}, "4:1:1"}, {{4, 2}, "4:1:0"}};
          for (const auto& [hv, name] : NAMES)
            if (hv == std::make_pair(h, v)) chroma = name;
        }
      }
    } else if (marker == 0xEE && body.size() >= 12 && body.substr(0, 5) == "Adobe") {
      // Behind "Adobe" come a version and two flag fields of two bytes each, which puts the colour
      // transform at 11.
      adobe_transform = at(body, 11);
    } else if (marker == 0xE1 && body.substr(0, 29) == Bytes("http://ns.adobe.com/xap/1.0/\0", 29) && !info.xmp) {
      info.xmp = std::string(body.substr(29));
    }
    // Two bytes of marker and the length. Even a length of 0 moves the walk forward by two.
    pos += 2 + size;
  }
  // A JPEG of three components is YCbCr unless an Adobe marker says RGB (transform 0); one of four is YCCK only
  // with transform 2 (plain CMYK has no chroma to subsample).
  if (chroma && info.components == 3 && adobe_transform != 0) info.chroma = chroma;
  if (chroma && info.components == 4 && adobe_transform == 2) info.chroma = chroma;
  if (!icc_parts.empty()) {
    std::string icc;
    for (auto& [seq, part] : icc_parts) icc += part;
    info.icc = std::move(icc);
  }
  return info;
}
}  // namespace

std::optional<JpegInfo> jpeg_info_bytes(Bytes d) { return jpeg_info_walk(d, nullptr); }

// Reads growing heads of 64 KiB, 256 KiB and JPEG_HEAD_BYTES, each again from the start, until
// `enough` accepts one, the file proves shorter than the request, or reading fails. Most records
// sit near the start, so large files usually cost one small read. The head returned may be one
// that `enough` refused.
std::optional<std::string> jpeg_head(const std::string& path, const std::function<bool(Bytes)>& enough) {
  std::optional<std::string> head;
  for (size_t n : {size_t{64} << 10, size_t{256} << 10, JPEG_HEAD_BYTES}) {
    head = read_file_head(path, n);
    // `enough` is asked before the length is tested, so it has run on the very head that is
    // returned. Callers rely on that to keep the parse made inside it as their result.
    if (!head || enough(*head) || head->size() < n) break;
  }
  return head;
}

std::optional<JpegInfo> _media_info_jpeg_info(const std::string& path) {
  // The walk of the last head read is the record: it is not walked a second time.
  std::optional<JpegInfo> info;
  auto head = jpeg_head(path, [&info](Bytes h) {
    bool ended = false;
    info = jpeg_info_walk(h, &ended);
    return ended;
  });
  // A file that cannot be read gives an empty record, while one that was read but is no JPEG gives
  // no value.
  if (!head) return JpegInfo{};
  return info;
}

// ---------------------------------------------------------------- ICC

std::optional<std::string> _media_info_icc_name(Bytes d) {
  // 132 bytes are the 128-byte profile header, which has "acsp" at 36, and the tag count. Each tag
  // behind them takes 12 bytes: signature, offset and size.
  if (d.size() < 132 || d.substr(36, 4) != "acsp") return std::nullopt;
  uint64_t count = be_partial(d, 128, 4);
  // The count comes from the file, so at most 100 tags are searched.
  uint64_t limit = std::min<uint64_t>(count, 100);
  for (uint64_t i = 0; i < limit; ++i) {
    uint64_t e = 132 + 12 * i;
    if (e + 4 > d.size() || d.substr(static_cast<size_t>(e), 4) != "desc") continue;
    uint64_t off = be_partial(d, e + 4, 4);
    Bytes type = cut(d, off, 4);
    std::string text;
    if (type == "desc") {
      // The older text form: type and reserved bytes, the length at 8, then the text at 12. It
      // ends at the first zero byte, and without one at the stated length.
      uint64_t n = be_partial(d, off + 8, 4);
      Bytes raw = cut(d, off + 12, n);
      size_t z = raw.find('\0');
      if (z != Bytes::npos) raw = raw.substr(0, z);
      text = latin1_to_utf8(raw);
    } else if (type == "mluc") {
      // The multi-language form: the first record starts at 16 with language and country, then its
      // length in bytes at 20 and its offset at 24. That offset counts from the start of the tag,
      // hence the added `off`. The first record is used whatever its language.
      uint64_t length = be_partial(d, off + 20, 4);
      uint64_t start = off + be_partial(d, off + 24, 4);
      text = utf16be_to_utf8(cut(d, start, length));
    } else {
      return std::nullopt;
    }
    // A name that is blank after trimming counts as missing. The search ends with the first "desc"
    // tag in either case.
    std::string t = strip_unicode(text);
    if (t.empty()) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- TIFF-based RAW

namespace {

// `position` is where the value's bytes begin in the buffer: inside the directory entry for a
// short value, elsewhere for a long one. Readers need not tell the two apart.
struct Entry {
  uint64_t type = 0, count = 0, position = 0;
};
using Ifd = std::map<uint64_t, Entry>;

// NONE stands for a value that lies outside the buffer or has a type that is not read. Rationals
// come as TEXT in the form "1:50", so callers that want numbers must test for INT.
struct Value {
  enum Kind { NONE, INT, TEXT } kind = NONE;
  int64_t i = 0;
  std::string s;
};

// The filter applied by TiffWalk::ifd. A tag that is looked up in one of its maps has to be listed
// here too, or the lookup will find nothing.
bool wanted(uint64_t tag) {
  switch (tag) {
    case 256:
    case 257:
    case 258:
    case 259:
    case 271:
    case 272:
    case 274:
    case 305:
    case 315:
    case 330:
    case 513:
    case 514:
    case 33432:
    case 33434:
    case 33437:
    case 34665:
    case 34855:
    case 36867:
    case 36881:
    case 37380:
    case 37386:
    case 40962:
    case 40963:
    case 41989:
    case 42036: return true;
    default: return false;
  }
}

// Reads directories and values from a buffer that may hold just the start of the file. Offsets
// that lead outside it give empty maps, NONE or 0 rather than an error, so a caller works with
// whatever lies within the head. `le` must be set from the header before the first read.
struct TiffWalk {
  Bytes buf;
  bool le = true;

  // Unlike the partial readers, this gives no value unless the whole field is present.
  std::optional<uint64_t> u(uint64_t p, int width) const {
    if (p + width > buf.size()) return std::nullopt;
    return le ? le_partial(buf, p, width) : be_partial(buf, p, width);
  }
  // Bytes per element by TIFF type: 3 is a short, 4 and 9 are longs, 5 and 10 are rationals made
  // of two longs. Other types count as single bytes.
  static uint64_t elem_size(uint64_t type) {
    switch (type) {
      case 3: return 2;
      case 4:
      case 9: return 4;
      case 5:
      case 10: return 8;
      default: return 1;
    }
  }
  // One directory at `off`, with the offset of the next one, where 0 means that there is none.
  // Offset 0 gives an empty map, so callers can pass as_offset's "missing" straight in.
  std::pair<Ifd, uint64_t> ifd(uint64_t off) const {
    Ifd map;
    if (off == 0 || off + 2 > buf.size()) return {map, 0};
    uint64_t n = *u(off, 2);
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t p = off + 2 + 12 * i;
      // A directory cut by the end of the buffer keeps the entries that are complete.
      if (p + 12 > buf.size()) break;
      Entry e;
      uint64_t tag = *u(p, 2);
      // Only the tags this reader uses are kept: a directory of 65535 entries costs a scan, not a map.
      if (!wanted(tag)) continue;
      e.type = *u(p + 2, 2);
      e.count = *u(p + 4, 4);
      // 64-bit arithmetic: a count near 2^32 times 8 does not wrap.
      unsigned __int128 width = static_cast<unsigned __int128>(elem_size(e.type)) * e.count;
      // Values of up to 4 bytes are stored in the entry itself, at its byte 8; otherwise that
      // field is an offset. One short (2 bytes) is inline, while three shorts (6 bytes) lie
      // elsewhere.
      e.position = width <= 4 ? p + 8 : *u(p + 8, 4);
      // When a tag is repeated in a directory, the later entry wins.
      map[tag] = e;
    }
    uint64_t np = off + 2 + 12 * n;
    uint64_t next = 0;
    if (np + 4 <= buf.size()) next = *u(np, 4);
    return {map, next};
  }
  // The element `index` of an entry; text ignores the index and comes whole. The index is not
  // compared with e.count, so a caller that steps through a list has to bound it, as the loop over
  // sub-directories does.
  Value value(const Entry& e, uint64_t index = 0) const {
    Value v;
    switch (e.type) {
      case 2: {
        Bytes raw = cut(buf, e.position, e.count);
        size_t z = raw.find('\0');
        if (z != Bytes::npos) raw = raw.substr(0, z);
        v.kind = Value::TEXT;
        v.s = strip_unicode(utf8_replace(raw));
        return v;
      }
      case 3: {
        auto x = u(e.position + 2 * index, 2);
        if (x) v.kind = Value::INT, v.i = static_cast<int64_t>(*x);
        return v;
      }
      case 4: {
        auto x = u(e.position + 4 * index, 4);
        if (x) v.kind = Value::INT, v.i = static_cast<int64_t>(*x);
        return v;
      }
      case 5:
      case 10: {
        auto a = u(e.position + 8 * index, 4), b = u(e.position + 8 * index + 4, 4);
        if (!a || !b) return v;
        v.kind = Value::TEXT;
        // Type 5 is an unsigned pair and type 10 a signed one. The latter goes through int32_t so
        // that an exposure bias of -1/3 reads "-1:3" and not "4294967295:3".
        if (e.type == 5) v.s = std::to_string(*a) + ":" + std::to_string(*b);
        else
          v.s = std::to_string(static_cast<int32_t>(static_cast<uint32_t>(*a))) + ":" +
                std::to_string(static_cast<int32_t>(static_cast<uint32_t>(*b)));
        return v;
      }
      default: return v;
    }
  }
  // An entry followed as an offset or added up as a size: only a non-negative integer counts.
  uint64_t as_offset(const Ifd& m, uint64_t tag, uint64_t index = 0) const {
    // 0 stands for missing, not an integer and not positive alike. That suits offsets, since 0
    // would point at the file's own header.
    auto it = m.find(tag);
    if (it == m.end()) return 0;
    Value v = value(it->second, index);
    return v.kind == Value::INT && v.i > 0 ? static_cast<uint64_t>(v.i) : 0;
  }
};

const std::pair<uint64_t, const char*> RAW_IFD0_TAGS[] = {
    {271, "Make"}, {272, "Model"}, {305, "Software"}, {315, "Artist"}, {33432, "Copyright"}};
// Two tags are named by their number: 36881 is 0x9011 and 42036 is 0xA434.
const std::pair<uint64_t, const char*> RAW_EXIF_TAGS[] = {
    {33434, "ExifIFD/ExposureTime"},    {33437, "ExifIFD/FNumber"},
    {34855, "ExifIFD/ISOSpeedRatings"}, {36867, "ExifIFD/DateTimeOriginal"},
    {36881, "ExifIFD/0x9011"},          {37380, "ExifIFD/ExposureBiasValue"},
    {37386, "ExifIFD/FocalLength"},     {41989, "ExifIFD/FocalLengthIn35mmFilm"},
    {42036, "ExifIFD/0xA434"}};

}  // namespace

namespace {
// A TIFF file's byte order and the offset of its first directory, from its 8-byte header.
struct TiffHead {
  bool le = true;
  uint64_t ifd0 = 0;
  uint64_t num(Bytes b, uint64_t p, int w) const { return le ? le_partial(b, p, w) : be_partial(b, p, w); }
};

// Accepts the two classic forms, "II" with little-endian 42 and "MM" with big-endian 42. A header
// with another version number gives no value.
std::optional<TiffHead> tiff_head(Source& src) {
  std::string h = src.read(0, 8);
  if (h.size() < 8) return std::nullopt;
  TiffHead t;
  if (h.substr(0, 4) == std::string("II\x2A\x00", 4)) t.le = true;
  else if (h.substr(0, 4) == std::string("MM\x00\x2A", 4)) t.le = false;
  else return std::nullopt;
  // The byte order has to be settled before this read, because num depends on it.
  t.ifd0 = t.num(h, 4, 4);
  return t;
}

// A walk over the file at `path`, opened as a regular file only.
template <class Walk>
std::optional<int64_t> walk_tiff_file(const std::string& path, Walk walk) {
  // `walk` gets a Source that borrows the stream, so the file can be closed here after the walk,
  // whatever it returned.
  std::FILE* f = open_regular_file(path);
  if (!f) return std::nullopt;
  Source s{{}, f};
  auto r = walk(s);
  std::fclose(f);
  return r;
}

// Looks up one integer tag in the first directory, in two reads: the entry count, then all entries
// at once. No value covers a missing tag, an entry with a count of 0 and nothing else usable, and
// a type other than short or long.
std::optional<int64_t> tiff_ifd0_walk(Source& src, uint16_t tag) {
  const auto head = tiff_head(src);
  if (!head) return std::nullopt;
  auto num = [&](Bytes b, uint64_t p, int w) { return head->num(b, p, w); };
  uint64_t off = head->ifd0;
  std::string cnt = src.read(off, 2);
  if (cnt.size() < 2) return std::nullopt;
  // With 4096 entries at most, the second read stays within 12 * 4096 = 49152 bytes.
  uint64_t n = std::min<uint64_t>(num(cnt, 0, 2), 4096);
  std::string entries = src.read(off + 2, 12 * n);
  for (uint64_t i = 0; i + 1 <= n && 12 * i + 12 <= entries.size(); ++i) {
    Bytes e = Bytes(entries).substr(static_cast<size_t>(12 * i), 12);
    if (num(e, 0, 2) != tag || num(e, 4, 4) < 1) continue;
    uint64_t type = num(e, 2, 2);
    // A short sits at the start of the 4-byte value field in both byte orders, so exactly two
    // bytes are read. In a big-endian file the value 5 is stored as 00 05 00 00, and reading all
    // four would give 327680.
    if (type == 3) return static_cast<int64_t>(num(e, 8, 2));
    if (type == 4) return static_cast<int64_t>(num(e, 8, 4));
    return std::nullopt;
  }
  return std::nullopt;
}
}  // namespace

std::optional<int64_t> tiff_ifd0_number_bytes(Bytes file, uint16_t tag) {
  Source s{file};
  return tiff_ifd0_walk(s, tag);
}

std::optional<int64_t> tiff_ifd0_number(const std::string& path, uint16_t tag) {
  return walk_tiff_file(path, [tag](Source& s) { return tiff_ifd0_walk(s, tag); });
}

namespace {
// Counts the directories in the chain, of which a multi-page file has one for each page. It reads
// just the 2-byte entry count and the 4-byte link of each, so large pages cost nothing extra.
std::optional<int64_t> tiff_page_walk(Source& src) {
  const auto head = tiff_head(src);
  if (!head) return std::nullopt;
  auto num = [&](Bytes b, uint64_t p, int w) { return head->num(b, p, w); };
  std::set<uint64_t> seen;
  int64_t pages = 0;
  // Each directory ends with the next one's offset; a loop or a directory past the end ends the chain.
  uint64_t off = head->ifd0;
  // insert reports false for an offset that has been visited, which ends a chain that loops back.
  // TIFF_PAGES_MAX bounds a chain that does not.
  while (off != 0 && pages < TIFF_PAGES_MAX && seen.insert(off).second) {
    std::string cnt = src.read(off, 2);
    if (cnt.size() < 2) break;
    ++pages;
    // The link lies behind the 2-byte count and the 12-byte entries: with 10 entries at offset 8
    // it is at 8 + 2 + 120 = 130.
    std::string next = src.read(off + 2 + 12 * num(cnt, 0, 2), 4);
    // The directory was already counted, so a page whose link is cut off still belongs to the
    // total.
    if (next.size() < 4) break;
    off = num(next, 0, 4);
  }
  if (pages == 0) return std::nullopt;
  return pages;
}
}  // namespace

std::optional<int64_t> tiff_page_count_bytes(Bytes file) {
  Source s{file};
  return tiff_page_walk(s);
}

std::optional<int64_t> tiff_page_count(const std::string& path) { return walk_tiff_file(path, tiff_page_walk); }

// Builds the record from the head of the file. The directories must lie within `head`, but the
// preview may lie beyond it, which is why the real `file_size` is needed: the preview's place is
// checked against that and not against the bytes at hand.
std::optional<RawTiffInfo> raw_tiff_info_bytes(Bytes head, int64_t file_size) {
  if (head.size() < 8) return std::nullopt;
  TiffWalk w{head};
  if (head.substr(0, 4) == Bytes("II\x2A\x00", 4)) w.le = true;
  else if (head.substr(0, 4) == Bytes("MM\x00\x2A", 4)) w.le = false;
  else return std::nullopt;
  auto [ifd0, next] = w.ifd(*w.u(4, 4));
  // Empty also means that no tag from the `wanted` list was present, or that the directory lies
  // outside the head.
  if (ifd0.empty()) return std::nullopt;
  RawTiffInfo info;
  // Keeps `info.tags` free of repeated names: a later value replaces the earlier text but keeps
  // its place in the list. Empty and unreadable values add nothing.
  auto add_tag = [&](const std::string& name, const Value& v) {
    std::string text;
    if (v.kind == Value::INT) text = std::to_string(v.i);
    else if (v.kind == Value::TEXT) text = v.s;
    else return;
    if (text.empty()) return;
    for (auto& [k, val] : info.tags)
      if (k == name) {
        val = text;
        return;
      }
    info.tags.emplace_back(name, text);
  };
  for (auto& [tag, name] : RAW_IFD0_TAGS)
    if (auto it = ifd0.find(tag); it != ifd0.end()) add_tag(name, w.value(it->second));
  int64_t orientation = 1;
  // Remembers whether the tag held an integer at all; a value of another type falls back to 1,
  // upright, at the end.
  bool orientation_int = true;
  if (auto it = ifd0.find(274); it != ifd0.end()) {
    Value v = w.value(it->second);
    orientation_int = v.kind == Value::INT;
    orientation = v.i;
  }
  if (auto it = ifd0.find(34665); it != ifd0.end()) {
    auto exif = w.ifd(w.as_offset(ifd0, 34665)).first;
    for (auto& [tag, name] : RAW_EXIF_TAGS)
      if (auto jt = exif.find(tag); jt != exif.end()) add_tag(name, w.value(jt->second));
    // The EXIF size is taken when both of its tags are present. It is set before the
    // sub-directories are read, and these respect it.
    if (exif.count(40962) && exif.count(40963)) {
      Value a = w.value(exif[40962]), b = w.value(exif[40963]);
      if (a.kind == Value::INT) info.width = a.i;
      if (b.kind == Value::INT) info.height = b.i;
    }
  }
  // Collects every directory that may describe a preview: the first, those linked from it (8 in
  // all) and up to 8 sub-directories. `followed` stops a chain of links that comes back to itself.
  std::vector<Ifd> chain{ifd0};
  std::vector<uint64_t> followed;
  while (next != 0 && chain.size() < 8 && std::find(followed.begin(), followed.end(), next) == followed.end()) {
    followed.push_back(next);
    auto [m, nx] = w.ifd(next);
    chain.push_back(std::move(m));
    next = nx;
  }
  if (auto it = ifd0.find(330); it != ifd0.end()) {
    uint64_t count = std::min<uint64_t>(it->second.count, 8);
    for (uint64_t i = 0; i < count; ++i) {
      Value off = w.value(it->second, i);
      // An unreadable offset becomes 0, for which ifd gives an empty map, so the loop simply goes
      // on to the next one.
      uint64_t o = off.kind == Value::INT && off.i > 0 ? static_cast<uint64_t>(off.i) : 0;
      Ifd sub = w.ifd(o).first;
      chain.push_back(sub);
      if (sub.count(259) && sub.count(256)) {
        Value c = w.value(sub[259]);
        // Compression 6 and 7 are JPEG, as used for previews and for some raw data. Only a
        // sub-directory with another compression is taken to describe the sensor picture, and so
        // may supply size and bit depth.
        bool jpeg = c.kind == Value::INT && (c.i == 6 || c.i == 7);
        if (!jpeg) {
          // Fills in the size when EXIF gave no width or a width of 0. The first sub-directory
          // that supplies one then keeps it from being replaced by later ones.
          if (!info.width || *info.width == 0) {
            Value ww = w.value(sub[256]);
            info.width = ww.kind == Value::INT ? std::optional<int64_t>(ww.i) : std::nullopt;
            if (sub.count(257)) {
              Value hh = w.value(sub[257]);
              info.height = hh.kind == Value::INT ? std::optional<int64_t>(hh.i) : std::nullopt;
            } else {
              info.height = 0;
            }
          }
          if (sub.count(258)) {
            // For a list such as 14, 14, 14 the first element is taken. If several sub-directories
            // qualify, the last readable depth stands.
            Value bd = w.value(sub[258]);
            if (bd.kind == Value::INT) info.bitDepth = bd.i;
          }
        }
      }
    }
  }
  for (const Ifd& m : chain) {
    // Tags 513 and 514 are the offset and length of an embedded JPEG. Directories lacking one of
    // them are of no use here.
    if (!m.count(513) || !m.count(514)) continue;
    uint64_t off = w.as_offset(m, 513), len = w.as_offset(m, 514);
    if (off == 0 || len == 0) continue;
    // The sum is made in 128 bits so that it cannot wrap, and a preview that would reach past the
    // end of the file is left out. A negative file size counts as 0, which leaves out every
    // preview.
    if (static_cast<unsigned __int128>(off) + len > static_cast<uint64_t>(std::max<int64_t>(file_size, 0))) continue;
    auto cand = std::make_pair(static_cast<int64_t>(off), static_cast<int64_t>(len));
    // The longest preview wins, as it is usually the largest picture. Between equal lengths the
    // one further into the file is taken, so the choice does not depend on the order of
    // directories.
    if (!info.preview || cand.second > info.preview->second ||
        (cand.second == info.preview->second && cand.first > info.preview->first))
      info.preview = cand;
  }
  // Orientation is defined for 1 to 8, and anything else is reported as 1.
  info.orientation = orientation_int && orientation >= 1 && orientation <= 8 ? static_cast<int>(orientation) : 1;
  return info;
}

// The size is asked from the file system because the head may be shorter than the file. If it
// cannot be had, there is no record, since the preview could not be checked.
std::optional<RawTiffInfo> _raw_tiff_info(const std::string& path, size_t max_bytes) {
  auto head = read_file_head(path, max_bytes);
  if (!head) return std::nullopt;
  std::error_code ec;
  auto size = std::filesystem::file_size(foundation::path_from_utf8(path), ec);
  if (ec) return std::nullopt;
  return raw_tiff_info_bytes(*head, static_cast<int64_t>(size));
}

// Returns the preview with the RAW file's orientation written into it, because that is recorded in
// the RAW's directory and would be lost once the JPEG stands alone. Orientation 1 needs no mark
// and the bytes are returned unchanged. Data that does not start as a JPEG gives no value.
std::optional<std::string> raw_preview_with_orientation(Bytes preview, int orientation) {
  if (preview.size() < 2 || at(preview, 0) != 0xFF || at(preview, 1) != 0xD8) return std::nullopt;
  if (orientation == 1) return std::string(preview);
  // A complete APP1 segment: the marker, the length 0x0022 (34, all but the marker), "Exif\0\0", a
  // little-endian TIFF header, and a directory at offset 8 with a single entry, tag 0x0112 as one
  // short. Its value field starts at byte 28 and is filled in below, low byte first.
  static const unsigned char seg[36] = {0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0x00, 0x00, 'I',  'I',
                                        0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x12, 0x01, 0x03, 0x00,
                                        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::string out;
  out.reserve(preview.size() + 36);
  out.append(preview.substr(0, 2));
  std::string s(reinterpret_cast<const char*>(seg), 36);
  s[28] = static_cast<char>(orientation & 0xFF);
  s[29] = static_cast<char>((orientation >> 8) & 0xFF);
  out += s;
  // The segment goes directly behind the 2-byte start of image, ahead of the preview's own
  // segments.
  out.append(preview.substr(2));
  return out;
}

// The record is made from the same head length that a file on disk would get, so a directory
// beyond it is ignored here too, even though all bytes are at hand.
std::optional<std::string> raw_tiff_preview_jpeg_bytes(Bytes file) {
  auto info = raw_tiff_info_bytes(file.substr(0, std::min(file.size(), RAW_TIFF_HEAD_BYTES)),
                                  static_cast<int64_t>(file.size()));
  if (!info || !info->preview || info->preview->second > RAW_PREVIEW_MAX_BYTES) return std::nullopt;
  return raw_preview_with_orientation(cut(file, info->preview->first, info->preview->second), info->orientation);
}

// Finds the preview from the head, then opens the file again and seeks to it, so that a RAW file
// of many megabytes is not loaded for one embedded picture.
std::optional<std::string> _raw_tiff_preview_jpeg(const std::string& path) {
  auto info = _raw_tiff_info(path);
  // A preview larger than the bound is not held in memory.
  if (!info || !info->preview || info->preview->second > RAW_PREVIEW_MAX_BYTES) return std::nullopt;
  std::FILE* f = open_regular_file(path);
  if (!f) return std::nullopt;
  std::string buf;
  // Check the JPEG start before reading the rest.
  if (fseeko(f, static_cast<off_t>(info->preview->first), SEEK_SET) != 0) {
    std::fclose(f);
    return std::nullopt;
  }
  buf.resize(2);
  if (std::fread(buf.data(), 1, 2, f) != 2 || buf != "\xFF\xD8") {
    std::fclose(f);
    return std::nullopt;
  }
  buf.resize(static_cast<size_t>(info->preview->second));
  size_t want = buf.size() - 2;
  size_t got = std::fread(buf.data() + 2, 1, want, f);
  std::fclose(f);
  if (got != want) return std::nullopt;
  return raw_preview_with_orientation(buf, info->orientation);
}

// ---------------------------------------------------------------- What a picture's first frame adds

namespace {
// PNG chunks from which ffmpeg's PNG decoder makes no frame tag and no side data (checked against ffprobe:
// tEXt, zTXt, iTXt, eXIf, iCCP, sTER, gAMA and cHRM all do; acTL makes an animation).
bool silent_png_chunk(std::string_view type) {
  // A list of the harmless ones and not of the others: an unknown chunk counts as one that may add
  // something, and the question is left to ffprobe.
  static const char* const SILENT[] = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "pHYs",
                                       "sRGB", "bKGD", "sBIT", "tIME", "hIST", "sPLT"};
  for (const char* t : SILENT)
    if (type == t) return true;
  return false;
}

// None is a promise that the first frame adds nothing, so it takes a complete walk to IEND in
// which every chunk is on the silent list. Anything else, a damaged file included, is Unknown.
FrameExtras png_frame_extras_walk(Source& s) {
  if (s.read(0, 8) != std::string(PNG_SIG, 8) || s.error) return FrameExtras::Unknown;
  uint64_t pos = 8;
  for (int chunks = 0; chunks < 1000000; ++chunks) {
    std::string h = s.read(pos, 8);
    if (s.error || h.size() < 8) return FrameExtras::Unknown;  // no IEND: ffmpeg may see more than we do
    uint64_t len = be_partial(h, 0, 4);
    std::string_view type(h.data() + 4, 4);
    // PNG limits a chunk's length to 2^31 - 1, and a larger one marks a broken file.
    if (len > 0x7FFFFFFFULL || !silent_png_chunk(type)) return FrameExtras::Unknown;
    if (type == "IEND") return FrameExtras::None;
    pos += 8 + len + 4;
  }
  return FrameExtras::Unknown;
}
}  // namespace

FrameExtras png_frame_extras_bytes(Bytes data) {
  Source s{data};
  return png_frame_extras_walk(s);
}

// Sorts a JPEG by the segments before its first scan. None means that no segment can add a tag or
// side data, Jpeg that some may while the picture's kind allows a reduced decode, and Unknown that
// the bytes at hand do not settle it. The last also makes jpeg_head try a longer head.
FrameExtras jpeg_frame_extras_bytes(Bytes d) {
  if (d.size() < 2 || at(d, 0) != 0xFF || at(d, 1) != 0xD8) return FrameExtras::Unknown;
  bool silent = true;
  std::optional<uint8_t> sof;
  uint64_t pos = 2;
  while (pos + 4 <= d.size()) {
    if (at(d, pos) != 0xFF) return FrameExtras::Unknown;
    uint8_t marker = at(d, pos + 1);
    if (marker == 0xFF) {  // fill byte
      // A marker may be preceded by extra 0xFF bytes, so the walk moves one byte and looks again.
      ++pos;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    uint64_t size = be_partial(d, pos + 2, 2);
    // A length below 2 does not even cover its own field, and the check also keeps size - 2 from
    // wrapping.
    if (size < 2) return FrameExtras::Unknown;
    Bytes body = cut(d, pos + 4, size - 2);
    if (marker == 0xDA) {
      // The decoder reads what stands before the first scan; a baseline, extended or progressive picture can be
      // decoded at an eighth of its size for those (mjpeg's lowres), which a lossless or other kind cannot.
      if (!sof || *sof > 0xC2) return FrameExtras::Unknown;
      return silent ? FrameExtras::None : FrameExtras::Jpeg;
    }
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (sof) return FrameExtras::Unknown;  // a second frame header
      sof = marker;
    } else if (marker >= 0xE0 && marker <= 0xEF) {
      // JFIF (APP0), XMP (APP1) and Adobe (APP14) make no frame tag or side data; EXIF, ICC, stereo and the
      // rest may.
      const bool jfif = marker == 0xE0;
      const bool xmp = marker == 0xE1 && body.substr(0, 29) == Bytes("http://ns.adobe.com/xap/1.0/\0", 29);
      const bool adobe = marker == 0xEE && body.substr(0, 5) == "Adobe";
      // Sticky: one doubtful segment settles it. Segments that are not APPn, such as tables and
      // comments, leave it as it is.
      if (!jfif && !xmp && !adobe) silent = false;
    }
    pos += 2 + size;
  }
  return FrameExtras::Unknown;  // no scan within the bytes read
}

// Tells the two formats apart by their first bytes and runs the matching walk. Other formats, and
// files that cannot be opened, are Unknown.
FrameExtras picture_frame_extras(const std::string& path) {
  std::FILE* f = open_regular_file(path);
  if (!f) return FrameExtras::Unknown;
  char magic[8] = {};
  size_t got = std::fread(magic, 1, sizeof magic, f);
  FrameExtras r = FrameExtras::Unknown;
  // The PNG walk reuses the open stream. The 8 bytes already read do not matter, since Source
  // seeks to an absolute position for each read.
  if (got == 8 && std::string(magic, 8) == std::string(PNG_SIG, 8)) {
    Source s{{}, f};
    r = png_frame_extras_walk(s);
  }
  std::fclose(f);
  if (got >= 3 && static_cast<uint8_t>(magic[0]) == 0xFF && static_cast<uint8_t>(magic[1]) == 0xD8)
    jpeg_head(path, [&r](Bytes h) { return (r = jpeg_frame_extras_bytes(h)) != FrameExtras::Unknown; });
  // For a JPEG, `r` was set inside the callback: Unknown there asks for a longer head, and the
  // verdict on the last head read is what is returned.
  return r;
}

// ---------------------------------------------------------------- The tags of a JPEG's first frame

namespace {

// The names ffmpeg's EXIF reader gives tag ids, looked up by id alone whatever directory holds the tag (so an
// interoperability index reads as GPSLatitudeRef, as there). A tag not listed ends the reading.
const std::pair<uint16_t, const char*> FRAME_EXIF_NAMES[] = {{0x00, "GPSVersionID"},
                                                             {0x01, "GPSLatitudeRef"},
                                                             {0x02, "GPSLatitude"},
                                                             {0x03, "GPSLongitudeRef"},
                                                             {0x04, "GPSLongitude"},
                                                             {0x05, "GPSAltitudeRef"},
                                                             {0x06, "GPSAltitude"},
                                                             {0x07, "GPSTimeStamp"},
                                                             {0x08, "GPSSatellites"},
                                                             {0x09, "GPSStatus"},
                                                             {0x0A, "GPSMeasureMode"},
                                                             {0x0B, "GPSDOP"},
                                                             {0x0C, "GPSSpeedRef"},
                                                             {0x0D, "GPSSpeed"},
                                                             {0x0E, "GPSTrackRef"},
                                                             {0x0F, "GPSTrack"},
                                                             {0x10, "GPSImgDirectionRef"},
                                                             {0x11, "GPSImgDirection"},
                                                             {0x12, "GPSMapDatum"},
                                                             {0x13, "GPSDestLatitudeRef"},
                                                             {0x14, "GPSDestLatitude"},
                                                             {0x15, "GPSDestLongitudeRef"},
                                                             {0x16, "GPSDestLongitude"},
                                                             {0x17, "GPSDestBearingRef"},
                                                             {0x18, "GPSDestBearing"},
                                                             {0x19, "GPSDestDistanceRef"},
                                                             {0x1A, "GPSDestDistance"},
                                                             {0x1B, "GPSProcessingMethod"},
                                                             {0x1C, "GPSAreaInformation"},
                                                             {0x1D, "GPSDateStamp"},
                                                             {0x1E, "GPSDifferential"},
                                                             {0x100, "ImageWidth"},
                                                             {0x101, "ImageLength"},
                                                             {0x102, "BitsPerSample"},
                                                             {0x103, "Compression"},
                                                             {0x106, "PhotometricInterpretation"},
                                                             {0x112, "Orientation"},
                                                             {0x115, "SamplesPerPixel"},
                                                             {0x11C, "PlanarConfiguration"},
                                                             {0x212, "YCbCrSubSampling"},
                                                             {0x213, "YCbCrPositioning"},
                                                             {0x11A, "XResolution"},
                                                             {0x11B, "YResolution"},
                                                             {0x128, "ResolutionUnit"},
                                                             {0x111, "StripOffsets"},
                                                             {0x116, "RowsPerStrip"},
                                                             {0x117, "StripByteCounts"},
                                                             {0x201, "JPEGInterchangeFormat"},
                                                             {0x202, "JPEGInterchangeFormatLength"},
                                                             {0x12D, "TransferFunction"},
                                                             {0x13E, "WhitePoint"},
                                                             {0x13F, "PrimaryChromaticities"},
                                                             {0x211, "YCbCrCoefficients"},
                                                             {0x214, "ReferenceBlackWhite"},
                                                             {0x132, "DateTime"},
                                                             {0x10E, "ImageDescription"},
                                                             {0x10F, "Make"},
                                                             {0x110, "Model"},
                                                             {0x131, "Software"},
                                                             {0x13B, "Artist"},
                                                             {0x8298, "Copyright"},
                                                             {0x9000, "ExifVersion"},
                                                             {0xA000, "FlashpixVersion"},
                                                             {0xA001, "ColorSpace"},
                                                             {0x9101, "ComponentsConfiguration"},
                                                             {0x9102, "CompressedBitsPerPixel"},
                                                             {0xA002, "PixelXDimension"},
                                                             {0xA003, "PixelYDimension"},
                                                             {0x9286, "UserComment"},
                                                             {0xA004, "RelatedSoundFile"},
                                                             {0x9003, "DateTimeOriginal"},
                                                             {0x9004, "DateTimeDigitized"},
                                                             {0x9290, "SubSecTime"},
                                                             {0x9291, "SubSecTimeOriginal"},
                                                             {0x9292, "SubSecTimeDigitized"},
                                                             {0xA420, "ImageUniqueID"},
                                                             {0x829A, "ExposureTime"},
                                                             {0x829D, "FNumber"},
                                                             {0x8822, "ExposureProgram"},
                                                             {0x8824, "SpectralSensitivity"},
                                                             {0x8827, "ISOSpeedRatings"},
                                                             {0x8828, "OECF"},
                                                             {0x9201, "ShutterSpeedValue"},
                                                             {0x9202, "ApertureValue"},
                                                             {0x9203, "BrightnessValue"},
                                                             {0x9204, "ExposureBiasValue"},
                                                             {0x9205, "MaxApertureValue"},
                                                             {0x9206, "SubjectDistance"},
                                                             {0x9207, "MeteringMode"},
                                                             {0x9208, "LightSource"},
                                                             {0x9209, "Flash"},
                                                             {0x920A, "FocalLength"},
                                                             {0x9214, "SubjectArea"},
                                                             {0xA20B, "FlashEnergy"},
                                                             {0xA20C, "SpatialFrequencyResponse"},
                                                             {0xA20E, "FocalPlaneXResolution"},
                                                             {0xA20F, "FocalPlaneYResolution"},
                                                             {0xA210, "FocalPlaneResolutionUnit"},
                                                             {0xA214, "SubjectLocation"},
                                                             {0xA215, "ExposureIndex"},
                                                             {0xA217, "SensingMethod"},
                                                             {0xA300, "FileSource"},
                                                             {0xA301, "SceneType"},
                                                             {0xA302, "CFAPattern"},
                                                             {0xA401, "CustomRendered"},
                                                             {0xA402, "ExposureMode"},
                                                             {0xA403, "WhiteBalance"},
                                                             {0xA404, "DigitalZoomRatio"},
                                                             {0xA405, "FocalLengthIn35mmFilm"},
                                                             {0xA406, "SceneCaptureType"},
                                                             {0xA407, "GainControl"},
                                                             {0xA408, "Contrast"},
                                                             {0xA409, "Saturation"},
                                                             {0xA40A, "Sharpness"},
                                                             {0xA40B, "DeviceSettingDescription"},
                                                             {0xA40C, "SubjectDistanceRange"},
                                                             {0x1000, "RelatedImageFileFormat"},
                                                             {0x1001, "RelatedImageWidth"},
                                                             {0x1002, "RelatedImageLength"}};

// nullptr means that the id is not in the table; ExifBlock::entry then names the tag by its
// number, such as "0x9011".
const char* frame_exif_name(uint16_t id) {
  for (const auto& [i, n] : FRAME_EXIF_NAMES)
    if (i == id) return n;
  return nullptr;
}

// Directories whose entries the decoder reads as the picture's own: EXIF, GPS, interoperability.
bool frame_exif_directory(uint16_t id) { return id == 0x8769 || id == 0x8825 || id == 0xA005; }

// The decoder's text of `count` values, `columns` to a line: a list longer than a line starts on a new
// line and breaks after every `columns` values, the rest are joined by ", ".
std::string frame_exif_list(uint64_t count, uint64_t columns, const std::function<std::string(uint64_t)>& value) {
  std::string out;
  for (uint64_t i = 0; i < count; ++i) {
    // With 8 columns, 3 values give "a, b, c" on one line. Ten values give a line break, eight
    // values joined by ", ", another break and the last two. Exactly 8 values still fit one line
    // and get no break.
    if (i && i % columns) out += ", ";
    else if (columns < count) out += "\n";
    out += value(i);
  }
  return out;
}

// `format` must hold exactly one conversion for a long long. Output longer than 31 characters
// would be cut, which the short widths used here do not reach.
std::string printf_text(const char* format, long long a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, a);
  return buf;
}

// Turns an EXIF block into named text values, in the order of its entries and with nested
// directories in place. Strict reading gives up at the first thing that ffmpeg might treat
// differently, so a result can stand in for ffprobe's; lenient reading keeps what it can. `le`
// must be set from the header before directory is called.
struct ExifBlock {
  Bytes d;
  bool lenient = false;
  bool le = true;
  std::vector<std::pair<std::string, std::string>> tags;
  uint64_t u(uint64_t p, int w) const { return le ? le_partial(d, p, w) : be_partial(d, p, w); }
  // Names are compared without regard to case. A second tag of the same name makes entry fail:
  // strict reading gives up, lenient reading keeps the first.
  bool has(const std::string& name) const {
    for (const auto& [k, v] : tags)
      if (ascii_lower(k) == ascii_lower(name)) return true;
    return false;
  }
  // One directory at `off`, `depth` deep; false when the decoder could read it otherwise than plainly. A
  // lenient reading passes over what it cannot read instead.
  bool directory(uint64_t off, int depth, std::vector<uint64_t>& seen) {
    // The picture's directory is depth 0, EXIF and GPS are 1 and interoperability is 2. Offsets
    // below 8 would point into the TIFF header.
    if (depth > 2 || off < 8 || off + 2 > d.size()) return lenient;
    // `seen` is shared by the whole block, so a directory that points back to itself or to a
    // parent is not read twice, and the number of directories stays bounded.
    if (std::find(seen.begin(), seen.end(), off) != seen.end() || seen.size() > 8) return lenient;
    seen.push_back(off);
    uint64_t n = u(off, 2);
    if (off + 2 + 12 * n + 4 > d.size()) {
      if (!lenient) return false;
      // Lenient reading takes the entries that fit completely. With 30 bytes left behind the count
      // it reads 2 of them, whatever number the directory claims.
      n = (d.size() - off - 2) / 12;
    }
    for (uint64_t e = 0; e < n; ++e)
      if (!entry(off + 2 + 12 * e, depth, seen) && !lenient) return false;
    return true;
  }
  // Adds one entry to `tags`, or descends if it points to a directory. False means that the entry
  // was not taken, and directory decides whether this ends the reading.
  bool entry(uint64_t p, int depth, std::vector<uint64_t>& seen) {
    const auto id = static_cast<uint16_t>(u(p, 2));
    const uint64_t type = u(p + 2, 2), count = u(p + 4, 4);
    if (id == 0x112 && !(type == 3 && count == 1)) return false;  // an orientation the decoder may not turn
    // The value field is used as the directory's offset whatever type and count the entry states,
    // and the pointer itself is not listed as a tag.
    if (frame_exif_directory(id)) return directory(u(p + 8, 4), depth + 1, seen);
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(id));
    const char* known = frame_exif_name(id);
    const std::string name = known ? known : hex;
    uint64_t size;
    switch (type) {
      case 1:
      case 2:
      case 7: size = 1; break;
      case 3: size = 2; break;
      case 4:
      case 9: size = 4; break;
      case 5:
      case 10: size = 8; break;
      default: return false;  // signed bytes and shorts, floats, doubles: left to the decoder
    }
    // An empty or very long list and a repeated name are refused. The cap on the count also keeps
    // the size computed below small.
    if (count == 0 || count > 0xFFFFF || has(name)) return false;
    const bool inline_value = count <= 4 && (size * count <= 4 || type == 2);
    // Short values lie in the entry's own value field, longer ones at the offset it holds. This
    // local `at` hides the free function of the same name, which is why the lambdas below read
    // through at_value.
    const uint64_t at = inline_value ? p + 8 : u(p + 8, 4);
    if (at == 0 || at + size * count > d.size()) return false;
    std::string text;
    switch (type) {
      case 2: {
        Bytes raw = cut(d, at, count);
        raw = raw.substr(0, raw.find('\0'));
        // Strict reading refuses text with control or non-ASCII characters, since its rendering
        // elsewhere is uncertain. Lenient reading drops those characters and keeps the rest.
        for (char c : raw)
          if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            if (!lenient) return false;
          } else {
            text += c;
          }
        if (!lenient) text = std::string(raw);
        break;
      }
      case 1:
      case 7:
        text = frame_exif_list(count, 16, [&](uint64_t i) { return printf_text("%3lld", at_value(at + i, 1)); });
        break;
      case 3:
        text = frame_exif_list(count, 8, [&](uint64_t i) { return printf_text("%5lld", at_value(at + 2 * i, 2)); });
        break;
      case 4:
      case 9:
        text = frame_exif_list(count, 8, [&](uint64_t i) {
          return printf_text("%7lld", static_cast<int32_t>(static_cast<uint32_t>(at_value(at + 4 * i, 4))));
        });
        break;
      default:
        text = frame_exif_list(count, 4, [&](uint64_t i) {
          // Numerator and denominator are both padded to seven places, the first on the left and
          // the second on the right, so 1/50 becomes six spaces, "1:50" and five spaces.
          const auto num = static_cast<int32_t>(static_cast<uint32_t>(at_value(at + 8 * i, 4)));
          const auto den = static_cast<int32_t>(static_cast<uint32_t>(at_value(at + 8 * i + 4, 4)));
          return printf_text("%7lld", num) + ":" + printf_text("%-7lld", den);
        });
    }
    tags.emplace_back(name, text);
    return true;
  }
  long long at_value(uint64_t p, int w) const { return static_cast<long long>(u(p, w)); }
};

// A TIFF block's first directory and the ones it points to, not the thumbnail's.
std::optional<JpegFrameTags> tiff_block_tags(Bytes tiff, bool lenient) {
  // Common core of the strict and the lenient reading. It checks the 8-byte header, reads from the
  // first directory down, and then derives the rotation from the orientation tag that was
  // collected.
  ExifBlock b{tiff, lenient};
  if (b.d.size() < 8) return std::nullopt;
  if (b.d.substr(0, 2) == "II") b.le = true;
  else if (b.d.substr(0, 2) == "MM") b.le = false;
  else return std::nullopt;
  // 42 is TIFF's version number. Reading it in the chosen byte order also confirms that order.
  if (b.u(2, 2) != 42) return std::nullopt;
  std::vector<uint64_t> seen;
  if (!b.directory(b.u(4, 4), 0, seen)) return std::nullopt;
  JpegFrameTags out;
  for (const auto& [k, v] : b.tags) {
    if (k != "Orientation") continue;
    // The decoder turns the orientation into a display matrix; ffprobe prints its rotation.
    static const int ROTATION[] = {0, 0, -180, -180, 0, -90, -90, 90, 90};
    // The number is parsed back from the text made by entry, which pads it with spaces.
    auto o = parse_int_text(v);
    if (!o || *o < 1 || *o > 8) {
      if (!lenient) return std::nullopt;
      continue;
    }
    // Orientation 6 gives -90, 8 gives 90 and 3 gives -180. The mirrored 4 is recorded as 0,
    // whereas 1 leaves `rotation` untouched.
    if (*o != 1) out.rotation = ROTATION[*o];
  }
  out.tags = std::move(b.tags);
  return out;
}

}  // namespace

// Lenient reading, so one odd entry does not cost the remaining tags. No value is left for a block
// without a proper TIFF header.
std::optional<JpegFrameTags> exif_block_tags(Bytes tiff) { return tiff_block_tags(tiff, true); }

// The tags of the first frame, read here only when the result is beyond doubt. No value means that
// the question is left to the decoder, or that a longer head is needed; an unexpected marker, an
// ICC profile or a second frame header all lead there.
std::optional<JpegFrameTags> jpeg_frame_tags_bytes(Bytes d) {
  if (d.size() < 2 || at(d, 0) != 0xFF || at(d, 1) != 0xD8) return std::nullopt;
  std::optional<Bytes> exif;
  std::optional<uint8_t> sof;
  uint64_t pos = 2;
  while (pos + 4 <= d.size()) {
    if (at(d, pos) != 0xFF) return std::nullopt;
    const uint8_t marker = at(d, pos + 1);
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    const uint64_t size = be_partial(d, pos + 2, 2);
    // The segment has to be complete in the bytes at hand. One that runs past the head gives no
    // value, which makes jpeg_head read further instead of parsing half an EXIF block.
    if (size < 2 || pos + 2 + size > d.size()) return std::nullopt;
    Bytes body = cut(d, pos + 4, size - 2);
    if (marker == 0xDA) {
      if (!sof || *sof > 0xC2) return std::nullopt;
      // A scan reached without an EXIF block is a definite answer: a record with no tags, distinct
      // from no value.
      if (!exif) return JpegFrameTags{};
      // The TIFF block after "Exif\0\0".
      return tiff_block_tags(exif->substr(6), false);
    }
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (sof) return std::nullopt;
      sof = marker;
    } else if (marker >= 0xE0 && marker <= 0xEF) {
      const bool jfif = marker == 0xE0;
      const bool xmp = marker == 0xE1 && body.substr(0, 29) == Bytes("http://ns.adobe.com/xap/1.0/\0", 29);
      const bool adobe = marker == 0xEE && body.substr(0, 5) == "Adobe";
      const bool is_exif = marker == 0xE1 && body.substr(0, 6) == Bytes("Exif\0\0", 6);
      // This is a view into `d`, parsed once the scan is reached. By then it is known that no
      // later segment rules the file out.
      if (is_exif && !exif) exif = body;
      else if (!jfif && !xmp && !adobe) return std::nullopt;  // ICC, stereo, a second EXIF block...
    }
    pos += 2 + size;
  }
  return std::nullopt;
}

// A head without a result asks for a longer one, and `r` holds the outcome of the last try.
std::optional<JpegFrameTags> jpeg_frame_tags(const std::string& path) {
  std::optional<JpegFrameTags> r;
  jpeg_head(path, [&r](Bytes h) { return (r = jpeg_frame_tags_bytes(h)).has_value(); });
  return r;
}

}  // namespace tarv::mediainfo

namespace tarv::mediainfo {

namespace {

// XML text with its five named entities and numeric character references turned back into characters.
std::string xml_text(std::string_view raw) {
  // Anything that is not a well-formed reference stays as it was written, ampersand included, so
  // careless text such as "A & B" survives.
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    const size_t end = raw.find(';', i);
    // A semicolon further than 12 characters away is taken to belong to the ordinary text. The
    // limit is ample for the names and numbers accepted below.
    if (end == std::string_view::npos || end - i > 12) {
      out += raw[i];
      continue;
    }
    const std::string_view name = raw.substr(i + 1, end - i - 1);
    static const std::pair<std::string_view, char> NAMED[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    bool done = false;
    for (const auto& [n, c] : NAMED)
      if (name == n) out += c, done = true;
    if (!done && name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      uint32_t cp = 0;
      // At least one digit is required: "&#;" and "&#x;" are kept as plain text.
      bool ok = name.size() > (hex ? 2u : 1u);
      for (char c : name.substr(hex ? 2 : 1)) {
        const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : hex && std::isxdigit(static_cast<unsigned char>(c))
                          ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                          : -1;
        // The test on `cp` comes before the multiplication, so the value stays far below 2^32
        // however many digits follow.
        if (d < 0 || cp > 0x10FFFF) ok = false;
        else cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
      // Zero, surrogates and values past U+10FFFF are not characters and are left as written.
      // "&#233;" and "&#xE9;" both give é.
      if (ok && cp != 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
        foundation::append_utf8(out, cp);
        done = true;
      }
    }
    if (!done) {
      out += raw[i];
      continue;
    }
    // Jumps to the semicolon, and the loop's own increment then steps over it.
    i = end;
  }
  return out;
}

// The value of one Dublin Core property: the "x-default" item of a language alternative, else its first
// item (also the first of a list), else the element's own text.
std::optional<std::string> xmp_property(std::string_view xmp, std::string_view name) {
  // A plain text search, not an XML parse: it expects the usual prefixes "dc:" and "rdf:" exactly
  // as written here.
  const std::string open = "<dc:" + std::string(name), close = "</dc:" + std::string(name) + ">";
  size_t at = xmp.find(open);
  while (at != std::string_view::npos) {
    // The character behind the name has to end it, so a search for "title" is not satisfied by a
    // longer element name that begins the same way.
    const char next = at + open.size() < xmp.size() ? xmp[at + open.size()] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\r' || next == '\n') break;
    at = xmp.find(open, at + 1);
  }
  if (at == std::string_view::npos) return std::nullopt;
  const size_t body = xmp.find('>', at);
  // Without the closing tag there is no telling where the value ends, and the property counts as
  // absent.
  const size_t end = body == std::string_view::npos ? body : xmp.find(close, body);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view inner = xmp.substr(body + 1, end - body - 1);
  std::optional<std::string> first, fallback;
  for (size_t li = inner.find("<rdf:li"); li != std::string_view::npos; li = inner.find("<rdf:li", li + 1)) {
    const size_t text = inner.find('>', li);
    const size_t stop = text == std::string_view::npos ? text : inner.find("</rdf:li>", text);
    if (stop == std::string_view::npos) break;
    const std::string_view tag = inner.substr(li, text - li);
    std::string value = xml_text(inner.substr(text + 1, stop - text - 1));
    // The default language wins at once, even if other items came before it. Otherwise the walk
    // goes on, remembering the first item.
    if (tag.find("x-default") != std::string_view::npos) return value;
    if (!first) first = std::move(value);
  }
  if (first) return first;
  // The element's own text is used when it holds no markup at all, so stray tags do not end up in
  // the report.
  if (inner.find('<') == std::string_view::npos) fallback = xml_text(inner);
  return fallback;
}

}  // namespace

XmpFields xmp_fields(std::string_view packet) {
  XmpFields f;
  // Values are trimmed, and one that is blank after that counts as absent, so the report shows no
  // empty fields.
  auto clean = [](std::optional<std::string> v) -> std::optional<std::string> {
    if (!v) return v;
    std::string t = strip_unicode(*v);
    if (t.empty()) return std::nullopt;
    return t;
  };
  f.title = clean(xmp_property(packet, "title"));
  f.description = clean(xmp_property(packet, "description"));
  f.creator = clean(xmp_property(packet, "creator"));
  f.rights = clean(xmp_property(packet, "rights"));
  return f;
}

// Cursor and icon files share one layout, so a copy with two kinds of change is enough: the type
// in the header, and in each directory entry the four bytes whose meaning differs. The image data
// is left as it is.
std::optional<std::string> cursor_as_icon_bytes(Bytes data) {
  auto le16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(data[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(data[at + 1])) << 8;
  };
  // The header is a reserved 0, the type (2 for a cursor, 1 for an icon) and the number of
  // pictures, each 16 bits. The size test comes first because le16 reads unchecked.
  if (data.size() < 6 || le16(0) != 0 || le16(2) != 2) return std::nullopt;
  const size_t count = le16(4);
  // The whole directory of 16-byte entries must be present, since the loop below writes into each
  // one.
  if (count == 0 || 6 + 16 * count > data.size()) return std::nullopt;
  std::string icon(data);
  icon[2] = 1;
  // Bytes 4 to 7 of an entry are the hotspot in a cursor but the colour planes and bits per pixel
  // in an icon, where a hotspot would read as nonsense. With two pictures, bytes 10 to 13 and 26
  // to 29 are cleared.
  for (size_t i = 0; i < count; ++i) std::fill_n(icon.begin() + static_cast<std::ptrdiff_t>(6 + 16 * i + 4), 4, '\0');
  return icon;
}

// Writes the converted cursor to a new temporary file and returns its path. On success the file is
// left in place, so removing it falls to the caller. Every failure gives no value.
std::optional<std::string> cursor_copy_as_icon(const std::string& path) {
  // A cursor's directory is at its start: a file that does not begin as one is not read whole.
  auto head = read_file_head(path, 4);
  if (!head || *head != std::string("\0\0\2\0", 4)) return std::nullopt;
  auto data = read_file_head(path, 64u << 20);
  auto icon = data ? cursor_as_icon_bytes(*data) : std::nullopt;
  if (!icon) return std::nullopt;
  std::error_code ec;
  std::filesystem::path tmpl = std::filesystem::temp_directory_path(ec) / "tarv_cursor_XXXXXX.ico";
  if (ec) return std::nullopt;
  // The 4 is the length of the ".ico" ending, which has to stay behind the part of the name that
  // is replaced. `tmpl` is used as the real path afterwards.
  const int fd = foundation::make_temp_file(tmpl, 4);
  if (fd < 0) return std::nullopt;
  const bool written = foundation::write_all(fd, *icon);
  // The close stands first in the condition so that it happens whether or not the write succeeded.
  // Its failure counts as well, because an error in writing may surface only then; in both cases
  // the unfinished file is removed.
  if (foundation::close_file(fd) != 0 || !written) {
    foundation::remove_file(tmpl);
    return std::nullopt;
  }
  return foundation::path_to_utf8(tmpl);
}

}  // namespace tarv::mediainfo
