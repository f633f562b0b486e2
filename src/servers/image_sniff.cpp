/*
 * Finds an image's dimensions and type by reading its stored fields, without decoding it. One
 * header walk goes through the Reader interface, so bytes in memory and an opened file are parsed
 * by the same code. The edge lookup tries that walk first and starts ffprobe only when it yields
 * no size, passing the printed text to a separate parser. Type sniffing stands apart and compares
 * fixed signatures. No state is kept between calls.
 */
#include "servers/image_sniff.h"

#include <algorithm>
#include <filesystem>

#include "ffmpeg/tool_env.h"
#include "foundation/os_files.h"
#include "plateforme/child_process.h"

namespace tarv::servers {
namespace {

// Reads at positions of a file or of bytes in memory; a short read is a failure of the field.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes at `pos`; fewer at the end.
  virtual std::string read(uint64_t pos, size_t n) = 0;
};

// Holds a view, not a copy: the bytes must outlive the reader.
class MemoryReader : public Reader {
 public:
  explicit MemoryReader(std::string_view d) : d_(d) {}
  std::string read(uint64_t pos, size_t n) override {
    // Must come before substr, which throws when the position is past the end.
    if (pos >= d_.size()) return {};
    return std::string(d_.substr(static_cast<size_t>(pos), n));
  }

 private:
  std::string_view d_;
};

class FileReader : public Reader {
 public:
  explicit FileReader(const std::string& path) {
    // Never blocks on a FIFO or device.
    fd_ = foundation::open_regular_for_reading(foundation::path_from_utf8(path));
  }
  ~FileReader() override {
    if (fd_ >= 0) foundation::close_file(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string read(uint64_t pos, size_t n) override {
    std::string out(n, '\0');
    size_t got = 0;
    // One read may return less than asked, so it continues from pos + got; an error ends the loop
    // just as the end of the file does, leaving a short result for the caller to notice.
    while (got < n) {
      long long r = foundation::read_at(fd_, out.data() + got, n - got, pos + got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

 private:
  int fd_ = -1;
};

// Big-endian: bytes 00 00 02 80 give 640. The uint8_t cast keeps a signed char of 0x80 or more
// from spreading its sign over the higher bits. The caller checks that i + 3 is inside the string.
uint32_t be32(const std::string& s, size_t i) {
  return (uint32_t(uint8_t(s[i])) << 24) | (uint32_t(uint8_t(s[i + 1])) << 16) | (uint32_t(uint8_t(s[i + 2])) << 8) |
         uint32_t(uint8_t(s[i + 3]));
}
uint32_t be16(const std::string& s, size_t i) { return (uint32_t(uint8_t(s[i])) << 8) | uint32_t(uint8_t(s[i + 1])); }

std::optional<ImageSize> header_size(Reader& r) {
  const std::string head = r.read(0, 24);
  static const std::string png_sig("\x89PNG\r\n\x1a\n", 8);
  if (head.size() >= 8 && head.compare(0, 8, png_sig) == 0) {
    // After the 8-byte signature come a 4-byte chunk length and the type at 12, so width starts at
    // 16 and height at 20.
    if (head.size() < 24 || head.compare(12, 4, "IHDR") != 0) return std::nullopt;
    return ImageSize{be32(head, 16), be32(head, 20)};
  }
  if (head.size() < 2 || uint8_t(head[0]) != 0xFF || uint8_t(head[1]) != 0xD8) return std::nullopt;
  uint64_t pos = 2;
  for (;;) {
    const std::string m = r.read(pos, 2);
    // This also ends the walk after a segment length of 0 or 1: the next read then starts on that
    // 00 or 01 byte, which is not 0xFF.
    if (m.size() < 2 || uint8_t(m[0]) != 0xFF) return std::nullopt;
    const uint8_t code = uint8_t(m[1]);
    pos += 2;
    // These markers stand alone; reading a length after them would misplace every later step.
    if (code == 0xD8 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
    const std::string len = r.read(pos, 2);
    if (len.size() < 2) return std::nullopt;
    const uint32_t length = be16(len, 0);
    pos += 2;
    // C4, C8 and CC lie in the frame header range but are not frame headers, so they are skipped
    // by length like other segments.
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      const std::string f = r.read(pos, 5);
      if (f.size() < 5) return std::nullopt;
      // The first byte is the sample precision, then height comes before width.
      return ImageSize{be16(f, 3), be16(f, 1)};
    }
    // Moves by length - 2 from here: a length of 0 or 1 steps back into the length field.
    pos = pos + length - 2;
  }
}

}  // namespace

std::optional<ImageSize> image_header_size_of_bytes(std::string_view data) {
  MemoryReader r(data);
  return header_size(r);
}

std::optional<ImageSize> image_header_size(const ImageSource& source) {
  if (source.in_memory) return image_header_size_of_bytes(source.text);
  FileReader r(source.text);
  if (!r.ok()) return std::nullopt;
  return header_size(r);
}

int max_edge_from_probe_output(const std::string& out) {
  size_t a = out.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return 0;
  std::string t = out.substr(a, out.find_last_not_of(" \t\r\n") - a + 1);
  auto field = [&](size_t from, size_t to) -> std::optional<long long> {
    std::string f = t.substr(from, to - from);
    // Nine digits at most keeps stoll from throwing and the result within int; text such as "N/A"
    // gives no value.
    if (f.empty() || f.size() > 9 || !std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoll(f);
  };
  size_t c1 = t.find(',');
  if (c1 == std::string::npos) return 0;
  // "640,480" gives 640 and 480, hence 640; anything after a second comma is ignored.
  size_t c2 = t.find(',', c1 + 1);
  auto w = field(0, c1);
  auto h = field(c1 + 1, c2 == std::string::npos ? t.size() : c2);
  if (!w || !h) return 0;
  return static_cast<int>(std::max(*w, *h));
}

int image_viewer_max_edge(const std::string& path) {
  if (auto s = image_header_size(ImageSource::file(path))) return static_cast<int>(std::max(s->width, s->height));
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(foundation::path_from_utf8(path), ec);
  if (ec) return 0;
  // The "file:" prefix keeps a colon in the name from being taken for a protocol, and pattern_type
  // none keeps a "%d" in it from being expanded as a sequence.
  auto r = plateforme::run_capture_split(
      {ffmpeg::ffprobe_path(), "-v", "error", "-format_whitelist", "image2", "-protocol_whitelist", "file", "-f",
       "image2", "-pattern_type", "none", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
       "csv=p=0", "-i", "file:" + foundation::path_to_utf8(abs)},
      15);
  if (!r.started || r.timed_out) return 0;
  return max_edge_from_probe_output(r.out);
}

std::optional<std::string> image_sniff_mime(std::string_view d) {
  auto at = [&](size_t off, std::string_view sig) {
    // The size test comes first, so data shorter than the signature is a plain mismatch and substr
    // cannot throw.
    return d.size() >= off + sig.size() && d.substr(off, sig.size()) == sig;
  };
  if (at(0, std::string_view("\xFF\xD8\xFF", 3))) return "image/jpeg";
  if (at(0, std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size, which varies, so they are not compared.
  if (at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  // The first four bytes are the box size; only the major brand that follows "ftyp" is examined.
  if (at(4, "ftypavif") || at(4, "ftypavis")) return "image/avif";
  if (at(0, "BM")) return "image/bmp";
  return std::nullopt;
}

}  // namespace tarv::servers
