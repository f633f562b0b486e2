/*
 * Digs the comment texts out of an MP3's ID3v2 tag. The path version reads the ten-byte header
 * first, learns the tag's size from it, then reads that much and hands the bytes to the parser.
 * The parser undoes unsynchronisation, steps from frame to frame and, for a comment frame, has
 * id3_string split off the description and turn the text into UTF-8. A damaged frame length ends
 * the walk, and the comments found before it are kept.
 */
#include "mediainfo/audio_tags.h"

#include <optional>

#include "mediainfo/image_readers.h"
#include "mediainfo/text_util.h"

namespace tarv::mediainfo {

namespace {

uint64_t be(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
// Four bytes of seven bits each, the top bit ignored: 00 00 02 01 is 2 * 128 + 1 = 257.
uint64_t synchsafe(std::string_view b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 7) | (static_cast<unsigned char>(b[at + i]) & 0x7F);
  return v;
}

// Removes the 0x00 that unsynchronisation puts after every 0xFF.
std::string resync(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    out += b[i];
    // Skips one zero per 0xFF, so FF 00 00 becomes FF 00.
    if (static_cast<unsigned char>(b[i]) == 0xFF && i + 1 < b.size() && b[i + 1] == '\0') ++i;
  }
  return out;
}

// One string of `encoding` at the start of `b`, and where the next one starts.
std::pair<std::string, size_t> id3_string(std::string_view b, int encoding, bool terminated) {
  const bool wide = encoding == 1 || encoding == 2;
  size_t end = b.size(), next = b.size();
  if (terminated) {
    if (wide) {
      // Steps by whole code units: in 41 00 00 01 the two zeros belong to different characters and
      // end nothing.
      for (size_t i = 0; i + 1 < b.size(); i += 2)
        if (b[i] == '\0' && b[i + 1] == '\0') {
          end = i;
          next = i + 2;
          break;
        }
    } else if (size_t z = b.find('\0'); z != std::string_view::npos) {
      end = z;
      next = z + 1;
    }
  }
  std::string_view s = b.substr(0, end);
  std::string text;
  if (!wide) {
    text = encoding == 3 ? utf8_replace(s) : latin1_to_utf8(s);
  } else {
    // A UTF-16 string with a byte-order mark, or without one: big-endian for encoding 2, else little-endian
    // as the writers that leave the mark out mean it.
    bool little = encoding == 1;
    if (s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xFF && static_cast<unsigned char>(s[1]) == 0xFE) {
      little = true;
      s.remove_prefix(2);
    } else if (s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xFE && static_cast<unsigned char>(s[1]) == 0xFF) {
      little = false;
      s.remove_prefix(2);
    }
    std::string swapped(s);
    // The converter takes big-endian text, so little-endian pairs are swapped first.
    if (little)
      for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    text = utf16be_to_utf8(swapped);
  }
  return {text, next};
}

}  // namespace

std::vector<std::string> id3v2_comments_bytes(std::string_view d) {
  std::vector<std::string> out;
  if (d.size() < 10 || d.substr(0, 3) != "ID3") return out;
  const int major = static_cast<unsigned char>(d[3]);
  const int flags = static_cast<unsigned char>(d[5]);
  if (major < 2 || major > 4) return out;
  const uint64_t size = synchsafe(d, 6);
  std::string tag(d.substr(10, static_cast<size_t>(std::min<uint64_t>(size, d.size() - 10))));
  if ((flags & 0x80) && major < 4) tag = resync(tag);
  size_t pos = 0;
  if ((flags & 0x40) && major >= 3 && tag.size() >= 4) {
    // The v2.3 size leaves out its own four bytes, the v2.4 size counts them.
    const uint64_t ext = major == 3 ? be(tag, 0, 4) + 4 : synchsafe(tag, 0);
    pos = static_cast<size_t>(std::min<uint64_t>(ext, tag.size()));
  }
  const size_t id_size = major == 2 ? 3 : 4, header = major == 2 ? 6 : 10;
  for (int frames = 0; pos + header <= tag.size() && frames < 4096; ++frames) {
    const std::string_view id = std::string_view(tag).substr(pos, id_size);
    if (id[0] == '\0') break;  // padding
    // v2.2 has three-byte lengths, v2.3 plain four-byte ones, v2.4 synchsafe ones.
    const uint64_t len = major == 2 ? be(tag, pos + 3, 3) : major == 4 ? synchsafe(tag, pos + 4) : be(tag, pos + 4, 4);
    const int format = major == 2 ? 0 : static_cast<unsigned char>(tag[pos + 9]);
    // Without a believable length the next frame cannot be found, so the walk ends here.
    if (len > tag.size() - pos - header) break;
    std::string body = tag.substr(pos + header, static_cast<size_t>(len));
    // Moved on before the checks below, so that each "continue" lands on the next frame.
    pos += header + static_cast<size_t>(len);
    if (id != (major == 2 ? "COM" : "COMM")) continue;
    // Compressed or encrypted frames are passed over; a v2.4 frame may carry a length and be unsynchronised.
    const bool compressed = major == 3 ? (format & 0xC0) != 0 : major == 4 && (format & 0x0C) != 0;
    if (compressed) continue;
    if (major == 4 && (format & 0x01)) body = body.size() >= 4 ? body.substr(4) : std::string();
    if (major == 4 && (format & 0x02)) body = resync(body);
    // Encoding byte, three-byte language and at least one byte of strings.
    if (body.size() < 5) continue;
    const int encoding = static_cast<unsigned char>(body[0]);
    if (encoding > 3) continue;
    std::string_view rest = std::string_view(body).substr(4);
    // An unterminated description takes up the whole rest; the text is then empty and the frame is
    // dropped.
    auto [description, next] = id3_string(rest, encoding, true);
    auto [text, unused] = id3_string(rest.substr(std::min(next, rest.size())), encoding, false);
    (void)unused;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    if (starts_with(description, "iTun") || strip_unicode(text).empty()) continue;
    out.push_back(text);
  }
  return out;
}

std::vector<std::string> id3v2_comments(const std::string& path) {
  auto head = read_file_head(path, 10);
  if (!head || head->size() < 10 || head->compare(0, 3, "ID3") != 0) return {};
  const uint64_t size = synchsafe(*head, 6);
  // The size leaves out the ten-byte header. A tag over the cap is parsed as far as it was read.
  head = read_file_head(path, static_cast<size_t>(std::min<uint64_t>(size + 10, ID3_HEAD_BYTES)));
  if (!head) return {};
  return id3v2_comments_bytes(*head);
}

}  // namespace tarv::mediainfo
