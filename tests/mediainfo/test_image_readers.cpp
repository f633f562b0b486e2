// Byte-level cases of the image header readers: the edge cases that matter, as tables.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mediainfo/image_readers.h"
#include "test_support/media_corpus.h"
#include "test_support/test_support.h"

using namespace tarv::mediainfo;
using std::string;

namespace {
// The number writers are built from explicit bytes, so the files come out the same on any host.
// Only the low 16 bits are kept: le16(0x0280) gives 80 02, and a larger value loses its upper
// part.
string le16(int v) { return string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
string le24(int v) { return le16(v & 0xFFFF) + string(1, static_cast<char>((v >> 16) & 0xFF)); }
string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
string be16(int v) { return string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
// Splits on the upper half first, so be32(0x01020304) gives 01 02 03 04, while le32 of the same
// value gives 04 03 02 01.
string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// A 1x1 screen in 13 bytes. With `gct`, the flag 0x80 announces a global colour table whose size
// bits are 0, which means two colours of three bytes; those six bytes must follow, or the next
// block would be read from the wrong place.
string gif_header(bool gct = false) {
  string h = "GIF89a" + le16(1) + le16(1) + string(1, gct ? '\x80' : '\0') + string(2, '\0');
  if (gct) h += string(6, '\0');
  return h;
}
// Bit 0 of `packed` is the transparency flag and `delay` counts hundredths of a second. `size`
// sets both the length byte and how much data is written, so gce(1, 7, 3) is still a well-formed
// block, lacking only the transparent colour's index. Sizes above 4 would announce more bytes than
// are written.
string gce(int packed, int delay, int size = 4) {
  string data = string(1, static_cast<char>(packed)) + le16(delay) + string(1, '\0');
  return string("\x21\xF9", 2) + string(1, static_cast<char>(size)) + data.substr(0, size) + string(1, '\0');
}
// The smallest image block: the 0x2C introducer, eight zero bytes of position and size, no local
// colours, then the LZW code size, one data block of two bytes and the block terminator.
string image() { return string("\x2C", 1) + string(8, '\0') + string(1, '\0') + "\x02\x02\x4C\x01" + string(1, '\0'); }
// The length 16 is the introducer, label and size byte (3), the eleven letters, and the two bytes
// that open the loop data. The loop count and a terminator complete the block.
string netscape(int loop) { return string("\x21\xFF\x0BNETSCAPE2.0\x03\x01", 16) + le16(loop) + string(1, '\0'); }
}  // namespace

TEST(GifReader, TransparencyAndFrames) {
  struct Case {
    const char* name;
    string data;
    // No value means the reader cannot tell, which differs from false: bytes that end or go wrong
    // before any control block or image leave the question open.
    std::optional<bool> transparent;
    int frames;  // 0 = no info
    std::vector<int> delays;
    std::optional<int> loop;
  };
  // A delay of 0 or 1 is expected back as 10, as is the delay of an image without a usable control
  // block, while 2 and above stay as written. A frame counts as soon as its image block begins, so
  // the image cut to four bytes still gives one frame with its delay of 5, and a missing trailer
  // does no harm.
  std::vector<Case> cases = {
      {"first image opaque, later transparent",
       gif_header(true) + gce(0, 4) + image() + gce(1, 4) + image() + ";",
       false,
       2,
       {4, 4},
       std::nullopt},
      {"first image transparent", gif_header() + gce(1, 0) + image() + ";", true, 1, {10}, std::nullopt},
      {"image without GCE", gif_header() + image() + ";", false, 1, {10}, std::nullopt},
      {"GCE size 3 is skipped", gif_header() + gce(1, 7, 3) + image() + ";", false, 1, {10}, std::nullopt},
      {"loop and delays 1 and 2",
       gif_header() + netscape(0) + gce(0, 1) + image() + gce(0, 2) + image() + ";",
       false,
       2,
       {10, 2},
       0},
      {"loop 3", gif_header() + netscape(3) + image() + image() + image(), false, 3, {10, 10, 10}, 3},
      {"truncated in image", gif_header() + gce(0, 5) + image().substr(0, 4), false, 1, {5}, std::nullopt},
      {"no image (the GCE still decides)", gif_header() + gce(0, 5), false, 0, {}, std::nullopt},
      {"end before anything", gif_header() + string("\x21\x01", 2), std::nullopt, 0, {}, std::nullopt},
      {"unknown introducer", gif_header() + "X", std::nullopt, 0, {}, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gif_has_transparency_bytes(c.data), c.transparent);
    auto info = gif_info_bytes(c.data);
    // Transparency is checked before this point because it can be known without any frame: a lone
    // control block answers false there, yet yields no info here. The `continue` also keeps the
    // empty result from being dereferenced below.
    if (c.frames == 0) {
      EXPECT_FALSE(info);
      continue;
    }
    ASSERT_TRUE(info);
    EXPECT_EQ(info->frames, c.frames);
    EXPECT_EQ(info->delays, c.delays);
    EXPECT_EQ(info->loop, c.loop);
  }
  // The signature alone is not enough: the screen description that follows it is missing.
  EXPECT_FALSE(gif_info_bytes("GIF89a"));
  EXPECT_FALSE(gif_info_bytes("\x89PNG\r\n\x1a\n....."));
}

namespace {
// The length counts the data only, not the type or the checksum. "CRC!" merely fills the four
// checksum bytes, so these cases hold only while the readers leave checksums unverified.
string chunk(const string& type, const string& data) {
  return be32(static_cast<uint32_t>(data.size())) + type + data + "CRC!";
}
const string PNG_SIG("\x89PNG\r\n\x1a\n", 8);
// A 1x1 picture of 8 bits per channel in truecolour. The explicit length 4 is needed because the
// literal holds NUL bytes, at which a plain conversion to string would stop.
string ihdr(int interlace) {
  return chunk("IHDR", be32(1) + be32(1) + string("\x08\x02\x00\x00", 4) + string(1, static_cast<char>(interlace)));
}
// Unit 1 means pixels per metre; unit 0 gives only the shape of a pixel, so no resolution can be
// drawn from it.
string phys(uint32_t x, uint32_t y, int unit) {
  return chunk("pHYs", be32(x) + be32(y) + string(1, static_cast<char>(unit)));
}
}  // namespace

TEST(PngReader, Chunks) {
  struct Case {
    const char* name;
    string data;
    bool trns;
    std::optional<std::pair<int64_t, int64_t>> dpi;
    bool interlaced;
  };
  using P = std::pair<int64_t, int64_t>;
  // Pixels per metre times 0.0254 gives dpi, rounded to the nearest whole: 2835 gives 72.009, so
  // 72, and 11811 gives 299.9994, so 300 where cutting off would give 299. A tiny density of 19
  // gives 0.48 and is reported as 0, but a density of 0 gives no dpi at all. Chunks after IDAT do
  // not count, and a length past the end stops the walk without losing what was read before it.
  std::vector<Case> cases = {
      {"palette with tRNS", PNG_SIG + ihdr(0) + chunk("PLTE", "abc") + chunk("tRNS", "x") + chunk("IDAT", "z"), true,
       std::nullopt, false},
      {"tRNS after IDAT", PNG_SIG + ihdr(0) + chunk("IDAT", "z") + chunk("tRNS", "x"), false, std::nullopt, false},
      {"2835 ppm", PNG_SIG + ihdr(1) + phys(2835, 2835, 1) + chunk("IDAT", ""), false, P{72, 72}, true},
      {"3780 ppm", PNG_SIG + ihdr(0) + phys(3780, 3780, 1) + chunk("IDAT", ""), false, P{96, 96}, false},
      {"11811 ppm", PNG_SIG + ihdr(0) + phys(11811, 11811, 1), false, P{300, 300}, false},
      {"19 ppm", PNG_SIG + ihdr(0) + phys(19, 19, 1), false, P{0, 0}, false},
      {"unit 0", PNG_SIG + ihdr(0) + phys(2835, 2835, 0), false, std::nullopt, false},
      {"x zero", PNG_SIG + ihdr(0) + phys(0, 2835, 1), false, std::nullopt, false},
      {"pHYs after IDAT", PNG_SIG + ihdr(0) + chunk("IDAT", "") + phys(2835, 2835, 1), false, std::nullopt, false},
      {"length past the end", PNG_SIG + ihdr(0) + be32(1000000) + "tEXt" + "short", false, std::nullopt, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(png_has_trns_bytes(c.data), c.trns);
    auto info = png_info_bytes(c.data);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->dpi, c.dpi);
    EXPECT_EQ(info->interlaced, c.interlaced);
  }
  EXPECT_FALSE(png_info_bytes("GIF89a...."));
  EXPECT_FALSE(png_has_trns_bytes("GIF89a...."));
}

TEST(PngReader, IccpNameAndInflation) {
  // zlib stream of "hello icc" made with Python's zlib.compress.
  const string z("\x78\x9c\xcb\x48\xcd\xc9\xc9\x57\xc8\x4c\x4e\x06\x00\x11\x64\x03\x64", 17);
  // The chunk holds the name, its NUL, a zero byte for the compression method, then the zlib
  // stream. The name is Latin-1 in the file and UTF-8 in the result, so E9 becomes C3 A9. The sRGB
  // literal ends at its NUL, which makes that chunk empty: its presence alone sets the flag.
  auto info = png_info_bytes(PNG_SIG + ihdr(0) + chunk("iCCP", string("Caf\xE9\0\0", 6) + z) + chunk("sRGB", "\x00"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->iccName, "Caf\xC3\xA9");
  EXPECT_EQ(info->icc, "hello icc");
  EXPECT_TRUE(info->srgb);
  // A profile that does not inflate loses only its data; the name before it is still reported.
  auto corrupt = png_info_bytes(PNG_SIG + chunk("iCCP", string("P\0\0", 3) + "not zlib"));
  EXPECT_EQ(corrupt->iccName, "P");
  EXPECT_FALSE(corrupt->icc);
  // An empty name is reported as no name rather than as an empty string.
  auto noname = png_info_bytes(PNG_SIG + chunk("iCCP", string("\0\0", 2) + z));
  EXPECT_FALSE(noname->iccName);
  // A zip bomb stops at the bound instead of filling memory.
  string big(1 << 20, 'a');
  // The stream inflates to the nine bytes of "hello icc", so a bound of 4 is exceeded. The answer
  // is then no value, not the first four bytes.
  auto bounded = zlib_inflate_bounded(z, 4);
  EXPECT_FALSE(bounded);
}

namespace {
// The RIFF size leaves out the tag and the size field itself but includes "WEBP", hence the 4
// added to the chunks.
string riff(const string& chunks) { return "RIFF" + le32(static_cast<uint32_t>(chunks.size() + 4)) + "WEBP" + chunks; }
// The stored size is that of the data without padding, but chunks start at even offsets, so odd
// data gets one more byte. A reader that advances by the stored size alone would land one byte
// early.
string wchunk(const string& kind, const string& data) {
  string s = kind + le32(static_cast<uint32_t>(data.size())) + data;
  if (data.size() & 1) s += '\0';
  return s;
}
// Six bytes stand before the size, where a real stream has its frame tag and start code; here they
// are zero. Width and height follow as 16 bits each, the lower 14 being the size and the upper two
// a scaling hint.
string vp8(int w, int h) { return wchunk("VP8 ", string(6, '\0') + le16(w) + le16(h)); }
// After the signature byte 2F come 14 bits of width less one, 14 bits of height less one, and the
// alpha flag at bit 28. For 48x32 that is 47 + (31 << 14) = 507951. Sizes must lie between 1 and
// 16384, or they would spill into the neighbouring field.
string vp8l(int w, int h, bool alpha) {
  uint32_t bits = static_cast<uint32_t>(w - 1) | (static_cast<uint32_t>(h - 1) << 14) | (alpha ? (1u << 28) : 0);
  return wchunk("VP8L", "\x2F" + le32(bits));
}
// The canvas size is stored less one in 24 bits each. In the flags, 0x02 marks an animation and
// 0x10 alpha, so the 0x12 used below sets both.
string vp8x(int flags, int w, int h) {
  return wchunk("VP8X", string(1, static_cast<char>(flags)) + string(3, '\0') + le24(w - 1) + le24(h - 1));
}
// A frame header of 16 bytes: twelve for position and size, left zero, three for the duration in
// milliseconds and one of flags. The frame's own picture chunk is nested after it.
string anmf(int ms, const string& sub) { return wchunk("ANMF", string(12, '\0') + le24(ms) + string(1, '\0') + sub); }
}  // namespace

TEST(WebpReader, Chunks) {
  // 0x8280 has a scaling bit set above the 14 bits of width. Masked, it leaves 0x0280, which is
  // 640; unmasked it would read as 33408.
  auto lossy = webp_info_bytes(riff(vp8(0x8280, 480)));
  ASSERT_TRUE(lossy);
  EXPECT_EQ(lossy->lossless, false);
  EXPECT_EQ(lossy->width, 640);
  EXPECT_EQ(lossy->frames, 1);
  EXPECT_FALSE(lossy->alpha);
  auto ll = webp_info_bytes(riff(vp8l(1, 1, true)));
  EXPECT_EQ(ll->lossless, true);
  EXPECT_TRUE(ll->alpha);
  EXPECT_EQ(ll->width, 1);
  auto ext = webp_info_bytes(riff(vp8x(0x00, 10, 20) + vp8l(10, 20, true)));
  EXPECT_FALSE(ext->alpha);  // VP8X decides
  EXPECT_EQ(ext->height, 20);
  // Three frames, of which only the first is lossless, are still reported as lossless. Equal
  // neighbouring durations stay separate entries, one per frame. In ANIM, four bytes of background
  // colour come before the loop count, where 0 is kept as a value and not taken as missing.
  auto anim = webp_info_bytes(riff(vp8x(0x12, 48, 32) + wchunk("ANIM", string(4, '\0') + le16(0)) +
                                   anmf(100, vp8l(48, 32, false)) + anmf(100, vp8(48, 32)) + anmf(200, vp8(48, 32))));
  EXPECT_TRUE(anim->animated);
  EXPECT_EQ(anim->frames, 3);
  EXPECT_EQ(anim->durations, (std::vector<int64_t>{100, 100, 200}));
  EXPECT_EQ(anim->loop, 0);
  EXPECT_EQ(anim->lossless, true);
  auto icc = webp_info_bytes(riff(wchunk("ICCP", "abc") + vp8(2, 2)));
  EXPECT_EQ(icc->icc, "abc");
  EXPECT_EQ(icc->width, 2);  // the pad byte was skipped
  // A well-formed container without a picture still gives a result: zero frames and `lossless`
  // unset, since nothing decides it.
  auto none = webp_info_bytes(riff(wchunk("EXIF", "x")));
  EXPECT_EQ(none->frames, 0);
  EXPECT_FALSE(none->lossless);
  // The header takes 12 bytes, so 11 are refused outright.
  EXPECT_FALSE(webp_info_bytes(riff("").substr(0, 11)));
  // The chunk claims nearly 4 GiB. Its data starts at offset 20, and 20 + 0xFFFFFFF0 wraps to 4 in
  // 32-bit arithmetic, so a careless end check would pass or walk backwards. The reader must still
  // answer.
  auto cut = webp_info_bytes(riff("VP8 " + le32(0xFFFFFFF0) + string(10, '\0')));
  EXPECT_TRUE(cut);
}

TEST(BmpReader, Header) {
  // Places the compression at offset 30 and the two densities, in pixels per metre, at 38 and 42,
  // in a header of 54 bytes. The densities are signed in the format, hence the int32_t parameters.
  auto bmp = [](uint32_t comp, int32_t x, int32_t y) {
    return "BM" + string(28, '\0') + le32(comp) + string(4, '\0') + le32(static_cast<uint32_t>(x)) +
           le32(static_cast<uint32_t>(y)) + string(8, '\0');
  };
  // No `compression` stands for no result at all, which the loop checks before it looks at the
  // other fields.
  struct Case {
    string data;
    std::optional<string> compression;
    std::optional<std::pair<int64_t, int64_t>> dpi;
  };
  using P = std::pair<int64_t, int64_t>;
  // The densities end at byte 46, so a file cut there is still read in full and one of 45 bytes is
  // refused. Zero or a negative density on either axis drops the dpi for both, while 19 per metre
  // rounds to 0 and is kept.
  std::vector<Case> cases = {{bmp(0, 2835, 2835), "Uncompressed", P{72, 72}},
                             {bmp(1, 0, 2835), "Lossless \xC2\xB7 RLE", std::nullopt},
                             {bmp(2, -5, 5), "Lossless \xC2\xB7 RLE", std::nullopt},
                             {bmp(3, 19, 19), "Uncompressed", P{0, 0}},
                             {bmp(0, 11811, 3780).substr(0, 46), "Uncompressed", P{300, 96}},
                             {bmp(0, 1, 1).substr(0, 45), std::nullopt, std::nullopt}};
  for (auto& c : cases) {
    auto r = bmp_info_bytes(c.data);
    EXPECT_EQ(r.has_value(), c.compression.has_value());
    if (!r) continue;
    EXPECT_EQ(r->compression, *c.compression);
    EXPECT_EQ(r->dpi, c.dpi);
  }
}

// Scales the standard table as libjpeg does for each quality and expects the estimate to return
// that very quality. At q = 75 the scale is 50, so an entry of 16 becomes (16 * 50 + 50) / 100 =
// 8. At q = 100 the scale is 0 and the clamp lifts every entry to 1.
TEST(JpegReader, QualityEstimate) {
  for (int q = 1; q <= 100; ++q) {
    int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    std::vector<int> t;
    for (int v : MEDIA_INFO_JPEG_STD_LUMA) t.push_back(std::clamp((v * scale + 50) / 100, 1, 255));
    EXPECT_EQ(_media_info_jpeg_quality(t), q);
  }
  EXPECT_EQ(_media_info_jpeg_quality(std::vector<int>(64, 1)), 100);
  EXPECT_EQ(_media_info_jpeg_quality(std::vector<int>(64, 255)), 1);
  // A flat table of 36 is no scaling of the standard one, yet it still gets an estimate.
  EXPECT_EQ(_media_info_jpeg_quality(std::vector<int>(64, 36)), 78);
  // Exactly 64 entries are needed; a shorter or empty table gives no value.
  EXPECT_FALSE(_media_info_jpeg_quality(std::vector<int>(63, 1)));
  EXPECT_FALSE(_media_info_jpeg_quality({}));
}

namespace {
// A JPEG segment's length includes its own two bytes, hence the + 2. The field has 16 bits, so a
// body may hold at most 65533 bytes.
string seg(int marker, const string& body) {
  return string{'\xFF', static_cast<char>(marker)} + be16(static_cast<int>(body.size() + 2)) + body;
}
// Units 1 means per inch, 2 per centimetre, and 0 gives only the pixel's shape. The two zero bytes
// at the end say there is no thumbnail.
string jfif(int units, int h, int v) {
  return seg(0xE0,
             string("JFIF\0\x01\x02", 7) + string(1, static_cast<char>(units)) + be16(h) + be16(v) + string(2, '\0'));
}
// The header is 14 bytes: twelve of identifier, the part's number and the number of parts. The
// last is fixed at 2 however many parts a test writes, so the expected results rest on the part
// numbers and not on this count.
string icc_chunk(int seq, const string& data) {
  return seg(0xE2, string("ICC_PROFILE\0", 12) + string(1, static_cast<char>(seq)) + "\x02" + data);
}
const string SOI("\xFF\xD8", 2);
}  // namespace

TEST(JpegReader, Segments) {
  using P = std::pair<int64_t, int64_t>;
  struct Case {
    const char* name;
    string data;
    std::optional<P> dpi;
    std::optional<string> icc;
    std::optional<string> sof;
  };
  // Per centimetre, the value is multiplied by 2.54 and a half goes to the even neighbour: 75
  // gives 190.5, so 190, and 25 gives 63.5, so 64. Profile parts are joined by their number, not
  // by their place in the file. C4 and CC lie within the range of frame markers but carry tables,
  // so they must not set `sof`.
  std::vector<Case> cases = {
      {"dpcm 28", SOI + jfif(2, 28, 28), P{71, 71}, std::nullopt, std::nullopt},
      {"dpcm halves to even", SOI + jfif(2, 75, 25), P{190, 64}, std::nullopt, std::nullopt},
      {"dpi 300x72", SOI + jfif(1, 300, 72), P{300, 72}, std::nullopt, std::nullopt},
      {"units 0", SOI + jfif(0, 300, 72), std::nullopt, std::nullopt, std::nullopt},
      {"icc joined in order", SOI + icc_chunk(2, "BB") + icc_chunk(1, "AA"), std::nullopt, "AABB", std::nullopt},
      {"icc body of 14 bytes", SOI + icc_chunk(1, ""), std::nullopt, std::nullopt, std::nullopt},
      {"progressive", SOI + seg(0xC2, string("\x08\x00\x10\x00\x10\x03", 6)), std::nullopt, std::nullopt,
       "Progressive"},
      {"C9 other", SOI + seg(0xC9, string(6, '\x01')), std::nullopt, std::nullopt, "Other"},
      {"C4 and CC are not frames", SOI + seg(0xC4, "x") + seg(0xCC, "y"), std::nullopt, std::nullopt, std::nullopt},
      {"nothing after the scan", SOI + seg(0xDA, "x") + jfif(1, 300, 300), std::nullopt, std::nullopt, std::nullopt},
      {"short", SOI + "\xFF", std::nullopt, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = jpeg_info_bytes(c.data);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dpi, c.dpi);
    EXPECT_EQ(r->icc, c.icc);
    EXPECT_EQ(r->sof, c.sof);
  }
  EXPECT_FALSE(jpeg_info_bytes("\x89PNG"));
  // The first table with id 0 decides; a 16-bit table reads the same way.
  string t8(1, '\0'), t16(1, '\x10');
  // A table is stored in zigzag order, so entry k is looked up through the zigzag index. The
  // leading byte holds the entry width in its upper half and the table's id in the lower: 0x00 is
  // an 8-bit table 0, 0x10 a 16-bit one. The unscaled standard table is quality 50.
  for (int k = 0; k < 64; ++k) {
    t8 += static_cast<char>(MEDIA_INFO_JPEG_STD_LUMA[MEDIA_INFO_JPEG_ZIGZAG[k]]);
    t16 += be16(MEDIA_INFO_JPEG_STD_LUMA[MEDIA_INFO_JPEG_ZIGZAG[k]]);
  }
  // All entries at 255 would be estimated as quality 1, so the 50 expected below shows that this
  // second table 0 did not replace the first.
  string t0_q1 = string(1, '\0') + string(64, '\xFF');
  EXPECT_EQ(jpeg_info_bytes(SOI + seg(0xDB, t8) + seg(0xDB, t0_q1))->quality, 50);
  EXPECT_EQ(jpeg_info_bytes(SOI + seg(0xDB, t16))->quality, 50);
  // The frame header's body is the sample depth, two bytes each of height and width, then the
  // number of components.
  auto sof = jpeg_info_bytes(SOI + seg(0xC0, string("\x08\x00\x10\x00\x10\x04", 6)));
  EXPECT_EQ(sof->components, 4);
}

// Whether a picture's first decoded frame can add tags or side data to what ffprobe's stream says: only a PNG
// or a JPEG whose chunks or markers are all known to add none is "None".
TEST(FrameExtras, PngChunksAndJpegMarkers) {
  const string sof0 = seg(0xC0, string("\x08\x00\x10\x00\x10\x03", 6));
  const string scan = seg(0xDA, "x");
  // XMP shares the marker E1 with EXIF; only the identifier at the start of the body tells them
  // apart. The length 33 is 28 letters of address, its NUL and the four letters of the packet.
  const string xmp = seg(0xE1, string("http://ns.adobe.com/xap/1.0/\0<x/>", 33));
  struct Case {
    const char* name;
    string data;
    // Every case goes through both readers, so each also shows that a reader answers Unknown for
    // the other format.
    FrameExtras png, jpeg;
  };
  const auto N = FrameExtras::None, J = FrameExtras::Jpeg, U = FrameExtras::Unknown;
  // Jpeg is the answer when an otherwise plain JPEG carries EXIF, a profile or a stereo mark.
  // Unknown covers everything that cannot be vouched for: PNG chunks that may add something, a
  // file without its end, frame types such as lossless or arithmetic, and markers missing, doubled
  // or out of order. None therefore needs a complete, well-ordered structure.
  std::vector<Case> cases = {
      {"plain PNG", PNG_SIG + ihdr(0) + chunk("IDAT", "z") + chunk("IEND", ""), N, U},
      {"PNG with pHYs, sRGB, tIME, bKGD",
       PNG_SIG + ihdr(0) + phys(2835, 2835, 1) + chunk("sRGB", "\x00") + chunk("tIME", string(7, '\x01')) +
           chunk("bKGD", "ab") + chunk("IDAT", "z") + chunk("IEND", ""),
       N, U},
      {"PNG text after the data",
       PNG_SIG + ihdr(0) + chunk("IDAT", "z") + chunk("tEXt", string("Title\0x", 7)) + chunk("IEND", ""), U, U},
      {"PNG ICC", PNG_SIG + ihdr(0) + chunk("iCCP", string("x\0\0", 3)) + chunk("IDAT", "z") + chunk("IEND", ""), U, U},
      {"PNG gamma", PNG_SIG + ihdr(0) + chunk("gAMA", be32(45455)) + chunk("IDAT", "z") + chunk("IEND", ""), U, U},
      {"PNG EXIF", PNG_SIG + ihdr(0) + chunk("eXIf", "MM") + chunk("IDAT", "z") + chunk("IEND", ""), U, U},
      {"animated PNG", PNG_SIG + ihdr(0) + chunk("acTL", string(8, '\0')) + chunk("IDAT", "z") + chunk("IEND", ""), U,
       U},
      {"PNG without its end", PNG_SIG + ihdr(0) + chunk("IDAT", "z"), U, U},
      {"PNG length past the end", PNG_SIG + ihdr(0) + be32(1000000) + "IDAT" + "short", U, U},
      {"plain JPEG", SOI + jfif(1, 72, 72) + seg(0xDB, string(65, '\x01')) + sof0 + scan, U, N},
      {"JPEG with XMP and Adobe", SOI + xmp + seg(0xEE, "Adobe\x00\x64\x00\x00\x00\x00\x01") + sof0 + scan, U, N},
      {"JPEG with EXIF", SOI + seg(0xE1, string("Exif\0\0MM", 8)) + sof0 + scan, U, J},
      {"JPEG with ICC", SOI + icc_chunk(1, "AA") + sof0 + scan, U, J},
      {"JPEG stereo pair", SOI + seg(0xE3, "_JPSJPS_") + sof0 + scan, U, J},
      {"progressive JPEG with EXIF", SOI + seg(0xE1, string("Exif\0\0II", 8)) + seg(0xC2, string(6, '\x01')) + scan, U,
       J},
      {"lossless JPEG", SOI + seg(0xC3, string(6, '\x01')) + scan, U, U},
      {"arithmetic JPEG", SOI + seg(0xC9, string(6, '\x01')) + scan, U, U},
      {"two frame headers", SOI + sof0 + sof0 + scan, U, U},
      {"no scan", SOI + jfif(1, 72, 72) + sof0, U, U},
      {"scan before any frame header", SOI + scan, U, U},
      {"short", SOI + "\xFF", U, U},
      {"garbage between markers", SOI + sof0 + "xx" + scan, U, U},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(png_frame_extras_bytes(c.data), c.png);
    EXPECT_EQ(jpeg_frame_extras_bytes(c.data), c.jpeg);
  }
}

// The path forms read a JPEG's head in steps; whatever step its markers end in, they answer as the byte
// forms do over the whole file, and nothing after the scan is read as a marker.
TEST(JpegReader, PathFormsReadTheHeadInSteps) {
  tarv::testing::TempDir tmp;
  // One orientation tag (6) in a big-endian EXIF block.
  const string exif = seg(0xE1, string("Exif\0\0MM\0\x2A", 10) + be32(8) + be16(1) + be16(0x112) + be16(3) + be32(1) +
                                    be16(6) + be16(0) + be32(0));
  // Filler that pushes later markers further into the file while adding no frame extras, because
  // it reads as XMP. With its 29 identifier bytes and the length field, n may be at most 65504.
  const auto pad = [](size_t n) { return seg(0xE1, string("http://ns.adobe.com/xap/1.0/\0", 29) + string(n, ' ')); };
  const string dqt = seg(0xDB, string(1, '\0') + string(64, '\x10'));
  const string sof0 = seg(0xC0, string("\x08\x00\x10\x00\x10\x03", 6));
  // Differs from `sof0` only in having four components. The case that uses it expects no frame
  // tags, although its extras are still Jpeg.
  const string sof0_cmyk = seg(0xC0, string("\x08\x00\x10\x00\x10\x04", 6));
  const string scan = seg(0xDA, "x");
  string tail;  // entropy-coded bytes holding what would read as markers
  while (tail.size() < 600000) tail += jfif(1, 72, 72) + string(1000, '\x55');
  string icc_parts;
  // Five parts of 60000 bytes make a profile of 300000. With 18 bytes of marker and header each
  // they take 300090, so the table and frame header after them lie beyond 256 KiB. Each part has
  // its own letter, which makes a wrong order visible.
  for (int i = 1; i <= 5; ++i) icc_parts += icc_chunk(i, string(60000, static_cast<char>('a' + i)));
  struct Case {
    const char* name;
    string data;
    FrameExtras extras;
    std::optional<int> rotation;  // of the frame tags; none when the first frame is left to the decoder
    std::optional<int64_t> dpi;
    size_t icc_size;
  };
  // The tail repeats a density of 72, so a reader that ran on past the scan would give 72 instead
  // of 96 or 300. In the last case 100 per centimetre gives 254. Orientation 6 is expected as a
  // rotation of -90.
  const std::vector<Case> cases = {
      {"markers in the first kilobytes", SOI + exif + jfif(1, 96, 96) + dqt + sof0 + scan + tail, FrameExtras::Jpeg,
       -90, 96, 0},
      {"markers past 64 KiB", SOI + pad(60000) + pad(30000) + exif + jfif(1, 300, 300) + dqt + sof0 + scan + tail,
       FrameExtras::Jpeg, -90, 300, 0},
      {"markers past 256 KiB", SOI + icc_parts + dqt + sof0_cmyk + scan + tail, FrameExtras::Jpeg, std::nullopt,
       std::nullopt, 300000},
      {"silent markers past 256 KiB",
       SOI + pad(65000) + pad(65000) + pad(65000) + pad(65000) + jfif(2, 100, 100) + dqt + sof0 + scan + tail,
       FrameExtras::None, 0, 254, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const string path = (tmp / "head.jpg").string();
    tarv::testing::write_file(path, c.data);
    EXPECT_EQ(picture_frame_extras(path), c.extras);
    EXPECT_EQ(picture_frame_extras(path), jpeg_frame_extras_bytes(c.data));
    auto tags = jpeg_frame_tags(path);
    // Whether tags exist is asserted first, because the value of `c.rotation` is read only when
    // they do. Tags without a rotation count as 0, as in the case without EXIF.
    ASSERT_EQ(tags.has_value(), c.rotation.has_value());
    if (tags) {
      EXPECT_EQ(tags->rotation.value_or(0), *c.rotation);
    }
    // The same file through the path form and through the byte form. Comparing them field by field
    // catches a segment cut at the edge of a step, and the fixed values after that catch a mistake
    // the two share.
    auto info = _media_info_jpeg_info(path), whole = jpeg_info_bytes(c.data);
    ASSERT_TRUE(info && whole);
    EXPECT_EQ(info->dpi, whole->dpi);
    EXPECT_EQ(info->icc, whole->icc);
    EXPECT_EQ(info->quality, whole->quality);
    EXPECT_EQ(info->sof, whole->sof);
    EXPECT_EQ(info->components, whole->components);
    EXPECT_EQ(info->dpi ? std::optional<int64_t>(info->dpi->first) : std::nullopt, c.dpi);
    EXPECT_EQ(info->icc ? info->icc->size() : 0, c.icc_size);
    EXPECT_EQ(info->sof, "Baseline");
  }
  // The head is the file's first bytes up to the bound, whatever the bound against the file's length.
  const string data = SOI + tail;
  const string path = (tmp / "head.bin").string();
  tarv::testing::write_file(path, data);
  // The bounds surround the file's length and include 0, which must give an empty string and not a
  // failure. substr stops at the end of the data, so one expression serves bounds beyond it too.
  for (size_t max : {size_t{0}, size_t{1}, data.size() - 1, data.size(), data.size() + 1, size_t{4} << 20}) {
    SCOPED_TRACE(max);
    auto head = read_file_head(path, max);
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, data.substr(0, max));
  }
  tarv::testing::write_file(path, "");
  // An empty file is a successful read of nothing, distinct from the missing value that stands for
  // a file that cannot be read.
  EXPECT_EQ(read_file_head(path, 64), std::optional<string>(""));
}

TEST(IccName, Descriptions) {
  // Spaces around a name are trimmed, and a name of spaces alone counts as none.
  EXPECT_EQ(_media_info_icc_name(tarv::testing::make_icc_profile("sRGB IEC61966-2.1")), "sRGB IEC61966-2.1");
  EXPECT_EQ(_media_info_icc_name(tarv::testing::make_icc_profile("  Display P3  ")), "Display P3");
  EXPECT_FALSE(_media_info_icc_name(tarv::testing::make_icc_profile("   ")));
  // The header of 128 bytes and the tag count of 4 make 132, so 131 bytes cannot hold a profile.
  EXPECT_FALSE(_media_info_icc_name(string(131, 'a')));
  string header(128, '\0');
  // The signature "acsp" belongs at offset 36. With it in place, the cases below fail or succeed
  // by their tags and not by the header.
  header.replace(36, 4, "acsp");
  EXPECT_FALSE(_media_info_icc_name(header + be32(0)));
  // A v4 profile whose first mluc record is German.
  string mluc = "mluc" + string(4, '\0') + be32(2) + be32(12) + "deDE" + be32(6) + be32(40) + "enUS" + be32(4) +
                be32(46) + string("\0H\0a\0l\0E\0n", 10);
  // The tag's data starts at 144: 128 of header, 4 of tag count and 12 for the one entry. Inside
  // `mluc` the strings start at 40, after 16 bytes of header and two records of 12. The first
  // record decides, so the German name is expected although an English one follows.
  string prof = header + be32(1) + "desc" + be32(144) + be32(static_cast<uint32_t>(mluc.size())) + mluc;
  EXPECT_EQ(_media_info_icc_name(prof), "Hal");
  string odd = header + be32(1) + "desc" + be32(144) + be32(0) + "mluc" + string(4, '\0') + be32(1) + be32(12) +
               "deDE" + be32(3) + be32(28) + string("\0Hx", 3);
  // The string has three bytes, 00 48 78: one UTF-16 unit for H and half of another, which becomes
  // the replacement character. The tag's size of 0 in the table does not prevent the read.
  EXPECT_EQ(_media_info_icc_name(odd), "H\xEF\xBF\xBD");
  // With two entries the data starts at 128 + 4 + 24 = 156. Its type is neither of the description
  // types, so no name comes out, even though both tags are called "desc".
  string other = header + be32(2) + "desc" + be32(156) + be32(4) + "desc" + be32(156) + be32(4) + "XYZ ";
  EXPECT_FALSE(_media_info_icc_name(other));
}

TEST(RawTiffReader, StructureAndPreview) {
  tarv::testing::RawSpec spec;
  spec.orientation = 6;
  // The preview is 4 + 200 = 204 bytes and the thumbnail 2 + 20 = 22, so the reported length tells
  // which of them was chosen.
  spec.preview_jpeg = string("\xFF\xD8\xFF\xDB", 4) + string(200, 'p');
  spec.thumb_jpeg = string("\xFF\xD8", 2) + string(20, 't');
  for (bool le : {true, false}) {
    SCOPED_TRACE(le ? "II" : "MM");
    spec.little_endian = le;
    string file = tarv::testing::make_raw_tiff(spec);
    auto info = raw_tiff_info_bytes(file, static_cast<int64_t>(file.size()));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 6000);
    EXPECT_EQ(info->height, 4000);
    EXPECT_EQ(info->bitDepth, 14);
    EXPECT_EQ(info->orientation, 6);
    ASSERT_TRUE(info->preview);
    EXPECT_EQ(info->preview->second, 204);
    // The tags come as a list of pairs; the map is for lookup by name. Fractions stay as written,
    // numerator and denominator apart and not reduced, as 28:10 shows.
    std::map<string, string> tags(info->tags.begin(), info->tags.end());
    EXPECT_EQ(tags["Make"], "SONY");
    EXPECT_EQ(tags["ExifIFD/ExposureTime"], "1:250");
    EXPECT_EQ(tags["ExifIFD/FNumber"], "28:10");
    EXPECT_EQ(tags["ExifIFD/ExposureBiasValue"], "-1:3");
    EXPECT_EQ(tags["ExifIFD/ISOSpeedRatings"], "100");
    auto jpeg = raw_tiff_preview_jpeg_bytes(file);
    ASSERT_TRUE(jpeg);
    // The preview gets the file's orientation as an EXIF segment right after its first two bytes.
    // That adds 36 bytes: the marker (2), the length (2), "Exif" with two NULs (6), the TIFF
    // header (8), the entry count (2), one entry (12) and the end of the chain (4). The block is
    // little-endian even when the RAW file is not, so one expected string serves both rounds.
    EXPECT_EQ(jpeg->size(), spec.preview_jpeg.size() + 36);
    EXPECT_EQ(jpeg->substr(0, 40),
              string("\xFF\xD8\xFF\xE1\x00\x22\x45\x78\x69\x66\x00\x00\x49\x49\x2A\x00\x08\x00\x00\x00"
                     "\x01\x00\x12\x01\x03\x00\x01\x00\x00\x00\x06\x00\x00\x00\x00\x00\x00\x00\xFF\xDB",
                     40));
    // A preview ending one byte past the file is dropped: the smaller thumbnail wins.
    auto shorter = raw_tiff_info_bytes(file, static_cast<int64_t>(file.size()) - 1);
    ASSERT_TRUE(shorter->preview);
    EXPECT_EQ(shorter->preview->second, 22);
  }
  spec.orientation = 1;
  string file = tarv::testing::make_raw_tiff(spec);
  // An upright picture needs no orientation segment, so the preview comes back byte for byte.
  EXPECT_EQ(raw_tiff_preview_jpeg_bytes(file), spec.preview_jpeg);
  // Refused in turn: a magic number of 43 instead of 42, a header one byte short of its eight, and
  // a first directory without entries.
  EXPECT_FALSE(raw_tiff_info_bytes(string("II\x2B\x00\x08\0\0\0", 8), 8));
  EXPECT_FALSE(raw_tiff_info_bytes(string("II\x2A\x00\x08\0\0", 7), 7));
  EXPECT_FALSE(raw_tiff_info_bytes(string("II\x2A\x00\x08\0\0\0\0\0", 10), 10));
  // An IFD chain that loops back ends there; orientation 9 reads as 1.
  string loop =
      string("II\x2A\x00\x08\0\0\0", 8) + le16(1) + le16(274) + le16(3) + le32(1) + le16(9) + le16(0) + le32(8);
  auto li = raw_tiff_info_bytes(loop, static_cast<int64_t>(loop.size()));
  ASSERT_TRUE(li);
  EXPECT_EQ(li->orientation, 1);
}

// A file swapped for a FIFO (or any non-regular file) after the probe is refused at once, never waited on.
TEST(ImageReaders, OnlyRegularFilesAreRead) {
  tarv::testing::TempDir tmp;
  const std::string fifo = (tmp / "swapped.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each entry answers true if its reader got something out of the FIFO, so false is the expected
  // answer throughout.
  std::vector<std::pair<const char*, std::function<bool()>>> readers = {
      {"head", [&] { return read_file_head(fifo, 64).has_value(); }},
      {"gif", [&] { return _media_info_gif_info(fifo).has_value(); }},
      {"png", [&] { return _media_info_png_info(fifo).has_value(); }},
      {"png tRNS", [&] { return _media_info_png_has_trns(fifo); }},
      {"webp", [&] { return _media_info_webp_info(fifo).has_value(); }},
      // The JPEG reader answers for an unreadable file as for a missing one.
      {"jpeg",
       [&] { return _media_info_jpeg_info(fifo).has_value() != _media_info_jpeg_info(fifo + ".missing").has_value(); }},
      {"tiff", [&] { return tiff_ifd0_number(fifo, 259).has_value(); }},
      {"raw", [&] { return _raw_tiff_info(fifo).has_value(); }},
  };
  for (auto& [name, read] : readers) {
    std::promise<bool> done;
    auto answer = done.get_future();
    // The read runs on its own thread because opening a FIFO for reading can block until a writer
    // appears. The test can then report the reader by name after five seconds instead of hanging.
    std::thread t([&] { done.set_value(read()); });
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << name << " waited on a FIFO";
      int w = ::open(fifo.c_str(), O_WRONLY);  // lets the blocked reader go
      if (w >= 0) ::close(w);
    } else {
      EXPECT_FALSE(answer.get()) << name;
    }
    // The thread refers to `done` and the reader by reference, so it must end before this round's
    // variables go. After a timeout this works only because the FIFO was opened for writing and
    // closed, which ends the blocked read.
    t.join();
  }
  EXPECT_FALSE(read_file_head(tmp.path().string(), 64).has_value());  // a folder
}

// A TIFF's pages are its chain of directories: counted in both byte orders, a loop in the chain ends it, and a
// file cut anywhere is read no further than its end.
TEST(TiffReader, PageCount) {
  // Directories of one entry each at 8, 26 and 44; `last_next` is the third one's link.
  auto tiff = [](bool le, uint32_t last_next) {
    auto u16 = [&](int v) { return le ? le16(v) : be16(v); };
    auto u32 = [&](uint32_t v) { return le ? le32(v) : be32(v); };
    string t = (le ? string("II\x2A\0", 4) : string("MM\0\x2A", 4)) + u32(8);
    // Each directory takes 18 bytes: 2 for the entry count, 12 for its one entry and 4 for the
    // link. From 8 this gives 26 and 44, and the file ends at 62.
    for (uint32_t next : {26u, 44u, last_next}) t += u16(1) + u16(256) + u16(3) + u32(1) + u32(16) + u32(next);
    return t;
  };
  EXPECT_EQ(tiff_page_count_bytes(tiff(true, 0)), 3);
  EXPECT_EQ(tiff_page_count_bytes(tiff(false, 0)), 3);
  EXPECT_EQ(tiff_page_count_bytes(tiff(true, 8)), 3) << "a link back to the first directory";
  EXPECT_EQ(tiff_page_count_bytes(tiff(true, 4000)), 3) << "a link past the end";
  const string whole = tiff(true, 0);
  for (size_t n = 0; n < whole.size(); ++n) {
    auto pages = tiff_page_count_bytes(std::string_view(whole).substr(0, n));
    EXPECT_LE(pages.value_or(0), 3) << n;
    // The header takes 8 bytes and the first directory's entry count 2 more, so below 10 bytes
    // there is no directory to count.
    if (n < 10) EXPECT_FALSE(pages) << n;
  }
  EXPECT_FALSE(tiff_page_count_bytes("RIFF0000WEBPVP8 "));
}

// A cursor's bytes read as an icon's: type 1, each entry's hotspot where an icon's planes and bit count are
// zeroed, the pictures untouched; anything else is no cursor.
TEST(IconReader, CursorAsIcon) {
  const string pictures(40, '\x11');
  auto directory = [&](int type, int count, const string& fields) {
    string d = le16(0) + le16(type) + le16(count);
    // The pictures follow the 6-byte header and the 16-byte entries, 20 bytes each: with two
    // entries they start at 38 and 58. `fields` must be the four bytes that hold a hotspot in a
    // cursor, or planes and bit count in an icon.
    for (int i = 0; i < count; ++i) d += string{16, 16, 0, 0} + fields + le32(20) + le32(6 + 16 * count + 20 * i);
    return d + pictures;
  };
  const string cursor = directory(2, 2, le16(5) + le16(7));
  // The whole output is compared, so sizes, offsets and picture bytes must all come through
  // unchanged.
  EXPECT_EQ(cursor_as_icon_bytes(cursor), directory(1, 2, le32(0)));
  EXPECT_FALSE(cursor_as_icon_bytes(directory(1, 2, le16(1) + le16(32)))) << "an icon is no cursor";
  EXPECT_FALSE(cursor_as_icon_bytes(directory(2, 0, "")));
  // The header and two entries take 38 bytes; a cursor cut anywhere within them is refused rather
  // than converted in part.
  for (size_t n = 0; n < 6 + 32; ++n) EXPECT_FALSE(cursor_as_icon_bytes(std::string_view(cursor).substr(0, n))) << n;
}
