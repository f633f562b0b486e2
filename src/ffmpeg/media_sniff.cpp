#include "ffmpeg/media_sniff.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>

#include "foundation/folders.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"

namespace tarv::ffmpeg {

namespace fs = std::filesystem;

namespace {

bool at(std::string_view s, std::size_t pos, std::string_view magic) {
  return s.size() >= pos + magic.size() && s.compare(pos, magic.size(), magic) == 0;
}

std::uint8_t byte(std::string_view s, std::size_t i) { return i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0; }

std::uint32_t be32(std::string_view s, std::size_t i) {
  return (std::uint32_t{byte(s, i)} << 24) | (std::uint32_t{byte(s, i + 1)} << 16) |
         (std::uint32_t{byte(s, i + 2)} << 8) | byte(s, i + 3);
}
std::uint32_t le32(std::string_view s, std::size_t i) {
  return (std::uint32_t{byte(s, i + 3)} << 24) | (std::uint32_t{byte(s, i + 2)} << 16) |
         (std::uint32_t{byte(s, i + 1)} << 8) | byte(s, i);
}
std::uint32_t le16(std::string_view s, std::size_t i) { return (std::uint32_t{byte(s, i + 1)} << 8) | byte(s, i); }

// Four characters as a box or chunk type has them: printable ASCII, not all blanks.
bool four_cc(std::string_view s, std::size_t i) {
  if (s.size() < i + 4) return false;
  bool any = false;
  for (std::size_t k = i; k < i + 4; ++k) {
    const auto c = byte(s, k);
    if (c < 0x20 || c > 0x7E) return false;
    any = any || c != ' ';
  }
  return any;
}

// What the checks read: bytes at an offset of the file (fewer at its end), and its size.
struct Source {
  std::function<std::string(std::uint64_t offset, std::size_t n)> read;
  std::uint64_t size = 0;
};

// MPEG transport packets of 188 bytes (or 192 with a time code in front): the sync byte at the start of
// each packet the head holds (at least three), each packet carrying a payload or an adaptation field.
bool transport_stream(std::string_view s) {
  for (std::size_t offset : {std::size_t{0}, std::size_t{4}}) {
    const std::size_t step = offset ? 192 : 188;
    if (s.size() < offset + 2 * step + 4) continue;
    bool all = true;
    for (std::size_t p = offset; p + 4 <= s.size() && all; p += step)
      all = byte(s, p) == 0x47 && (byte(s, p + 3) & 0x30) != 0;
    if (all) return true;
  }
  return false;
}

// An MPEG audio frame header (MP3, MP2) or an ADTS AAC header at `i`.
bool mpeg_audio_frame(std::string_view s, std::size_t i = 0) {
  const std::uint8_t a = byte(s, i), b = byte(s, i + 1), c = byte(s, i + 2);
  if (s.size() < i + 4 || a != 0xFF || (b & 0xE0) != 0xE0) return false;
  if ((b & 0x16) == 0x10) return (c & 0xF0) != 0xF0 && ((c >> 2) & 15) < 13;  // ADTS: layer 0; a known rate
  const int version = (b >> 3) & 3, layer = (b >> 1) & 3, rate = (c >> 4) & 15, freq = (c >> 2) & 3;
  return version != 1 && layer != 0 && rate != 15 && freq != 3;
}

// A FLAC stream: its mark, then the STREAMINFO block (type 0, 34 bytes) first.
bool flac_stream(std::string_view s, std::size_t i = 0) {
  return at(s, i, "fLaC") && (byte(s, i + 4) & 0x7F) == 0 && byte(s, i + 5) == 0 && byte(s, i + 6) == 0 &&
         byte(s, i + 7) == 34;
}

// An (E-)AC-3 sync frame: its sync word, a known sample rate and frame size, a known stream id.
bool ac3_frame(std::string_view s, std::size_t i = 0) {
  if (!at(s, i, std::string_view("\x0B\x77", 2)) || s.size() < i + 6) return false;
  const int bsid = byte(s, i + 5) >> 3;
  if (bsid <= 10) return (byte(s, i + 4) >> 6) != 3 && (byte(s, i + 4) & 0x3F) < 38;
  return bsid <= 16;
}

bool dts_frame(std::string_view s, std::size_t i = 0) { return at(s, i, std::string_view("\x7F\xFE\x80\x01", 4)); }

// An ID3v2 tag's end (its header, its size, a footer), when `s` starts with a well-formed tag header.
std::optional<std::uint64_t> id3_tag_end(std::string_view s) {
  if (!at(s, 0, "ID3") || s.size() < 10) return std::nullopt;
  const auto version = byte(s, 3), flags = byte(s, 5);
  if (version < 2 || version > 4 || byte(s, 4) == 0xFF) return std::nullopt;
  std::uint64_t size = 0;
  for (std::size_t k = 6; k < 10; ++k) {
    if (byte(s, k) & 0x80) return std::nullopt;  // a synch-safe size
    size = (size << 7) | byte(s, k);
  }
  return 10 + size + (version == 4 && (flags & 0x10) ? 10 : 0);
}

// The audio an ID3 tag stands in front of: an MPEG audio or ADTS frame, a FLAC, AC-3 or DTS stream, or
// another tag before one of them (a few zero bytes of padding may come first). Nothing else: a playlist
// or a list of files behind a tag is not audio.
bool audio_after_id3(const Source& src, std::uint64_t offset, int depth) {
  if (depth > 3 || offset >= src.size) return false;
  std::string s = src.read(offset, MEDIA_HEAD_BYTES);
  std::size_t i = 0;
  while (i < s.size() && s[i] == '\0') ++i;
  if (i + 4 > s.size()) return false;
  if (mpeg_audio_frame(s, i) || flac_stream(s, i) || ac3_frame(s, i) || dts_frame(s, i)) return true;
  if (auto end = id3_tag_end(std::string_view(s).substr(i))) return audio_after_id3(src, offset + i + *end, depth + 1);
  return false;
}

// An ISO base media file (MP4, MOV, M4A, 3GP, HEIF, AVIF, CR3) as its first box shows it: a size that fits the
// file, a type of four printable characters, and what the type requires (a brand for "ftyp", a known
// child box for "moov", another top-level box after a "free", "skip", "wide" or "pnot").
bool iso_box_at(std::string_view s, std::uint64_t file_size, std::size_t i, int depth);

bool iso_box_size_fits(std::string_view s, std::uint64_t file_size, std::size_t i, std::uint64_t* size) {
  std::uint64_t n = be32(s, i);
  if (n == 1) {
    if (s.size() < i + 16) return false;
    n = (std::uint64_t{be32(s, i + 8)} << 32) | be32(s, i + 12);
    if (n < 16) return false;
  } else if (n != 0 && n < 8) {
    return false;
  }
  if (n == 0) n = file_size - i;  // to the end of the file
  if (i + n > file_size) return false;
  *size = n;
  return true;
}

bool iso_box_at(std::string_view s, std::uint64_t file_size, std::size_t i, int depth) {
  if (depth > 8 || s.size() < i + 8 || !four_cc(s, i + 4)) return false;
  std::uint64_t size = 0;
  if (!iso_box_size_fits(s, file_size, i, &size)) return false;
  const std::string_view type = s.substr(i + 4, 4);
  if (type == "ftyp") {
    // Its major brand, minor version and compatible brands: 16 bytes and more, in steps of four.
    if (size < 16 || size > 4096 || size % 4 != 0 || be32(s, i) == 0 || !four_cc(s, i + 8)) return false;
    for (std::size_t b = i + 16; b + 4 <= i + size && b + 4 <= s.size(); b += 4)
      if (!four_cc(s, b) && be32(s, b) != 0) return false;
    return true;
  }
  if (type == "moov") {
    static const std::array<std::string_view, 7> children = {"mvhd", "cmov", "trak", "udta", "iods", "meta", "prfl"};
    if (s.size() < i + 16) return false;
    const std::string_view child = s.substr(i + 12, 4);
    return be32(s, i + 8) >= 8 && std::find(children.begin(), children.end(), child) != children.end();
  }
  if (type == "mdat") return be32(s, i) != 0 || i == 0;
  if (type == "free" || type == "skip" || type == "wide" || type == "pnot" || type == "uuid") {
    if (type == "uuid" && size < 24) return false;
    // The box after it: within the head it must be a box of its own; beyond it, the size fitting the file is
    // all there is to see.
    if (i + size >= s.size()) return size < file_size && i + size <= file_size && type != "pnot";
    return iso_box_at(s, file_size, static_cast<std::size_t>(i + size), depth + 1);
  }
  return false;
}

// A JPEG 2000 or JPEG XL file in its box form: the signature box of 12 bytes, then "ftyp".
bool signature_box(std::string_view s, std::string_view type, std::string_view brand) {
  return be32(s, 0) == 12 && at(s, 4, type) && at(s, 8, std::string_view("\x0D\x0A\x87\x0A", 4)) && at(s, 16, "ftyp") &&
         at(s, 20, brand);
}

// A Windows bitmap: its file header (the size field, zeros where the format reserves them, where the pixels
// start) and an information header of a known size.
bool bitmap(std::string_view s, std::uint64_t file_size) {
  if (!at(s, 0, "BM") || s.size() < 26) return false;
  const std::uint32_t reserved = le32(s, 6), pixels = le32(s, 10), info = le32(s, 14);
  static const std::array<std::uint32_t, 7> info_sizes = {12, 40, 52, 56, 64, 108, 124};
  return reserved == 0 && pixels >= 14 + info && pixels <= file_size &&
         std::find(info_sizes.begin(), info_sizes.end(), info) != info_sizes.end();
}

// A Matroska or WebM file: the EBML mark, then a document type of either within the header.
bool matroska(std::string_view s) {
  if (!at(s, 0, std::string_view("\x1A\x45\xDF\xA3", 4))) return false;
  const std::string_view header = s.substr(0, std::min<std::size_t>(s.size(), 64));
  return header.find("matroska") != std::string_view::npos || header.find("webm") != std::string_view::npos;
}

bool is_media_content(const Source& src) {
  const std::string head = src.read(0, MEDIA_HEAD_BYTES);
  const std::string_view s = head;
  const std::uint64_t size = std::max<std::uint64_t>(src.size, s.size());
  if (iso_box_at(s, size, 0, 0)) return true;  // MP4, MOV, M4A, 3GP, HEIF, AVIF
  if (signature_box(s, "jP  ", "jp2 ") || signature_box(s, "JXL ", "jxl ")) return true;
  if (matroska(s)) return true;
  if (at(s, 0, "RIFF") && le32(s, 4) >= 4 && four_cc(s, 12) &&
      (at(s, 8, "AVI ") || at(s, 8, "WAVE") || at(s, 8, "WEBP") || at(s, 8, "CDXA")))
    return true;
  if (at(s, 0, "RF64") && at(s, 8, "WAVE") && at(s, 12, "ds64")) return true;
  if (at(s, 0, "OggS") && byte(s, 4) == 0 && byte(s, 5) <= 7) return true;
  if (flac_stream(s)) return true;
  if (auto end = id3_tag_end(s)) return audio_after_id3(src, *end, 1);
  if (at(s, 0, "FLV\x01") && be32(s, 5) == 9 && (byte(s, 4) & 0xFA) == 0) return true;
  if (at(s, 0, "FORM") && (at(s, 8, "AIFF") || at(s, 8, "AIFC")) && four_cc(s, 12)) return true;
  if (at(s, 0, std::string_view("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16)))
    return true;  // ASF: WMV, WMA
  if (at(s, 0, "#!AMR") && (at(s, 5, "\n") || at(s, 5, "-WB\n") || at(s, 5, "_MC1.0\n") || at(s, 5, "-WB_MC1.0\n")))
    return true;
  if (at(s, 0, "caff") && byte(s, 4) == 0 && byte(s, 5) == 1 && at(s, 8, "desc")) return true;
  if (at(s, 0, "wvpk") && le16(s, 8) >= 0x402 && le16(s, 8) <= 0x410) return true;
  if (at(s, 0, "MAC ") && le16(s, 4) >= 3800 && le16(s, 4) <= 4100) return true;  // Monkey's Audio
  if (at(s, 0, "DKIF") && le16(s, 4) == 0 && le16(s, 6) == 32 && four_cc(s, 8)) return true;
  if (at(s, 0, ".RMF") && be32(s, 4) >= 16 && be32(s, 4) <= 64 && byte(s, 8) == 0) return true;
  if (at(s, 0, "MPCKSH")) return true;
  if (at(s, 0, "TTA1") && (le16(s, 4) == 1 || le16(s, 4) == 2) && le16(s, 6) >= 1 && le16(s, 6) <= 32) return true;
  if (at(s, 0, std::string_view("\x06\x0E\x2B\x34\x02\x05\x01\x01", 8))) return true;  // MXF
  if (ac3_frame(s) || dts_frame(s)) return true;
  // MPEG program streams and elementary video (a pack, a sequence or a start code).
  if (at(s, 0, std::string_view("\x00\x00\x01", 3)) && (byte(s, 3) == 0xBA || byte(s, 3) == 0xB3 || byte(s, 3) >= 0xE0))
    return true;
  // H.264 / HEVC Annex B: a start code and a NAL header with its forbidden bit clear.
  if (at(s, 0, std::string_view("\x00\x00\x00\x01", 4)) && s.size() > 4 && (byte(s, 4) & 0x80) == 0) return true;
  if (transport_stream(s) || mpeg_audio_frame(s)) return true;
  // Pictures.
  if (at(s, 0, "\xFF\xD8\xFF") && (byte(s, 3) >= 0xC0 && byte(s, 3) != 0xFF)) return true;
  if (at(s, 0, std::string_view("\x89PNG\r\n\x1A\n", 8)) && at(s, 12, "IHDR")) return true;
  if ((at(s, 0, "GIF87a") || at(s, 0, "GIF89a")) && s.size() >= 13) return true;
  if (at(s, 0, std::string_view("II*\x00", 4)) || at(s, 0, std::string_view("MM\x00*", 4))) return true;
  if (at(s, 0, std::string_view("\x76\x2F\x31\x01", 4))) return true;          // OpenEXR
  if (at(s, 0, std::string_view("\xFF\x4F\xFF\x51", 4))) return true;          // a JPEG 2000 codestream
  if (at(s, 0, std::string_view("\xFF\x0A", 2)) && s.size() > 2) return true;  // a JPEG XL codestream
  // Windows icons and cursors: a directory of at least one picture, its first entry's reserved byte zero.
  if ((at(s, 0, std::string_view("\x00\x00\x01\x00", 4)) || at(s, 0, std::string_view("\x00\x00\x02\x00", 4))) &&
      le16(s, 4) >= 1 && le16(s, 4) <= 256 && s.size() >= 22 && byte(s, 9) == 0 && le32(s, 18) < size)
    return true;
  // Camera RAW files of their own marks (Olympus, Panasonic, Fujifilm).
  if (at(s, 0, "IIRO") || at(s, 0, "IIRS") || at(s, 0, "MMOR") || at(s, 0, std::string_view("IIU\x00", 4)) ||
      at(s, 0, "FUJIFILMCCD-RAW "))
    return true;
  return bitmap(s, size);
}

bool hidden_name(const fs::path& part) {
  const std::string name = foundation::path_to_utf8(part);
  return !name.empty() && name[0] == '.' && name != "." && name != "..";
}

// Whether a part of `p` (as named, then every part that exists) is hidden, the root aside.
bool in_hidden_place(const fs::path& p) {
  for (const auto& part : p.relative_path())
    if (hidden_name(part)) return true;
  for (fs::path q = p; !q.empty() && q != q.root_path(); q = q.parent_path()) {
    std::error_code ec;
    if (fs::exists(q, ec) && foundation::is_hidden_entry(q)) return true;
    if (q == q.parent_path()) break;
  }
  return false;
}

fs::path real_place(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path canon = fs::weakly_canonical(abs, ec);
  return (ec ? abs : canon).lexically_normal();
}

bool inside(const fs::path& p, const fs::path& folder) {
  if (folder.empty() || folder.relative_path().empty()) return false;
  const fs::path f = real_place(folder);
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty() && std::next(fi) == f.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

}  // namespace

bool is_media_head(std::string_view head, std::uint64_t file_size) {
  const Source src{[head](std::uint64_t offset, std::size_t n) {
                     return offset >= head.size() ? std::string() : std::string(head.substr(offset, n));
                   },
                   file_size};
  return is_media_content(src);
}

std::optional<std::string> page_media_input_problem(const fs::path& path, const std::vector<fs::path>& private_folders,
                                                    bool must_exist) {
  if (path.empty()) return "no file";
  // A share or a device form would have the program open a connection to a host, or a device, the page names.
  if (auto bad = foundation::page_path_problem(foundation::path_to_utf8(path))) return bad;
  if (in_hidden_place(path)) return "the file is in a hidden place";
  const fs::path real = real_place(path);
  if (real != path.lexically_normal() && in_hidden_place(real)) return "the file is in a hidden place";
  for (const auto& folder : private_folders)
    if (inside(real, folder)) return "the file is the program's own";
  auto st = foundation::file_status(real, true);
  if (!st) return must_exist ? std::optional<std::string>("the file is not there") : std::nullopt;
  if (!st->regular()) return "not a regular file";
  const int fd = foundation::open_regular_for_reading(real);
  if (fd < 0) return "the file cannot be read";
  const auto opened = foundation::file_status(fd);
  const Source src{[fd](std::uint64_t offset, std::size_t n) {
                     std::string out(n, '\0');
                     std::size_t got = 0;
                     while (got < n) {
                       const long long r = foundation::read_at(fd, out.data() + got, n - got, offset + got);
                       if (r <= 0) break;
                       got += static_cast<std::size_t>(r);
                     }
                     out.resize(got);
                     return out;
                   },
                   opened ? opened->size : st->size};
  const bool media = is_media_content(src);
  foundation::close_file(fd);
  if (!media) return "not a media file";
  return std::nullopt;
}

std::optional<std::string> page_input_problem(const std::string& path_text) {
  const auto& paths = foundation::app_paths();
  return page_media_input_problem(foundation::path_from_utf8(path_text),
                                  {paths.documents_dir, paths.user_data_root, paths.base_dir});
}

std::string page_input_refusal(const std::string& problem) {
  if (problem == "not a media file") return NOT_MEDIA_FILE;
  return "Not a media file Tarv may open: " + problem;
}

std::vector<std::string> page_input_options() {
  // The demuxers of the marks is_media_head knows, each reading the one file it is given (a QuickTime file's
  // references to other files are off unless asked for).
  static const char* const demuxers =
      "mov,matroska,avi,wav,w64,webp_pipe,mpeg,mpegps,ogg,flac,mp3,flv,aiff,asf,amr,amrnb,amrwb,caf,wv,ape,ivf,"
      "rm,mpc8,tta,mxf,ac3,eac3,dts,dtshd,mpegvideo,h264,hevc,mpegts,aac,image2,jpeg_pipe,png_pipe,apng,gif,"
      "gif_pipe,tiff_pipe,exr_pipe,j2k_pipe,jpegxl_pipe,bmp_pipe,ico";
  return {"-protocol_whitelist", "file", "-format_whitelist", demuxers};
}

}  // namespace tarv::ffmpeg
