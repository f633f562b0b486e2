#include "mediainfo/picture_sequences.h"

#include <cstdint>

#include "foundation/os_files.h"
#include "mediainfo/image_readers.h"
#include "mediainfo/iso_boxes.h"

namespace tarv::mediainfo {

namespace {

using iso::be_at;
using iso::boxes_in;
using iso::child;

// A "moov" larger than this is not read (an image sequence's sample tables are small).
constexpr uint64_t MOOV_MAX_BYTES = 16ULL * 1024 * 1024;
// A JPEG XL container's boxes before its codestream (EXIF, XMP) are read up to this far.
constexpr size_t JXL_HEAD_BYTES = 4 * 1024 * 1024;

// JPEG XL's fields are read least significant bit first; a read past the end gives none.
struct Bits {
  std::string_view d;
  size_t pos = 0;
  bool ok = true;
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos / 8 >= d.size()) {
        ok = false;
        return 0;
      }
      v |= static_cast<uint32_t>((static_cast<unsigned char>(d[pos / 8]) >> (pos % 8)) & 1) << i;
      ++pos;
    }
    return v;
  }
  bool flag() { return u(1) != 0; }
  // U32 with four distributions, each a constant (bits 0) or `bits` read and `offset` added.
  uint32_t u32(const int (&bits)[4], const uint32_t (&offset)[4]) {
    const uint32_t sel = u(2);
    return u(bits[sel]) + offset[sel];
  }
};

void skip_size_header(Bits& b) {
  const bool small = b.flag();
  if (small) b.u(5);
  else b.u32({9, 13, 18, 30}, {1, 1, 1, 1});
  if (b.u(3) == 0) {
    if (small) b.u(5);
    else b.u32({9, 13, 18, 30}, {1, 1, 1, 1});
  }
}

void skip_preview_header(Bits& b) {
  const bool div8 = b.flag();
  auto edge = [&] {
    if (div8) b.u32({0, 0, 5, 9}, {16, 32, 1, 33});
    else b.u32({6, 8, 10, 12}, {1, 65, 321, 1345});
  };
  edge();
  if (b.u(3) == 0) edge();
}

// The first track of pictures ("pict", or "vide" as some writers put it) of a "moov": its sample count.
std::optional<int> sequence_frames(std::string_view moov) {
  for (const auto& [type, trak] : boxes_in(moov)) {
    if (type != "trak") continue;
    auto mdia = child(trak, "mdia");
    auto hdlr = mdia ? child(*mdia, "hdlr") : std::nullopt;
    if (!hdlr || hdlr->size() < 12) continue;
    const std::string_view handler = hdlr->substr(8, 4);
    if (handler != "pict" && handler != "vide") continue;
    auto minf = child(*mdia, "minf");
    auto stbl = minf ? child(*minf, "stbl") : std::nullopt;
    auto stsz = stbl ? child(*stbl, "stsz") : std::nullopt;
    if (!stsz || stsz->size() < 12) return std::nullopt;
    const uint64_t count = be_at(*stsz, 8, 4);
    if (count > 1u << 30) return std::nullopt;
    return static_cast<int>(count);
  }
  return std::nullopt;
}

