#include "ffmpeg/source_timecode.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>

namespace tarv::ffmpeg {

namespace {

uint64_t be(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

bool mentions_timecode(std::string_view body) {
  if (body.find("tmcd") != std::string_view::npos || body.find("rtmd") != std::string_view::npos) return true;
  static const std::string_view WORD = "timecode";
  auto it = std::search(body.begin(), body.end(), WORD.begin(), WORD.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != body.end();
}

// Top-level boxes that start an ISO media file (QuickTime files may open with any of the last five).
bool opening_box(std::string_view type) {
  for (const char* t : {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"})
    if (type == t) return true;
  return false;
}

// Walks the top-level boxes through `read(offset, n)` (fewer bytes at the end of the file) of a file of
// `size` bytes; every box but the media data and padding is read and searched.
std::optional<bool> walk(uint64_t size, const std::function<std::optional<std::string>(uint64_t, uint64_t)>& read) {
  uint64_t pos = 0, scanned = 0;
  bool first = true, saw_moov = false;
  for (int boxes = 0; boxes < 100000 && pos < size; ++boxes) {
    auto head = read(pos, 16);
    if (!head || head->size() < 8) return std::nullopt;
    uint64_t box = be(*head, 0, 4);
    const std::string_view type(head->data() + 4, 4);
    uint64_t header = 8;
    if (box == 1) {
      if (head->size() < 16) return std::nullopt;
      box = be(*head, 8, 8);
      header = 16;
    } else if (box == 0) {
      box = size - pos;  // to the end of the file
    }
    if (first && !opening_box(type)) return std::nullopt;
    first = false;
    if (box < header || box > size - pos) return std::nullopt;  // damaged or cut short: ffprobe decides
    if (type != "mdat" && type != "free" && type != "skip" && type != "wide") {
      if (type == "moov") saw_moov = true;
      scanned += box - header;
      if (scanned > TIMECODE_SCAN_MAX_BYTES) return std::nullopt;
      auto body = read(pos + header, box - header);
      if (!body || body->size() != box - header) return std::nullopt;
      if (mentions_timecode(*body)) return true;
    }
    pos += box;
  }
  if (pos != size || !saw_moov) return std::nullopt;
  return false;
}

}  // namespace

std::optional<bool> iso_media_may_carry_timecode_bytes(std::string_view file) {
  return walk(file.size(), [&](uint64_t at, uint64_t n) -> std::optional<std::string> {
    if (at > file.size()) return std::string();
    return std::string(
        file.substr(static_cast<size_t>(at), static_cast<size_t>(std::min<uint64_t>(n, file.size() - at))));
  });
}

std::optional<bool> iso_media_may_carry_timecode(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end <= 0) return std::nullopt;
  return walk(static_cast<uint64_t>(end), [&](uint64_t at, uint64_t n) -> std::optional<std::string> {
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    if (!in) return std::nullopt;
    std::string out(
        static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(end) - std::min<uint64_t>(at, end))), '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
  });
}

}  // namespace tarv::ffmpeg
