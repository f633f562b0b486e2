#include "ffmpeg/media_sniff.h"

#include <array>
#include <cstdint>

#include "foundation/folders.h"
#include "foundation/os_files.h"

namespace tarv::ffmpeg {

namespace fs = std::filesystem;

namespace {

bool at(std::string_view s, std::size_t pos, std::string_view magic) {
  return s.size() >= pos + magic.size() && s.compare(pos, magic.size(), magic) == 0;
}

std::uint8_t byte(std::string_view s, std::size_t i) { return i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0; }

// MPEG transport packets of 188 bytes (or 192 with a time code in front): the sync byte at each start.
bool transport_stream(std::string_view s) {
  for (std::size_t offset : {std::size_t{0}, std::size_t{4}}) {
    const std::size_t step = offset ? 192 : 188;
    if (s.size() < offset + 2 * step + 1) continue;
    if (byte(s, offset) == 0x47 && byte(s, offset + step) == 0x47 && byte(s, offset + 2 * step) == 0x47) return true;
  }
  return false;
}

// An MPEG audio frame header (MP3, MP2) or an ADTS AAC header at the start.
bool mpeg_audio_frame(std::string_view s) {
  const std::uint8_t a = byte(s, 0), b = byte(s, 1), c = byte(s, 2);
  if (s.size() < 4 || a != 0xFF || (b & 0xE0) != 0xE0) return false;
  if ((b & 0x16) == 0x10) return (c & 0xF0) != 0xF0;  // ADTS: layer 0, protection bit free; no reserved rate
  const int version = (b >> 3) & 3, layer = (b >> 1) & 3, rate = (c >> 4) & 15, freq = (c >> 2) & 3;
  return version != 1 && layer != 0 && rate != 15 && freq != 3;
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

bool is_media_head(std::string_view s) {
  static const std::array<std::string_view, 8> iso_boxes = {"ftyp", "moov", "mdat", "wide",
                                                            "free", "skip", "pnot", "uuid"};
  for (auto box : iso_boxes)
    if (at(s, 4, box)) return true;                                    // MP4, MOV, M4A, 3GP, HEIF, AVIF
  if (at(s, 0, std::string_view("\x1A\x45\xDF\xA3", 4))) return true;  // Matroska, WebM
  if (at(s, 0, "RIFF") && (at(s, 8, "AVI ") || at(s, 8, "WAVE") || at(s, 8, "WEBP") || at(s, 8, "CDXA"))) return true;
  if (at(s, 0, "RF64") || at(s, 0, "OggS") || at(s, 0, "fLaC") || at(s, 0, "ID3") || at(s, 0, "FLV\x01")) return true;
  if (at(s, 0, "FORM") && (at(s, 8, "AIFF") || at(s, 8, "AIFC"))) return true;
  if (at(s, 0, std::string_view("\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8))) return true;  // ASF: WMV, WMA
  if (at(s, 0, "#!AMR") || at(s, 0, "caff") || at(s, 0, "wvpk") || at(s, 0, "MAC ") || at(s, 0, "DKIF") ||
      at(s, 0, ".RMF") || at(s, 0, "MPCK") || at(s, 0, "TTA1"))
    return true;
  if (at(s, 0, std::string_view("\x0B\x77", 2)) || at(s, 0, std::string_view("\x7F\xFE\x80\x01", 4))) return true;
  // MPEG program streams and elementary video (a pack, a sequence or a start code).
  if (at(s, 0, std::string_view("\x00\x00\x01", 3)) && (byte(s, 3) == 0xBA || byte(s, 3) == 0xB3 || byte(s, 3) >= 0xE0))
    return true;
  if (at(s, 0, std::string_view("\x00\x00\x00\x01", 4))) return true;  // H.264 / HEVC Annex B
  if (transport_stream(s) || mpeg_audio_frame(s)) return true;
  // Pictures.
  if (at(s, 0, "\xFF\xD8\xFF") || at(s, 0, std::string_view("\x89PNG\r\n\x1A\n", 8)) || at(s, 0, "GIF87a") ||
      at(s, 0, "GIF89a") || at(s, 0, std::string_view("II*\x00", 4)) || at(s, 0, std::string_view("MM\x00*", 4)))
    return true;
  if (at(s, 0, "BM") && s.size() >= 26) return true;
  return false;
}

std::optional<std::string> page_media_input_problem(const fs::path& path, const std::vector<fs::path>& private_folders,
                                                    bool must_exist) {
  if (path.empty()) return "no file";
#ifdef _WIN32
  // A share or a device form would have the program open a connection to a host, or a device, the page names.
  if ((path.is_absolute() || path.has_root_name()) && !foundation::is_local_drive_path(foundation::path_to_utf8(path)))
    return "not a path on this machine's drives";
#endif
  if (in_hidden_place(path)) return "the file is in a hidden place";
  const fs::path real = real_place(path);
  if (real != path.lexically_normal() && in_hidden_place(real)) return "the file is in a hidden place";
  for (const auto& folder : private_folders)
    if (inside(real, folder)) return "the file is the program's own";
  auto st = foundation::file_status(real, true);
  if (!st) return must_exist ? std::optional<std::string>("the file is not there") : std::nullopt;
  if (!st->regular()) return "not a regular file";
  std::string head(MEDIA_HEAD_BYTES, '\0');
  const int fd = foundation::open_regular_for_reading(real);
  if (fd < 0) return "the file cannot be read";
  std::size_t got = 0;
  while (got < head.size()) {
    const long long n = foundation::read_some(fd, head.data() + got, head.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  foundation::close_file(fd);
  head.resize(got);
  if (!is_media_head(head)) return "not a media file";
  return std::nullopt;
}

}  // namespace tarv::ffmpeg