// An AVIF file's top-level boxes walked by their headers: an "avis" brand and a "moov" holding more than one
// picture.
std::optional<PictureSequence> avif_sequence(const std::string& path) {
  const int fd = foundation::open_regular_for_reading(foundation::path_from_utf8(path));
  if (fd < 0) return std::nullopt;
  struct Close {
    int fd;
    ~Close() { foundation::close_file(fd); }
  } close{fd};
  auto st = foundation::file_status(fd);
  if (!st) return std::nullopt;
  const uint64_t end = st->size;
  bool sequence_brand = false;
  uint64_t pos = 0;
  for (int n = 0; pos + 8 <= end && n < 4096; ++n) {
    char h[16];
    const long long got = foundation::read_at(fd, h, sizeof h, pos);
    if (got < 8) return std::nullopt;
    const std::string_view head(h, static_cast<size_t>(got));
    uint64_t size = be_at(head, 0, 4), header = 8;
    if (size == 1) {
      if (got < 16) return std::nullopt;
      size = be_at(head, 8, 8);
      header = 16;
    } else if (size == 0) {
      size = end - pos;
    }
    if (size < header || size > end - pos) return std::nullopt;
    const std::string_view type = head.substr(4, 4);
    if (n == 0 && type != "ftyp") return std::nullopt;
    if (type == "ftyp" || type == "moov") {
      const uint64_t body_size = size - header;
      if (body_size > MOOV_MAX_BYTES) return std::nullopt;
      std::string body(static_cast<size_t>(body_size), '\0');
      if (foundation::read_at(fd, body.data(), body.size(), pos + header) != static_cast<long long>(body.size()))
        return std::nullopt;
      if (type == "ftyp") {
        for (size_t at = 0; at + 4 <= body.size(); at += 4)
          if (at != 4 && body.compare(at, 4, "avis") == 0) sequence_brand = true;
        if (!sequence_brand) return std::nullopt;
      } else {
        auto frames = sequence_frames(body);
        if (!frames || *frames < 2) return std::nullopt;
        return PictureSequence{"AVIF", frames};
      }
    }
    pos += size;
  }
  return std::nullopt;
}

std::optional<PictureSequence> jxl_sequence(const std::string& path) {
  auto head = read_file_head(path, JXL_HEAD_BYTES);
  if (!head) return std::nullopt;
  std::string_view d(*head);
  if (d.size() >= 2 && d.compare(0, 2, "\xFF\x0A") == 0) {
    if (jxl_codestream_animated(d)) return PictureSequence{"JPEG XL", std::nullopt};
    return std::nullopt;
  }
  static const std::string_view SIGNATURE("\0\0\0\x0cJXL \r\n\x87\n", 12);
  if (d.substr(0, 12) != SIGNATURE) return std::nullopt;
  for (const auto& [type, body] : boxes_in(d)) {
    // A codestream in parts ("jxlp") starts with the first part, after its 4-byte index.
    std::string_view cs = type == "jxlc" ? body : type == "jxlp" && body.size() > 4 ? body.substr(4) : "";
    if (type == "jxlc" || type == "jxlp") {
      if (cs.size() >= 2 && cs.compare(0, 2, "\xFF\x0A") == 0 && jxl_codestream_animated(cs))
        return PictureSequence{"JPEG XL", std::nullopt};
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool jxl_codestream_animated(std::string_view cs) {
  if (cs.size() < 3 || cs.compare(0, 2, "\xFF\x0A") != 0) return false;
  Bits b{cs.substr(2)};
  skip_size_header(b);
  // ImageMetadata: all defaults, or the extra fields (orientation, intrinsic size, preview) before the flag.
  if (b.flag()) return false;
  if (!b.flag()) return false;
  b.u(3);
  if (b.flag()) skip_size_header(b);
  if (b.flag()) skip_preview_header(b);
  const bool animated = b.flag();
  return b.ok && animated;
}

std::optional<PictureSequence> picture_sequence(const std::string& path) {
  auto head = read_file_head(path, 12);
  if (!head || head->size() < 2) return std::nullopt;
  if (head->compare(0, 2, "\xFF\x0A") == 0 || (head->size() >= 12 && head->compare(4, 4, "JXL ") == 0))
    return jxl_sequence(path);
  if (head->size() >= 8 && head->compare(4, 4, "ftyp") == 0) return avif_sequence(path);
  return std::nullopt;
}

std::string first_frame_only_text(const PictureSequence& s) {
  if (s.frames)
    return "is an " + s.format + " sequence of " + std::to_string(*s.frames) + " frames: only the first frame is used.";
  return "is an animated " + s.format + ": only the first frame is used.";
}

std::string first_frame_only_row(const PictureSequence& s) {
  if (s.frames) return std::to_string(*s.frames) + " frames, only the first is used";
  return "yes, only the first frame is used";
}

}  // namespace tarv::mediainfo
