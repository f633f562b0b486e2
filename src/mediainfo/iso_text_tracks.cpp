// WebVTT tracks of MP4 and MOV files.
#include "mediainfo/iso_text_tracks.h"

#include <algorithm>
#include <fstream>

#include "foundation/os_files.h"
#include "mediainfo/iso_boxes.h"

namespace tarv::mediainfo {

// Each step down the trak, mdia, minf, stbl, stsd chain yields nothing when its parent is absent,
// so a track with a gap is skipped and the later ones are still read. Strings are copied out, so
// the result does not depend on `moov`.
std::vector<WvttTrack> wvtt_tracks_of_moov(std::string_view moov) {
  using iso::be_at;
  using iso::child;
  std::vector<WvttTrack> out;
  for (const auto& [type, trak] : iso::boxes_in(moov)) {
    if (type != "trak") continue;
    auto mdia = child(trak, "mdia");
    auto minf = mdia ? child(*mdia, "minf") : std::nullopt;
    auto stbl = minf ? child(*minf, "stbl") : std::nullopt;
    auto stsd = stbl ? child(*stbl, "stsd") : std::nullopt;
    // stsd: a full box and an entry count, then the sample entries.
    if (!stsd || stsd->size() < 8 || !child(stsd->substr(8), "wvtt")) continue;
    WvttTrack t;
    if (auto tkhd = child(trak, "tkhd"); tkhd && !tkhd->empty()) {
      // Version 1 stores the two times before the track id in 8 bytes each instead of 4, which
      // moves the id from offset 4 + 8 = 12 to 4 + 16 = 20.
      const size_t id_at = (*tkhd)[0] == 1 ? 20 : 12;
      if (tkhd->size() >= id_at + 4) t.track_id = static_cast<unsigned>(be_at(*tkhd, id_at, 4));
    }
    if (auto mdhd = child(*mdia, "mdhd"); mdhd && !mdhd->empty()) {
      const bool v1 = (*mdhd)[0] == 1;
      const size_t scale_at = v1 ? 20 : 12, n = v1 ? 8 : 4;
      // be_at checks no bounds, so all fields are covered here: 12 + 4 + 4 + 2 = 22 bytes in
      // version 0, 20 + 4 + 8 + 2 = 34 in version 1.
      if (mdhd->size() >= scale_at + 4 + n + 2) {
        const uint64_t scale = be_at(*mdhd, scale_at, 4), duration = be_at(*mdhd, scale_at + 4, n);
        // A duration with all bits set means unknown; duration_s then stays 0.
        const bool unknown = duration == (n == 8 ? ~uint64_t{0} : uint64_t{0xFFFFFFFF});
        if (scale > 0 && !unknown) t.duration_s = static_cast<double>(duration) / static_cast<double>(scale);
        // Three letters of five bits each, 0x60 below their ASCII codes.
        const uint64_t lang = be_at(*mdhd, scale_at + 4 + n, 2);
        std::string code;
        // 0x10B5 splits into 4, 5 and 21, which gives "deu". A value outside 1 to 26 adds no
        // letter, so the length test below rejects the code.
        for (int shift = 10; shift >= 0; shift -= 5) {
          const uint64_t c = (lang >> shift) & 0x1F;
          if (c >= 1 && c <= 26) code += static_cast<char>('a' + c - 1);
        }
        if (code.size() == 3 && code != "und") t.language = code;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Seeks from one top-level box header to the next, so media data is passed over without being
// read.
std::vector<WvttTrack> wvtt_tracks(const std::string& path) {
  std::ifstream in(foundation::path_from_utf8(path), std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < 8) return {};
  const uint64_t total = static_cast<uint64_t>(end);
  for (uint64_t at = 0, boxes = 0; at + 8 <= total && boxes < 4096; ++boxes) {
    unsigned char h[16];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(h), 8)) return {};
    uint64_t size = iso::be_at(std::string_view(reinterpret_cast<char*>(h), 8), 0, 4);
    uint64_t header = 8;
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(h + 8), 8)) return {};
      size = iso::be_at(std::string_view(reinterpret_cast<char*>(h), 16), 8, 8);
      header = 16;
    } else if (size == 0) {
      size = total - at;
    }
    // The size is at least the header's 8 or 16 bytes, so `at` advances on each turn and cannot
    // pass `total`.
    if (size < header || size > total - at) return {};
    // An ISO file begins with one of these; anything else (Matroska, MPEG-TS) is not walked.
    static constexpr std::string_view kFirst[] = {"ftyp", "wide", "free", "skip", "mdat", "moov"};
    const std::string_view type(reinterpret_cast<char*>(h + 4), 4);
    if (at == 0 && std::find(std::begin(kFirst), std::end(kFirst), type) == std::end(kFirst)) return {};
    if (std::string_view(reinterpret_cast<char*>(h + 4), 4) == "moov") {
      if (size > (64u << 20)) return {};  // a sample table this large is not read here
      std::string moov(static_cast<size_t>(size - header), '\0');
      in.seekg(static_cast<std::streamoff>(at + header));
      if (!in.read(moov.data(), static_cast<std::streamsize>(moov.size()))) return {};
      return wvtt_tracks_of_moov(moov);
    }
    at += size;
  }
  return {};
}

}  // namespace tarv::mediainfo
