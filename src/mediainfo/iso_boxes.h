// The boxes of an ISO media file (MP4, MOV, HEIF, AVIF) read from bytes held in memory: each read is
// bounded by its parent, so a damaged or hostile file gives fewer boxes, never a read out of bounds. Pure
// functions; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tarv::mediainfo::iso {

// The unsigned big-endian number of `n` bytes at `at`; the caller has checked the bounds.
inline uint64_t be_at(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The boxes directly inside `body`, in order: (type, contents). A box that runs past its parent ends the list.
inline std::vector<std::pair<std::string_view, std::string_view>> boxes_in(std::string_view body) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  size_t pos = 0;
  while (pos + 8 <= body.size() && out.size() < 4096) {
    uint64_t size = be_at(body, pos, 4);
    size_t header = 8;
    if (size == 1) {
      if (pos + 16 > body.size()) break;
      size = be_at(body, pos + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = body.size() - pos;
    }
    if (size < header || size > body.size() - pos) break;
    out.emplace_back(body.substr(pos + 4, 4), body.substr(pos + header, static_cast<size_t>(size - header)));
    pos += static_cast<size_t>(size);
  }
  return out;
}

inline std::optional<std::string_view> child(std::string_view body, std::string_view type) {
  for (const auto& [t, b] : boxes_in(body))
    if (t == type) return b;
  return std::nullopt;
}

}  // namespace tarv::mediainfo::iso
